/*
 * Runs the transcriber worker as a child process through WorkerProcess and checks its output. The
 * tests write framed binary input to it: control frames carry JSON commands and audio frames carry
 * 16 kHz 16-bit samples. They then check the JSON lines on its stdout, its exit code and its
 * stderr log. Each test gets a fresh temporary model directory named model-7, and files written
 * into it steer the loaded model: a load error text, a transcription delay, or a language
 * identifier config. Most tests wait for the ready line, stream one session and compare the events
 * after ready.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "FrameBytes.h"
#include "WorkerProcess.h"

using namespace vesk::testing;
using nlohmann::json;

namespace {

// A 440 Hz sine at amplitude 3000 has an RMS of about 0.065 when scaled to ±1 (3000 / 32768 / √2).
// That is loud enough to open a segment at the default threshold.
std::vector<int16_t> tone(double seconds) {
    // The sample count is truncated, so 0.5 s gives 8000 samples and 13 s gives 208000.
    std::vector<int16_t> samples(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(3000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
    return samples;
}

// All-zero samples, which stay below any positive silence threshold.
std::vector<int16_t> quiet(double seconds) { return std::vector<int16_t>(static_cast<size_t>(seconds * 16000), 0); }

// Concatenates the frame byte vectors, in order, into one input stream.
std::vector<uint8_t> bytes(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) append(out, p);
    return out;
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep each test, and each parallel run, in its own
        // directory. TearDown removes the whole tree.
        root = std::filesystem::temp_directory_path() /
               ("vesk-worker-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The last path component is what the ready event reports as modelVersion.
        modelDir = root / "model-7";
        std::filesystem::create_directories(modelDir);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // Writes the file under modelDir and creates any parent directories, as for lid/config.json.
    void file(const std::filesystem::path& relative, const std::string& content) {
        std::filesystem::create_directories((modelDir / relative).parent_path());
        std::ofstream(modelDir / relative, std::ios::binary) << content;
    }

    // Starts the worker on the model directory and waits for its `ready` line.
    std::unique_ptr<WorkerProcess> startReady(bool lid = false) {
        auto worker = std::make_unique<WorkerProcess>(std::vector<std::string>{"--model-dir", modelDir.string()});
        const auto ready = worker->nextLine();
        // These are EXPECT checks because ASSERT cannot be used in a function that returns a
        // value. The worker is returned even when ready is missing.
        EXPECT_TRUE(ready);
        if (ready) {
            const json event = json::parse(*ready);
            EXPECT_EQ(event["type"], "ready");
            // lid is true only when the model directory holds a working language identifier.
            EXPECT_EQ(event["lid"], lid);
            EXPECT_EQ(event["modelVersion"], "model-7");
        }
        return worker;
    }

    // Sends the stream, closes the input and returns the event lines after `ready`, with the exit code.
    std::pair<std::vector<std::string>, int> run(const std::vector<uint8_t>& stream, size_t piece = SIZE_MAX) {
        auto worker = startReady();
        // piece sets the size of each write, so 1 sends the stream byte by byte and SIZE_MAX sends
        // it whole.
        worker->send(stream, piece);
        worker->closeInput();
        // Closing stdin is the end of input: the worker flushes the open speech, writes stopped
        // and exits.
        const int code = worker->waitExit();
        auto lines = worker->stdoutLines();
        // The first line is ready, which startReady has already checked.
        if (!lines.empty()) lines.erase(lines.begin());
        return {lines, code};
    }

    std::filesystem::path root;
    std::filesystem::path modelDir;
};

// The plain stop carries no session id, yet the stopped event still names S1.
const std::string start = R"({"cmd":"start","sessionId":"S1"})";
const std::string stop = R"({"cmd":"stop"})";

}  // namespace

TEST_F(WorkerTest, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string stdoutText;  // "*" for the model directory in the text
        std::vector<std::string> logLines;
    };
    const std::string dir = modelDir.string();
    // Bad arguments exit with 64 and a failed load with 65. The --model-dir=dir form is not
    // recognised; such unknown arguments are only logged. When --model-dir repeats, the last one
    // wins, and --warmup then exits 0 with nothing on stdout.
    const std::vector<Case> cases = {
        {{"--warmup"}, 64, R"({"code":"BAD_ARGS","fatal":true,"message":"--model-dir is required","type":"error"})", {}},
        {{"--model-dir"}, 64, R"({"code":"BAD_ARGS","fatal":true,"message":"--model-dir is required","type":"error"})", {}},
        {{"--model-dir=" + dir, "-v"},
         64,
         R"({"code":"BAD_ARGS","fatal":true,"message":"--model-dir is required","type":"error"})",
         {"ignoring unknown argument --model-dir=" + dir, "ignoring unknown argument -v"}},
        // The path is the text "--warmup", so the flag is not set and loading that path fails.
        {{"--model-dir", "--warmup"},
         65,
         R"({"code":"MODEL_LOAD_FAILED","fatal":true,"message":"no model directory at --warmup","type":"error"})",
         {}},
        {{"--model-dir", "/nonexistent", "--model-dir", dir, "--warmup"}, 0, "", {"warmup complete in * ms"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        WorkerProcess worker(c.args);
        EXPECT_EQ(worker.waitExit(), c.code);
        // stdout is either empty or exactly the one error line followed by a newline.
        EXPECT_EQ(worker.stdoutText(), c.stdoutText.empty() ? "" : c.stdoutText + "\n");
        std::string expectedLog;
        // Brackets are escaped and each * becomes [0-9]+, so any warm-up time in milliseconds
        // matches. regex_match must cover all of stderr, so any extra log line fails the case.
        for (const auto& l : c.logLines) expectedLog += "\\[vesk-transcriber\\] " + l + "\n";
        expectedLog = std::regex_replace(expectedLog, std::regex("\\*"), "[0-9]+");
        EXPECT_TRUE(std::regex_match(worker.stderrText(), std::regex(expectedLog))) << worker.stderrText();
    }
}

TEST_F(WorkerTest, LoadFailureIsReportedWithTheLoadersText) {
    // The file's text becomes the error message unchanged, so the JSON output escapes each quote
    // and backslash once more.
    file("load-error", "CohereCheckpointLoadError(message: \"missing \\\"encoder\\\"\")");
    WorkerProcess worker({"--model-dir", modelDir.string()});
    EXPECT_EQ(worker.waitExit(), 65);
    EXPECT_EQ(worker.stdoutText(),
              R"x({"code":"MODEL_LOAD_FAILED","fatal":true,"message":"CohereCheckpointLoadError(message: \"missing \\\"encoder\\\"\")","type":"error"})x"
              "\n");
}

TEST_F(WorkerTest, ASessionFromStartToStop) {
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        size_t piece;
        std::string final;
    };
    // In the first case, t1 − t0 = 3.05 s, which at 16 kHz is the 48800 samples named in the text.
    // In the second case no silence follows the speech, so the segment stays open until stop
    // flushes it as 0 to 1 s.
    const std::vector<Case> cases = {
        // Onset at 0.48 s (a block boundary) with 0.25 s of pre-roll; closes 0.72 s after the last speech block.
        {"pre-roll and closing silence",
         bytes({controlFrame(start), audioFrames(quiet(0.5)), audioFrames(tone(2.0)), audioFrames(quiet(1.0)),
                controlFrame(stop)}),
         SIZE_MAX,
         R"({"language":"en","segmentId":1,"sessionId":"S1","t0":0.23,"t1":3.28,"text":"48800 samples in en","type":"final"})"},
        {"one-byte writes, flushed by stop", bytes({controlFrame(start), audioFrames(tone(1.0)), controlFrame(stop)}), 1,
         R"({"language":"en","segmentId":1,"sessionId":"S1","t0":0,"t1":1,"text":"16000 samples in en","type":"final"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [lines, code] = run(c.stream, c.piece);
        EXPECT_EQ(code, 0);
        // Every session here ends with its one final followed by stopped.
        EXPECT_EQ(lines, (std::vector<std::string>{c.final, R"({"sessionId":"S1","type":"stopped"})"}));
    }
}

TEST_F(WorkerTest, LargestFrameIsAccepted) {
    // One audio frame of 10 s holds 160000 samples, which is 320000 bytes. The worker accepts it,
    // while 320001 bytes is rejected as oversized in StopPaths.
    const auto [lines, code] =
        run(bytes({controlFrame(R"({"cmd":"start","sessionId":"L","language":"pl"})"), audioFrame(tone(10.0))}));
    EXPECT_EQ(code, 0);
    // The frame's 10 s of open speech first get a partial request; end of input then flushes the segment.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(json::parse(lines[0])["type"], "partial");
    EXPECT_EQ(json::parse(lines[1])["text"], "160000 samples in pl");
    EXPECT_EQ(json::parse(lines[1])["type"], "final");
    EXPECT_EQ(lines[2], R"({"sessionId":"L","type":"stopped"})");
}

TEST_F(WorkerTest, StopPaths) {
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        std::vector<std::string> lines;
        int code;
    };
    // When no session is open, stopped carries an empty id. The id in a stop command is not used,
    // but drained echoes the id in the drain command while stopped names the open session. A start
    // with an empty id, or audio sent before any start, produces no segment. A second start drops
    // the open speech without a final. shutdown ends the worker with no line at all.
    const std::vector<Case> cases = {
        {"empty input", {}, {R"({"sessionId":"","type":"stopped"})"}, 0},
        {"stop before start", controlFrame(R"({"cmd":"stop","sessionId":"other"})"),
         {R"({"sessionId":"","type":"stopped"})"}, 0},
        {"audio before start is dropped", bytes({audioFrames(tone(1.0)), controlFrame(stop)}),
         {R"({"sessionId":"","type":"stopped"})"}, 0},
        {"empty session id drops audio", bytes({controlFrame(R"({"cmd":"start","sessionId":""})"),
                                                audioFrames(tone(1.0)), controlFrame(stop)}),
         {R"({"sessionId":"","type":"stopped"})"}, 0},
        {"shutdown writes nothing", bytes({controlFrame(start), audioFrames(tone(1.0)),
                                           controlFrame(R"({"cmd":"shutdown"})")}),
         {}, 0},
        {"a new start loses the open speech", bytes({controlFrame(start), audioFrames(tone(1.0)),
                                                     controlFrame(R"({"cmd":"start","sessionId":"S2"})"),
                                                     controlFrame(stop)}),
         {R"({"sessionId":"S2","type":"stopped"})"}, 0},
        {"drain flushes then marks", bytes({controlFrame(start), audioFrames(tone(0.5)),
                                            controlFrame(R"({"cmd":"drain"})"), controlFrame(R"({"cmd":"stop"})")}),
         {R"({"language":"en","segmentId":1,"sessionId":"S1","t0":0,"t1":0.5,"text":"8000 samples in en","type":"final"})",
          R"({"sessionId":"S1","type":"drained"})", R"({"sessionId":"S1","type":"stopped"})"},
         0},
        {"flush keeps the session and its time axis",
         bytes({controlFrame(start), audioFrames(tone(0.5)), controlFrame(R"({"cmd":"flush"})"),
                audioFrames(tone(0.5)), controlFrame(R"({"cmd":"drain","sessionId":"D"})")}),
         {R"({"language":"en","segmentId":1,"sessionId":"S1","t0":0,"t1":0.5,"text":"8000 samples in en","type":"final"})",
          R"({"language":"en","segmentId":2,"sessionId":"S1","t0":0.5,"t1":1,"text":"8000 samples in en","type":"final"})",
          R"({"sessionId":"D","type":"drained"})", R"({"sessionId":"S1","type":"stopped"})"},
         0},
        {"unknown commands are ignored", bytes({controlFrame(R"({"cmd":"Start"})"), controlFrame(R"({"cmd":"pause"})"),
                                                controlFrame(stop)}),
         {R"({"sessionId":"","type":"stopped"})"}, 0},
        {"unknown frame type", bytes({controlFrame(start), audioFrames(tone(1.0)), header(3, 0)}),
         {R"({"code":"PROTOCOL_ERROR","fatal":true,"message":"unknown frame type 0x3","type":"error"})"}, 70},
        {"oversized frame", header(1, 320'001),
         {"{\"code\":\"PROTOCOL_ERROR\",\"fatal\":true,\"message\":\"oversized frame (320001 bytes) \xE2\x80\x94 "
          "stream desynced\",\"type\":\"error\"}"},
         70},
        {"input ends inside a frame", bytes({controlFrame(start), std::vector<uint8_t>{1, 10, 0}}),
         {R"({"code":"PROTOCOL_ERROR","fatal":true,"message":"EOF mid-frame","type":"error"})"}, 70},
        {"odd and empty audio frames", bytes({controlFrame(start), frame(1, {}), frame(1, {0x10}),
                                              frame(1, {0x00, 0x10, 0x00}), controlFrame(stop)}),
         {R"({"sessionId":"S1","type":"stopped"})"}, 0},
    };
    // Protocol errors (an unknown frame type, an oversized header, or input ending inside a frame)
    // exit with 70, and the error is the only line, with no stopped. Audio frames of 0, 1 and 3
    // bytes open no segment.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [lines, code] = run(c.stream);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(WorkerTest, UndecodableControlPayloadsAreFatal) {
    // An empty payload, a non-string cmd, a wrongly typed field and a JSON array each end the
    // worker with exit 70 and one PROTOCOL_ERROR line. The tests only require a non-empty message.
    for (const std::string payload : {"", "{\"cmd\":5}", "{\"cmd\":\"start\",\"silenceRms\":\"0.02\"}", "[1,2]"}) {
        SCOPED_TRACE(payload);
        const auto [lines, code] = run(controlFrame(payload));
        EXPECT_EQ(code, 70);
        ASSERT_EQ(lines.size(), 1u);
        const json error = json::parse(lines[0]);
        EXPECT_EQ(error["code"], "PROTOCOL_ERROR");
        EXPECT_EQ(error["fatal"], true);
        EXPECT_FALSE(error["message"].get<std::string>().empty());
    }
}

TEST_F(WorkerTest, UnknownCommandsAndSessionsAreLogged) {
    auto worker = startReady();
    // No closeInput here: the stop command alone ends the process, with exit 0.
    worker->send(bytes({controlFrame(R"({"cmd":"Start"})"), controlFrame(R"({"cmd":""})"),
                        controlFrame(R"({"cmd":"start","language":"de"})"), controlFrame(stop)}));
    EXPECT_EQ(worker->waitExit(), 0);
    const std::string log = worker->stderrText();
    EXPECT_NE(log.find("[vesk-transcriber] ignoring unknown control command 'Start'\n"), std::string::npos);
    EXPECT_NE(log.find("[vesk-transcriber] ignoring unknown control command ''\n"), std::string::npos);
    std::smatch m;
    // A start without a sessionId gets a generated id of 36 uppercase hex digits and hyphens. That
    // id is logged with the language and reused in stopped.
    ASSERT_TRUE(std::regex_search(log, m, std::regex("\\[vesk-transcriber\\] session ([0-9A-F-]{36}) started "
                                                     "\\(language de\\)\n")));
    const auto lines = worker->stdoutLines();
    EXPECT_EQ(lines.back(), R"({"sessionId":")" + m[1].str() + R"(","type":"stopped"})");
}

TEST_F(WorkerTest, SilenceThresholdOfASession) {
    struct Case {
        const char* rms;
        bool heard;  // a tone of level ~0.065 opens a segment
    };
    // Only 0.5, which is above the tone's level, keeps the tone silent. 1 and 1.5 are also above
    // it, yet the tone is still heard, so those values do not take effect as thresholds; the same
    // holds for 0, negative values and null. A heard tone gives a final plus stopped, and an
    // unheard one gives stopped alone.
    const std::vector<Case> cases = {{"0.02", true}, {"0.5", false}, {"0", true}, {"-0.5", true},
                                     {"1", true},    {"1.5", true},  {"null", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rms);
        const auto [lines, code] = run(bytes({controlFrame(std::string(R"({"cmd":"start","sessionId":"T","silenceRms":)") +
                                                           c.rms + "}"),
                                              audioFrames(tone(1.0)), controlFrame(stop)}));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(lines.size(), c.heard ? 2u : 1u);
    }
}

TEST_F(WorkerTest, PartialsWhileASegmentIsOpen) {
    auto worker = startReady();
    worker->send(controlFrame(start));
    // Paced like a live host so the idle pipeline takes partial requests.
    const auto speech = tone(13.0);
    // Each frame holds 1600 samples, which is 0.1 s. 208000 samples split evenly into 130 frames,
    // so the last slice ends exactly at the end of the vector.
    for (size_t at = 0; at < speech.size(); at += 1600) {
        worker->send(audioFrame(std::vector<int16_t>(speech.begin() + static_cast<std::ptrdiff_t>(at),
                                                     speech.begin() + static_cast<std::ptrdiff_t>(at + 1600))));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    worker->send(controlFrame(stop));
    EXPECT_EQ(worker->waitExit(), 0);
    std::vector<json> partials;
    json final;
    for (const auto& line : worker->stdoutLines()) {
        const json e = json::parse(line);
        if (e["type"] == "partial") partials.push_back(e);
        if (e["type"] == "final") final = e;
    }
    // Partials come at least 4 s of audio apart, each spanning from 0 to its t1, so 13 s allows at
    // most three.
    ASSERT_GE(partials.size(), 2u);
    EXPECT_LE(partials.size(), 3u);
    double previous = 0;
    for (const auto& p : partials) {
        EXPECT_EQ(p["segmentId"], 1);
        EXPECT_EQ(p["t0"], 0);
        EXPECT_GE(p["t1"].get<double>() - previous, 4.0);
        previous = p["t1"];
    }
    // The final covers all 13 s, which is 208000 samples.
    EXPECT_EQ(final["text"], "208000 samples in en");
}

TEST_F(WorkerTest, AutoLanguageWithAnIdentifier) {
    // The config sets what the identifier reports. ready then says lid is true, and the auto
    // session's final carries de.
    file("lid/config.json", R"({"language":"de","confidence":0.9})");
    auto worker = startReady(true);
    worker->send(bytes({controlFrame(R"({"cmd":"start","sessionId":"A","language":"auto"})"), audioFrames(tone(2.5)),
                        controlFrame(stop)}));
    EXPECT_EQ(worker->waitExit(), 0);
    const auto lines = worker->stdoutLines();
    // The three lines are ready, the final and stopped.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(json::parse(lines[1])["language"], "de");
    EXPECT_NE(worker->stderrText().find("[vesk-transcriber] language identification available\n"), std::string::npos);
}

TEST_F(WorkerTest, BrokenIdentifierMeansNoIdentifier) {
    // A failing identifier config leaves the worker running with lid false, and auto falls back to
    // en.
    file("lid/config.json", R"({"fail":true})");
    auto worker = startReady(false);
    worker->send(bytes({controlFrame(R"({"cmd":"start","sessionId":"A","language":"auto"})"), audioFrames(tone(2.5)),
                        controlFrame(stop)}));
    EXPECT_EQ(worker->waitExit(), 0);
    const auto lines = worker->stdoutLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(json::parse(lines[1])["language"], "en");
}

TEST_F(WorkerTest, StopSignalsAfterReady) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto worker = startReady();
        worker->send(bytes({controlFrame(start), audioFrames(tone(0.5))}));
        // Wait until the start is handled: the session log line comes from it.
        for (int i = 0; i < 500 && worker->stderrSoFar().find("session S1") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A stop signal ends the session as stop does, but drops the open segment instead of
        // flushing it, leaving only ready and stopped.
        worker->signal(sig);
        EXPECT_EQ(worker->waitExit(), 0);
        const auto lines = worker->stdoutLines();
        EXPECT_EQ(lines.back(), R"({"sessionId":"S1","type":"stopped"})") << "the open segment is not queued";
        EXPECT_EQ(lines.size(), 2u);
    }
}

TEST_F(WorkerTest, StopSignalRightAfterReadyIsNeverLost) {
    auto worker = startReady();
    // Even a signal sent at once after ready still produces stopped with an empty id, and exit 0.
    worker->signal(SIGTERM);
    EXPECT_EQ(worker->waitExit(), 0);
    EXPECT_EQ(worker->stdoutLines().back(), R"({"sessionId":"","type":"stopped"})");
}

TEST_F(WorkerTest, StopSignalDuringLoadingEndsTheProcessAtOnce) {
    file("delay-ms", "3000");  // the warm-up transcription takes 3 s
    WorkerProcess worker({"--model-dir", modelDir.string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    worker.signal(SIGTERM);
    // During loading the signal ends the process at once with 128 + SIGTERM and writes nothing.
    // The 2 s limit is below the 3 s warm-up, so finishing the load would fail the test.
    EXPECT_EQ(worker.waitExit(std::chrono::seconds(2)), 128 + SIGTERM);
    EXPECT_EQ(worker.stdoutText(), "");
}

TEST_F(WorkerTest, FinalOfTheOpenSegmentComesBeforeStoppedAtEndOfInput) {
    // The 300 ms delay keeps segment 1 in transcription while segment 2 is still open at end of
    // input. Both finals must still come before stopped.
    file("delay-ms", "300");
    auto worker = startReady();
    // The 1 s of quiet closes segment 1, since a segment closes 0.72 s after its last speech
    // block.
    worker->send(bytes({controlFrame(start), audioFrames(tone(1.0)), audioFrames(quiet(1.0)), audioFrames(tone(1.0))}));
    worker->closeInput();
    EXPECT_EQ(worker->waitExit(), 0);
    const auto lines = worker->stdoutLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(json::parse(lines[1])["segmentId"], 1);
    EXPECT_EQ(json::parse(lines[2])["segmentId"], 2);
    EXPECT_EQ(lines[3], R"({"sessionId":"S1","type":"stopped"})");
}

TEST_F(WorkerTest, HeartbeatFiveSecondsAfterStart) {
    auto worker = startReady();
    const auto readyAt = std::chrono::steady_clock::now();
    // With no input, the next line is a heartbeat about 5 s after ready. It reports rtf and queued
    // audio as 0 while idle, and memory in MB as positive.
    const auto line = worker->nextLine(std::chrono::seconds(8));
    const auto elapsed = std::chrono::steady_clock::now() - readyAt;
    ASSERT_TRUE(line);
    const json beat = json::parse(*line);
    EXPECT_EQ(beat["type"], "heartbeat");
    EXPECT_EQ(beat["rtf"], 0);
    EXPECT_EQ(beat["queuedAudioSec"], 0);
    EXPECT_GT(beat["memMB"].get<int64_t>(), 0);
    // The 4.5 s lower bound leaves slack for timing between the ready line and the clock reading.
    EXPECT_GT(elapsed, std::chrono::milliseconds(4500));
    worker->signal(SIGTERM);
    EXPECT_EQ(worker->waitExit(), 0);
}
