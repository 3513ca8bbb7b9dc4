// The model-file reader: the protocol-buffers wire reader, then the model, piece and trainer
// messages, on hand-made bytes and on files written by tools/spm_writer.py.

#include "audio/SentencePieceModel.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

namespace vesk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Base-128 encoding, least significant group first: each byte holds seven bits, and the high bit
// is set while more bytes follow. For 300, 300 & 0x7F is 0x2C and 2 remains, giving 0xAC; then 2
// gives 0x02. The do-while makes zero encode as the single byte 0x00.
Bytes varint(std::uint64_t value) {
    Bytes out;
    do {
        std::uint8_t low = value & 0x7F;
        value >>= 7;
        out.push_back(value ? (low | 0x80) : low);
    } while (value);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A field key is the field number shifted left three bits, ORed with the wire type. Field 1 with
// wire type 2 gives 0x0A.
Bytes key(std::uint64_t field, std::uint64_t wireType) { return varint(field << 3 | wireType); }
// A length-delimited field is written as its key, the byte count as a varint, then the bytes.
Bytes lengthField(std::uint64_t field, const Bytes& value) { return cat({key(field, 2), varint(value.size()), value}); }
Bytes textField(std::uint64_t field, const std::string& text) {
    return lengthField(field, Bytes(text.begin(), text.end()));
}
Bytes varintField(std::uint64_t field, std::uint64_t value) { return cat({key(field, 0), varint(value)}); }
// Wire type 5 carries the float's 32-bit pattern as four bytes, least significant first.
Bytes floatField(std::uint64_t field, float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return cat({key(field, 5), Bytes{std::uint8_t(bits), std::uint8_t(bits >> 8), std::uint8_t(bits >> 16),
                                     std::uint8_t(bits >> 24)}});
}
// A piece is nested as field 1 of the model message. Inside it, field 1 is the text, field 2 the
// score and field 3 the type.
Bytes piece(const std::string& text, float score, std::uint64_t type) {
    return lengthField(1, cat({textField(1, text), floatField(2, score), varintField(3, type)}));
}
// A trainer message sits at field 2 of the model and holds only the model type, as its field 3.
Bytes trainer(std::uint64_t modelType) { return lengthField(2, varintField(3, modelType)); }

// These are the exact texts the reader's errors are expected to carry; the tests compare them in
// full.
const std::string kVarintText = "Malformed SentencePiece protobuf varint";
const std::string kTruncatedText = "Truncated SentencePiece protobuf field";
const std::string kMissingText = "SentencePiece model did not contain any vocabulary pieces";
const std::string kWireType3Text = "Unsupported SentencePiece protobuf wire type: 3";

// Returns the what() of a SentencePieceModelError, or "no error" when the action returns.
// Exceptions of any other type are not caught and fail the test.
std::string errorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const SentencePieceModelError& error) {
        return error.what();
    }
    return "no error";
}

// ----- wire reader ----------------------------------------------------------------------------

struct VarintCase {
    const char* name;
    Bytes bytes;
    std::variant<std::uint64_t, std::string> expected;  // value, or error text
    // Checked only for cases that expect a value: it is the reader's offset once the varint has
    // been read.
    std::size_t offsetAfter = 0;
};

// Each case is either a value with the offset after it, or an error text. one_byte_max stops after
// its first byte and leaves 0xAA unread. ten_bytes_all_ones fills 63 bits from nine bytes and bit
// 63 from the tenth. An eleventh byte, a continuation bit at the end, and empty input are all
// malformed.
TEST(SentencePieceProtobufReader, Varints) {
    const std::vector<VarintCase> cases = {
        {"zero", {0x00}, std::uint64_t{0}, 1},
        {"one_byte_max", {0x7F, 0xAA}, std::uint64_t{127}, 1},
        {"two_bytes", {0xAC, 0x02}, std::uint64_t{300}, 2},
        {"ten_bytes_all_ones", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ~std::uint64_t{0}, 10},
        // The tenth byte carries bit 63 only; its higher payload bits are dropped.
        {"ten_bytes_excess_bits_dropped", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F},
         std::uint64_t{1} << 63, 10},
        {"eleven_bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, kVarintText},
        {"cut_off", {0x80, 0x80}, kVarintText},
        {"empty", {}, kVarintText},
    };
    for (const VarintCase& c : cases) {
        SCOPED_TRACE(c.name);
        SentencePieceProtobufReader reader(c.bytes);
        // get_if chooses between the value branch and the error branch of the expected variant.
        if (const auto* value = std::get_if<std::uint64_t>(&c.expected)) {
            EXPECT_EQ(reader.readVarint(), *value);
            EXPECT_EQ(reader.offset, c.offsetAfter);
        } else {
            EXPECT_EQ(errorText([&] { reader.readVarint(); }), std::get<std::string>(c.expected));
        }
    }
}

TEST(SentencePieceProtobufReader, LengthDelimitedAndFixed32) {
    {
        // The first length is 3 followed by "abc"; the second length is 0, giving an empty result.
        // The fixed32 bytes 04 03 02 01 are read least significant first, giving 0x01020304, after
        // which nothing is left.
        SentencePieceProtobufReader reader(Bytes{0x03, 'a', 'b', 'c', 0x00, 0x04, 0x03, 0x02, 0x01});
        EXPECT_EQ(reader.readLengthDelimited(), (Bytes{'a', 'b', 'c'}));
        EXPECT_EQ(reader.readLengthDelimited(), Bytes{});
        EXPECT_EQ(reader.readFixed32(), 0x01020304u);
        EXPECT_TRUE(reader.atEnd());
    }
    // Case::reader indexes this table: 0 reads a length-delimited field, 1 reads a fixed32.
    const std::vector<std::pair<const char*, std::function<void(SentencePieceProtobufReader&)>>> readers = {
        {"length", [](SentencePieceProtobufReader& r) { r.readLengthDelimited(); }},
        {"fixed32", [](SentencePieceProtobufReader& r) { r.readFixed32(); }},
    };
    struct Case {
        const char* name;
        int reader;
        Bytes bytes;
        std::string error;
    };
    // A length of 2^64-1 with a single byte left must be reported as truncation. A length whose
    // own varint is cut off reports the varint error instead.
    const std::vector<Case> cases = {
        {"length_past_end", 0, {0x04, 'a', 'b', 'c'}, kTruncatedText},
        {"length_beyond_signed_range", 0, cat({varint(~std::uint64_t{0}), Bytes{'a'}}), kTruncatedText},
        {"length_varint_cut", 0, {0x80}, kVarintText},
        {"fixed32_three_bytes", 1, {0x01, 0x02, 0x03}, kTruncatedText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SentencePieceProtobufReader reader(c.bytes);
        EXPECT_EQ(errorText([&] { readers[c.reader].second(reader); }), c.error);
    }
}

// For each wire type with a known size, skipping consumes exactly that size: a varint, eight
// bytes, a length plus its bytes, or four bytes. Any shortfall reports truncation. Wire types 3,
// 4, 6 and 7 are refused with their number in the text.
TEST(SentencePieceProtobufReader, SkipField) {
    struct Case {
        std::uint64_t wireType;
        Bytes bytes;
        std::string error;  // empty: skips everything
    };
    const std::vector<Case> cases = {
        {0, {0x96, 0x01}, ""},
        {1, {1, 2, 3, 4, 5, 6, 7, 8}, ""},
        {1, {1, 2, 3, 4, 5, 6, 7}, kTruncatedText},
        {2, {0x02, 'x', 'y'}, ""},
        {2, {0x05, 'x'}, kTruncatedText},
        {5, {1, 2, 3, 4}, ""},
        {5, {1, 2}, kTruncatedText},
        {3, {}, kWireType3Text},
        {4, {}, "Unsupported SentencePiece protobuf wire type: 4"},
        {6, {}, "Unsupported SentencePiece protobuf wire type: 6"},
        {7, {}, "Unsupported SentencePiece protobuf wire type: 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wireType);
        SentencePieceProtobufReader reader(c.bytes);
        if (c.error.empty()) {
            reader.skipField(c.wireType);
            EXPECT_TRUE(reader.atEnd());
        } else {
            EXPECT_EQ(errorText([&] { reader.skipField(c.wireType); }), c.error);
        }
    }
    // Besides its text, the refusal exposes its kind and the wire type it met, so callers can tell
    // errors apart without parsing the message.
    try {
        SentencePieceProtobufReader(Bytes{}).skipField(3);
        FAIL();
    } catch (const SentencePieceModelError& error) {
        EXPECT_EQ(error.kind(), SentencePieceModelError::Kind::unsupportedWireType);
        EXPECT_EQ(error.wireType(), 3u);
    }
}

// ----- model, piece and trainer messages ------------------------------------------------------

struct ParseCase {
    const char* name;
    Bytes file;
    std::vector<SentencePieceToken> pieces;
    // Expected id of the unknown piece; it stays 0 for cases that do not set it.
    int unknownTokenId = 0;
    SentencePieceModelType modelType = SentencePieceModelType::unigram;
};

struct ParseFailureCase {
    const char* name;
    Bytes file;
    std::string error;
};

using T = SentencePiecePieceType;

// noText is a piece with a score and a type but no text. Such a piece takes no id, so later pieces
// move down: in the second case b gets id 1 and <unk> gets id 2. Raw types 0, 7 and 9 fall back to
// normal, and a missing score reads as 0. Within one piece, a repeated field keeps its last value.
// An empty text still counts as a piece. The byte 0xFF becomes the replacement character EF BF BD.
// The first piece of the unknown type gives the unknown id.
TEST(SentencePieceModelParser, ParsePieces) {
    const Bytes noText = lengthField(1, cat({floatField(2, -1.0f), varintField(3, 1)}));
    const std::vector<ParseCase> cases = {
        {"pieces_in_order",
         cat({piece("<unk>", 0.0f, 2), piece("a", -1.5f, 1), piece("<s>", 0.0f, 3)}),
         {{"<unk>", 0.0f, T::unknown}, {"a", -1.5f, T::normal}, {"<s>", 0.0f, T::control}}},
        {"piece_without_text_gets_no_id",
         cat({piece("a", -1.0f, 1), noText, piece("b", -2.0f, 1), piece("<unk>", 0.0f, 2)}),
         {{"a", -1.0f, T::normal}, {"b", -2.0f, T::normal}, {"<unk>", 0.0f, T::unknown}},
         2},
        {"type_out_of_range_is_normal_and_score_defaults_to_zero",
         cat({lengthField(1, cat({textField(1, "a"), varintField(3, 0)})),
              lengthField(1, cat({textField(1, "b"), varintField(3, 9)})),
              lengthField(1, cat({textField(1, "c"), varintField(3, 7)}))}),
         {{"a", 0.0f, T::normal}, {"b", 0.0f, T::normal}, {"c", 0.0f, T::normal}}},
        {"all_piece_types",
         cat({piece("n", 0, 1), piece("u", 0, 2), piece("c", 0, 3), piece("d", 0, 4), piece("x", 0, 5),
              piece("<0x41>", 0, 6)}),
         {{"n", 0, T::normal}, {"u", 0, T::unknown}, {"c", 0, T::control}, {"d", 0, T::userDefined},
          {"x", 0, T::unused}, {"<0x41>", 0, T::byte}},
         1},
        {"last_occurrence_wins_within_a_piece",
         lengthField(1, cat({textField(1, "first"), floatField(2, 1.0f), varintField(3, 3), textField(1, "second"),
                             floatField(2, -2.0f), varintField(3, 4)})),
         {{"second", -2.0f, T::userDefined}}},
        {"empty_text_counts", lengthField(1, cat({textField(1, ""), floatField(2, -1.0f)})), {{"", -1.0f, T::normal}}},
        {"invalid_utf8_replaced", piece("a\xFF" "b", 0.0f, 1), {{"a\xEF\xBF\xBD" "b", 0.0f, T::normal}}},
        {"first_unknown_piece_wins",
         cat({piece("a", 0, 1), piece("<u1>", 0, 2), piece("<u2>", 0, 2)}),
         {{"a", 0, T::normal}, {"<u1>", 0, T::unknown}, {"<u2>", 0, T::unknown}},
         1},
        {"unk_text_used_without_unknown_piece",
         cat({piece("a", 0, 1), piece("b", 0, 1), piece("c", 0, 1), piece("d", 0, 1), piece("e", 0, 1),
              piece("<unk>", 0, 1)}),
         {{"a", 0, T::normal}, {"b", 0, T::normal}, {"c", 0, T::normal}, {"d", 0, T::normal}, {"e", 0, T::normal},
          {"<unk>", 0, T::normal}},
         5},
        {"no_unknown_at_all", cat({piece("a", 0, 1), piece("b", 0, 1)}), {{"a", 0, T::normal}, {"b", 0, T::normal}}, 0},
        {"bpe_trainer", cat({piece("a", 0, 1), trainer(2)}), {{"a", 0, T::normal}}, 0, SentencePieceModelType::bpe},
        {"word_and_char_types_stay_unigram", cat({trainer(3), piece("a", 0, 1), trainer(4)}), {{"a", 0, T::normal}}},
        {"trainer_without_model_type", cat({lengthField(2, varintField(4, 100)), piece("a", 0, 1)}),
         {{"a", 0, T::normal}}},
        {"later_trainer_wins", cat({trainer(2), piece("a", 0, 1), trainer(1)}), {{"a", 0, T::normal}}},
        {"model_type_before_malformed_trainer_field",
         cat({piece("a", 0, 1), lengthField(2, cat({varintField(4, 8), varintField(3, 2), key(1, 3), Bytes{0x80}}))}),
         {{"a", 0, T::normal}}, 0, SentencePieceModelType::bpe},
        {"other_fields_and_wire_types_skipped",
         cat({varintField(1, 5), floatField(2, 1.0f), textField(3, "normaliser"), piece("a", 0, 1),
              cat({key(20, 1), Bytes(8, 0)}), textField(5, "self-test"), varintField(99, 1)}),
         {{"a", 0, T::normal}}},
        {"other_piece_fields_skipped",
         lengthField(1, cat({varintField(9, 4), textField(1, "a"), cat({key(2, 1), Bytes(8, 0)}), textField(3, "x")})),
         {{"a", 0, T::normal}}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SentencePieceModelParseResult result = SentencePieceModelParser::parsePieces(c.file);
        EXPECT_EQ(result.pieces, c.pieces);
        EXPECT_EQ(result.unknownTokenId, c.unknownTokenId);
        EXPECT_EQ(result.modelType, c.modelType);
    }
}

// Any malformed byte fails the whole parse, even after complete pieces have been read. A file with
// no text pieces at all, including an empty file, fails with kMissingText. In key_cut_at_end, 0x8A
// has its continuation bit set at the end of the file. In piece_longer_than_file, a length of 40
// leaves only two bytes.
TEST(SentencePieceModelParser, MalformedFilesFailWhole) {
    const Bytes noText = lengthField(1, cat({floatField(2, -1.0f), varintField(3, 1)}));
    const std::vector<ParseFailureCase> cases = {
        {"empty_file", {}, kMissingText},
        {"only_pieces_without_text", cat({noText, noText}), kMissingText},
        {"only_trainer", trainer(2), kMissingText},
        {"eleven_byte_key", Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, kVarintText},
        {"key_cut_at_end", cat({piece("a", 0, 1), Bytes{0x8A}}), kVarintText},
        {"piece_longer_than_file", cat({piece("a", 0, 1), key(1, 2), varint(40), Bytes{0x0A, 0x01}}), kTruncatedText},
        {"score_cut_short", lengthField(1, cat({textField(1, "a"), key(2, 5), Bytes{0, 0}})), kTruncatedText},
        {"skipped_fixed64_cut_short", cat({piece("a", 0, 1), key(7, 1), Bytes{1, 2, 3}}), kTruncatedText},
        {"wire_type_3_in_model", cat({piece("a", 0, 1), key(6, 3)}), kWireType3Text},
        {"wire_type_3_in_piece", lengthField(1, cat({textField(1, "a"), key(4, 3)})), kWireType3Text},
        {"wire_type_3_in_trainer_before_model_type",
         cat({piece("a", 0, 1), lengthField(2, cat({key(4, 3), varintField(3, 2)}))}), kWireType3Text},
        {"field_1_with_wire_type_3", cat({piece("a", 0, 1), key(1, 3)}), kWireType3Text},
    };
    for (const ParseFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorText([&] { SentencePieceModelParser::parsePieces(c.file); }), c.error);
    }
}

// parsePiece gives nullopt when the message has no text. parseTrainerSpecModelType gives nullopt
// when field 3 is absent or holds an unaccepted value such as 4.
TEST(SentencePieceModelParser, NestedMessagesDirectly) {
    EXPECT_EQ(SentencePieceModelParser::parsePiece(Bytes{}), std::nullopt);
    EXPECT_EQ(SentencePieceModelParser::parsePiece(floatField(2, 1.0f)), std::nullopt);
    EXPECT_EQ(SentencePieceModelParser::parseTrainerSpecModelType(Bytes{}), std::nullopt);
    EXPECT_EQ(SentencePieceModelParser::parseTrainerSpecModelType(varintField(3, 1)), SentencePieceModelType::unigram);
    EXPECT_EQ(SentencePieceModelParser::parseTrainerSpecModelType(varintField(3, 4)), std::nullopt);
    // Field 3 with another wire type is skipped, not taken as the model type.
    EXPECT_EQ(SentencePieceModelParser::parseTrainerSpecModelType(cat({textField(3, "x"), varintField(3, 2)})),
              SentencePieceModelType::bpe);
}

// Piece types accept the raw values 1 to 6 only. For model types, 2 maps to bpe and 3 is not
// accepted.
TEST(SentencePieceModelEnums, RawValues) {
    for (std::uint64_t raw : {0ull, 7ull, 1000ull}) EXPECT_EQ(sentencePiecePieceType(raw), std::nullopt);
    EXPECT_EQ(sentencePiecePieceType(4), SentencePiecePieceType::userDefined);
    EXPECT_EQ(sentencePiecePieceType(6), SentencePiecePieceType::byte);
    EXPECT_EQ(sentencePieceModelType(2), SentencePieceModelType::bpe);
    EXPECT_EQ(sentencePieceModelType(3), std::nullopt);
}

// ----- files written by the fixture tool ------------------------------------------------------

class SpmWriterFiles : public ::testing::Test {
protected:
    // The directory is named after the test, so tests that run side by side do not share it.
    // TearDown removes it again.
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("spm_model_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The output path is put in single quotes for the shell, while the arguments go through as
    // given. VESK_SOURCE_DIR is joined to the literal that follows it at compile time, so it must
    // expand to a string literal.
    void runWriter(const std::string& out, const std::string& arguments) {
        const std::string command =
            std::string(VESK_PYTHON) + " " VESK_SOURCE_DIR "/tools/spm_writer.py '" + out + "' " + arguments;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Reads the whole file as bytes. A file that cannot be opened reads as an empty vector, not as
    // an error.
    static Bytes readFile(const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }

    std::filesystem::path dir_;
};

TEST_F(SpmWriterFiles, MalformedKinds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"varint11", kVarintText},
        {"varint_cut", kVarintText},
        {"truncated_piece", kTruncatedText},
        {"truncated_score", kTruncatedText},
        {"truncated_fixed64", kTruncatedText},
        {"huge_length", kTruncatedText},
        {"wire_type_3_model", kWireType3Text},
        {"wire_type_3_piece", kWireType3Text},
        {"wire_type_3_trainer", kWireType3Text},
        {"empty", kMissingText},
        {"no_text", kMissingText},
    };
    // --all-malformed fills the directory "broken" with one <kind>.model file for each case read
    // below.
    runWriter((dir_ / "broken").string(), "--all-malformed");
    for (const auto& [kind, text] : cases) {
        SCOPED_TRACE(kind);
        const Bytes file = readFile(dir_ / "broken" / (kind + ".model"));
        // An absent file reads as empty and would pass as a kMissingText case. So every kind
        // except "empty" must produce some bytes.
        ASSERT_FALSE(file.empty() && kind != "empty");
        EXPECT_EQ(errorText([&] { SentencePieceModelParser::parsePieces(file); }), text);
    }
}

TEST_F(SpmWriterFiles, FullModelWithSettings) {
    // Trainer and normaliser settings beyond the model type are present but have no effect.
    const std::filesystem::path pieceList = dir_ / "pieceList.json";
    std::ofstream(pieceList) << R"({"pieces": [["<pad>", 0, "control"], ["<unk>", 0, "unknown"], ["<s>", 0, "control"],
        ["\u2581", -1.25, "normal"], ["<|en|>", 0, "user_defined"], ["gone", 0, "unused"], ["<0x41>", 0, "byte"]],
        "model_type": "bpe", "byte_fallback": true, "bos_id": 2, "eos_id": -1, "pad_id": 0,
        "normalizer_name": "nmt_nfkc", "add_dummy_prefix": false, "remove_extra_whitespaces": true})";
    runWriter((dir_ / "full.model").string(), "--json '" + pieceList.string() + "'");
    const Bytes file = readFile(dir_ / "full.model");
    const SentencePieceModelParseResult result = SentencePieceModelParser::parsePieces(file);
    const std::vector<SentencePieceToken> expected = {
        {"<pad>", 0, T::control},      {"<unk>", 0, T::unknown}, {"<s>", 0, T::control},
        {"\xE2\x96\x81", -1.25f, T::normal}, {"<|en|>", 0, T::userDefined}, {"gone", 0, T::unused},
        {"<0x41>", 0, T::byte},
    };
    EXPECT_EQ(result.pieces, expected);
    EXPECT_EQ(result.unknownTokenId, 1);
    EXPECT_EQ(result.modelType, SentencePieceModelType::bpe);
}

}  // namespace
}  // namespace vesk
