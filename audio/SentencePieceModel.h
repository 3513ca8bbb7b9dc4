#pragma once

// Reading a SentencePiece model file (tokenizer.model): the protocol-buffers encoding of the model
// message, read with a small reader of our own. Only the vocabulary pieces and the model type are
// taken from it; normaliser and other trainer settings are skipped unread and have no effect.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {

enum class SentencePiecePieceType : std::uint8_t {
    normal = 1,
    unknown = 2,
    control = 3,
    userDefined = 4,
    unused = 5,
    byte = 6,
};

// The type for a raw value 1 to 6, otherwise nothing.
std::optional<SentencePiecePieceType> sentencePiecePieceType(std::uint64_t raw);

enum class SentencePieceModelType : std::uint8_t {
    unigram = 1,
    bpe = 2,
};

// The model type for a raw value 1 or 2, otherwise nothing.
std::optional<SentencePieceModelType> sentencePieceModelType(std::uint64_t raw);

struct SentencePieceToken {
    std::string token;  // valid UTF-8
    float score = 0.0f;
    SentencePiecePieceType type = SentencePiecePieceType::normal;

    bool operator==(const SentencePieceToken&) const = default;
};

// A malformed model file. what() is the user-facing text.
class SentencePieceModelError : public std::runtime_error {
public:
    enum class Kind { unsupportedWireType, malformedVarint, truncatedField, missingVocabulary };

    static SentencePieceModelError unsupportedWireType(std::uint64_t wireType);
    static SentencePieceModelError malformedVarint();
    static SentencePieceModelError truncatedField();
    static SentencePieceModelError missingVocabulary();

    Kind kind() const noexcept { return kind_; }
    // The offending wire type; meaningful for unsupportedWireType only.
    std::uint64_t wireType() const noexcept { return wireType_; }

private:
    SentencePieceModelError(Kind kind, std::uint64_t wireType, const std::string& text);

    Kind kind_;
    std::uint64_t wireType_;
};

// A cursor over a byte buffer of its own. Every read advances `offset` past what it consumed and
// throws SentencePieceModelError on malformed or truncated input, never reading out of bounds.
struct SentencePieceProtobufReader {
    std::vector<std::uint8_t> data;
    std::size_t offset = 0;

    explicit SentencePieceProtobufReader(std::span<const std::uint8_t> bytes) : data(bytes.begin(), bytes.end()) {}

    bool atEnd() const noexcept { return offset >= data.size(); }

    // Base-128 varint of at most 10 bytes; payload bits beyond bit 63 are discarded.
    std::uint64_t readVarint();
    // A varint length followed by that many bytes, copied out.
    std::vector<std::uint8_t> readLengthDelimited();
    // Four bytes, little-endian.
    std::uint32_t readFixed32();
    // Consumes one value of wire type 0, 1, 2 or 5; any other wire type is unsupported.
    void skipField(std::uint64_t wireType);
};

struct SentencePieceModelParseResult {
    std::vector<SentencePieceToken> pieces;  // in id order
    int unknownTokenId = 0;
    SentencePieceModelType modelType = SentencePieceModelType::unigram;
};

struct SentencePieceModelParser {
    // A whole model file. Throws SentencePieceModelError; no partial result survives a failure.
    static SentencePieceModelParseResult parsePieces(std::span<const std::uint8_t> from);
    // One piece message; nothing when it carries no text field.
    static std::optional<SentencePieceToken> parsePiece(std::span<const std::uint8_t> from);
    // One trainer settings message: the first model-type field decides, the rest is not looked at.
    static std::optional<SentencePieceModelType> parseTrainerSpecModelType(std::span<const std::uint8_t> from);
};

}  // namespace vesk
