#pragma once

// The SentencePiece tokenizer: text to vocabulary ids (unigram best-path search or BPE merges,
// both with byte fallback) and ids back to text.
//
// Text is UTF-8. Positions and lengths are counted in characters (extended grapheme clusters) and
// piece texts match the input under canonical equivalence, so a piece "é" (U+00E9) matches the
// input "e" + U+0301 and a piece "e" does not match inside it. Byte fallback emits the UTF-8 bytes
// of the input as given.
//
// Not thread-safe: two tables are built on first use; use one tokenizer from one thread at a time.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio/SentencePieceModel.h"

namespace vesk {

// A tokenizer description in JSON that lacks a field or holds a malformed one. what() is the
// user-facing text.
class TokenizerError : public std::runtime_error {
public:
    enum class Kind { invalidJSON, missingField };

    static TokenizerError invalidJSON(const std::string& detail);
    static TokenizerError missingField(const std::string& field);

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    TokenizerError(Kind kind, std::string detail, const std::string& text);

    Kind kind_;
    std::string detail_;
};

class SentencePieceTokenizer {
    struct Private {};

public:
    // From the bytes of a model file. Throws SentencePieceModelError.
    static std::shared_ptr<SentencePieceTokenizer> fromModelData(std::span<const std::uint8_t> sentencePieceModelData);
    // From a model file on disk. A file that cannot be read throws std::filesystem::filesystem_error;
    // a malformed one SentencePieceModelError.
    static std::shared_ptr<SentencePieceTokenizer> from(const std::filesystem::path& sentencePieceModelURL);

    // From a tokenizer description: {"model": {"unk_id": int, "vocab": [[text, score], ...],
    // "type": "BPE" | other}}. Throws TokenizerError. Every piece is of type normal.
    static std::shared_ptr<SentencePieceTokenizer> fromTokenizerJSON(const nlohmann::json& tokenizerJSON);
    // From the JSON text of a description: text that is not JSON throws nlohmann::json::parse_error;
    // a value that is not an object reads as an empty object (and so lacks "model").
    static std::shared_ptr<SentencePieceTokenizer> fromTokenizerJSONData(std::string_view tokenizerJSONData);
    static std::shared_ptr<SentencePieceTokenizer> fromTokenizerJSONFile(const std::filesystem::path& tokenizerJSONURL);

    SentencePieceTokenizer(Private, std::vector<SentencePieceToken> vocab, int unknownTokenId,
                           SentencePieceModelType modelType);

    int vocabularySize() const noexcept { return static_cast<int>(vocab_.size()); }
    const std::vector<SentencePieceToken>& vocab() const noexcept { return vocab_; }
    int unknownTokenId() const noexcept { return unknownTokenId_; }
    // Ten below the lowest piece score (NaN scores aside); the largest finite float for no pieces.
    float unknownTokenScore() const noexcept { return unknownTokenScore_; }
    SentencePieceModelType modelType() const noexcept { return modelType_; }

    // The id of the piece with this text (the highest id when several share it), or nothing.
    std::optional<int> tokenID(std::string_view text) const;
    // The text of the piece with this id, or nothing when the id is out of range.
    std::optional<std::string> token(int id) const;

    // Spaces become the meta symbol U+2581 and one meta symbol goes in front; then the text is
    // split by the model's encoder. Text no piece covers becomes byte pieces, one per UTF-8 byte,
    // or the unknown id where a byte has no byte piece. Never fails; ill-formed UTF-8 in the input
    // is read as U+FFFD.
    std::vector<int> encodeWithByteFallback(std::string_view text) const;

    // Joins the pieces' texts (control and unused pieces and out-of-range ids dropped, runs of
    // byte pieces decoded as UTF-8 or dropped when ill-formed), turns meta symbols into spaces and
    // trims space separators and tabs from both ends. Never fails.
    std::string decode(std::span<const int> ids) const;

private:
    static constexpr std::uint32_t kNoCharacter = 0xFFFFFFFF;

    // Every distinct character of the piece texts, numbered; canonically equivalent characters
    // share a number.
    class Alphabet {
    public:
        Alphabet() { ascii_.fill(kNoCharacter); }
        std::uint32_t add(std::string_view character);
        // The character's number, or kNoCharacter when no piece text contains it.
        std::uint32_t find(std::string_view character) const;

    private:
        std::array<std::uint32_t, 128> ascii_;
        std::unordered_map<std::string, std::uint32_t> others_;  // by canonical form
        std::uint32_t size_ = 0;
    };

    // A prepared sentence: its characters' byte boundaries and their numbers in the alphabet.
    struct Sentence {
        std::string text;
        std::vector<std::size_t> boundaries;  // n + 1 byte offsets
        std::vector<std::uint32_t> characters;
        std::size_t size() const { return characters.size(); }
        std::string_view bytes(std::size_t begin, std::size_t end) const {
            return std::string_view(text).substr(boundaries[begin], boundaries[end] - boundaries[begin]);
        }
    };

    // Piece texts by characters. A node that ends a piece text holds the highest id with that text.
    struct Trie {
        std::vector<int> ids{-1};                                // per node, or -1
        std::unordered_map<std::uint64_t, std::uint32_t> edges;  // (node << 32 | character) -> child

        void insert(std::span<const std::uint32_t> characters, int id);
        // The node reached from `node` by one character, or nothing.
        std::optional<std::uint32_t> child(std::uint32_t node, std::uint32_t character) const;
        // The id for sentence characters [begin, end), or -1.
        int find(const Sentence& sentence, std::size_t begin, std::size_t end) const;
    };

    struct ByteTables {
        std::array<int, 256> byteMap;      // byte value -> id of its byte piece, or -1
        std::vector<std::int16_t> byteOf;  // per id: its byte, -1 not in byte form, -2 unreadable
    };

    Sentence prepare(std::string_view text) const;
    std::vector<std::uint32_t> addCharacters(std::string_view text);

    const ByteTables& byteTables() const;
    const Trie& bpeAtomicPieces() const;
    void appendBytes(std::vector<int>& ids, std::string_view bytes) const;
    std::vector<int> encodeUnigram(const Sentence& sentence) const;
    std::vector<int> encodeBPEWithByteFallback(const Sentence& sentence) const;
    std::vector<std::pair<std::size_t, std::size_t>> initialBPESymbols(const Sentence& sentence) const;

    std::vector<SentencePieceToken> vocab_;
    int unknownTokenId_;
    float unknownTokenScore_;
    SentencePieceModelType modelType_;
    Alphabet alphabet_;
    Trie trie_;  // also the text -> id map: every piece text, of every type
    mutable std::optional<ByteTables> byteTables_;
    mutable std::optional<Trie> bpeAtomicPieces_;
};

}  // namespace vesk
