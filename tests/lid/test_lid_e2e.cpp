// The identifier inside the real worker: a model directory with and without a `lid` folder, sessions in "auto".

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <vector>

#include "LidTestSupport.h"

#define VESK_TEST_WORKER VESK_WORKER
#include "tests/service/FrameBytes.h"
#include "tests/service/WorkerProcess.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vesk::testing::WorkerProcess;

// A `final` is only emitted for non-empty text; with this seed the random tiny recognizer transcribes these
// sounds to some text in both English and German.
void makeModelDir(const fs::path& dir) {
    const std::string command =
        std::string(VESK_PYTHON) + " " VESK_SOURCE_DIR "/tools/make_model_dir.py --seed 1 " + dir.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A voiced, loudly modulated harmonic sound followed by silence: one segment per call at the energy gate.
void appendUtterance(std::vector<std::int16_t>& pcm, double speechSec, double silenceSec, double pitch) {
    const int speech = static_cast<int>(speechSec * 16000);
    for (int i = 0; i < speech; ++i) {
        const double t = i / 16000.0;
        double v = 0;
        for (int h = 1; h <= 6; ++h) v += std::sin(2 * std::numbers::pi * pitch * h * t) / h;
        v *= 0.25 * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4 * t));
        pcm.push_back(static_cast<std::int16_t>(std::lround(v * 32767 * 0.5)));
    }
    pcm.insert(pcm.end(), static_cast<std::size_t>(silenceSec * 16000), 0);
}

struct SessionRun {
    json ready;
    std::vector<json> finals;
    int exitCode;
    std::string log;
};

// Starts the worker on `modelDir`, plays the utterances (seconds of speech each) in a session with language
// "auto", stops and collects the events.
SessionRun runSession(const fs::path& modelDir, const std::vector<double>& utterances) {
    WorkerProcess worker({"--model-dir", modelDir.string()});
    SessionRun run;
    const auto first = worker.nextLine(std::chrono::seconds(120));
    if (!first) {
        run.exitCode = worker.waitExit();
        run.log = worker.stderrText();
        return run;
    }
    run.ready = json::parse(*first);

    std::vector<std::uint8_t> bytes;
    vesk::testing::append(bytes, vesk::testing::controlFrame(R"({"cmd":"start","sessionId":"s1","language":"auto"})"));
    std::vector<std::int16_t> pcm;
    pcm.insert(pcm.end(), 8000, 0);
    double pitch = 140;
    for (double sec : utterances) appendUtterance(pcm, sec, 1.2, pitch += 23);
    for (std::size_t at = 0; at < pcm.size(); at += 3200) {
        const auto end = std::min(pcm.size(), at + 3200);
        vesk::testing::append(bytes, vesk::testing::audioFrame({pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                                                pcm.begin() + static_cast<std::ptrdiff_t>(end)}));
    }
    vesk::testing::append(bytes, vesk::testing::controlFrame(R"({"cmd":"stop"})"));
    worker.send(bytes);
    worker.closeInput();
    run.exitCode = worker.waitExit(std::chrono::seconds(120));
    for (const std::string& line : worker.stdoutLines()) {
        const json event = json::parse(line, nullptr, false);
        if (event.is_object() && event.value("type", "") == "final") run.finals.push_back(event);
    }
    run.log = worker.stderrText();
    return run;
}

class LidWorker : public ::testing::Test {
protected:
    lidtest::TempDir dir_{"e2e"};
    fs::path model_ = dir_.path() / "model";
    void SetUp() override { makeModelDir(model_); }
};

TEST_F(LidWorker, ConfidentIdentifierDecidesTheLanguageOfAutoSegments) {
    lidtest::makeLidDir(model_ / "lid", "bias_label='de'");
    // Two long segments make a confident streak of "de"; the short third one (under 2 s even with its pre-roll and
    // closing silence) is not identified and takes the session language, which the streak has switched to "de".
    const SessionRun run = runSession(model_, {2.6, 2.6, 0.8});
    ASSERT_EQ(run.exitCode, 0) << run.log;
    EXPECT_EQ(run.ready.value("lid", false), true) << run.ready.dump();
    ASSERT_FALSE(run.finals.empty()) << "no final event; log:\n" << run.log;
    for (const json& event : run.finals) EXPECT_EQ(event.value("language", ""), "de") << event.dump();
    EXPECT_GE(run.finals.back().value("segmentId", 0), 3) << "the short segment should be transcribed too";
}

TEST_F(LidWorker, WithoutAnIdentifierAutoSegmentsAreEnglish) {
    const SessionRun run = runSession(model_, {2.6, 2.6});
    ASSERT_EQ(run.exitCode, 0) << run.log;
    EXPECT_EQ(run.ready.value("lid", true), false) << run.ready.dump();
    ASSERT_FALSE(run.finals.empty()) << run.log;
    for (const json& event : run.finals) EXPECT_EQ(event.value("language", ""), "en") << event.dump();
}

TEST_F(LidWorker, AnIdentifierThatFailsToLoadIsLeftOut) {
    lidtest::makeLidDir(model_ / "lid", "bias_label='de'");
    fs::remove(model_ / "lid" / "model.safetensors");
    const SessionRun run = runSession(model_, {2.6});
    ASSERT_EQ(run.exitCode, 0) << run.log;
    EXPECT_EQ(run.ready.value("lid", true), false) << run.ready.dump();
    for (const json& event : run.finals) EXPECT_EQ(event.value("language", ""), "en") << event.dump();
}

}  // namespace
