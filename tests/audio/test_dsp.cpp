/*
 * Checks the DSP functions against references computed here in plain loops. Windows follow their
 * formulas, and mel filter banks use edges spaced in mel. The STFT is compared with a
 * double-precision DFT of separately padded frames, and the log-mel recipe is rebuilt from those
 * parts, with decibel conversion tested on its own. Windows and filter banks must match to the
 * bit, because the references repeat each float32 operation in the same order. Transforms and the
 * recipe are compared within a tolerance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audio/DSP.h"

namespace vesk {
namespace {

namespace mx = mlx::core;

// The array is cast to float32, made contiguous and evaluated before reading, so its buffer is
// read in row-major order.
std::vector<float> floats(const mx::array& a) {
    mx::array c = mx::contiguous(mx::astype(a, mx::float32));
    c.eval();
    return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

std::vector<std::complex<float>> complexes(const mx::array& a) {
    mx::array c = mx::contiguous(a);
    c.eval();
    const auto* data = c.data<mx::complex64_t>();
    std::vector<std::complex<float>> out;
    for (std::size_t i = 0; i < c.size(); ++i) out.emplace_back(data[i].real(), data[i].imag());
    return out;
}

std::vector<int> dims(const mx::array& a) { return std::vector<int>(a.shape().begin(), a.shape().end()); }

// Uniform noise in [-1, 1); a fixed seed gives every run the same signal.
std::vector<float> noise(int n, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    std::vector<float> out(n);
    for (auto& v : out) v = distribution(generator);
    return out;
}

mx::array signal(const std::vector<float>& x) {
    // An empty vector gives a zero-length array without reading its data pointer.
    if (x.empty()) return mx::zeros({0}, mx::float32);
    return mx::array(x.data(), mx::Shape{static_cast<int>(x.size())}, mx::float32);
}

// ---- Windows: float32, operation for operation as documented.

TEST(Windows, HannIsSymmetricWithZeroEnds) {
    EXPECT_EQ(dims(hanningWindow(0)), std::vector<int>{0});
    EXPECT_EQ(floats(hanningWindow(1)), std::vector<float>{1.0f});
    for (int size : {2, 400, 401}) {
        auto w = floats(hanningWindow(size));
        ASSERT_EQ(w.size(), static_cast<std::size_t>(size));
        for (int n = 0; n < size; ++n) {
            // The same float operations in the same order, so equality is exact. For size 2, n = 0
            // gives 0 and n = 1 gives nearly 0, because cos of float 2π is not exactly 1; hence
            // the tolerance on the last point.
            const float expected =
                (1.0f - std::cos((static_cast<float>(n) * 6.2831855f) / static_cast<float>(size - 1))) * 0.5f;
            ASSERT_EQ(w[n], expected) << size << ":" << n;
            ASSERT_NEAR(w[n], w[size - 1 - n], 1e-6f);
        }
        EXPECT_EQ(w.front(), 0.0f);
        EXPECT_NEAR(w.back(), 0.0f, 1e-6f);
    }
}

TEST(Windows, HammingPeriodicAndSymmetric) {
    for (bool periodic : {true, false}) {
        for (int size : {-3, 0}) EXPECT_EQ(dims(hammingWindow(size, periodic)), std::vector<int>{0});
        EXPECT_EQ(floats(hammingWindow(1, periodic)), std::vector<float>{1.0f});
        auto w = floats(hammingWindow(400, periodic));
        ASSERT_EQ(w.size(), 400u);
        // Periodic spreads the cosine over size + 1 points and symmetric over size. For 400, the
        // periodic window reaches cos(π) = -1 at n = 200, giving 0.54 + 0.46 = 1, while the
        // symmetric one ends at cos(2π), giving 0.08.
        const float m = periodic ? 401.0f : 400.0f;
        for (int n = 0; n < 400; ++n) {
            ASSERT_EQ(w[n], std::cos((static_cast<float>(n) * 6.2831855f) / (m - 1.0f)) * -0.46f + 0.54f) << n;
        }
        EXPECT_NEAR(w[0], 0.08f, 1e-7f);
    }
    EXPECT_NEAR(floats(hammingWindow(400, true))[200], 1.0f, 1e-7f);
    EXPECT_NEAR(floats(hammingWindow(400, false))[399], 0.08f, 1e-6f);
}

// ---- Mel filter banks, against a float32 reference in the documented order.

// With fMin 0; the break point is computed, not written as 15, as the conversion does.
const float kMinLogMel = (1000.0f - 0.0f) / 66.666664f;

// Slaney is linear below 1000 Hz and logarithmic above: 6400 Hz gives 15 + ln(6.4) / 0.068751775,
// about 42. HTK gives 2595 log10(2), about 781.17, at 700 Hz.
float toMel(float f, MelScale scale) {
    if (scale == MelScale::htk) return 2595.0f * std::log10(1.0f + f / 700.0f);
    return f < 1000.0f ? (f - 0.0f) / 66.666664f : kMinLogMel + std::log(f / 1000.0f) / 0.068751775f;
}

float toHz(float m, MelScale scale) {
    if (scale == MelScale::htk) return 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f);
    return m < kMinLogMel ? 66.666664f * m + 0.0f : 1000.0f * std::exp((m - kMinLogMel) * 0.068751775f);
}

// The bank is laid out as bins by bands, row-major. nMels + 2 edges are spaced evenly in mel from
// 0 to fMax and converted back to Hz. Bin k sits at sr·k/nFft, which is 40 Hz steps for 16000 and
// 400. Each band rises from edge j to j + 1 and falls to j + 2, and Slaney normalisation divides
// by half the band's width in Hz.
std::vector<float> referenceFilters(int sr, int nFft, int nMels, float fMax, bool slaneyNorm, MelScale scale) {
    const int bins = nFft / 2 + 1;
    std::vector<float> hz(nMels + 2);
    const float lo = toMel(0.0f, scale), hi = toMel(fMax, scale);
    for (int i = 0; i < nMels + 2; ++i) {
        hz[i] = toHz(lo + (static_cast<float>(i) * (hi - lo)) / static_cast<float>(nMels + 1), scale);
    }
    std::vector<float> out(bins * nMels);
    for (int k = 0; k < bins; ++k) {
        const float f = (static_cast<float>(sr) * static_cast<float>(k)) / static_cast<float>(nFft);
        for (int j = 0; j < nMels; ++j) {
            float w = 0.0f;
            if (hz[j] <= f && f < hz[j + 1]) {
                w = (f - hz[j]) / (hz[j + 1] - hz[j]);
            } else if (hz[j + 1] <= f && f <= hz[j + 2]) {
                w = (hz[j + 2] - f) / (hz[j + 2] - hz[j + 1]);
            }
            if (slaneyNorm) w = w * (2.0f / (hz[j + 2] - hz[j]));
            out[k * nMels + j] = w;
        }
    }
    return out;
}

TEST(MelScales, KnownPoints) {
    EXPECT_NEAR(toMel(1000.0f, MelScale::slaney), 15.0f, 1e-5f);
    EXPECT_NEAR(toMel(6400.0f, MelScale::slaney), 42.0f, 1e-4f);
    EXPECT_NEAR(toMel(700.0f, MelScale::htk), 781.17f, 0.01f);
}

struct FilterCase {
    std::string name;
    int sampleRate, nFft, nMels;
    std::optional<float> fMax;
    std::optional<std::string> norm;
    MelScale scale;
    bool normalised;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class MelFilterBank : public ::testing::TestWithParam<FilterCase> {};

TEST_P(MelFilterBank, MatchesFloatReference) {
    const auto& c = GetParam();
    mx::array bank = melFilters(c.sampleRate, c.nFft, c.nMels, 0.0f, c.fMax, c.norm, c.scale);
    ASSERT_EQ(dims(bank), (std::vector<int>{c.nFft / 2 + 1, c.nMels}));
    EXPECT_EQ(bank.dtype(), mx::float32);
    // With no fMax the bank runs to half the sample rate.
    const float fMax = c.fMax ? *c.fMax : c.sampleRate / 2.0f;
    EXPECT_EQ(floats(bank), referenceFilters(c.sampleRate, c.nFft, c.nMels, fMax, c.normalised, c.scale));
}

// Only the exact string slaney normalises; Slaney and area give an unnormalised bank. Zero bands
// still give 201 rows and no columns.
INSTANTIATE_TEST_SUITE_P(
    Cases, MelFilterBank,
    ::testing::Values(FilterCase{"IdentifierHtk", 16000, 400, 60, std::nullopt, std::nullopt, MelScale::htk, false},
                      FilterCase{"RecognizerSlaney", 16000, 512, 128, 8000.0f, "slaney", MelScale::slaney, true},
                      FilterCase{"SlaneyScaleUnnormalised", 16000, 512, 80, std::nullopt, std::nullopt,
                                 MelScale::slaney, false},
                      FilterCase{"CapitalisedNormIsNone", 16000, 400, 40, std::nullopt, "Slaney", MelScale::htk, false},
                      FilterCase{"OtherNormIsNone", 16000, 400, 40, std::nullopt, "area", MelScale::htk, false},
                      FilterCase{"HtkWithSlaneyNorm", 16000, 400, 40, std::nullopt, "slaney", MelScale::htk, true},
                      FilterCase{"NoBands", 16000, 400, 0, std::nullopt, std::nullopt, MelScale::htk, false}),
    [](const auto& info) { return info.param.name; });

// Unnormalised HTK triangles stay in [0, 1]. Each of the 60 bands must put a value above zero on
// at least one of the 201 bins, so no band falls between two bins.
TEST(MelFilterBankShape, IdentifierBankHasUnitTriangles) {
    auto w = floats(melFilters(16000, 400, 60, 0.0f, std::nullopt, std::nullopt, MelScale::htk));
    for (int j = 0; j < 60; ++j) {
        float peak = 0.0f;
        for (int k = 0; k < 201; ++k) {
            const float v = w[k * 60 + j];
            ASSERT_GE(v, 0.0f);
            ASSERT_LE(v, 1.0f);
            peak = std::max(peak, v);
        }
        EXPECT_GT(peak, 0.0f) << "band " << j << " covers no bin";
    }
}

// ---- Short-time Fourier transform, against a direct DFT of independently padded frames.

std::vector<float> referencePad(const std::vector<float>& x, int p, PadMode mode) {
    const int n = static_cast<int>(x.size());
    std::vector<float> out;
    // Constant mode puts p zeros on each side.
    if (mode == PadMode::constant) {
        out.assign(p, 0.0f);
        out.insert(out.end(), x.begin(), x.end());
        out.insert(out.end(), p, 0.0f);
        return out;
    }
    // Reflection leaves out the edge sample: with n = 5 and p = 2 the result is x2 x1 x0 x1 x2 x3
    // x4 x3 x2.
    if (n > p) {
        for (int i = p; i >= 1; --i) out.push_back(x[i]);
        out.insert(out.end(), x.begin(), x.end());
        for (int i = n - 2; i >= n - p - 1; --i) out.push_back(x[i]);
    } else {
        // A short signal is mirrored once on each side.
        for (int i = n - 1; i >= 1; --i) out.push_back(x[i]);
        out.insert(out.end(), x.begin(), x.end());
        for (int i = n - 2; i >= 0; --i) out.push_back(x[i]);
        // One sample has nothing to mirror, so it is repeated once to give two samples; an empty
        // signal stays empty.
        if (n == 1) out.push_back(x[0]);
    }
    return out;
}

std::vector<std::complex<double>> referenceStft(const std::vector<float>& x, const std::vector<float>& window, int nFft,
                                                int hop, PadMode mode) {
    // Padding nFft/2 on each side centres frame t on sample t·hop.
    const auto padded = referencePad(x, nFft / 2, mode);
    std::vector<std::complex<double>> out;
    // Fewer padded samples than nFft give no frames; otherwise there are (padded - nFft) / hop + 1
    // frames, each with bins 0 to nFft/2.
    if (static_cast<int>(padded.size()) < nFft) return out;
    const int frames = (static_cast<int>(padded.size()) - nFft) / hop + 1;
    for (int t = 0; t < frames; ++t) {
        for (int k = 0; k <= nFft / 2; ++k) {
            std::complex<double> sum = 0;
            for (int i = 0; i < nFft; ++i) {
                const double angle = -2.0 * M_PI * k * i / nFft;
                sum += double(padded[t * hop + i]) * window[i] * std::complex<double>(std::cos(angle), std::sin(angle));
            }
            out.push_back(sum);
        }
    }
    return out;
}

struct StftCase {
    std::string name;
    int samples, nFft, hop;
    PadMode mode;
};

void PrintTo(const StftCase& c, std::ostream* os) { *os << c.name; }

class ShortTimeFourierTransform : public ::testing::TestWithParam<StftCase> {};

TEST_P(ShortTimeFourierTransform, MatchesDirectTransform) {
    const auto& c = GetParam();
    const auto x = noise(c.samples, 101);
    const auto window = floats(hammingWindow(c.nFft, true));
    mx::array spectrum = stft(signal(x), hammingWindow(c.nFft, true), c.nFft, c.hop, c.mode);
    const auto expected = referenceStft(x, window, c.nFft, c.hop, c.mode);
    const int bins = c.nFft / 2 + 1;
    // The frame count comes from the reference, so the cases that give no frame are checked by
    // shape alone.
    ASSERT_EQ(dims(spectrum), (std::vector<int>{static_cast<int>(expected.size()) / bins, bins}));
    EXPECT_EQ(spectrum.dtype(), mx::complex64);
    const auto got = complexes(spectrum);
    // Unit-range noise through a float32 transform of at most 512 points.
    const double tolerance = 2e-5;
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i].real(), expected[i].real(), tolerance) << "bin " << i;
        ASSERT_NEAR(got[i].imag(), expected[i].imag(), tolerance) << "bin " << i;
    }
}

// ReflectShorterThanHalf pads 14 samples to 13 + 14 + 13 = 40, giving (40 - 32) / 4 + 1 = 3
// frames. ReflectOneSample pads to two samples, which is one frame for nFft 2.
INSTANTIATE_TEST_SUITE_P(Cases, ShortTimeFourierTransform,
                         ::testing::Values(StftCase{"ConstantOneSecond", 1600, 400, 160, PadMode::constant},
                                           StftCase{"ConstantEmpty", 0, 400, 160, PadMode::constant},
                                           StftCase{"ConstantPow2", 777, 512, 160, PadMode::constant},
                                           StftCase{"ReflectLong", 1000, 64, 16, PadMode::reflect},
                                           StftCase{"ReflectJustOverHalf", 33, 64, 8, PadMode::reflect},
                                           StftCase{"ReflectShorterThanHalf", 14, 32, 4, PadMode::reflect},
                                           StftCase{"ReflectOneSample", 1, 2, 1, PadMode::reflect}),
                         [](const auto& info) { return info.param.name; });

TEST(ShortTimeFourierTransformFrames, ConstantPaddingGivesOneFramePerHopPlusOne) {
    const struct {
        int samples, frames;
    } cases[] = {{0, 1}, {159, 1}, {160, 2}, {16000, 101}};
    // Constant padding adds 400 samples, so frames = samples / 160 + 1. 159 samples pad to 559 and
    // give one frame, 160 pad to 560 and give two, and 16000 give 101.
    for (const auto& c : cases) {
        mx::array spectrum = stft(mx::zeros({c.samples}), hanningWindow(400), 400, 160, PadMode::constant);
        EXPECT_EQ(dims(spectrum), (std::vector<int>{c.frames, 201})) << c.samples;
    }
}

TEST(ShortTimeFourierTransformFrames, TooShortForOneFrameGivesNoFrames) {
    // An empty signal cannot be reflected, and two samples mirrored once give fewer than 64.
    EXPECT_EQ(dims(stft(mx::zeros({0}), hanningWindow(64), 64, 16, PadMode::reflect)), (std::vector<int>{0, 33}));
    EXPECT_EQ(dims(stft(mx::zeros({2}), hanningWindow(64), 64, 16, PadMode::reflect)), (std::vector<int>{0, 33}));
}

// ---- Decibels.

TEST(PowerToDecibels, FloorsAndClampsToTheTopRange) {
    const struct {
        std::vector<float> power;
        std::optional<float> topDB;
        std::vector<float> db;
    } cases[] = {
        {{0.0f, 0.0f, 0.0f}, std::nullopt, {-100.0f, -100.0f, -100.0f}},
        {{0.0f, 0.0f, 0.0f}, 80.0f, {-100.0f, -100.0f, -100.0f}},
        {{1.0f, 100.0f, 1e-3f, 0.0f}, std::nullopt, {0.0f, 20.0f, -30.0f, -100.0f}},
        {{1.0f, 100.0f, 1e-3f, 0.0f}, 80.0f, {0.0f, 20.0f, -30.0f, -60.0f}},
        {{1e4f, 1e-9f}, 30.0f, {40.0f, 10.0f}},
    };
    // Each value is 10 log10 of the power floored at 1e-10, so 0 gives -100. With topDB, nothing
    // may lie below the maximum minus topDB: in the fourth case a maximum of 20 and topDB 80 raise
    // -100 to -60. All-zero input stays at -100.
    for (const auto& c : cases) {
        auto got = floats(powerToDB(signal(c.power), 1e-10f, c.topDB));
        ASSERT_EQ(got.size(), c.db.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.db[i], 1e-4f) << i;
    }
    // The maximum is taken over the whole array, not per row.
    auto grid = floats(powerToDB(mx::reshape(signal({1e6f, 1.0f, 1e-6f, 1e-3f}), {2, 2}), 1e-10f, 50.0f));
    // 1e6 gives 60 dB, so the floor is 10, and the second row's -60 and -30 both rise to 10; a
    // per-row maximum would have left them as they were.
    EXPECT_NEAR(grid[2], 10.0f, 1e-4f);
    EXPECT_NEAR(grid[3], 10.0f, 1e-4f);
}

// ---- Log-mel spectrogram recipe.

TEST(LogMelSpectrogram, MatchesTheRecipeOnReferenceParts) {
    // The recipe uses a Hann window and reflect padding. The power spectrum goes through an HTK
    // bank with Slaney normalisation, then log10 floored at 1e-10. Values are clamped to 8 below
    // the global maximum and mapped by (x + 4) / 4.
    const int nFft = 64, hop = 16, nMels = 10, sr = 8000;
    const auto x = noise(300, 202);
    const auto window = floats(hanningWindow(nFft));
    const auto spectrum = referenceStft(x, window, nFft, hop, PadMode::reflect);
    const auto bank = referenceFilters(sr, nFft, nMels, sr / 2.0f, true, MelScale::htk);
    const int bins = nFft / 2 + 1;
    const int frames = static_cast<int>(spectrum.size()) / bins;
    std::vector<double> logMel(frames * nMels);
    double top = -1e300;
    for (int t = 0; t < frames; ++t) {
        for (int j = 0; j < nMels; ++j) {
            double mel = 0;
            for (int k = 0; k < bins; ++k) mel += std::norm(spectrum[t * bins + k]) * bank[k * nMels + j];
            logMel[t * nMels + j] = std::log10(std::max(mel, 1e-10));
            top = std::max(top, logMel[t * nMels + j]);
        }
    }
    mx::array got = computeMelSpectrogram(signal(x), sr, nFft, hop, nMels);
    ASSERT_EQ(dims(got), (std::vector<int>{frames, nMels}));
    const auto values = floats(got);
    for (int i = 0; i < frames * nMels; ++i) {
        // Example: with a maximum of 2, a value of -7 is raised to -6 and becomes (-6 + 4) / 4 =
        // -0.5.
        ASSERT_NEAR(values[i], (std::max(logMel[i], top - 8.0) + 4.0) / 4.0, 1e-4) << i;
    }
}

TEST(LogMelSpectrogram, OtherRanksPassThroughUnchanged) {
    mx::array grid = mx::reshape(signal(noise(12, 303)), {3, 4});
    // Input that is not one-dimensional comes back unchanged in shape and values, whatever the
    // other arguments are.
    mx::array got = computeMelSpectrogram(grid, 16000, 400, 160, 80);
    EXPECT_EQ(dims(got), (std::vector<int>{3, 4}));
    EXPECT_EQ(floats(got), floats(grid));
}

}  // namespace
}  // namespace vesk
