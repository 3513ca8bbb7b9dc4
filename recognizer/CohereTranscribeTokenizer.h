#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/SentencePieceTokenizer.h"
#include "recognizer/CohereTranscribeConfig.h"

namespace vesk {

// The recognizer's text side: SentencePiece for ordinary text, plus the model's special tokens (matched only as
// whole texts and dropped from transcripts) and the decoder prompt for a language.
class CohereTranscribeTokenizer {
public:
    // Reads tokenizer.model, then tokenizer_config.json, from modelDir; throws the first error met unchanged. The
    // configuration is accepted for symmetry with the model and not consulted.
    CohereTranscribeTokenizer(const std::filesystem::path& modelDir, const CohereTranscribeConfig& config);

    std::vector<int64_t> encode(const std::string& text) const;
    std::string decode(const std::vector<int64_t>& tokens) const;
    std::vector<int64_t> buildPromptTokens(const std::string& language, bool usePunctuation, bool useTimestamps) const;

    const std::map<std::string, int64_t>& specialTokenToID() const { return specialTokenToID_; }
    const std::set<int64_t>& specialIDs() const { return specialIDs_; }

private:
    // Language code or English name, in any case, to its language token; anything else is English.
    static std::string mapLanguageCode(const std::string& language);

    std::shared_ptr<SentencePieceTokenizer> tokenizer_;
    std::map<std::string, int64_t> specialTokenToID_;
    std::set<int64_t> specialIDs_;
};

}  // namespace vesk
