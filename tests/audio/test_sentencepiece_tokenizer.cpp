// The tokenizer: construction, queries, unigram and BPE encoding with byte fallback, decoding.

#include "audio/SentencePieceTokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vesk {
namespace {

using T = SentencePiecePieceType;
using Ids = std::vector<int>;

// The UTF-8 form of U+2581. The cases below show it in place of each space and at the start of the
// encoded text.
const std::string kMeta = "\xE2\x96\x81";

// A piece to write into a test model. Its type defaults to normal, so most cases give only text
// and score.
struct Piece {
    std::string text;
    float score;
    T type = T::normal;
};

// A model file for the given pieces, encoded the way a trainer writes it.
std::vector<std::uint8_t> modelFile(const std::vector<Piece>& pieces, SentencePieceModelType modelType) {
    std::vector<std::uint8_t> out;
    // Writes seven bits per byte, least significant group first, with the high bit set on every
    // byte except the last.
    auto varint = [](std::vector<std::uint8_t>& to, std::uint64_t v) {
        for (; v >= 0x80; v >>= 7) to.push_back(std::uint8_t(v | 0x80));
        to.push_back(std::uint8_t(v));
    };
    for (const Piece& piece : pieces) {
        // 0x0A is field 1 with wire type 2 (the text), 0x15 is field 2 with wire type 5 (the
        // score), and 0x18 is field 3 with wire type 0 (the type). Each finished piece message is
        // then wrapped as top-level field 1.
        std::vector<std::uint8_t> message{0x0A};
        varint(message, piece.text.size());
        message.insert(message.end(), piece.text.begin(), piece.text.end());
        message.push_back(0x15);
        const auto bits = std::bit_cast<std::uint32_t>(piece.score);
        for (int shift = 0; shift < 32; shift += 8) message.push_back(std::uint8_t(bits >> shift));
        message.push_back(0x18);
        varint(message, static_cast<std::uint64_t>(piece.type));
        out.push_back(0x0A);
        varint(out, message.size());
        out.insert(out.end(), message.begin(), message.end());
    }
    // Adds a trainer message as field 2, of length 2, holding field 3. The model type's underlying
    // value is written as a single byte, so it must be below 0x80 to form a valid varint.
    out.insert(out.end(), {0x12, 0x02, 0x18, static_cast<std::uint8_t>(modelType)});
    return out;
}

std::shared_ptr<SentencePieceTokenizer> tokenizer(const std::vector<Piece>& pieces,
                                                  SentencePieceModelType type = SentencePieceModelType::unigram) {
    return SentencePieceTokenizer::fromModelData(modelFile(pieces, type));
}

// 256 byte pieces with the texts "<0x00>" to "<0xFF>" in uppercase hex, each of score 0, in order
// of value. Each text is six characters plus the terminator, which fits in text[8].
std::vector<Piece> bytePieces() {
    std::vector<Piece> pieces;
    for (int b = 0; b < 256; ++b) {
        char text[8];
        std::snprintf(text, sizeof text, "<0x%02X>", b);
        pieces.push_back({text, 0.0f, T::byte});
    }
    return pieces;
}

// Takes the first list by value and returns it with the second appended, so callers' lists stay
// unchanged.
std::vector<Piece> with(std::vector<Piece> pieces, const std::vector<Piece>& more) {
    pieces.insert(pieces.end(), more.begin(), more.end());
    return pieces;
}

// ----- construction and queries ---------------------------------------------------------------

TEST(SentencePieceTokenizer, UnknownScoreLiesTenBelowTheLowestScore) {
    // The lowest score here is -12, so the unknown score is -12 - 10 = -22. The NaN score is left
    // out of the minimum: the lowest is then -1, giving -11.
    EXPECT_FLOAT_EQ(tokenizer({{"a", 0.0f}, {"b", -3.5f}, {"c", -12.0f}})->unknownTokenScore(), -22.0f);
    EXPECT_FLOAT_EQ(tokenizer({{"a", std::nanf("")}, {"b", -1.0f}})->unknownTokenScore(), -11.0f);
    // With no pieces the unknown score is the largest finite float. "a" becomes the meta marker
    // plus "a", which is four bytes; with no byte pieces, each byte becomes the unknown id 0.
    const auto empty = SentencePieceTokenizer::fromTokenizerJSON(
        nlohmann::json::parse(R"({"model": {"unk_id": 0, "vocab": []}})"));
    EXPECT_EQ(empty->unknownTokenScore(), 3.4028235e38f);
    EXPECT_EQ(empty->encodeWithByteFallback("a"), (Ids{0, 0, 0, 0}));
}

TEST(SentencePieceTokenizer, Lookups) {
    // "a" appears at ids 1 and 3. The decomposed form "e" plus a combining accent finds the
    // precomposed piece at id 2. An empty text and ids outside 0 to 3 find nothing.
    const auto t = tokenizer({{"<unk>", 0, T::unknown}, {"a", -1}, {"\xC3\xA9", -1}, {"a", -2}});
    EXPECT_EQ(t->vocabularySize(), 4);
    EXPECT_EQ(t->tokenID("a"), 3);  // the higher id of a shared text
    EXPECT_EQ(t->tokenID("e\xCC\x81"), 2);
    EXPECT_EQ(t->tokenID("b"), std::nullopt);
    EXPECT_EQ(t->tokenID(""), std::nullopt);
    EXPECT_EQ(t->token(1), "a");
    EXPECT_EQ(t->token(-1), std::nullopt);
    EXPECT_EQ(t->token(4), std::nullopt);
}

// ----- unigram encoding -----------------------------------------------------------------------

struct EncodeCase {
    const char* name;
    std::vector<Piece> pieces;
    std::string text;
    Ids ids;
};

// In metaAB the ids are 0 <unk>, 1 meta, 2 a, 3 b, 4 ab. For "ab", the split meta+a+b scores
// -1-2-3 = -6 and meta+ab scores -1-5 = -6; on equal totals the longer last piece wins, giving {1,
// 4}. With "ba" at -0.5, meta a ba totals -3.5, which beats -8 for meta ab a.
TEST(SentencePieceTokenizer, UnigramEncoding) {
    const std::vector<Piece> metaAB = {{"<unk>", 0, T::unknown}, {kMeta, -1}, {"a", -2}, {"b", -3}, {"ab", -5}};
    const std::vector<Piece> unkOnly = {{"<unk>", 0, T::unknown}};
    const auto withBytes = with(unkOnly, bytePieces());  // byte piece for value v has id 1 + v
    auto byteId = [](int v) { return 1 + v; };
    const std::vector<EncodeCase> cases = {
        {"equal_totals_prefer_the_longer_last_piece", metaAB, "ab", {1, 4}},
        {"better_total_wins", with(metaAB, {{"ba", -0.5f}}), "aba", {1, 2, 5}},
        {"space_becomes_meta", metaAB, "a b", {1, 2, 1, 3}},
        {"leading_space_gives_two_metas", metaAB, " a", {1, 1, 2}},
        {"empty_text_is_one_meta", metaAB, "", {1}},
        {"empty_text_byte_fallback", withBytes, "", {byteId(0xE2), byteId(0x96), byteId(0x81)}},
        {"empty_text_no_byte_pieces", unkOnly, "", {0, 0, 0}},
        {"missing_character_becomes_its_bytes", with(withBytes, {{kMeta, -1}}), "\xC3\xA9",
         {257, byteId(0xC3), byteId(0xA9)}},
        {"missing_character_one_unknown_per_byte", metaAB, "\xC3\xA9", {1, 0, 0}},
        {"adjacent_unknowns_expand_separately", with(withBytes, {{kMeta, -1}}), "\xC3\xA9\xC3\xBC",
         {257, byteId(0xC3), byteId(0xA9), byteId(0xC3), byteId(0xBC)}},
        {"byte_piece_text_matched_literally", with(withBytes, {{kMeta, -1}}), "<0x41>", {257, byteId(0x41)}},
        {"other_white_space_kept", with(metaAB, {{"\t", -1}, {"\xC2\xA0", -1}}), "a\t\xC2\xA0", {1, 2, 5, 6}},
        {"control_piece_competes", with(metaAB, {{"<s>", 0, T::control}}), "<s>", {1, 5}},
        {"shared_text_uses_higher_id", with(metaAB, {{"ab", -5}}), "ab", {1, 5}},
        // The unknown piece's own text in the input is emitted as bytes, like any unknown node.
        {"unknown_piece_text_falls_back_to_bytes", with(withBytes, {{kMeta, -1}}), "<unk>",
         {257, byteId('<'), byteId('u'), byteId('n'), byteId('k'), byteId('>')}},
        {"precomposed_piece_matches_decomposed_text", {{"<unk>", 0, T::unknown}, {kMeta, -1}, {"\xC3\xA9", -1}},
         "e\xCC\x81", {1, 2}},
        {"decomposed_piece_matches_precomposed_text", {{"<unk>", 0, T::unknown}, {kMeta, -1}, {"e\xCC\x81", -1}},
         "\xC3\xA9", {1, 2}},
        // "e" followed by a combining accent is one character: neither part matches inside it, and
        // the fallback emits the input's own bytes.
        {"combining_sequence_is_one_character", with(withBytes, {{kMeta, -1}, {"e", -1}, {"\xCC\x81", -1}}),
         "e\xCC\x81", {257, byteId(0x65), byteId(0xCC), byteId(0x81)}},
        {"singleton_decomposition_to_ascii", {{"<unk>", 0, T::unknown}, {kMeta, -1}, {"K", -1}}, "\xE2\x84\xAA",
         {1, 2}},
        {"piece_spanning_characters", with(metaAB, {{kMeta + "ab", -1}}), "ab", {5}},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokenizer(c.pieces)->encodeWithByteFallback(c.text), c.ids);
    }
}

TEST(SentencePieceTokenizer, UnknownIdWithoutUnknownPieceIsAPieceId) {
    // Neither an unknown piece nor "<unk>": id 0 is the unknown id, so a matched "x" (id 0) is
    // emitted as bytes and an uncovered character as id 0.
    const auto t = tokenizer({{"x", -1}, {kMeta, -1}});
    EXPECT_EQ(t->unknownTokenId(), 0);
    EXPECT_EQ(t->encodeWithByteFallback("xy"), (Ids{1, 0, 0}));
}

// The 100000 characters are drawn from "ab " with a fixed seed, so every run encodes the same
// text. Decoding drops the spaces at both ends, so the round trip is compared with the trimmed
// text, for both unigram and BPE.
TEST(SentencePieceTokenizer, LongTextDoesNotExhaustTheStack) {
    const auto t = tokenizer({{"<unk>", 0, T::unknown}, {kMeta, -1}, {"a", -2}, {"b", -3}, {"ab", -2.5f}});
    std::string text;
    std::mt19937 random(7);
    for (int i = 0; i < 100000; ++i) text += "ab "[random() % 3];
    const std::size_t first = text.find_first_not_of(' ');
    const std::string trimmed = text.substr(first, text.find_last_not_of(' ') + 1 - first);
    const Ids ids = t->encodeWithByteFallback(text);
    EXPECT_GE(ids.size(), 50000u);
    EXPECT_EQ(t->decode(ids), trimmed);
    const auto bpe = tokenizer({{"<unk>", 0, T::unknown}, {kMeta, -1}, {"a", -2}, {"b", -3}, {"ab", -2.5f}},
                               SentencePieceModelType::bpe);
    EXPECT_EQ(bpe->decode(bpe->encodeWithByteFallback(text)), trimmed);
}

// ----- BPE encoding ---------------------------------------------------------------------------

TEST(SentencePieceTokenizer, BPEEncoding) {
    // The ids in base are 0 <unk>, 1 meta, 2 a, 3 b, 4 c. BPE starts from single characters and
    // repeatedly merges the adjacent pair whose joined text is a piece. For "abc", ab and bc both
    // score -1; the tie goes to the leftmost pair, ab (id 5), and since abc is not a piece the
    // result is {1, 5, 4}. When bc scores higher, the result is {1, 2, 6}.
    const std::vector<Piece> base = {{"<unk>", 0, T::unknown}, {kMeta, -3}, {"a", -3}, {"b", -3}, {"c", -3}};
    const auto withBytes = with({{"<unk>", 0, T::unknown}, {kMeta, -1}}, bytePieces());  // byte v has id 2 + v
    const std::vector<EncodeCase> cases = {
        // Equal scores: the leftmost pair merges first, then abc is not a piece.
        {"tie_goes_to_leftmost_pair", with(base, {{"ab", -1}, {"bc", -1}}), "abc", {1, 5, 4}},
        {"highest_score_wins", with(base, {{"ab", -2}, {"bc", -1}}), "abc", {1, 2, 6}},
        {"merges_continue_from_merged_symbols", with(base, {{"ab", -1}, {kMeta + "ab", -2}, {kMeta + "abc", -5}}),
         "abc", {7}},
        {"control_concatenation_never_merged", with(base, {{"ab", 0, T::control}}), "ab", {1, 2, 3}},
        {"byte_concatenation_never_merged", with(base, {{"ab", 0, T::byte}}), "ab", {1, 2, 3}},
        {"unused_concatenation_never_merged", with(base, {{"ab", 0, T::unused}}), "ab", {1, 2, 3}},
        {"user_defined_concatenation_merged", with(base, {{"ab", -9, T::userDefined}}), "ab", {1, 5}},
        {"leftover_control_symbol_keeps_its_id", with(base, {{"#", 0, T::control}}), "a#", {1, 2, 5}},
        {"user_defined_piece_is_never_split",
         with(base, {{"x", -3}, {"y", -3}, {"z", -3}, {"ax", 10}, {"yzb", 10}, {"xyz", -100, T::userDefined}}),
         "axyzb", {1, 2, 10, 3}},
        {"longest_user_defined_piece_wins",
         with(base, {{"xy", 0, T::userDefined}, {"xyz", 0, T::userDefined}, {"x", -1}, {"y", -1}, {"z", -1}}),
         "xyzxy", {1, 6, 5}},
        {"user_defined_piece_matches_canonically", with(base, {{"\xC3\xA9", 0, T::userDefined}}), "e\xCC\x81", {1, 5}},
        {"missing_character_becomes_its_bytes", withBytes, "\xC3\xA9", {1, 2 + 0xC3, 2 + 0xA9}},
        {"missing_character_one_unknown_per_byte", base, "\xC3\xA9", {1, 0, 0}},
        {"spaces_become_meta", with(base, {{kMeta + "a", -1}}), "a a", {5, 5}},
        {"empty_text_is_one_meta", base, "", {1}},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokenizer(c.pieces, SentencePieceModelType::bpe)->encodeWithByteFallback(c.text), c.ids);
    }
}

// ----- decoding -------------------------------------------------------------------------------

struct DecodeCase {
    const char* name;
    Ids ids;
    std::string text;
};

// b(v) is the id of the byte piece for value v. A run of byte pieces is decoded as UTF-8. A lone
// 0xC3 is dropped once text follows it. Control pieces, unused pieces, out-of-range ids and the
// unreadable form "<0xZZ>" are skipped without ending a run. The unknown piece is kept as "<unk>".
// Inner spaces are kept, while separators at either end are trimmed.
TEST(SentencePieceTokenizer, Decoding) {
    // Ids: 0 <unk>, 1 <s> control, 2 unused, 3 ▁Hello, 4 ▁world, 5 ▁, 6 a, 7 tab, 8 no-break space,
    // 9 line feed, 10 <0xZZ>, 11 <0X41>, 12 <0x+F>, 13 <0x-0>, 14 normal <0x42>, 15.. byte pieces.
    const auto t = tokenizer(with({{"<unk>", 0, T::unknown},
                                   {"<s>", 0, T::control},
                                   {"old", 0, T::unused},
                                   {kMeta + "Hello", -1},
                                   {kMeta + "world", -1},
                                   {kMeta, -1},
                                   {"a", -1},
                                   {"\t", -1},
                                   {"\xC2\xA0", -1},
                                   {"\n", -1},
                                   {"<0xZZ>", 0, T::byte},
                                   {"<0X41>", 0, T::byte},
                                   {"<0x+F>", 0, T::byte},
                                   {"<0x-0>", 0, T::byte},
                                   {"<0x42>", -1, T::normal}},
                                  bytePieces()));
    auto b = [](int v) { return 15 + v; };
    const std::vector<DecodeCase> cases = {
        {"empty", {}, ""},
        {"leading_meta_trimmed", {3, 4}, "Hello world"},
        {"byte_run_decoded", {b(0xC3), b(0xA9)}, "\xC3\xA9"},
        {"invalid_byte_run_dropped", {b(0xC3), 6}, "a"},
        {"skipped_ids_do_not_split_a_run", {b(0xC3), 1, 2, -1, 999, b(0xA9)}, "\xC3\xA9"},
        {"unreadable_byte_form_dropped_without_flush", {b(0xC3), 10, b(0xA9)}, "\xC3\xA9"},
        {"control_dropped_unknown_kept", {1, 6, 0, 6}, "a<unk>a"},
        {"out_of_range_ignored", {-1, 6, 15 + 256}, "a"},
        {"inner_white_space_kept", {6, 5, 5, 7, 6}, "a  \ta"},
        {"only_metas", {5, 5, 5}, ""},
        {"tab_and_space_separators_trimmed", {7, 8, 6, 8, 7, 5}, "a"},
        {"trailing_line_feed_kept", {6, 9}, "a\n"},
        {"capital_x_is_not_byte_form", {11}, "<0X41>"},
        {"sign_forms_read_as_bytes", {12, 13}, std::string("\x0F\x00", 2)},
        {"normal_piece_in_byte_form_is_a_byte", {14, 6}, "Ba"},
        {"flush_before_text", {b('x'), 6, b('y')}, "xay"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(t->decode(c.ids), c.text);
    }
}

// ----- tokenizer JSON -------------------------------------------------------------------------

TEST(SentencePieceTokenizer, TokenizerJSONErrors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})", "Missing field: model"},
        {R"([1, 2])", "Missing field: model"},
        {R"({"model": []})", "Missing field: model"},
        {R"({"model": {"vocab": [[1]]}})", "Missing field: model.unk_id"},
        {R"({"model": {"unk_id": "0", "vocab": []}})", "Missing field: model.unk_id"},
        {R"({"model": {"unk_id": 1.5, "vocab": []}})", "Missing field: model.unk_id"},
        {R"({"model": {"unk_id": 0}})", "Missing field: model.vocab"},
        {R"({"model": {"unk_id": 0, "vocab": {}}})", "Missing field: model.vocab"},
        {R"({"model": {"unk_id": 0, "vocab": [["a", 0], "b"]}})", "Missing field: model.vocab"},
        {R"({"model": {"unk_id": 0, "vocab": [["a"]]}})", "Invalid JSON: model.vocab entry malformed"},
        {R"({"model": {"unk_id": 0, "vocab": [["a", 0, 1]]}})", "Invalid JSON: model.vocab entry malformed"},
        {R"({"model": {"unk_id": 0, "vocab": [[1, 0]]}})", "Invalid JSON: model.vocab entry malformed"},
        {R"({"model": {"unk_id": 0, "vocab": [["a", "0"]]}})", "Invalid JSON: model.vocab entry malformed"},
    };
    for (const auto& [json, text] : cases) {
        SCOPED_TRACE(json);
        try {
            SentencePieceTokenizer::fromTokenizerJSONData(json);
            ADD_FAILURE() << "no error";
        } catch (const TokenizerError& error) {
            EXPECT_EQ(error.what(), text);
        }
    }
    EXPECT_THROW(SentencePieceTokenizer::fromTokenizerJSONData("{not json"), nlohmann::json::parse_error);
}

// A missing type, "Unigram" or the number 2 gives unigram; "bpe" in any letter case gives BPE.
// Both give {1, 4} for "ab". In unigram, meta+ab totals -3.5 against -6. In BPE, meta+a is not a
// piece, ab merges, and meta+ab is not a piece.
TEST(SentencePieceTokenizer, TokenizerJSONModel) {
    const std::string vocab =
        R"("unk_id": 0, "vocab": [["<unk>", 0], ["\u2581", -1], ["a", -2], ["b", -3], ["ab", -2.5]])";
    struct Case {
        std::string type;
        SentencePieceModelType modelType;
        Ids ids;  // of "ab"
    };
    const std::vector<Case> cases = {
        {"", SentencePieceModelType::unigram, {1, 4}},
        {R"(, "type": "Unigram")", SentencePieceModelType::unigram, {1, 4}},
        {R"(, "type": 2)", SentencePieceModelType::unigram, {1, 4}},
        {R"(, "type": "bpe")", SentencePieceModelType::bpe, {1, 4}},
        {R"(, "type": "BpE")", SentencePieceModelType::bpe, {1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const auto t = SentencePieceTokenizer::fromTokenizerJSONData(R"({"model": {)" + vocab + c.type + "}}");
        EXPECT_EQ(t->modelType(), c.modelType);
        EXPECT_EQ(t->vocabularySize(), 5);
        EXPECT_EQ(t->vocab()[4], (SentencePieceToken{"ab", -2.5f, T::normal}));
        EXPECT_EQ(t->encodeWithByteFallback("ab"), c.ids);
    }
}

// ----- files ----------------------------------------------------------------------------------

class SentencePieceTokenizerFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("spm_tokenizer_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Output is discarded, and the raw status from std::system is returned for the caller to
    // compare with 0.
    static int run(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()); }

    std::filesystem::path dir_;
};

TEST_F(SentencePieceTokenizerFiles, ReadFailuresPassThrough) {
    EXPECT_THROW(SentencePieceTokenizer::from(dir_ / "absent.model"), std::filesystem::filesystem_error);
    EXPECT_THROW(SentencePieceTokenizer::from(dir_), std::filesystem::filesystem_error);
    EXPECT_THROW(SentencePieceTokenizer::fromTokenizerJSONFile(dir_ / "absent.json"),
                 std::filesystem::filesystem_error);
    // 0x0A 0x05 announces a field of five bytes but only "ab" follows, so the model read fails
    // with truncation. The read errors above reach the caller as filesystem_error.
    std::ofstream(dir_ / "broken.model", std::ios::binary) << "\x0A\x05" "ab";
    try {
        SentencePieceTokenizer::from(dir_ / "broken.model");
        FAIL();
    } catch (const SentencePieceModelError& error) {
        EXPECT_STREQ(error.what(), "Truncated SentencePiece protobuf field");
    }
    std::ofstream(dir_ / "tokenizer.json") << R"({"model": {"unk_id": 0, "vocab": [["<unk>", 0], ["\u2581a", -1]]}})";
    const auto fromJSON = SentencePieceTokenizer::fromTokenizerJSONFile(dir_ / "tokenizer.json");
    EXPECT_EQ(fromJSON->encodeWithByteFallback("a"), Ids{1});
}

// The six named pieces take ids 0 to 5 and byte v takes 6 + v. The input becomes meta, <|en|> (id
// 1), meta, hi, then the two bytes of the uncovered character. Decoding gives back the exact
// input.
TEST_F(SentencePieceTokenizerFiles, WriterModelWithEveryPieceType) {
    const std::filesystem::path model = dir_ / "tokenizer.model";
    const std::string command = std::string(VESK_PYTHON) + " " VESK_SOURCE_DIR "/tools/spm_writer.py '" +
                                model.string() +
                                "' --piece '<unk>' 0 unknown --piece '<|en|>' 0 user_defined --piece '<s>' 0 control"
                                " --piece '\xE2\x96\x81' -1 normal --piece 'hi' -2 normal --piece old 0 unused"
                                " --byte-pieces --byte-fallback";
    ASSERT_EQ(run(command), 0) << command;
    const auto t = SentencePieceTokenizer::from(model);
    EXPECT_EQ(t->vocabularySize(), 6 + 256);
    EXPECT_EQ(t->unknownTokenId(), 0);
    const Ids ids = t->encodeWithByteFallback("<|en|> hi\xC3\xA9");
    EXPECT_EQ(ids, (Ids{3, 1, 3, 4, 6 + 0xC3, 6 + 0xA9}));
    EXPECT_EQ(t->decode(ids), "<|en|> hi\xC3\xA9");
}

// Models made by the installed SentencePiece trainer, to check that real files load and that
// encoding and decoding invert each other on text the model covers.
TEST_F(SentencePieceTokenizerFiles, TrainedModelsRoundTrip) {
    // An empty VESK_SPM_TRAIN means no trainer was found, and the test is skipped.
    if (std::string(VESK_SPM_TRAIN).empty()) GTEST_SKIP() << "spm_train not installed";
    const std::filesystem::path corpus = dir_ / "corpus.txt";
    {
        std::ofstream out(corpus);
        std::mt19937 random(11);
        const std::vector<std::string> words = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
                                                "caf\xC3\xA9", "na\xC3\xAFve", "stra\xC3\x9F" "e", "token"};
        // 400 lines of eight words chosen with a fixed seed, so the corpus is the same on every
        // run.
        for (int line = 0; line < 400; ++line) {
            for (int w = 0; w < 8; ++w) out << (w ? " " : "") << words[random() % words.size()];
            out << "\n";
        }
    }
    const std::vector<std::string> texts = {"the quick brown fox", "caf\xC3\xA9 na\xC3\xAFve dog",
                                            "zebra \xE6\x97\xA5\xE6\x9C\xAC", "token  two\tspaces"};
    for (const std::string type : {"unigram", "bpe"}) {
        SCOPED_TRACE(type);
        const std::filesystem::path prefix = dir_ / type;
        // Identity normalisation and keeping extra whitespace let decoding reproduce the double
        // space and the tab. Byte fallback covers characters that never occur in the corpus. The
        // hard_vocab_limit=false flag lets the trainer produce fewer than 290 pieces.
        const std::string command = std::string(VESK_SPM_TRAIN) + " --input='" + corpus.string() +
                                    "' --model_prefix='" + prefix.string() + "' --model_type=" + type +
                                    " --vocab_size=290 --hard_vocab_limit=false --byte_fallback=true"
                                    " --character_coverage=1.0"
                                    " --normalization_rule_name=identity --remove_extra_whitespaces=false"
                                    " --minloglevel=2 --num_threads=1";
        ASSERT_EQ(run(command), 0) << command;
        const auto t = SentencePieceTokenizer::from(prefix.string() + ".model");
        EXPECT_EQ(t->modelType(), type == "bpe" ? SentencePieceModelType::bpe : SentencePieceModelType::unigram);
        EXPECT_EQ(t->token(t->unknownTokenId()), "<unk>");
        for (const std::string& text : texts) EXPECT_EQ(t->decode(t->encodeWithByteFallback(text)), text) << text;
    }
}

}  // namespace
}  // namespace vesk
