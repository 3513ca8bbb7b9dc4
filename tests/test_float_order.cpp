// The host-side numerics that fix their order of float operations keep it even where the compiler could fuse
// a*b + c into one rounding. This program compiles the segmenter, the chunk splitter and the signal-processing
// helpers itself, with fusing switched on as far as the compiler and the target allow (-mfma on x86-64, which
// clang on Apple silicon does by default), and then with the project's own setting on top. Each case picks
// inputs whose fused result differs from the unfused one, so the case fails if any multiply-add is fused.
//
// The references below round every product on its own through volatile stores, which no compiler may fuse.

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <mlx/mlx.h>

#include "audio/DSP.h"
#include "recognizer/AudioChunkSplitter.h"
#include "service/Segmenter.h"

namespace vesk {
namespace {

namespace mx = mlx::core;

float product(float a, float b) {
    volatile float p = a * b;
    return p;
}

bool fusedArithmeticAvailable() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("fma");
#else
    return true;
#endif
}

class FloatOrder : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fusedArithmeticAvailable()) GTEST_SKIP() << "this processor has no fused multiply-add";
    }
};

std::vector<float> randomSamples(std::mt19937& random, std::size_t count, float lo, float hi) {
    std::uniform_real_distribution<float> value(lo, hi);
    std::vector<float> samples(count);
    for (auto& s : samples) s = value(random);
    return samples;
}

// ---------------------------------------------------------------- segmenter level

// The level with the squares of the last `fusedTail` samples fused into the running sum. GCC vectorises the squares,
// keeps the sum in order, and fuses only in the scalar loop over the samples left after the last whole vector; other
// compilers may fuse every square. The case needs a block whose level each of these changes.
float level(const std::vector<float>& block, std::size_t fusedTail) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < block.size(); ++i)
        sum = i + fusedTail >= block.size() ? std::fma(block[i], block[i], sum) : sum + product(block[i], block[i]);
    return std::sqrt(sum / static_cast<float>(block.size()));
}

TEST_F(FloatOrder, SegmenterLevelSumsRoundedSquares) {
    // Not a multiple of any vector width: the last three samples are left over after whole vectors of 4, 8 or 16.
    constexpr std::size_t kBlock = 1283;
    std::mt19937 random(1);
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const auto block = randomSamples(random, kBlock, -0.05f, 0.05f);
        const float unfused = level(block, 0);
        bool everyFusingShows = level(block, kBlock) != unfused;
        for (std::size_t tail = 1; tail <= 3; ++tail)
            everyFusingShows = everyFusingShows && level(block, tail) != unfused;
        if (!everyFusingShows) continue;
        // The level is exactly the unfused one: a block at that threshold is speech, one a step above it is not.
        for (const float threshold : {unfused, std::nextafter(unfused, 1.0f)}) {
            Segmenter::Config config;
            config.blockSamples = static_cast<int64_t>(kBlock);
            config.silenceRms = threshold;
            Segmenter segmenter(config);
            for (int i = 0; i < 5; ++i) segmenter.feed(block);  // five speech blocks make 0.4 s
            EXPECT_EQ(segmenter.openSnapshot().has_value(), threshold == unfused)
                << "threshold " << threshold << ", unfused level " << unfused << ", fused " << level(block, kBlock);
        }
        return;
    }
    FAIL() << "no block found whose level every fusing changes";
}

// ---------------------------------------------------------------- chunk splitter running sum

// The quietest window's centre, as the splitter finds it: the running sum gains the entering square and loses the
// leaving one, the difference formed first.
int64_t quietestCut(const std::vector<float>& s, int64_t lo, int64_t hi, int64_t window, int fused) {
    const float reciprocal = 1.0f / static_cast<float>(window);
    float sum = 0.0f;
    for (int64_t i = lo; i < lo + window; ++i) sum = fused ? std::fma(s[i], s[i], sum) : sum + product(s[i], s[i]);
    float best = product(reciprocal, sum);
    int64_t at = 0;
    for (int64_t i = 1; i <= hi - lo - window; ++i) {
        const float in = s[lo + i + window - 1], out = s[lo + i - 1];
        const float difference = fused == 1   ? std::fma(in, in, -product(out, out))
                                 : fused == 2 ? std::fma(-out, out, product(in, in))
                                              : product(in, in) - product(out, out);
        sum = sum + difference;
        const float energy = product(reciprocal, sum);
        if (energy < best) {
            best = energy;
            at = i;
        }
    }
    return lo + at + window / 2;
}

TEST_F(FloatOrder, ChunkSplitterRunningSumFormsTheDifferenceFirst) {
    // 1000 Hz, 2 s chunks, 1 s search, 2 ms windows: 3 s of audio is cut once, between samples 1000 and 3000.
    constexpr int kRate = 1000;
    std::mt19937 random(2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Loud noise with a quiet pair of samples every 40: the quiet windows hold the same samples, so which of them
        // comes out quietest is decided by the rounding of the running sum alone.
        auto samples = randomSamples(random, 3000, 0.2f, 0.4f);
        for (std::size_t i = 1000; i + 2 < samples.size(); i += 40) samples[i] = samples[i + 1] = 0.01f;
        const int64_t unfused = quietestCut(samples, 1000, 3000, 2, 0);
        if (unfused == quietestCut(samples, 1000, 3000, 2, 1) || unfused == quietestCut(samples, 1000, 3000, 2, 2))
            continue;
        const auto audio = mx::array(samples.data(), mx::Shape{3000}, mx::float32);
        const auto chunks = splitAudioIntoChunks(audio, kRate, 2.0f, 0.001f, 1.0f, 2.0f);
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_EQ(chunks[0].first.shape(0), unfused);
        return;
    }
    FAIL() << "no signal found whose fused running sum moves the cut";
}

// ---------------------------------------------------------------- windows and filter banks

TEST_F(FloatOrder, HammingWindowRoundsTheProductBeforeTheOffset) {
    const int size = 400;
    auto window = mx::contiguous(hammingWindow(size, true));
    mx::eval(window);
    const float* w = window.data<float>();
    int sensitive = 0;
    for (int n = 0; n < size; ++n) {
        const float c = std::cos(product(static_cast<float>(n), 6.2831855f) / static_cast<float>(size));
        const float unfused = product(c, -0.46f) + 0.54f;
        sensitive += unfused != std::fma(c, -0.46f, 0.54f);
        ASSERT_EQ(w[n], unfused) << "n = " << n;
    }
    EXPECT_GT(sensitive, 0) << "no value of the window tells the two orders apart";
}

}  // namespace
}  // namespace vesk
