/*
 * Text side of the recognizer: a SentencePiece model for ordinary text plus a special-token table
 * read from tokenizer_config.json. The constructor fills the content-to-id map first and derives
 * the set of special ids from it afterwards. encode maps a whole special-token text to its id and
 * sends anything else to SentencePiece with byte fallback; decode drops special ids before
 * SentencePiece decoding. buildPromptTokens assembles the decoder prompt from special tokens for a
 * language, punctuation and timestamp choice.
 */
#include "recognizer/CohereTranscribeTokenizer.h"

#include <charconv>
#include <climits>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/FileContents.h"
#include "audio/UnicodeText.h"

namespace vesk {

namespace {

// A decimal id ("+"/"-" sign allowed, ASCII digits only, 64-bit range); anything else is -1.
int64_t idFromKey(const std::string& key) {
    std::string_view digits(key);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return -1;
    // Only ASCII digits pass, so the whole remaining key must be a number for from_chars to be
    // reached.
    for (const char c : digits)
        if (c < '0' || c > '9') return -1;
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc() || end != digits.data() + digits.size()) return -1;
    // Negative ids may reach 2^63 because -2^63 fits int64; "9223372036854775808" gives -1 while
    // "-9223372036854775808" is accepted.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (magnitude > limit) return -1;
    // The unsigned subtraction wraps, and the cast turns it into the negative value; a magnitude
    // of 2^63 yields the int64 minimum.
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

struct LanguageToken {
    const char* key;
    const char* token;
};

// Each language is reachable by its English name and by its code, both giving the same token.
constexpr LanguageToken kLanguageTokens[] = {
    {"english", "<|en|>"},    {"en", "<|en|>"},   {"french", "<|fr|>"},   {"fr", "<|fr|>"},
    {"german", "<|de|>"},     {"de", "<|de|>"},   {"spanish", "<|es|>"},  {"es", "<|es|>"},
    {"italian", "<|it|>"},    {"it", "<|it|>"},   {"portuguese", "<|pt|>"}, {"pt", "<|pt|>"},
    {"dutch", "<|nl|>"},      {"nl", "<|nl|>"},   {"polish", "<|pl|>"},   {"pl", "<|pl|>"},
    {"greek", "<|el|>"},      {"el", "<|el|>"},   {"arabic", "<|ar|>"},   {"ar", "<|ar|>"},
    {"japanese", "<|ja|>"},   {"ja", "<|ja|>"},   {"chinese", "<|zh|>"},  {"zh", "<|zh|>"},
    {"vietnamese", "<|vi|>"}, {"vi", "<|vi|>"},   {"korean", "<|ko|>"},   {"ko", "<|ko|>"},
};

}  // namespace

CohereTranscribeTokenizer::CohereTranscribeTokenizer(const std::filesystem::path& modelDir,
                                                     const CohereTranscribeConfig& /*config*/)
    : tokenizer_(SentencePieceTokenizer::from(modelDir / "tokenizer.model")) {
    // A missing file, malformed JSON or a missing "added_tokens_decoder" or "content" field throws
    // out of the constructor.
    const auto document = nlohmann::json::parse(readFileContents(modelDir / "tokenizer_config.json"));
    const auto entries = document.at("added_tokens_decoder").get<std::map<std::string, nlohmann::json>>();
    for (const auto& [key, entry] : entries) {
        const auto content = entry.at("content").get<std::string>();
        // A key that is not a decimal id maps to -1, which then takes part in the lowest-id rule
        // like any other.
        const int64_t id = idFromKey(key);
        // Several entries with one content: the lowest id wins, so the choice does not depend on key order.
        auto [slot, inserted] = specialTokenToID_.emplace(content, id);
        if (!inserted && id < slot->second) slot->second = id;
    }
    // The set is derived after duplicates are settled, so it holds exactly the ids kept in the
    // map.
    for (const auto& [content, id] : specialTokenToID_) specialIDs_.insert(id);
}

std::vector<int64_t> CohereTranscribeTokenizer::encode(const std::string& text) const {
    // Only an exact whole-text match counts; "<|en|> hello" goes to SentencePiece as ordinary
    // text.
    if (auto special = specialTokenToID_.find(text); special != specialTokenToID_.end()) return {special->second};
    const auto ids = tokenizer_->encodeWithByteFallback(text);
    return std::vector<int64_t>(ids.begin(), ids.end());
}

std::string CohereTranscribeTokenizer::decode(const std::vector<int64_t>& tokens) const {
    std::vector<int> kept;
    kept.reserve(tokens.size());
    for (const auto id : tokens) {
        // Every id in the special set is left out of the decoded text.
        if (specialIDs_.count(id)) continue;
        // An id outside int's range names no piece; -1 is dropped by the decoder like any out-of-range id.
        kept.push_back((id < INT_MIN || id > INT_MAX) ? -1 : static_cast<int>(id));
    }
    return tokenizer_->decode(kept);
}

std::string CohereTranscribeTokenizer::mapLanguageCode(const std::string& language) {
    // The table is rebuilt on each call; the lookup key is fully lowercased first, so "English",
    // "EN" and "en" all find "<|en|>", and anything unknown falls back to it.
    std::map<std::string, std::string> table;
    for (const auto& entry : kLanguageTokens) table.emplace(entry.key, entry.token);
    const auto found = table.find(unicode::toLowerFull(language));
    return found != table.end() ? found->second : "<|en|>";
}

std::vector<int64_t> CohereTranscribeTokenizer::buildPromptTokens(const std::string& language, bool usePunctuation,
                                                                  bool useTimestamps) const {
    const auto lang = mapLanguageCode(language);
    // The language token is listed twice, so the prompt carries it at both places.
    const std::string texts[] = {
        "<|startofcontext|>",
        "<|startoftranscript|>",
        "<|emo:undefined|>",
        lang,
        lang,
        usePunctuation ? "<|pnc|>" : "<|nopnc|>",
        "<|noitn|>",
        useTimestamps ? "<|timestamp|>" : "<|notimestamp|>",
        "<|nodiarize|>",
    };
    std::vector<int64_t> prompt;
    // Texts absent from the special table are skipped silently, so the prompt may be shorter than
    // nine ids or empty, which encodeAndPrefill treats as nothing to generate.
    for (const auto& text : texts)
        if (auto found = specialTokenToID_.find(text); found != specialTokenToID_.end()) prompt.push_back(found->second);
    return prompt;
}

}  // namespace vesk
