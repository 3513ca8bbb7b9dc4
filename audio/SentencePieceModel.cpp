/*
 * Decodes the protocol-buffers wire format of a SentencePiece model into vocabulary pieces, the
 * unknown-token id and the model type. parsePieces walks the top-level fields with a
 * SentencePieceProtobufReader. It hands each field-1 piece message to parsePiece and each field-2
 * trainer message to parseTrainerSpecModelType, and each of these runs a new reader over its own
 * copied bytes. Fields that are not recognised are consumed by skipField, so well-formed unknown
 * content is passed over. Malformed input is reported as a SentencePieceModelError built by one of
 * its named factories.
 */
#include "audio/SentencePieceModel.h"

#include <bit>
#include <string_view>

#include "audio/UnicodeText.h"

namespace vesk {
namespace {

// Protocol-buffers wire types. A field key is its field number shifted left by three, ORed with
// one of these in the low three bits.
constexpr std::uint64_t kWireVarint = 0;
constexpr std::uint64_t kWireFixed64 = 1;
constexpr std::uint64_t kWireLengthDelimited = 2;
constexpr std::uint64_t kWireFixed32 = 5;

std::uint64_t fieldNumber(std::uint64_t key) { return key >> 3; }
std::uint64_t wireType(std::uint64_t key) { return key & 7; }

}  // namespace

std::optional<SentencePiecePieceType> sentencePiecePieceType(std::uint64_t raw) {
    // Values outside the enum give nothing rather than an out-of-range enum value.
    if (raw < 1 || raw > 6) return std::nullopt;
    return static_cast<SentencePiecePieceType>(raw);
}

std::optional<SentencePieceModelType> sentencePieceModelType(std::uint64_t raw) {
    if (raw < 1 || raw > 2) return std::nullopt;
    return static_cast<SentencePieceModelType>(raw);
}

SentencePieceModelError::SentencePieceModelError(Kind kind, std::uint64_t wireType, const std::string& text)
    : std::runtime_error(text), kind_(kind), wireType_(wireType) {}

SentencePieceModelError SentencePieceModelError::unsupportedWireType(std::uint64_t wireType) {
    return {Kind::unsupportedWireType, wireType,
            "Unsupported SentencePiece protobuf wire type: " + std::to_string(wireType)};
}

SentencePieceModelError SentencePieceModelError::malformedVarint() {
    return {Kind::malformedVarint, 0, "Malformed SentencePiece protobuf varint"};
}

SentencePieceModelError SentencePieceModelError::truncatedField() {
    return {Kind::truncatedField, 0, "Truncated SentencePiece protobuf field"};
}

SentencePieceModelError SentencePieceModelError::missingVocabulary() {
    return {Kind::missingVocabulary, 0, "SentencePiece model did not contain any vocabulary pieces"};
}

std::uint64_t SentencePieceProtobufReader::readVarint() {
    std::uint64_t result = 0;
    unsigned shift = 0;
    while (true) {
        if (offset >= data.size()) throw SentencePieceModelError::malformedVarint();
        // shift passes 63 only after ten bytes that all had the continuation bit set, so an
        // eleventh byte is refused. Of the tenth byte, only the lowest payload bit survives the
        // shift.
        if (shift > 63) throw SentencePieceModelError::malformedVarint();
        const std::uint8_t byte = data[offset++];
        // For example, bytes 0x96 0x01 give 0x16 | 1 << 7 = 150.
        result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        shift += 7;
        if ((byte & 0x80) == 0) return result;
    }
}

std::vector<std::uint8_t> SentencePieceProtobufReader::readLengthDelimited() {
    const std::uint64_t length = readVarint();
    // Compared as unsigned, so a length beyond any signed count is simply too long.
    if (length > data.size() - offset) throw SentencePieceModelError::truncatedField();
    const auto begin = data.begin() + static_cast<std::ptrdiff_t>(offset);
    std::vector<std::uint8_t> value(begin, begin + static_cast<std::ptrdiff_t>(length));
    offset += static_cast<std::size_t>(length);
    return value;
}

std::uint32_t SentencePieceProtobufReader::readFixed32() {
    // offset never passes data.size(), so this subtraction cannot wrap.
    if (data.size() - offset < 4) throw SentencePieceModelError::truncatedField();
    const std::uint32_t value =
        static_cast<std::uint32_t>(data[offset]) | static_cast<std::uint32_t>(data[offset + 1]) << 8 |
        static_cast<std::uint32_t>(data[offset + 2]) << 16 | static_cast<std::uint32_t>(data[offset + 3]) << 24;
    offset += 4;
    return value;
}

void SentencePieceProtobufReader::skipField(std::uint64_t wireType) {
    switch (wireType) {
        case kWireVarint:
            readVarint();
            return;
        case kWireFixed64:
            // A fixed64 value is stepped over unread; only its eight-byte length is checked.
            if (data.size() - offset < 8) throw SentencePieceModelError::truncatedField();
            offset += 8;
            return;
        case kWireLengthDelimited: {
            // Same bound as readLengthDelimited, but the bytes are skipped without being copied.
            const std::uint64_t length = readVarint();
            if (length > data.size() - offset) throw SentencePieceModelError::truncatedField();
            offset += static_cast<std::size_t>(length);
            return;
        }
        case kWireFixed32:
            readFixed32();
            return;
        // Group wire types 3 and 4, and the values 6 and 7, end up here.
        default:
            throw SentencePieceModelError::unsupportedWireType(wireType);
    }
}

SentencePieceModelParseResult SentencePieceModelParser::parsePieces(std::span<const std::uint8_t> from) {
    SentencePieceProtobufReader reader(from);
    SentencePieceModelParseResult result;
    // unknownSeen keeps the first piece of type unknown as the unknown id even when later ones
    // follow.
    bool unknownSeen = false;
    while (!reader.atEnd()) {
        const std::uint64_t key = reader.readVarint();
        if (fieldNumber(key) == 1 && wireType(key) == kWireLengthDelimited) {
            std::optional<SentencePieceToken> piece = parsePiece(reader.readLengthDelimited());
            // A piece without text is dropped before it takes an id, so each later piece's id is
            // one lower than its position among the field-1 messages.
            if (!piece) continue;
            if (piece->type == SentencePiecePieceType::unknown && !unknownSeen) {
                result.unknownTokenId = static_cast<int>(result.pieces.size());
                unknownSeen = true;
            }
            result.pieces.push_back(std::move(*piece));
        } else if (fieldNumber(key) == 2 && wireType(key) == kWireLengthDelimited) {
            // A later trainer message with a readable model type overrides an earlier one. A
            // message without one leaves the default unigram or the previous value in place.
            if (auto modelType = parseTrainerSpecModelType(reader.readLengthDelimited())) {
                result.modelType = *modelType;
            }
        } else {
            reader.skipField(wireType(key));
        }
    }
    // This check comes before the unknown-id fallback, so an empty vocabulary always throws.
    if (result.pieces.empty()) throw SentencePieceModelError::missingVocabulary();
    // Fallback: the first piece whose text is exactly "<unk>". If there is none, unknownTokenId
    // stays 0.
    if (!unknownSeen) {
        for (std::size_t id = 0; id < result.pieces.size(); ++id) {
            if (result.pieces[id].token == "<unk>") {
                result.unknownTokenId = static_cast<int>(id);
                break;
            }
        }
    }
    return result;
}

std::optional<SentencePieceToken> SentencePieceModelParser::parsePiece(std::span<const std::uint8_t> from) {
    SentencePieceProtobufReader reader(from);
    std::optional<std::string> text;
    SentencePieceToken piece;
    while (!reader.atEnd()) {
        const std::uint64_t key = reader.readVarint();
        if (fieldNumber(key) == 1 && wireType(key) == kWireLengthDelimited) {
            const std::vector<std::uint8_t> bytes = reader.readLengthDelimited();
            // Repairing means a piece with invalid UTF-8 still gets text. A repeated text field
            // replaces the earlier one.
            text = unicode::decodeUtf8Repairing(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        } else if (fieldNumber(key) == 2 && wireType(key) == kWireFixed32) {
            // The four little-endian bytes are taken as the float's bit pattern, with no numeric
            // conversion.
            piece.score = std::bit_cast<float>(reader.readFixed32());
        } else if (fieldNumber(key) == 3 && wireType(key) == kWireVarint) {
            // An out-of-range type becomes normal instead of rejecting the piece.
            piece.type = sentencePiecePieceType(reader.readVarint()).value_or(SentencePiecePieceType::normal);
        } else {
            reader.skipField(wireType(key));
        }
    }
    if (!text) return std::nullopt;
    piece.token = std::move(*text);
    return piece;
}

std::optional<SentencePieceModelType> SentencePieceModelParser::parseTrainerSpecModelType(
    std::span<const std::uint8_t> from) {
    SentencePieceProtobufReader reader(from);
    while (!reader.atEnd()) {
        const std::uint64_t key = reader.readVarint();
        // Key 24 is field 3 with wire type 0 (3 << 3 | 0). Its value decides the result even when
        // it lies outside 1 to 2, in which case nothing is returned and the rest of the message is
        // not read.
        if (key == 24) return sentencePieceModelType(reader.readVarint());
        reader.skipField(wireType(key));
    }
    return std::nullopt;
}

}  // namespace vesk
