/*
 * Chooses a transcription language per segment from an optional identifier model. It keeps a
 * session language that changes only after two consecutive confident detections of the same
 * supported language. Decisions are cached per segment id so repeated requests get the same
 * answer. All state sits under one mutex, which is released while the model runs.
 */
#include "service/LanguageDetector.h"

#include <algorithm>

namespace vesk {

namespace mx = mlx::core;

std::shared_ptr<LanguageDetector> LanguageDetector::create(const std::filesystem::path& modelDir,
                                                           const std::string& fallback,
                                                           const IdentifierLoader& loadIdentifier) {
    const auto lidDir = modelDir / "lid";
    std::error_code ignored;
    // A missing lid/config.json, a loader returning null and a loader throwing each give no
    // detector. The error_code overload keeps exists from throwing.
    if (!std::filesystem::exists(lidDir / "config.json", ignored)) return nullptr;
    try {
        auto model = loadIdentifier(lidDir);
        if (!model) return nullptr;
        return std::make_shared<LanguageDetector>(std::move(model), fallback);
    } catch (const std::exception&) {
        return nullptr;  // running without identification is the designed fallback, not an error
    }
}

LanguageDetector::LanguageDetector(std::shared_ptr<LanguageIdentifier> model, const std::string& fallback)
    : model_(std::move(model)), sessionLanguage_(fallback), fallback_(fallback) {}

const std::vector<std::string>& LanguageDetector::supported() {
    static const std::vector<std::string> codes = {"en", "fr", "de", "es", "it", "pt", "nl",
                                                   "pl", "el", "ar", "ja", "zh", "ko", "vi"};
    return codes;
}

void LanguageDetector::reset(const std::string& fallback) {
    std::lock_guard guard(lock_);
    fallback_ = fallback;
    sessionLanguage_ = fallback;
    streak_ = 0;
    streakLanguage_.reset();
    perSegment_.clear();
}

void LanguageDetector::forgetSegments() {
    std::lock_guard guard(lock_);
    perSegment_.clear();
}

std::string LanguageDetector::language(int64_t forSegment, const std::vector<float>& samples) {
    std::string sessionLanguage;
    {
        std::lock_guard guard(lock_);
        // A cached segment returns its earlier decision whatever the new samples are.
        if (const auto it = perSegment_.find(forSegment); it != perSegment_.end()) return it->second;
        sessionLanguage = sessionLanguage_;
    }
    // Too short to judge: nothing is stored, so a longer request for the same segment is still decided.
    if (samples.size() < minSamples) return sessionLanguage;

    // Only the first maxSamples samples reach the identifier.
    const size_t count = std::min(samples.size(), maxSamples);
    const mx::array waveform(samples.data(), mx::Shape{static_cast<int>(count)}, mx::float32);
    const LIDOutput detected = model_->predict(waveform, 1);

    std::lock_guard guard(lock_);
    const auto& codes = supported();
    const bool confident = std::find(codes.begin(), codes.end(), detected.language) != codes.end() &&
                           detected.confidence >= minConfidence;
    std::string decision;
    // For example, fr then fr switches the session to fr on the second detection, while fr, de, fr
    // restarts the streak each time and leaves the session unchanged. A confident segment gets its
    // detected language even before the switch; an unconfident one leaves the streak as it is.
    if (confident) {
        if (streakLanguage_ && *streakLanguage_ == detected.language) {
            ++streak_;
            if (streak_ >= 2) sessionLanguage_ = detected.language;
        } else {
            streakLanguage_ = detected.language;
            streak_ = 1;
        }
        decision = detected.language;
    } else {
        // Read afresh: a reset may have happened while the identifier ran.
        decision = sessionLanguage_;
    }
    // Two concurrent calls for one segment may both run the model, and the later store wins.
    // Eviction removes entries from the container's front until at most cacheLimit remain.
    perSegment_[forSegment] = decision;
    while (perSegment_.size() > cacheLimit) perSegment_.erase(perSegment_.begin());
    return decision;
}

}  // namespace vesk
