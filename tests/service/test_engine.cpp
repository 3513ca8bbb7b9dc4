/*
 * Tests the engine against a fake recognizer and a settable clock: the model version read from a
 * file in the model directory, load errors, the fixed generation parameters and trimmed text, and
 * the real-time factor of the last transcription.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "FakeModels.h"
#include "service/Engine.h"
#include "service/RecognizerLoadError.h"

using namespace vesk;
using namespace vesk::testing;

namespace {

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A per-process directory keeps concurrent test runs apart; the model folder is named
        // my-model because that name is the fallback version.
        dir = std::filesystem::temp_directory_path() / ("vesk-engine-" + std::to_string(getpid())) / "my-model";
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir.parent_path()); }

    std::shared_ptr<Engine> makeEngine() {
        // The engine reads time through this lambda, so a test moves its clock by changing now.
        return std::make_shared<Engine>(dir, [this](const auto&) { return recognizer; }, [this] { return now; });
    }

    std::filesystem::path dir;
    std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
    double now = 100.0;
};

}  // namespace

TEST_F(EngineTest, ModelVersionComesFromTheVersionFileOrTheDirectoryName) {
    // Content is trimmed at both ends; whitespace or nothing gives an empty version, while a
    // missing file or bytes that are not valid UTF-8 give the directory name.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {" v1.2-beta\n", "v1.2-beta"},
        {"\t\r\n v\xC3\xA9 2 \xE2\x80\x83\n", "v\xC3\xA9 2"},
        {"   \n\t", ""},
        {"", ""},
        {std::nullopt, "my-model"},
        {"bad\xff", "my-model"},
    };
    for (const auto& [content, version] : cases) {
        SCOPED_TRACE(content.value_or("(no file)"));
        // Each case starts with no version file left over from the one before.
        std::filesystem::remove(dir / "vesk-model-version");
        if (content) std::ofstream(dir / "vesk-model-version", std::ios::binary) << *content;
        EXPECT_EQ(makeEngine()->modelVersion(), version);
    }
}

TEST_F(EngineTest, AnUnreadableVersionFileGivesTheDirectoryName) {
    const auto versionFile = dir / "vesk-model-version";
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"a directory", [&] { std::filesystem::create_directory(versionFile); }},
        // Opens fine; reading its first bytes fails with an input/output error.
        {"a read error after the open", [&] { std::filesystem::create_symlink("/proc/self/mem", versionFile); }},
        {"a link to nothing", [&] { std::filesystem::create_symlink(dir / "nowhere", versionFile); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        // remove_all, since one case makes the version file a directory.
        std::filesystem::remove_all(versionFile);
        make();
        EXPECT_EQ(makeEngine()->modelVersion(), "my-model");
    }
}

TEST_F(EngineTest, LoadingErrorPassesThroughUnchanged) {
    const RecognizerLoader failing = [](const auto&) -> std::shared_ptr<SpeechRecognizer> {
        // The message must reach the caller byte for byte, inside the same exception type.
        throw RecognizerLoadError("CohereCheckpointLoadError(message: \"no weights\")");
    };
    try {
        Engine engine(dir, failing);
        ADD_FAILURE() << "no error";
    } catch (const RecognizerLoadError& e) {
        EXPECT_STREQ(e.what(), "CohereCheckpointLoadError(message: \"no weights\")");
    }
}

TEST_F(EngineTest, TranscribesWithFixedParametersAndTrimmedText) {
    auto engine = makeEngine();
    // Answered in turn; the second is all whitespace, so the engine returns an empty string.
    recognizer->scriptedTexts = {" \n Hallo Welt\u3000\n", " \n\t\u2028 "};
    EXPECT_EQ(engine->transcribe(std::vector<float>(800, 0.1f), "de"), "Hallo Welt");
    EXPECT_EQ(engine->transcribe(std::vector<float>(800, 0.1f), "de"), "");

    // Holds the second call's parameters; the language passes through unchanged.
    const STTGenerateParameters& p = *recognizer->lastParameters;
    EXPECT_EQ(p.maxTokens, 8192);
    EXPECT_EQ(p.temperature, 0.0f);
    EXPECT_EQ(p.topP, 0.95f);
    EXPECT_EQ(p.topK, 0);
    EXPECT_FALSE(p.verbose);
    EXPECT_EQ(p.language, "de");
    EXPECT_EQ(p.chunkDuration, 1200.0f);
    EXPECT_EQ(p.minChunkDuration, 1.0f);
    EXPECT_EQ(p.repetitionPenalty, 1.0f);
    EXPECT_EQ(p.repetitionContextSize, 32);
    EXPECT_FALSE(p.kvBits);
    EXPECT_EQ(p.kvGroupSize, 64);
    EXPECT_EQ(p.quantizedKVStart, 0);
    EXPECT_EQ(recognizer->snapshot().back().samples, 800u);
}

TEST_F(EngineTest, SpeedOfTheLastTranscription) {
    struct Case {
        size_t samples;
        double elapsed;
        double rtf;
    };
    // The factor is seconds of audio, samples over 16000, divided by elapsed seconds: 32000
    // samples in 4.0 s give 2 / 4 = 0.5.
    const std::vector<Case> cases = {
        {16000, 0.5, 2.0},
        {32000, 4.0, 0.5},
        {16000, 0.001, 1000.0},   // at the floor
        {16000, 0.0002, 1000.0},  // below it: 0.001 s is used
        {0, 3.0, 1000.0},         // no audio: the figure keeps its value
    };
    auto engine = makeEngine();
    EXPECT_EQ(engine->lastRtf(), 0);
    engine->warmUp();
    EXPECT_EQ(engine->lastRtf(), 0) << "the warm-up does not count";
    EXPECT_EQ(recognizer->snapshot().back().samples, 16000u);
    EXPECT_EQ(recognizer->snapshot().back().language, "en");
    for (const auto& c : cases) {
        now = 0;  // so the elapsed time is exactly the case's
        // The clock moves while the fake generates, so the engine's measured time is the case's
        // elapsed value.
        recognizer->onGenerate = [&](size_t) { now += c.elapsed; };
        engine->transcribe(std::vector<float>(c.samples), "en");
        EXPECT_DOUBLE_EQ(engine->lastRtf(), c.rtf) << c.samples << " samples in " << c.elapsed;
    }
}

// Whitespace inside the text stays, and bytes that are not valid UTF-8 count as content, not as
// whitespace.
TEST(TrimUnicodeWhitespace, RemovesOnlyTheEnds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"a", "a"},
        {"  a b  ", "a b"},
        {"\xC2\xA0\xC2\x85x\xE3\x80\x80", "x"},
        {"\xff a \xff", "\xff a \xff"},  // broken bytes are content
        {"\n\r\t\v\f", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trimUnicodeWhitespace(in), out) << in;
}
