#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/LanguageIdentifier.h"

namespace vesk {

// Decides the language of each segment of an "auto" session: runs the identifier once per segment on its first
// 10 s, takes only confident detections of a supported language, and switches the session language after two
// confident detections of the same language in a row.
class LanguageDetector {
public:
    static constexpr size_t minSamples = 32'000;
    static constexpr size_t maxSamples = 160'000;
    static constexpr float minConfidence = 0.6f;
    static constexpr size_t cacheLimit = 64;

    // nullptr when the model directory has no identifier ("lid/config.json") or it fails to load.
    static std::shared_ptr<LanguageDetector> create(const std::filesystem::path& modelDir, const std::string& fallback,
                                                    const IdentifierLoader& loadIdentifier);

    LanguageDetector(std::shared_ptr<LanguageIdentifier> model, const std::string& fallback);

    // The language for this segment; the same answer for every later request with the same id.
    std::string language(int64_t forSegment, const std::vector<float>& samples);

    void reset(const std::string& fallback);

    // Forgets the per-segment decisions but keeps the session language and the run: for a new session that
    // carries on in "auto" without a reset, whose segment ids start again at 1.
    void forgetSegments();

    static const std::vector<std::string>& supported();

private:
    std::shared_ptr<LanguageIdentifier> model_;
    std::mutex lock_;
    std::string sessionLanguage_;
    std::string fallback_;
    std::optional<std::string> streakLanguage_;
    int64_t streak_ = 0;
    std::map<int64_t, std::string> perSegment_;
};

}  // namespace vesk
