/*
 * Tests Pipeline over a fake recognizer, with events captured from one pipe and log lines from
 * another. Rig builds an Engine whose factory returns the same FakeRecognizer, an Emitter onto the
 * capture pipes, and the Pipeline. Each test queues work with startSession, push, pushPartial and
 * pushDrainMarker, before or after start(). It then calls finish(), which destroys the pipeline so
 * that the queue is processed and every event line can be parsed. The scripted recognizer hooks
 * let tests block, fail or vary each transcription.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "CapturePipe.h"
#include "FakeModels.h"
#include "service/Pipeline.h"

using namespace vesk;
using namespace vesk::testing;
using nlohmann::json;

namespace {

// t0 equals the id, and the length is seconds times 16,000 samples, truncated. For example, id 3
// at 0.5 s gives 8,000 samples with t0 3 and t1 3.5, matching the expected events.
Segment segmentOf(int64_t id, double seconds) {
    Segment s;
    s.id = id;
    s.t0 = static_cast<double>(id);
    s.samples.assign(static_cast<size_t>(seconds * 16000), 0.01f);
    s.t1 = s.t0 + seconds;
    return s;
}

// A pipeline over the fake recognizer whose events are captured.
struct Rig {
    // An hour-long heartbeat interval keeps heartbeat events out of the captured output in short
    // tests.
    explicit Rig(std::shared_ptr<LanguageDetector> detector = nullptr, PipelineTiming timing = fastTiming()) {
        recognizer = std::make_shared<FakeRecognizer>();
        // The factory returns the Rig's own fake, so tests can script it and read back its calls.
        engine = std::make_shared<Engine>("/models/test-model", [this](const auto&) { return recognizer; });
        emitter = std::make_shared<Emitter>(out.writeFd, err.writeFd);
        pipeline = std::make_unique<Pipeline>(engine, emitter, std::move(detector), timing);
    }
    static PipelineTiming fastTiming() {
        PipelineTiming t;
        t.heartbeatInterval = std::chrono::hours(1);
        return t;
    }
    // Lets the consumer finish everything queued, then returns the event lines as JSON.
    std::vector<json> finish() {
        // Destroying the pipeline is relied on to let the consumer finish the queue before the
        // output pipe is read.
        pipeline.reset();
        std::vector<json> events;
        for (const auto& line : out.lines())
            if (!line.empty()) events.push_back(json::parse(line));
        return events;
    }

    CapturePipe out;
    CapturePipe err;
    std::shared_ptr<FakeRecognizer> recognizer;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<Emitter> emitter;
    std::unique_ptr<Pipeline> pipeline;
};

// Keeps only events whose "type" matches, in their original order.
std::vector<json> ofType(const std::vector<json>& events, const std::string& type) {
    std::vector<json> out;
    for (const auto& e : events)
        if (e["type"] == type) out.push_back(e);
    return out;
}

// One scripted pipeline call, dispatched by the switch in the backlog test. seconds is used only
// by final and partial.
struct Op {
    enum Kind { session, final, partial, drain } kind;
    std::string text;  // session id (session, drain)
    double seconds = 0;
};

}  // namespace

// The traces show a 30-second cap. For 20 + 15 = 35 s, the oldest 20 s is dropped and reported as
// a gap. For partial 10, final 15, final 20, the partial goes first without a gap, then 35 s is
// still over the cap, so the 15 s final is dropped as a gap. For 10, 10, 10, 25, the three oldest
// are dropped and summed into one 30 s gap. Audio before a drain marker is never dropped.
TEST(Pipeline, BacklogCapDropsTheOldestSpeechSinceTheLastDrainMarker) {
    struct Case {
        const char* name;
        std::vector<Op> ops;
        std::map<std::string, double> gaps;
        std::vector<double> transcribedSeconds;  // what the consumer gets afterwards, in order
    };
    const std::vector<Case> cases = {
        {"over the cap", {{Op::final, "", 20}, {Op::final, "", 15}}, {{"A", 20}}, {15}},
        {"exactly at the cap", {{Op::final, "", 20}, {Op::final, "", 10}}, {}, {20, 10}},
        {"newest alone is never cut", {{Op::final, "", 30.01}}, {}, {30.01}},
        {"newest alone after a marker", {{Op::final, "", 5}, {Op::drain, ""}, {Op::final, "", 31}}, {}, {5, 31}},
        {"a marker shields what lies before it", {{Op::final, "", 25}, {Op::drain, ""}, {Op::final, "", 25}}, {},
         {25, 25}},
        {"partial dropped silently, then a final",
         {{Op::partial, "", 10}, {Op::final, "", 15}, {Op::final, "", 20}},
         {{"A", 15}},
         {20}},
        {"only a partial dropped: no gap", {{Op::partial, "", 10}, {Op::final, "", 25}}, {}, {25}},
        {"several finals of one session add up",
         {{Op::final, "", 10}, {Op::final, "", 10}, {Op::final, "", 10}, {Op::final, "", 25}},
         {{"A", 30}},
         {25}},
        {"two sessions, one gap each",
         {{Op::final, "", 10}, {Op::session, "B"}, {Op::final, "", 15}, {Op::final, "", 20}},
         {{"A", 10}, {"B", 15}},
         {20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.pipeline->startSession("A", "en");
        int64_t id = 0;
        for (const auto& op : c.ops) {
            switch (op.kind) {
                case Op::session: rig.pipeline->startSession(op.text, std::nullopt); break;
                case Op::final: rig.pipeline->push(segmentOf(++id, op.seconds)); break;
                case Op::partial: rig.pipeline->pushPartial(segmentOf(++id, op.seconds)); break;
                case Op::drain: rig.pipeline->pushDrainMarker(std::nullopt); break;
            }
        }
        double queued = 0;
        // The expected seconds are truncated to whole samples in the same way as segmentOf. For
        // example, 30.01 s becomes 480,160 samples.
        for (const double s : c.transcribedSeconds) queued += static_cast<double>(static_cast<size_t>(s * 16000)) / 16000;
        // Before start() nothing is consumed, so queuedSec is exactly the audio that survived the
        // cap.
        EXPECT_DOUBLE_EQ(rig.pipeline->queuedSec(), queued);
        rig.pipeline->start();
        const auto events = rig.finish();

        std::map<std::string, double> gaps;
        for (const auto& g : ofType(events, "gap")) {
            // Drops are merged per session, so each session yields at most one gap event.
            EXPECT_FALSE(gaps.count(g["sessionId"])) << "one gap per session and push";
            gaps[g["sessionId"]] = g["droppedSec"];
        }
        ASSERT_EQ(gaps.size(), c.gaps.size());
        for (const auto& [session, seconds] : c.gaps) EXPECT_DOUBLE_EQ(gaps[session], seconds) << session;
        std::vector<double> transcribed;
        // Each recognizer call records its sample count, which gives the surviving segments in
        // processing order.
        for (const auto& call : rig.recognizer->snapshot()) transcribed.push_back(call.samples / 16000.0);
        ASSERT_EQ(transcribed.size(), c.transcribedSeconds.size());
        for (size_t i = 0; i < transcribed.size(); ++i) EXPECT_NEAR(transcribed[i], c.transcribedSeconds[i], 1e-4);
    }
}

// A null language keeps the previous session's "fr", and "auto" with no detector falls back to
// "en". A drain marker with no id names the current session B, while an explicit "X" overrides it.
TEST(Pipeline, EventsCarryTheSessionAndLanguageOfTheirQueueing) {
    Rig rig;
    rig.pipeline->startSession("A", "fr");
    rig.pipeline->push(segmentOf(1, 1));
    rig.pipeline->startSession("B", std::nullopt);  // keeps "fr"
    rig.pipeline->pushPartial(segmentOf(2, 2));
    rig.pipeline->pushDrainMarker(std::nullopt);
    rig.pipeline->startSession("C", "auto");  // no detector: "en"
    rig.pipeline->push(segmentOf(3, 0.5));
    rig.pipeline->pushDrainMarker(std::string("X"));
    rig.pipeline->start();
    const auto events = rig.finish();

    const std::vector<json> expected = {
        {{"type", "final"}, {"sessionId", "A"}, {"segmentId", 1}, {"t0", 1}, {"t1", 2}, {"text", "16000 samples in fr"},
         {"language", "fr"}},
        {{"type", "partial"}, {"sessionId", "B"}, {"segmentId", 2}, {"t0", 2}, {"t1", 4},
         {"text", "32000 samples in fr"}, {"language", "fr"}},
        {{"type", "drained"}, {"sessionId", "B"}},
        {{"type", "final"}, {"sessionId", "C"}, {"segmentId", 3}, {"t0", 3}, {"t1", 3.5},
         {"text", "8000 samples in en"}, {"language", "en"}},
        {{"type", "drained"}, {"sessionId", "X"}},
    };
    EXPECT_EQ(events, expected);
}

// Both an empty transcript and a thrown recognizer error suppress segment 1's final, and segment 2
// is still emitted. Only the throw writes a log line, naming the session, the segment and the
// error text.
TEST(Pipeline, ASegmentWithoutTextEmitsNothingAndWorkGoesOn) {
    struct Case {
        const char* name;
        bool throws;  // otherwise the first answer is an empty text
        std::string log;
    };
    const std::vector<Case> cases = {
        {"empty text", false, ""},
        {"recognizer failure", true, "[vesk-transcriber] segment 1 of session A not transcribed: kernel fault\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        int calls = 0;
        // The hook runs at each generate call, and here it throws only on the first.
        rig.recognizer->onGenerate = [&](size_t) {
            if (++calls == 1 && c.throws) throw std::runtime_error("kernel fault");
        };
        if (!c.throws) rig.recognizer->scriptedTexts = {"", "second"};
        rig.pipeline->startSession("A", "en");
        rig.pipeline->push(segmentOf(1, 1));
        rig.pipeline->push(segmentOf(2, 1));
        rig.pipeline->start();
        const auto finals = ofType(rig.finish(), "final");
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(finals[0]["segmentId"], 2);
        // The session-start line always comes first, because startSession logs before any work
        // runs.
        EXPECT_EQ(rig.err.finish(), "[vesk-transcriber] session A started (language en)\n" + c.log);
    }
}

// With no language given, the first session reports "en". The second reports its explicit "de".
TEST(Pipeline, StartSessionLogsTheSession) {
    Rig rig;
    rig.pipeline->startSession("S1", std::nullopt);
    rig.pipeline->startSession("S2", "de");
    rig.pipeline.reset();
    EXPECT_EQ(rig.err.finish(),
              "[vesk-transcriber] session S1 started (language en)\n"
              "[vesk-transcriber] session S2 started (language de)\n");
}

// Queued work makes the pipeline busy even before start(). The hook blocks the consumer inside
// generate until release, so the in-flight state can be observed.
TEST(Pipeline, BusyWhileQueuedOrTranscribing) {
    Rig rig;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    rig.recognizer->onGenerate = [&](size_t) {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    EXPECT_FALSE(rig.pipeline->isBusy());
    rig.pipeline->startSession("A", "en");
    rig.pipeline->push(segmentOf(1, 1));
    EXPECT_TRUE(rig.pipeline->isBusy());
    rig.pipeline->start();
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    EXPECT_TRUE(rig.pipeline->isBusy()) << "in flight";
    // A segment taken by the consumer no longer counts toward queued audio, yet isBusy stays true.
    EXPECT_EQ(rig.pipeline->queuedSec(), 0) << "the segment in flight is not queued audio";
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // Polls for up to about one second for the consumer to become idle after release.
    for (int i = 0; i < 500 && rig.pipeline->isBusy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(rig.pipeline->isBusy());
}

// Segments pushed after start() are all transcribed before close() lets the thread end. That gives
// three finals followed by the drained event, four lines in all.
TEST(Pipeline, CloseFinishesQueuedWorkAndEndsTheThread) {
    Rig rig;
    rig.pipeline->startSession("A", "en");
    rig.pipeline->start();
    for (int i = 1; i <= 3; ++i) rig.pipeline->push(segmentOf(i, 0.5));
    rig.pipeline->pushDrainMarker(std::nullopt);
    rig.pipeline->cancelHeartbeat();
    rig.pipeline->close();
    rig.pipeline->waitForConsumer();
    const auto events = rig.finish();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2]["segmentId"], 3);
    EXPECT_EQ(events[3]["type"], "drained");
}

// The recognizer blocks forever, so the consumer cannot finish. waitForConsumer must return after
// its 100 ms limit, polling every 5 ms.
TEST(Pipeline, WaitForConsumerGivesUpAfterItsLimit) {
    PipelineTiming timing = Rig::fastTiming();
    timing.consumerWaitLimit = std::chrono::milliseconds(100);
    timing.consumerPollInterval = std::chrono::milliseconds(5);
    Rig rig(nullptr, timing);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    rig.recognizer->onGenerate = [&](size_t) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
    };
    rig.pipeline->startSession("A", "en");
    rig.pipeline->start();
    rig.pipeline->push(segmentOf(1, 1));
    rig.pipeline->close();
    const auto started = std::chrono::steady_clock::now();
    rig.pipeline->waitForConsumer();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    {
        // Releasing the blocked generate call lets the consumer end before the Rig is destroyed.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
}

// A 20 ms interval over 70 ms should give at least one beat. With no work done, rtf and queued
// audio are 0, memory is positive, and there are exactly four keys, counting "type".
TEST(Pipeline, HeartbeatReportsSpeedQueueAndMemory) {
    PipelineTiming timing;
    timing.heartbeatInterval = std::chrono::milliseconds(20);
    Rig rig(nullptr, timing);
    rig.pipeline->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
    rig.pipeline->cancelHeartbeat();
    const auto beats = ofType(rig.finish(), "heartbeat");
    ASSERT_GE(beats.size(), 1u);
    EXPECT_EQ(beats[0]["rtf"], 0);
    EXPECT_EQ(beats[0]["queuedAudioSec"], 0);
    EXPECT_GT(beats[0]["memMB"].get<int64_t>(), 0);
    EXPECT_EQ(beats[0].size(), 4u);
}

// The partial and the final share segment id 1, so the detector asks the identifier once. Its one
// confident "de" answers both events.
TEST(Pipeline, AutoSessionsAskTheDetectorOncePerSegment) {
    auto identifier = std::make_shared<FakeIdentifier>(std::vector<FakeIdentifier::Detection>{{"de", 0.9f}});
    auto detector = std::make_shared<LanguageDetector>(identifier, "en");
    Rig rig(detector);
    rig.pipeline->startSession("A", "auto");
    rig.pipeline->pushPartial(segmentOf(1, 4));
    rig.pipeline->push(segmentOf(1, 6));
    rig.pipeline->start();
    const auto events = rig.finish();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["language"], "de");
    EXPECT_EQ(events[1]["language"], "de");
    EXPECT_EQ(identifier->sampleCounts().size(), 1u);
}
