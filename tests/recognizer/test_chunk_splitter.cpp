// Audio chunk splitter: the one-chunk path (padding, stereo mix-down, no host read) and the long path with its
// quietest-window cuts, the one-second floor, short padded tails and a search range too small to move the cut.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "recognizer/AudioChunkSplitter.h"
#include "tests/recognizer/test_compute_support.h"

namespace vesk {
namespace {

namespace mx = mlx::core;
using namespace vesk::testing;

// Samples per second for every buffer here, so one second is 16000 samples and the expected
// lengths below are seconds times 16000.
constexpr int kRate = 16000;

// Full-scale ±0.5 noise (every square exactly 0.25) with silent stretches [from, to) in seconds.
Host noiseWithSilences(double seconds, const std::vector<std::pair<double, double>>& silences, uint32_t seed = 1) {
    std::mt19937 generator(seed);
    Host samples(static_cast<size_t>(std::lround(seconds * kRate)));
    // The low bit of each seeded draw picks the sign, so every non-silent sample squares to 0.25
    // and energy is flat outside the silences; the fixed seed makes each run give the same buffer.
    for (auto& s : samples) s = (generator() & 1u) ? 0.5f : -0.5f;
    // Bounds are rounded to samples and the end is exclusive, e.g. {7.95, 8.05} zeroes samples
    // 127200 to 128799, which centre on sample 128000, or 8.0 s.
    for (auto [from, to] : silences)
        for (auto i = std::lround(from * kRate); i < std::lround(to * kRate); ++i) samples[i] = 0.0f;
    return samples;
}

// Describes a chunk's layout only: start in seconds and sample count, compared exactly by the
// defaulted ==.
struct Piece {
    float offset;
    int length;
    bool operator==(const Piece&) const = default;
};

std::vector<Piece> pieces(const std::vector<AudioChunk>& chunks) {
    std::vector<Piece> out;
    // Takes the first dimension as the length, so it expects one-dimensional chunks.
    for (const auto& [samples, offset] : chunks) out.push_back({offset, samples.shape(0)});
    return out;
}

// Runs the splitter on a one-dimensional copy of the host buffer; the 1.0 and 100.0 arguments stay
// fixed and only the chunk and search lengths vary per test.
std::vector<AudioChunk> split(const Host& audio, float chunk, float search = 5.0f) {
    return splitAudioIntoChunks(fromValues(audio, {static_cast<int>(audio.size())}), kRate, chunk, 1.0f, search,
                                100.0f);
}

TEST(ChunkSplitter, ShortAudioIsPaddedToTheMinimum) {
    // Half a second of input must come back as one second: the original 8000 samples, then 8000
    // zeros.
    auto audio = randomArray({8000}, 1);
    auto chunks = splitAudioIntoChunks(audio, kRate, 1200.0f, 1.0f, 5.0f, 100.0f);
    ASSERT_EQ(pieces(chunks), (std::vector<Piece>{{0.0f, 16000}}));
    auto padded = values(chunks[0].first);
    EXPECT_EQ(Host(padded.begin(), padded.begin() + 8000), values(audio));
    EXPECT_EQ(Host(padded.begin() + 8000, padded.end()), Host(8000, 0.0f));

    // Empty input still gives one chunk of 16000 zeros at offset 0.
    auto empty = splitAudioIntoChunks(mx::zeros({0}), kRate, 1200.0f, 1.0f, 5.0f, 100.0f);
    ASSERT_EQ(pieces(empty), (std::vector<Piece>{{0.0f, 16000}}));
    EXPECT_EQ(values(empty[0].first), Host(16000, 0.0f));
}

TEST(ChunkSplitter, AudioOfOneChunkComesBackWhole) {
    // 16000, 16001 and 160000 samples all fit within one chunk; the matching id shows the input
    // array itself is returned.
    for (int n : {16000, 16001, 160000}) {
        auto audio = randomArray({n}, 2);
        auto chunks = splitAudioIntoChunks(audio, kRate, 1200.0f, 1.0f, 5.0f, 100.0f);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].first.id(), audio.id()) << n;
        EXPECT_EQ(chunks[0].second, 0.0f);
    }
}

TEST(ChunkSplitter, StereoIsAveragedPerSample) {
    // Shape [480000, 2] is 30 s of row-major stereo, so frame i sits at host indices 2i and 2i+1;
    // every 997th frame is checked.
    auto stereo = randomArray({480000, 2}, 3);
    auto chunks = splitAudioIntoChunks(stereo, kRate, 1200.0f, 1.0f, 5.0f, 100.0f);
    ASSERT_EQ(pieces(chunks), (std::vector<Piece>{{0.0f, 480000}}));
    auto both = values(stereo);
    auto mono = values(chunks[0].first);
    for (size_t i = 0; i < mono.size(); i += 997) EXPECT_FLOAT_EQ(mono[i], (both[2 * i] + both[2 * i + 1]) / 2.0f);
}

TEST(ChunkSplitter, CutsAtTheCentreOfTheQuietestWindow) {
    // With 10 s chunks the cuts land at 128000 and 272000 samples, the silence centres, giving 8
    // s, 9 s and 3.5 s chunks that sum to 328000 samples.
    auto audio = noiseWithSilences(20.5, {{7.95, 8.05}, {16.95, 17.05}});
    auto chunks = split(audio, 10.0f);
    EXPECT_EQ(pieces(chunks), (std::vector<Piece>{{0.0f, 128000}, {8.0f, 144000}, {17.0f, 56000}}));
    // The chunks tile the input exactly.
    Host joined;
    for (const auto& [samples, offset] : chunks) {
        auto v = values(samples);
        joined.insert(joined.end(), v.begin(), v.end());
    }
    EXPECT_EQ(joined, audio);
}

TEST(ChunkSplitter, ShortTailBecomesItsOwnPaddedChunk) {
    const double seconds = 10.0 + 100.0 / kRate;
    // 160100 samples whose last 1600 are silent; the silence centre is 800 samples before the end,
    // which is where the cut lands.
    auto audio = noiseWithSilences(seconds, {{seconds - 0.1, seconds}});
    auto chunks = split(audio, 10.0f);
    const int cut = static_cast<int>(audio.size()) - 800;
    EXPECT_EQ(pieces(chunks), (std::vector<Piece>{{0.0f, cut}, {static_cast<float>(cut) / kRate, 16000}}));
    auto tail = values(chunks[1].first);
    // The tail holds the last 800 input samples and then zeros up to one second.
    EXPECT_EQ(Host(tail.begin() + 800, tail.end()), Host(16000 - 800, 0.0f));
}

TEST(ChunkSplitter, EveryChunkButTheLastCoversOneSecond) {
    // Uniform energy everywhere after the silence: ties go to the earliest window.
    auto chunks = split(noiseWithSilences(3.5, {{0.45, 0.55}}), 2.0f);
    EXPECT_EQ(pieces(chunks), (std::vector<Piece>{{0.0f, 16000}, {1.0f, 16000}, {2.0f, 24000}}));
}

TEST(ChunkSplitter, SearchNoWiderThanOneWindowKeepsTheNominalCut) {
    // A 0.05 s search does not reach the silence at 1.5 s, so the cuts stay at the nominal 2 s and
    // 4 s, leaving one second at the end.
    auto chunks = split(noiseWithSilences(5.0, {{1.5, 1.6}}), 2.0f, 0.05f);
    EXPECT_EQ(pieces(chunks), (std::vector<Piece>{{0.0f, 32000}, {2.0f, 32000}, {4.0f, 16000}}));
}

}  // namespace
}  // namespace vesk
