/*
 * Checks how Segmenter cuts a stream of float samples into speech segments, with times counted at
 * 16,000 samples per second. Samples are gated in blocks of 1,280. A segment opens on a speech
 * block with up to 4,000 samples of pre-roll and closes after nine silent blocks. It is dropped
 * with fewer than five speech blocks and is cut near 30 s, with one second carried into the next
 * segment. feed, openSnapshot and flush are called in sequence, since the segmenter keeps ids,
 * elapsed time and leftover samples between calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "service/Segmenter.h"

using namespace vesk;

namespace {

constexpr int64_t B = 1280;  // samples per gated block

// Builds a sample stream from runs of speech (level 0.1) and silence (0) blocks.
struct Stream {
    std::vector<float> samples;
    Stream& speech(int64_t blocks) { return level(blocks, 0.1f); }
    Stream& silence(int64_t blocks) { return level(blocks, 0.0f); }
    Stream& level(int64_t blocks, float value) {
        samples.insert(samples.end(), static_cast<size_t>(blocks * B), value);
        return *this;
    }
    Stream& raw(size_t count, float value) {
        samples.insert(samples.end(), count, value);
        return *this;
    }
};

// A segment as sample positions from the session's first sample; times are exactly these over 16,000.
struct Expected {
    int64_t id;
    int64_t first;
    int64_t end;
    bool capped;
};

// Times are compared with EXPECT_EQ, so expected values are built the same way: an integer sample
// count divided by 16,000 as a double.
double sec(int64_t samples) { return static_cast<double>(samples) / 16000.0; }

void expectSegments(const std::vector<Segment>& got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].id, want[i].id);
        EXPECT_EQ(got[i].t0, sec(want[i].first));
        EXPECT_EQ(got[i].t1, sec(want[i].end));
        EXPECT_EQ(got[i].cappedByLength, want[i].capped);
        EXPECT_EQ(got[i].samples.size(), static_cast<size_t>(want[i].end - want[i].first));
    }
}

}  // namespace

TEST(Segmenter, CutsStreamsAsTheGateRulesSay) {
    struct Case {
        const char* name;
        Stream stream;
        std::vector<Expected> segments;
        bool stillOpen = false;
    };
    // In "too little speech", 4 blocks close after 9 silent ones but are dropped, so the next
    // segment gets id 2 and starts at 13*B with no pre-roll. Pre-roll never reaches back past the
    // previous close. In "speech inside", 3 + 2 speech blocks add up to the 5 needed. In "two
    // segments", only 3 blocks (3,840 samples) lie between the close and the onset, so they are
    // the whole pre-roll.
    const std::vector<Case> cases = {
        {"silence never opens a segment", Stream().silence(400), {}},
        // 10 silent blocks, the last 4,000 samples become pre-roll; closes 9 blocks after the last speech block.
        {"pre-roll and closing silence", Stream().silence(10).speech(10).silence(20),
         {{1, 12800 - 4000, 12800 + 19 * B, false}}},
        {"pre-roll is only what came before", Stream().silence(1).speech(5).silence(9), {{1, 0, 15 * B, false}}},
        {"eight silent blocks do not close", Stream().speech(5).silence(8), {}, true},
        {"too little speech is dropped but takes an id", Stream().speech(4).silence(9).speech(5).silence(9),
         {{2, 13 * B, 27 * B, false}}},
        {"speech inside the closing silence resets it", Stream().speech(3).silence(8).speech(2).silence(9),
         {{1, 0, 22 * B, false}}},
        {"two segments, the second with a short pre-roll", Stream().speech(5).silence(9).silence(3).speech(5).silence(9),
         {{1, 0, 14 * B, false}, {2, 14 * B, 31 * B, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Segmenter segmenter;
        expectSegments(segmenter.feed(c.stream.samples), c.segments);
        // stillOpen is set only where the stream ends before nine silent blocks, leaving a segment
        // that openSnapshot sees but feed has not returned.
        EXPECT_EQ(segmenter.openSnapshot().has_value(), c.stillOpen);
    }
}

TEST(Segmenter, LevelExactlyAtTheThresholdIsSpeech) {
    // 0.5 squared and summed over a block is exact in single precision, so the level is exactly 0.5.
    const std::vector<std::pair<float, bool>> cases = {{0.5f, true}, {std::nextafter(0.5f, 1.0f), false}};
    for (const auto& [threshold, opens] : cases) {
        Segmenter::Config config;
        config.silenceRms = threshold;
        Segmenter segmenter(config);
        segmenter.feed(Stream().level(5, 0.5f).samples);
        // Five blocks with no closing silence leave a snapshot exactly when every block counts as
        // speech, so a level equal to the threshold must count.
        EXPECT_EQ(segmenter.openSnapshot().has_value(), opens) << threshold;
    }
}

TEST(Segmenter, NonFiniteSamplesAreSilence) {
    for (const float bad : {NAN, INFINITY}) {
        Segmenter segmenter;
        std::vector<float> samples = Stream().speech(5).samples;
        samples[3 * B + 7] = bad;  // one poisoned block: NaN level (silent) or infinite level (speech)
        segmenter.feed(samples);
        const auto snapshot = segmenter.openSnapshot();
        // A NaN level fails the threshold, leaving four speech blocks, one short of opening; an
        // infinite level passes, making five.
        EXPECT_EQ(snapshot.has_value(), std::isinf(bad)) << bad;
    }
}

TEST(Segmenter, ContinuousSpeechIsCutAt30SecondsWithOneSecondCarried) {
    Segmenter segmenter;
    // A full pre-roll, then the onset block and 371 more: 4,000 + 372 blocks = 30.01 s.
    const auto first = segmenter.feed(Stream().silence(4).speech(1 + 371).samples);
    const int64_t onset = 4 * B - 4000;
    // The onset block starts at 4*B = 5,120, so pre-roll starts at 1,120. The segment holds 4,000
    // + 372*1,280 = 480,160 samples; 371 blocks would give only 478,880, under 480,000.
    expectSegments(first, {{1, onset, onset + 480'160, true}});

    // 362 more blocks give 16,000 + 463,360 = 479,360 samples, still under 480,000, so nothing is
    // cut; one more block brings it to 480,640.
    auto second = segmenter.feed(Stream().speech(362).samples);
    EXPECT_TRUE(second.empty());
    second = segmenter.feed(Stream().speech(1).samples);
    // The first segment ended at 1,120 + 480,160 = 376*B, and the next one begins with the 16,000
    // samples before that point.
    const int64_t secondStart = 376 * B - 16000;
    expectSegments(second, {{2, secondStart, secondStart + 480'640, true}});
    EXPECT_DOUBLE_EQ(second[0].t0, first[0].t1 - 1.0);
    EXPECT_TRUE(std::equal(first[0].samples.end() - 16000, first[0].samples.end(), second[0].samples.begin()));

    // A continuation holds enough speech by construction, so silence alone returns it.
    const auto third = segmenter.feed(Stream().silence(9).samples);
    // The second segment ended at 376*B - 16,000 + 480,640 = 739*B.
    const int64_t thirdStart = 739 * B - 16000;
    expectSegments(third, {{3, thirdStart, thirdStart + 16000 + 9 * B, false}});
}

TEST(Segmenter, WaitingSamplesAndFlush) {
    Segmenter segmenter;
    // 1,000 samples are less than one block, so they wait ungated and open nothing.
    EXPECT_TRUE(segmenter.feed(Stream().raw(1000, 0.1f).samples).empty());
    EXPECT_FALSE(segmenter.openSnapshot());

    // Idle flush discards the waiting samples but keeps them on the time axis.
    EXPECT_FALSE(segmenter.flush());
    segmenter.feed(Stream().speech(4).samples);
    EXPECT_FALSE(segmenter.openSnapshot()) << "0.32 s of speech is not enough";
    segmenter.feed(Stream().speech(1).raw(300, 0.0f).samples);

    const auto snapshot = segmenter.openSnapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->id, 1);
    // t0 is 1,000 samples in: the waiting samples dropped by the flush give no pre-roll but still
    // count as elapsed time.
    EXPECT_EQ(snapshot->t0, sec(1000));
    // The 300 trailing samples after the fifth block are part of the snapshot although they are
    // not yet gated.
    EXPECT_EQ(snapshot->t1, sec(1000 + 5 * B + 300));
    EXPECT_FALSE(snapshot->cappedByLength);
    EXPECT_EQ(segmenter.openSnapshot()->samples, snapshot->samples) << "a snapshot changes nothing";

    const auto flushed = segmenter.flush();
    ASSERT_TRUE(flushed);
    EXPECT_EQ(flushed->t1, snapshot->t1);
    EXPECT_EQ(flushed->samples, snapshot->samples);
    EXPECT_FALSE(segmenter.flush());

    // Times and ids carry on after a flush.
    const auto next = segmenter.feed(Stream().speech(5).silence(9).samples);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].id, 2);
    // The new segment starts where the flushed one ended, at 1,000 + 5*B + 300 samples.
    EXPECT_EQ(next[0].t0, sec(1000 + 5 * B + 300));
}

TEST(Segmenter, FlushWithTooLittleSpeechReturnsNothing) {
    Segmenter segmenter;
    segmenter.feed(Stream().speech(4).raw(500, 0.1f).samples);
    EXPECT_FALSE(segmenter.flush()) << "the waiting remainder is not gated, so it adds no speech";
}

namespace {

// Real speech: two utterances with a pause between them, as 16 kHz mono 16-bit samples.
std::optional<std::vector<float>> spokenAudio(const std::filesystem::path& dir) {
    // Returns nothing, and the test then skips, when either tool is missing or any step fails.
    if (std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") != 0)
        return std::nullopt;
    const auto run = [](const std::string& command) { return std::system(command.c_str()) == 0; };
    const std::string d = dir.string();
    // The first utterance is padded with 0.5 s of silence before and 1.5 s after, the second with
    // 1.0 s after. Both are then joined as raw little-endian 16-bit samples.
    if (!run("espeak-ng -w " + d + "/a.wav 'the quick brown fox jumps over the lazy dog'") ||
        !run("espeak-ng -w " + d + "/b.wav 'a second sentence follows after a pause'") ||
        !run("sox " + d + "/a.wav -r 16000 -c 1 -b 16 " + d + "/a16.wav pad 0.5 1.5") ||
        !run("sox " + d + "/b.wav -r 16000 -c 1 -b 16 " + d + "/b16.wav pad 0 1.0") ||
        !run("sox " + d + "/a16.wav " + d + "/b16.wav -t raw -e signed -b 16 -r 16000 -c 1 -L " + d + "/speech.raw"))
        return std::nullopt;
    std::ifstream raw(dir / "speech.raw", std::ios::binary);
    std::vector<float> samples;
    int16_t v;
    while (raw.read(reinterpret_cast<char*>(&v), 2)) samples.push_back(static_cast<float>(v) / 32768.0f);
    return samples;
}

}  // namespace

TEST(Segmenter, SplitsRealSpeechAtThePause) {
    const auto dir = std::filesystem::temp_directory_path() / ("vesk-segmenter-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto samples = spokenAudio(dir);
    std::filesystem::remove_all(dir);
    if (!samples) GTEST_SKIP() << "espeak-ng or sox not available";

    Segmenter segmenter;
    std::vector<Segment> segments;
    // Frames of 100 ms, as a host sends them.
    for (size_t at = 0; at < samples->size(); at += 1600) {
        const size_t n = std::min<size_t>(1600, samples->size() - at);
        for (auto& s : segmenter.feed(samples->data() + at, n)) segments.push_back(std::move(s));
    }
    if (auto last = segmenter.flush()) segments.push_back(std::move(*last));

    ASSERT_EQ(segments.size(), 2u);
    // Speech cannot begin before the 0.5 s of padding, so a t0 below 0.5 comes from pre-roll.
    EXPECT_LT(segments[0].t0, 0.5);
    EXPECT_GT(segments[0].t1 - segments[0].t0, 1.0);
    EXPECT_GT(segments[1].t0, segments[0].t1);
    EXPECT_LT(segments[1].t1, static_cast<double>(samples->size()) / 16000.0 + 1e-9);
    EXPECT_LT(segments[0].id, segments[1].id);
}
