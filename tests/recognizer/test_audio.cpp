// Log-mel front end: frame counts, the exact-zero outputs of constant bands, gain invariance, and the whole chain
// against a plain float reference (pre-emphasis, centred Hann window, direct DFT, mel projection, log, per-band
// normalisation).

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "audio/DSP.h"
#include "recognizer/CohereTranscribeAudio.h"
#include "tests/recognizer/test_compute_support.h"

namespace vesk {
namespace {

namespace mx = mlx::core;
using namespace vesk::testing;

constexpr int kMels = 16;

// 16 kHz audio, a 512-point FFT and 16 Slaney mel bands from 0 to 8000 Hz.
mx::array filters() { return melFilters(16000, 512, kMels, 0.0f, 8000.0f, std::string("slaney"), MelScale::slaney); }

mx::array features(const mx::array& audio) {
    // FFT size 512, window 400 and hop 160 samples, the values the reference below hard-codes.
    return CohereTranscribeAudio::computeFeatures(audio, filters(), 512, 400, 160);
}

Host referenceFeatures(const Host& audio, const Host& bank) {
    const int n = static_cast<int>(audio.size());
    Host emphasised(audio);
    // Reads the original samples, so the loop order does not matter; the first sample keeps its
    // value.
    for (int i = n - 1; i >= 1; --i) emphasised[i] = audio[i] - 0.97f * audio[i - 1];
    std::vector<double> window(512, 0.0);
    // A symmetric 400-point Hann window (denominator 399), centred in the 512-point frame by an
    // offset of (512-400)/2 = 56.
    for (int i = 0; i < 400; ++i) window[56 + i] = 0.5 * (1.0 - std::cos(2.0 * M_PI * i / 399.0));
    // One frame per hop plus one: 1000 samples give 1000/160+1 = 7 frames.
    const int frames = n / 160 + 1;
    std::vector<double> logMel(static_cast<size_t>(frames) * kMels);
    for (int t = 0; t < frames; ++t) {
        std::vector<double> power(257);
        for (int k = 0; k < 257; ++k) {
            double re = 0, im = 0;
            for (int j = 0; j < 512; ++j) {
                // Frame t is centred on sample t*160 and reaches 256 samples each way; samples
                // outside the signal count as zero.
                const int src = t * 160 + j - 256;
                if (src < 0 || src >= n) continue;
                const double v = emphasised[src] * window[j];
                re += v * std::cos(2.0 * M_PI * k * j / 512.0);
                im -= v * std::sin(2.0 * M_PI * k * j / 512.0);
            }
            power[k] = re * re + im * im;
        }
        for (int m = 0; m < kMels; ++m) {
            double mel = 0;
            for (int k = 0; k < 257; ++k) mel += power[k] * bank[k * kMels + m];
            // The small constant keeps the log finite for silent bands.
            logMel[t * kMels + m] = std::log(mel + 5.9604645e-8);
        }
    }
    Host out(static_cast<size_t>(kMels) * frames);
    for (int m = 0; m < kMels; ++m) {
        double mean = 0, var = 0;
        for (int t = 0; t < frames; ++t) mean += logMel[t * kMels + m];
        mean /= frames;
        for (int t = 0; t < frames; ++t) var += std::pow(logMel[t * kMels + m] - mean, 2);
        var /= frames;
        for (int t = 0; t < frames; ++t)
            out[m * frames + t] = static_cast<float>((logMel[t * kMels + m] - mean) / (std::sqrt(var) + 1e-5));
    }
    return out;
}

struct FrameCase {
    int samples;
    int frames;
};

class FrontEndFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrontEndFrames, OneFrameEveryHopPlusOne) {
    auto out = features(randomArray({GetParam().samples}, 1));
    EXPECT_EQ(out.shape(), (mx::Shape{1, kMels, GetParam().frames}));
    EXPECT_EQ(out.dtype(), mx::float32);
}

// 0 and 159 samples give one frame, 160 give two, 16000 give 101 and 480000 give 3001.
INSTANTIATE_TEST_SUITE_P(Table, FrontEndFrames,
                         ::testing::Values(FrameCase{0, 1}, FrameCase{1, 1}, FrameCase{159, 1}, FrameCase{160, 2},
                                           FrameCase{16000, 101}, FrameCase{480000, 3001}));

TEST(FrontEnd, ConstantBandsComeOutAsExactZeros) {
    // Long silence too: its band means are exact only if the time sums are, which float32 sums are not.
    for (const auto& audio :
         {randomArray({159}, 2), mx::zeros({3200}), mx::zeros({480000}), mx::zeros({0}), mx::array({0.25f})}) {
        // Inputs shorter than one hop give a single frame, so each band is constant there too.
        for (float v : values(features(audio))) ASSERT_EQ(v, 0.0f);
    }
}

TEST(FrontEnd, MatchesPlainReference) {
    auto audio = randomArray({1000}, 3);
    expectClose(values(features(audio)), referenceFeatures(values(audio), values(filters())), 2e-3f, "features");
}

TEST(FrontEnd, FlattensMultiDimensionalAndIntegerInputs) {
    auto audio = randomArray({800}, 4);
    // A 400×2 reshape must give bitwise-equal features, so the input is flattened before framing.
    EXPECT_EQ(values(features(mx::reshape(audio, {400, 2}))), values(features(audio)));
    auto pcm = mx::array({1000, -2000, 3000, 32000, -32000, 5, 6, 7}, mx::int16);
    // Tolerance 0: int16 samples are used at their integer values, exactly as a plain float cast
    // gives them.
    expectClose(values(features(pcm)), values(features(mx::astype(pcm, mx::float32))), 0.0f, "int16");
}

TEST(FrontEnd, GainChangesNothingButTheGuard) {
    auto audio = randomArray({4000}, 5);
    // A gain of 8 multiplies power by 64. That adds the same log to every frame of a band, which
    // the mean removes; only the fixed log guard breaks this, hence the 1e-3 slack.
    expectClose(values(features(audio * mx::array(8.0f))), values(features(audio)), 1e-3f, "gain");
}

}  // namespace
}  // namespace vesk
