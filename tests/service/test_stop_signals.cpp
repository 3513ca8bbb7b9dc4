// SIGTERM and SIGINT on the shipped worker with a generated model. The shipped executable links the array
// library's BLAS, whose threads may start before main and never block the stop signals; the test worker has no
// such threads, so only this one shows whether a signal can reach a thread that ends the process.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "FrameBytes.h"
#include "WorkerProcess.h"
#include "tests/recognizer/ModelDirFixture.h"

using namespace vesk::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Several BLAS threads in the worker whatever the machine's core count, so a signal has threads other than ours
// to land on.
const bool environmentSet = [] {
    setenv("OPENBLAS_NUM_THREADS", "4", 1);
    return true;
}();

// 16 kHz mono 16-bit samples of a spoken sentence, empty when espeak-ng or sox is missing.
std::vector<int16_t> speech(const std::string& sentence) {
    const auto dir = fs::temp_directory_path() / ("vesk-stop-speech-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const auto wav = dir / "speech.wav", raw = dir / "speech.raw";
    const std::string command = "espeak-ng -w '" + wav.string() + "' '" + sentence + "' 2>/dev/null && sox '" +
                                wav.string() + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw.string() + "'";
    std::vector<int16_t> samples;
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(raw, std::ios::binary);
        int16_t s = 0;
        while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s);
    }
    fs::remove_all(dir);
    return samples;
}

// Waits until the worker has logged `text`: the main thread handles frames in order, so everything sent before
// the frame that logs it has been handled.
bool waitForLog(WorkerProcess& worker, const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
        if (worker.stderrSoFar().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Waits until the process, all its threads together, has used `seconds` of processor time; false when it ends or
// does not get there within a minute.
bool waitForProcessorTime(pid_t pid, double seconds) {
    for (int i = 0; i < 12000; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.find(')') == std::string::npos) return false;
        // The fields after the parenthesised command name: state, then utime and stime as the 12th and 13th.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::vector<std::string> field(13);
        for (auto& f : field) fields >> f;
        if (field[0] == "Z" || field[12].empty()) return false;
        const double used = (std::stod(field[11]) + std::stod(field[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
        if (used >= seconds) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The events after `ready`, heartbeats left out (a slow machine may reach the first one).
std::vector<json> eventsAfterReady(WorkerProcess& worker) {
    std::vector<json> events;
    const auto lines = worker.stdoutLines();
    for (size_t i = 1; i < lines.size(); ++i) {
        const json event = json::parse(lines[i], nullptr, false);
        if (!event.is_object() || event["type"] != "heartbeat") events.push_back(event);
    }
    return events;
}

// The worker's threads other than the main one, in the order they started (task ids grow), with their names.
std::vector<std::pair<pid_t, std::string>> otherThreads(pid_t pid) {
    std::vector<std::pair<pid_t, std::string>> threads;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const pid_t tid = std::stoi(entry.path().filename().string());
        std::string name;
        std::getline(std::ifstream(entry.path() / "comm"), name);
        if (tid != pid) threads.emplace_back(tid, name);
    }
    std::sort(threads.begin(), threads.end());
    return threads;
}

class StopSignals : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dirs_ = new ModelDirs("stop-signals",
                              {{"tiny", {"--seed", "1"}},
                               {"slow-warm-up",
                                {"--seed", "1", "--suppress-eos", "--set",
                                 "transf_decoder.config_dict.max_sequence_length=8192"}}});
    }
    static void TearDownTestSuite() {
        delete dirs_;
        dirs_ = nullptr;
    }

    static std::unique_ptr<WorkerProcess> launch(const std::vector<int>& blocked = {}) {
        return std::make_unique<WorkerProcess>(std::vector<std::string>{"--model-dir", (*dirs_)["tiny"].string()},
                                               VESK_TRANSCRIBER, blocked);
    }

    static std::unique_ptr<WorkerProcess> startReady(const std::vector<int>& blocked = {}) {
        auto worker = launch(blocked);
        const auto ready = worker->nextLine(std::chrono::seconds(60));
        if (!ready) {
            ADD_FAILURE() << "no ready: " << worker->stderrSoFar();
        } else {
            EXPECT_EQ(json::parse(*ready)["type"], "ready");
        }
        return worker;
    }

    static ModelDirs* dirs_;
};

ModelDirs* StopSignals::dirs_ = nullptr;

const std::string start = R"({"cmd":"start","sessionId":"S1"})";

}  // namespace

TEST_F(StopSignals, ShortlyAfterReadyTheWorkerStopsInOrder) {
    struct Case {
        const char* name;
        int signal;
        bool inSession;  // a session with speech still open, which the signal must not queue
        std::string stopped;
    };
    const std::vector<Case> cases = {
        {"SIGTERM right after ready", SIGTERM, false, R"({"sessionId":"","type":"stopped"})"},
        {"SIGINT right after ready", SIGINT, false, R"({"sessionId":"","type":"stopped"})"},
        {"SIGTERM with speech open", SIGTERM, true, R"({"sessionId":"S1","type":"stopped"})"},
        {"SIGINT with speech open", SIGINT, true, R"({"sessionId":"S1","type":"stopped"})"},
    };
    const auto sentence = speech("hello world");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto worker = startReady();
        if (c.inSession) {
            worker->send(controlFrame(start));
            worker->send(audioFrames(sentence));
            ASSERT_TRUE(waitForLog(*worker, "session S1 started"));
        }
        worker->signal(c.signal);
        EXPECT_EQ(worker->waitExit(), 0);
        std::vector<std::string> lines;
        for (const auto& event : eventsAfterReady(*worker)) lines.push_back(event.dump());
        EXPECT_EQ(lines, std::vector<std::string>{c.stopped});
    }
}

TEST_F(StopSignals, ASignalToOneThreadStopsAWorkerStartedWithTheSignalsBlocked) {
    // A host may start the worker with the stop signals blocked, a mask its threads inherit, and a signal sent to
    // one thread is delivered to that thread alone: every thread must take it, the BLAS threads that start before
    // main (the first ones after the main thread) as well as ours.
    struct Case {
        const char* name;
        int signal;
        std::string thread;  // empty: the first thread started after the main one
    };
    const std::vector<Case> cases = {
        {"SIGTERM to a thread started before main", SIGTERM, ""},
        {"SIGINT to a thread started before main", SIGINT, ""},
        {"SIGTERM to the inference thread", SIGTERM, "inference"},
        {"SIGINT to the heartbeat thread", SIGINT, "heartbeat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto worker = startReady({SIGTERM, SIGINT});
        // Our threads name themselves once running, which may come after ready.
        std::vector<std::pair<pid_t, std::string>> threads;
        auto target = threads.end();
        for (int i = 0; i < 1000 && target == threads.end(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            threads = otherThreads(worker->pid());
            target = std::find_if(threads.begin(), threads.end(),
                                  [&](const auto& t) { return c.thread.empty() || t.second == c.thread; });
        }
        ASSERT_NE(target, threads.end());
        ASSERT_EQ(syscall(SYS_tgkill, worker->pid(), target->first, c.signal), 0);
        EXPECT_EQ(worker->waitExit(std::chrono::seconds(10)), 0) << "signal sent to thread '" << target->second << "'";
        std::vector<std::string> lines;
        for (const auto& event : eventsAfterReady(*worker)) lines.push_back(event.dump());
        EXPECT_EQ(lines, std::vector<std::string>{R"({"sessionId":"","type":"stopped"})"});
    }
}

TEST_F(StopSignals, FinalsOfQueuedSegmentsComeBeforeStopped) {
    const auto sentence = speech("the quick brown fox jumps over the lazy dog");
    if (sentence.empty()) GTEST_SKIP() << "espeak-ng or sox not available";
    constexpr int segments = 4;
    auto worker = startReady();
    std::vector<uint8_t> stream = controlFrame(start);
    for (int i = 0; i < segments; ++i) {
        append(stream, audioFrames(sentence));
        append(stream, audioFrames(std::vector<int16_t>(16000, 0)));
    }
    append(stream, controlFrame(R"({"cmd":"queued"})"));
    worker->send(stream);
    ASSERT_TRUE(waitForLog(*worker, "ignoring unknown control command 'queued'"));
    worker->signal(SIGTERM);
    EXPECT_EQ(worker->waitExit(), 0);

    const auto events = eventsAfterReady(*worker);
    ASSERT_EQ(events.size(), segments + 1u);
    for (int i = 0; i < segments; ++i) {
        EXPECT_EQ(events[i]["type"], "final");
        EXPECT_EQ(events[i]["segmentId"], i + 1);
        EXPECT_FALSE(events[i]["text"].get<std::string>().empty());
    }
    EXPECT_EQ(events.back().dump(), R"({"sessionId":"S1","type":"stopped"})");
}

TEST_F(StopSignals, ASignalRacingAnotherStopPathGivesOneEndingOnly) {
    struct Outcome {
        std::vector<std::string> lines;
        int code;
        bool operator==(const Outcome&) const = default;
    };
    const Outcome stopped{{R"({"sessionId":"S1","type":"stopped"})"}, 0};
    struct Case {
        const char* name;
        std::vector<uint8_t> input;  // sent right before the signal; empty: the input is closed instead
        std::vector<Outcome> allowed;
    };
    const std::vector<Case> cases = {
        {"stop", controlFrame(R"({"cmd":"stop"})"), {stopped}},
        {"end of input", {}, {stopped}},
        {"shutdown", controlFrame(R"({"cmd":"shutdown"})"), {stopped, {{}, 0}}},
        {"fatal protocol error",
         header(3, 0),
         {stopped,
          {{R"({"code":"PROTOCOL_ERROR","fatal":true,"message":"unknown frame type 0x3","type":"error"})"}, 70}}},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            auto worker = startReady();
            worker->send(controlFrame(start));
            ASSERT_TRUE(waitForLog(*worker, "session S1 started"));
            if (c.input.empty()) {
                worker->closeInput();
            } else {
                worker->send(c.input);
            }
            worker->signal(round % 2 == 0 ? SIGTERM : SIGINT);
            Outcome outcome{{}, worker->waitExit()};
            for (const auto& event : eventsAfterReady(*worker)) outcome.lines.push_back(event.dump());
            EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), outcome), c.allowed.end())
                << "exit " << outcome.code << ", " << outcome.lines.size() << " events after ready";
        }
    }
}

TEST_F(StopSignals, ASignalDuringLoadingEndsTheProcessWithNoEvent) {
    // The warm-up of a model that never ends a text decodes to the token budget: seconds of work, in which a worker
    // that has spent a fifth of a second of processor time is past its own start and still far from ready. Processor
    // time, unlike the wall clock, says so however busy the machine is.
    WorkerProcess worker({"--model-dir", (*dirs_)["slow-warm-up"].string()}, VESK_TRANSCRIBER);
    ASSERT_TRUE(waitForProcessorTime(worker.pid(), 0.2)) << worker.stderrSoFar();
    worker.signal(SIGTERM);
    EXPECT_EQ(worker.waitExit(), 128 + SIGTERM);
    EXPECT_EQ(worker.stdoutText(), "");
}
