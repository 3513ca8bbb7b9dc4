// Unicode text services: characters are grapheme clusters, equality is canonical equivalence,
// UTF-8 is decoded with or without repair.

#include "audio/UnicodeText.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace vesk::unicode {
namespace {

struct GraphemeCase {
    const char* name;
    std::string text;
    std::vector<std::string> characters;
};

// Each row goes through three entry points that must agree: the split from graphemes, the count
// from graphemeCount, and the offsets from graphemeBoundaries.
TEST(UnicodeText, GraphemeClusters) {
    const std::vector<GraphemeCase> cases = {
        {"empty", "", {}},
        {"ascii", "ab c", {"a", "b", " ", "c"}},
        {"crlf_is_one", "a\r\nb", {"a", "\r\n", "b"}},
        {"precomposed", "\xC3\xA9t\xC3\xA9", {"\xC3\xA9", "t", "\xC3\xA9"}},
        {"combining_mark_joins_base", "e\xCC\x81x", {"e\xCC\x81", "x"}},
        {"two_combining_marks", "a\xCC\x81\xCC\xA3", {"a\xCC\x81\xCC\xA3"}},
        {"combining_mark_after_meta", "\xE2\x96\x81\xCC\x81", {"\xE2\x96\x81\xCC\x81"}},
        {"regional_indicator_pair", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA!", {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "!"}},
        {"zwj_family",
         "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9",
         {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"}},
        {"hangul_jamo_syllable", "\xE1\x84\x80\xE1\x85\xA1", {"\xE1\x84\x80\xE1\x85\xA1"}},
    };
    for (const GraphemeCase& c : cases) {
        // Labels any failure below with the row's name, so a mismatch inside the loop points at
        // one row.
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        // Each yielded view is copied into a std::string so the vector compares element by element
        // with the expected characters.
        for (std::string_view g : graphemes(c.text)) got.emplace_back(g);
        EXPECT_EQ(got, c.characters);
        // The count must match the split; for "crlf_is_one" the four bytes give 3, because the
        // carriage return and line feed form one cluster.
        EXPECT_EQ(graphemeCount(c.text), c.characters.size());
        // The test expects the offsets to start at 0 and end at the byte size. For the empty row
        // both are 0, so the vector holds at least one offset even with no clusters.
        const std::vector<std::size_t> boundaries = graphemeBoundaries(c.text);
        EXPECT_EQ(boundaries.front(), 0u);
        EXPECT_EQ(boundaries.back(), c.text.size());
    }
}

// A lone invalid byte and a lead byte cut off at the end must still produce offsets that rise
// strictly and finish exactly at the byte size (3 here). So no cluster is empty and none reaches
// past the text.
TEST(UnicodeText, IllFormedBytesStayInBounds) {
    const std::string text = "a\xFF\xC3";
    const std::vector<std::size_t> boundaries = graphemeBoundaries(text);
    EXPECT_EQ(boundaries.back(), text.size());
    for (std::size_t i = 1; i < boundaries.size(); ++i) EXPECT_LT(boundaries[i - 1], boundaries[i]);
}

struct EquivalenceCase {
    const char* name;
    std::string a, b;
    bool equivalent;
};

// canonicallyEqual, comparison of canonicalForm results and canonicalHash must all agree. The
// "no_" rows show that compatibility mappings, case and spacing are left alone.
TEST(UnicodeText, CanonicalEquivalence) {
    const std::vector<EquivalenceCase> cases = {
        {"precomposed_vs_decomposed", "\xC3\xA9", "e\xCC\x81", true},
        {"mark_order_irrelevant_for_distinct_classes", "a\xCC\xA3\xCC\x81", "a\xCC\x81\xCC\xA3", true},
        {"angstrom_sign_singleton", "\xE2\x84\xAB", "\xC3\x85", true},
        {"no_compatibility_mapping_ligature", "\xEF\xAC\x81", "fi", false},
        {"no_compatibility_mapping_fullwidth", "\xEF\xBC\xA1", "A", false},
        {"no_case_folding", "A", "a", false},
        {"no_whitespace_change", "a b", "a  b", false},
        {"different_letters", "\xC3\xA9", "e", false},
    };
    for (const EquivalenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canonicallyEqual(c.a, c.b), c.equivalent);
        EXPECT_EQ(canonicalForm(c.a) == canonicalForm(c.b), c.equivalent);
        // Hashes are compared only for equivalent pairs, since unequal strings may share a hash.
        if (c.equivalent) {
            EXPECT_EQ(canonicalHash(c.a), canonicalHash(c.b));
        }
    }
}

TEST(UnicodeText, CanonicalMapKeys) {
    // With CanonicalHash and CanonicalEqual as the map's functors, the precomposed and decomposed
    // spellings of the same word land on one key.
    std::unordered_map<std::string, int, CanonicalHash, CanonicalEqual> ids;
    ids.emplace("caf\xC3\xA9", 1);
    // operator[] finds the entry created by emplace, so the size stays 1 and its value is
    // overwritten with 2.
    ids["cafe\xCC\x81"] = 2;
    ASSERT_EQ(ids.size(), 1u);
    // Looking up by std::string_view compiles only through heterogeneous lookup, which needs both
    // functors to be transparent.
    EXPECT_EQ(ids.find(std::string_view("caf\xC3\xA9"))->second, 2);
}

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::string repaired;
    bool valid;
};

TEST(UnicodeText, Utf8Decoding) {
    const std::string fffd = "\xEF\xBF\xBD";
    // The repaired output puts one fffd where each ill-formed part was. A cut-off two-byte prefix
    // gives one replacement, while overlong, surrogate and above-maximum sequences give one per
    // byte (2, 3 and 4).
    const std::vector<Utf8Case> cases = {
        {"ascii", "abc", "abc", true},
        {"empty", "", "", true},
        {"four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
        {"lone_ff", "a\xFF" "b", "a" + fffd + "b", false},
        {"truncated_two_byte_at_end", "a\xC3", "a" + fffd, false},
        {"truncated_three_byte_is_one_replacement", "\xE2\x96x", fffd + "x", false},
        {"lone_continuation", "\x80", fffd, false},
        {"overlong_slash", "\xC0\xAF", fffd + fffd, false},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd, false},
        {"above_max", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, false},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeUtf8Repairing(c.bytes), c.repaired);
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
        // Strict decoding yields no value exactly when the bytes are invalid; for valid input it
        // returns the bytes unchanged.
        EXPECT_EQ(decodeUtf8Strict(c.bytes).has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(*decodeUtf8Strict(c.bytes), c.bytes);
        }
    }
}

TEST(UnicodeText, FullLowerCasing) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"English", "english"},
        {"EN", "en"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
        {"\xC4\xB0", "i\xCC\x87"},                  // dotted capital I lower-cases to two code points
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // Greek
        {"\xE2\x84\xAA", "k"},                      // Kelvin sign
        {"", ""},
    };
    // Full lower-casing may change the byte length, so whole strings are compared; the input is
    // printed on failure.
    for (const auto& [text, lower] : cases) EXPECT_EQ(toLowerFull(text), lower) << text;
}

TEST(UnicodeText, WhiteSpaceClasses) {
    struct Case {
        char32_t c;
        bool whiteSpace, spaceSeparator;
    };
    // Tab, line feed and carriage return count as white space but not as space separators. The
    // last three rows are neither.
    const std::vector<Case> cases = {
        {U' ', true, true},      {U'\t', true, false},    {U'\n', true, false},   {U'\r', true, false},
        {U'\u00A0', true, true}, {U'\u2003', true, true}, {U'\u3000', true, true}, {U'\u2028', true, false},
        {U'\u200B', false, false}, {U'\u2581', false, false}, {U'a', false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isWhiteSpace(c.c), c.whiteSpace) << static_cast<unsigned>(c.c);
        EXPECT_EQ(isSpaceSeparator(c.c), c.spaceSeparator) << static_cast<unsigned>(c.c);
    }
}

TEST(UnicodeText, TrimCodePoints) {
    // The predicate trims tabs and space separators but not line feeds, so the "\nx\n" row comes
    // back unchanged.
    auto spaceOrTab = [](char32_t c) { return c == U'\t' || isSpaceSeparator(c); };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  hello world \t", "hello world"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},
        {"\nx\n", "\nx\n"},
        {"   ", ""},
        {"", ""},
        {" \xFF ", "\xFF"},
    };
    for (const auto& [text, trimmed] : cases) {
        // The unary plus turns the captureless lambda into a plain function pointer before it is
        // passed.
        EXPECT_EQ(trimCodePoints(text, +spaceOrTab), trimmed) << text;
    }
}

TEST(UnicodeText, AppendUtf8) {
    std::string out;
    // The four code points need one, two, three and four bytes, so each UTF-8 length is appended
    // once.
    for (char32_t c : {U'a', U'\u00E9', U'\u2581', U'\U0001F600'}) appendUtf8(out, c);
    EXPECT_EQ(out, "a\xC3\xA9\xE2\x96\x81\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace vesk::unicode
