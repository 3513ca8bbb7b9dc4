/*
 * Checks LanguageDetector against a scripted FakeIdentifier, which hands out its detections in
 * order, one per identifier call. Each test builds a fresh fake and a detector with a session
 * language, then feeds segments of zero-valued samples with chosen ids and lengths. It checks the
 * language returned, the sample counts and top-k the identifier received, and which segment ids
 * the detector still remembers. It also covers creation through a loader and the order of the
 * supported list.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "FakeModels.h"
#include "service/LanguageDetector.h"

using namespace vesk;
using namespace vesk::testing;

namespace {

using Detection = FakeIdentifier::Detection;

// At the 16 kHz rate these tests assume, 48,000 samples is three seconds. That is above the
// 32,000-sample minimum (two seconds) for asking the identifier.
constexpr size_t threeSeconds = 48'000;

// One call to language(): segment id, zero-sample length and the expected answer.
struct Step {
    int64_t segment;
    size_t samples;
    std::string decision;
};

}  // namespace

// Traces: one confident "de" answers segment 1, but a 24,000-sample segment is too short to ask,
// so it gets the session language "en". After two confident "de" results the session language
// itself becomes "de". A 0.5 score answers with the session language but leaves the run intact, so
// the next 0.9 "de" makes two.
TEST(LanguageDetector, DecidesPerSegmentAndSwitchesAfterTwoConfidentDetections) {
    struct Case {
        const char* name;
        std::vector<Detection> detections;  // in the order the identifier runs
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"two of the same switch", {{"de", 0.9f}, {"de", 0.7f}},
         {{1, threeSeconds, "de"}, {2, threeSeconds, "de"}, {3, 24'000, "de"}}},
        {"one alone does not switch", {{"de", 0.9f}}, {{1, threeSeconds, "de"}, {2, 24'000, "en"}}},
        {"alternating languages never switch", {{"de", 0.9f}, {"fr", 0.9f}, {"de", 0.9f}},
         {{1, threeSeconds, "de"}, {2, threeSeconds, "fr"}, {3, threeSeconds, "de"}, {4, 1000, "en"}}},
        {"an unconfident detection neither extends nor breaks a run", {{"de", 0.9f}, {"de", 0.5f}, {"de", 0.9f}},
         {{1, threeSeconds, "de"}, {2, threeSeconds, "en"}, {3, threeSeconds, "de"}, {4, 1000, "de"}}},
        {"exactly 0.6 counts", {{"fr", 0.6f}, {"fr", 0.6f}}, {{1, threeSeconds, "fr"}, {2, threeSeconds, "fr"},
                                                              {3, 10, "fr"}}},
        {"0.59 does not", {{"fr", 0.59f}}, {{1, threeSeconds, "en"}}},
        {"unsupported labels are never used", {{"sv", 0.99f}, {"EN", 0.99f}, {"de-DE", 0.99f}},
         {{1, threeSeconds, "en"}, {2, threeSeconds, "en"}, {3, threeSeconds, "en"}}},
        {"too short: session language, nothing stored", {{"ja", 0.9f}},
         {{1, 31'999, "en"}, {1, 32'000, "ja"}, {1, 31'999, "ja"}}},
        {"a segment is decided once", {{"ko", 0.9f}, {"vi", 0.9f}},
         {{7, threeSeconds, "ko"}, {7, 200'000, "ko"}, {8, threeSeconds, "vi"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh identifier and detector per case, so no detection queue or session state carries
        // between cases.
        auto identifier = std::make_shared<FakeIdentifier>(c.detections);
        LanguageDetector detector(identifier, "en");
        for (const auto& step : c.steps)
            EXPECT_EQ(detector.language(step.segment, std::vector<float>(step.samples)), step.decision)
                << "segment " << step.segment;
    }
}

// Input is cut to 160,000 samples (ten seconds): 200,000 becomes 160,000, while 32,000 and 160,000
// pass unchanged. Every call asks for top-1.
TEST(LanguageDetector, IdentifierSeesAtMostTenSecondsWithTopOne) {
    auto identifier = std::make_shared<FakeIdentifier>(std::vector<Detection>{{"es", 0.9f}});
    LanguageDetector detector(identifier, "en");
    detector.language(1, std::vector<float>(200'000));
    detector.language(2, std::vector<float>(32'000));
    detector.language(3, std::vector<float>(160'000));
    EXPECT_EQ(identifier->sampleCounts(), (std::vector<size_t>{160'000, 32'000, 160'000}));
    EXPECT_EQ(identifier->topKs(), (std::vector<int>{1, 1, 1}));
}

// Ids 1 to 65 exceed the 64-entry memory, so the smallest id, 1, is evicted. Id 2 is answered
// without an identifier call, while id 1 costs a new one.
TEST(LanguageDetector, RemembersAtMost64SegmentsForgettingTheSmallestId) {
    auto identifier = std::make_shared<FakeIdentifier>(std::vector<Detection>{{"it", 0.9f}});
    LanguageDetector detector(identifier, "en");
    for (int64_t id = 1; id <= 65; ++id) detector.language(id, std::vector<float>(threeSeconds));
    EXPECT_EQ(identifier->sampleCounts().size(), 65u);
    detector.language(2, std::vector<float>(threeSeconds));
    EXPECT_EQ(identifier->sampleCounts().size(), 65u) << "id 2 is still remembered";
    detector.language(1, std::vector<float>(threeSeconds));
    EXPECT_EQ(identifier->sampleCounts().size(), 66u) << "id 1 was forgotten";
}

// Two confident "de" switch the session, so the empty segment 3 gets "de". After forgetSegments,
// id 1 is asked again and gets "pl", but one "pl" does not switch, so id 9 still gets "de".
// reset("en") clears both the session and the map, so id 1 is asked again and gets the unconfident
// 0.3 "pl".
TEST(LanguageDetector, ResetAndForgetSegments) {
    auto identifier = std::make_shared<FakeIdentifier>(
        std::vector<Detection>{{"de", 0.9f}, {"de", 0.9f}, {"pl", 0.9f}, {"pl", 0.3f}});
    LanguageDetector detector(identifier, "en");
    detector.language(1, std::vector<float>(threeSeconds));
    detector.language(2, std::vector<float>(threeSeconds));
    EXPECT_EQ(detector.language(3, {}), "de");

    // A new session carrying on in "auto": ids start again, the session language stays.
    detector.forgetSegments();
    EXPECT_EQ(detector.language(1, std::vector<float>(threeSeconds)), "pl");
    EXPECT_EQ(detector.language(9, {}), "de");

    detector.reset("en");
    EXPECT_EQ(detector.language(9, {}), "en");
    EXPECT_EQ(detector.language(1, std::vector<float>(threeSeconds)), "en") << "map emptied, unconfident answer";
}

// create() calls the loader only when lid/config.json exists and returns null when the loader
// throws. So the loader runs twice, not three times.
TEST(LanguageDetector, ExistsOnlyWithALoadableIdentifier) {
    // The process id keeps concurrent test processes out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("vesk-detector-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "lid");
    int loads = 0;
    const IdentifierLoader loader = [&](const std::filesystem::path& lidDir) -> std::shared_ptr<LanguageIdentifier> {
        ++loads;
        EXPECT_EQ(lidDir, dir / "lid");
        if (std::filesystem::exists(lidDir / "broken")) throw std::runtime_error("bad weights");
        return std::make_shared<FakeIdentifier>(std::vector<Detection>{{"en", 1.0f}});
    };
    EXPECT_FALSE(LanguageDetector::create(dir, "en", loader)) << "no config.json";
    EXPECT_EQ(loads, 0);
    std::ofstream(dir / "lid" / "config.json") << "{}";
    EXPECT_TRUE(LanguageDetector::create(dir, "en", loader));
    std::ofstream(dir / "lid" / "broken") << "";
    EXPECT_FALSE(LanguageDetector::create(dir, "en", loader));
    EXPECT_EQ(loads, 2);
    std::filesystem::remove_all(dir);
}

TEST(LanguageDetector, SupportedLanguagesInOrder) {
    EXPECT_EQ(LanguageDetector::supported(), (std::vector<std::string>{"en", "fr", "de", "es", "it", "pt", "nl", "pl",
                                                                       "el", "ar", "ja", "zh", "ko", "vi"}));
}
