// The identifier's front end: frame counts, the decibel floor and range, and agreement with a direct computation.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "LidTestSupport.h"
#include "lid/EcapaMelSpectrogram.h"

namespace {

namespace mx = mlx::core;
using lidtest::toTensor;
using vesk::EcapaMelSpectrogram::compute;

// Wraps the samples in a one-dimensional array whose length is the sample count, which is the
// input form compute takes.
mx::array samples(const std::vector<float>& x) {
    return mx::array(x.begin(), mx::Shape{static_cast<int>(x.size())});
}

// Sine samples at a 16000 Hz rate: sample i lies at time i / 16000 seconds, and phase shifts the
// whole wave.
std::vector<float> tone(int n, float amplitude, float hz, float phase = 0.0f) {
    std::vector<float> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<std::size_t>(i)] =
            amplitude * std::sin(2.0f * std::numbers::pi_v<float> * hz * i / 16000.0f + phase);
    return x;
}

struct FrameCase {
    int samples;
    int frames;
};

class FrameCount : public ::testing::TestWithParam<FrameCase> {};

// Integer division sets the frame count: 159 samples give 159 / 160 + 1 = 1 frame, 160 give 2, and
// 16000 give 101. An empty input still yields one frame, and each frame has 60 mel bands.
TEST_P(FrameCount, IsOnePlusSamplesOverHop) {
    const auto features = compute(mx::zeros({GetParam().samples}));
    EXPECT_EQ(features.shape(), (mx::Shape{1, GetParam().frames, 60})) << GetParam().samples << " samples";
    EXPECT_EQ(features.dtype(), mx::float32);
}

INSTANTIATE_TEST_SUITE_P(Lengths, FrameCount,
                         ::testing::Values(FrameCase{0, 1}, FrameCase{1, 1}, FrameCase{159, 1}, FrameCase{160, 2},
                                           FrameCase{16000, 101}, FrameCase{160000, 1001}));

// With all-zero input every band energy falls to the 1e-10 floor, and 10·log10(1e-10) = -100.
// Since every cell is equal, the 80 dB range cannot raise any of them. This covers the empty input
// too.
TEST(EcapaMelSpectrogram, SilenceIsMinus100DecibelsEverywhere) {
    for (int n : {0, 400, 16000}) {
        const auto t = toTensor(compute(mx::zeros({n})));
        for (float v : t.data) ASSERT_FLOAT_EQ(v, -100.0f) << n << " samples";
    }
}

TEST(EcapaMelSpectrogram, CellsFarBelowTheLoudestAreRaisedTo80DecibelsUnderIt) {
    // A loud tone in the first half and near-silence after it.
    std::vector<float> x = tone(8000, 0.9f, 1000.0f);
    // The second half is padded with a tiny non-zero value rather than zeros, so that its cells
    // fall far below the tone without landing exactly on the floor.
    x.resize(16000, 1e-7f);
    const auto t = toTensor(compute(samples(x)));
    const float loudest = *std::max_element(t.data.begin(), t.data.end());
    int clamped = 0;
    for (float v : t.data) {
        // The 80 dB range is measured from the single loudest cell of the whole spectrogram, so no
        // cell may lie lower than loudest minus 80.
        ASSERT_GE(v, loudest - 80.0f - 1e-3f);
        if (std::abs(v - (loudest - 80.0f)) < 1e-3f) ++clamped;
    }
    // 60 * 20 = 1200 cells means at least 20 frames' worth of bands lie on the clamp. The 8000
    // quiet samples span about 50 frames.
    EXPECT_GT(clamped, 60 * 20) << "the quiet half should sit on the clamp";
}

TEST(EcapaMelSpectrogram, ScalingByTenAddsTwentyDecibels) {
    std::vector<float> x = tone(4000, 0.05f, 440.0f);
    const auto quiet = tone(4000, 0.003f, 3100.0f, 0.5f);
    // The weaker 3100 Hz tone spreads energy into more bands, so more cells lie well above the
    // clamp and the floor.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += quiet[i];
    std::vector<float> louder(x);
    // Scaling the amplitude by 10 scales power by 100, which is +20 dB for any cell set by the
    // signal alone.
    for (float& v : louder) v *= 10.0f;
    const auto a = toTensor(compute(samples(x)));
    const auto b = toTensor(compute(samples(louder)));
    const float topA = *std::max_element(a.data.begin(), a.data.end());
    int compared = 0;
    for (std::size_t i = 0; i < a.data.size(); ++i) {
        // Cells within 79 dB of the top, or near the -100 floor, may be set by the clamp or the
        // floor rather than by signal power, so they need not move by exactly 20 dB and are
        // skipped.
        if (a.data[i] <= topA - 79.0f || a.data[i] <= -99.0f) continue;
        EXPECT_NEAR(b.data[i] - a.data[i], 20.0f, 1e-2f) << "cell " << i;
        ++compared;
    }
    // Requiring over 100 compared cells keeps the test from passing when nearly every cell was
    // skipped.
    EXPECT_GT(compared, 100);
}

// Direct computation in double: zero padding of 200, periodic Hamming window, DFT, HTK triangular filters
// without area normalisation, 10·log10 with the floor and the 80 dB range.
std::vector<double> referenceFeatures(const std::vector<float>& x) {
    // 400-sample frames with a 160-sample hop. A 400-point real DFT has 400 / 2 + 1 = 201
    // one-sided bins, which are pooled into 60 bands.
    constexpr int nFft = 400, hop = 160, bins = 201, bands = 60;
    const double pi = std::numbers::pi;
    // 200 zeros on each side centre frame t on sample t * 160; the frame reads padded[t * 160, t *
    // 160 + 400).
    std::vector<double> padded(x.size() + 400, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) padded[i + 200] = x[i];
    // This matches the FrameCount rule. The last frame starts at (n / 160) * 160 ≤ n, so its 400
    // samples stay inside the n + 400 padded samples.
    const int frames = static_cast<int>(x.size()) / hop + 1;

    // Band edges are 62 points spaced evenly on the HTK mel scale from 0 Hz to 8000 Hz. Band j
    // uses edges j, j + 1 and j + 2 as its start, peak and end.
    auto toMel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
    auto toHz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    std::vector<double> edges(bands + 2);
    for (int i = 0; i < bands + 2; ++i) edges[static_cast<std::size_t>(i)] = toHz(toMel(8000.0) * i / (bands + 1));

    std::vector<double> out;
    for (int t = 0; t < frames; ++t) {
        std::vector<double> power(bins);
        for (int k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (int n = 0; n < nFft; ++n) {
                // The periodic form divides by nFft rather than nFft - 1, which gives w[0] = 0.08
                // and w[200] = 1. ConstantsAreTheHammingWindowAndHtkFilters checks those two
                // values.
                const double w = 0.54 - 0.46 * std::cos(2 * pi * n / nFft);
                const double v = padded[static_cast<std::size_t>(t * hop + n)] * w;
                re += v * std::cos(2 * pi * k * n / nFft);
                // The sign of the imaginary part does not affect the power re² + im².
                im -= v * std::sin(2 * pi * k * n / nFft);
            }
            power[static_cast<std::size_t>(k)] = re * re + im * im;
        }
        for (int j = 0; j < bands; ++j) {
            const double lo = edges[static_cast<std::size_t>(j)], c = edges[static_cast<std::size_t>(j) + 1],
                         hi = edges[static_cast<std::size_t>(j) + 2];
            double e = 0;
            for (int k = 0; k < bins; ++k) {
                // Bins are 16000 / 400 = 40 Hz apart, so bin 200 lies at exactly 8000 Hz, the last
                // edge.
                const double f = 40.0 * k;
                // The triangle rises from 0 at lo to 1 at the centre, then falls to 0 at hi. Its
                // weights are not divided by the triangle's area.
                const double w = (f >= lo && f < c)    ? (f - lo) / (c - lo)
                                 : (f >= c && f <= hi) ? (hi - f) / (hi - c)
                                                       : 0;
                e += w * power[static_cast<std::size_t>(k)];
            }
            // Flooring the energy at 1e-10 caps the lowest value at -100 dB and keeps log10 away
            // from zero.
            out.push_back(10.0 * std::log10(std::max(e, 1e-10)));
        }
    }
    // The clamp uses the global maximum over all frames and bands, not a maximum per frame.
    const double top = *std::max_element(out.begin(), out.end());
    for (double& v : out) v = std::max(v, top - 80.0);
    return out;
}

TEST(EcapaMelSpectrogram, MatchesADirectComputation) {
    // Two tones and a chirp-like sweep, short enough for a direct DFT.
    std::vector<float> x = tone(1200, 0.4f, 350.0f);
    const auto high = tone(1200, 0.2f, 5230.0f, 1.0f);
    // The sin(0.00002 i²) term has a rising instantaneous frequency, so energy sweeps across bands
    // from frame to frame.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += high[i] + 0.05f * std::sin(0.00002f * i * i);
    const auto actual = toTensor(compute(samples(x)));
    const auto expected = referenceFeatures(x);
    ASSERT_EQ(actual.data.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Features are frame-major, so flat index i is frame i / 60 and band i % 60. The tolerance
        // is 0.02 dB.
        ASSERT_NEAR(actual.data[i], expected[i], 0.02) << "frame " << i / 60 << " band " << i % 60;
    }
}

TEST(EcapaMelSpectrogram, ConstantsAreTheHammingWindowAndHtkFilters) {
    const auto window = toTensor(vesk::EcapaMelSpectrogram::hammingWindow());
    ASSERT_EQ(window.shape, std::vector<int>{400});
    EXPECT_NEAR(window.data[0], 0.08f, 1e-6f);
    EXPECT_NEAR(window.data[200], 1.0f, 1e-6f);
    const auto filters = toTensor(vesk::EcapaMelSpectrogram::melFilterbank());
    // The filterbank maps the 201 DFT bins to the 60 bands.
    ASSERT_EQ(filters.shape, (std::vector<int>{201, 60}));
    // Without area normalisation every triangle peaks near 1.
    float peak = 0.0f;
    for (float v : filters.data) peak = std::max(peak, v);
    EXPECT_LE(peak, 1.0f);
    EXPECT_GT(peak, 0.9f);
    // Both calls return the same address, so the filterbank is one shared object rather than
    // rebuilt on each call.
    EXPECT_EQ(&vesk::EcapaMelSpectrogram::melFilterbank(), &vesk::EcapaMelSpectrogram::melFilterbank());
}

}  // namespace
