// The identifier's config.json record, its label table, and the backbone record derived from it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lid/EcapaTdnnConfig.h"

namespace {

using vesk::ecapa::normalized;
using Backbone = vesk::ecapa::EcapaTdnnConfig;
using Identifier = vesk::lid::EcapaTdnnConfig;
using List = std::vector<std::int64_t>;

// An empty object yields every default, and a missing id2label stays absent rather than becoming
// an empty map.
TEST(EcapaTdnnConfig, EmptyObjectTakesEveryDefault) {
    const Identifier c = Identifier::fromJson("{}");
    EXPECT_EQ(c.nMels, 60);
    EXPECT_EQ(c.channels, 1024);
    EXPECT_EQ(c.kernelSizes, (List{5, 3, 3, 3, 1}));
    EXPECT_EQ(c.dilations, (List{1, 2, 3, 4, 1}));
    EXPECT_EQ(c.attentionChannels, 128);
    EXPECT_EQ(c.res2netScale, 8);
    EXPECT_EQ(c.seChannels, 128);
    EXPECT_EQ(c.embeddingDim, 256);
    EXPECT_EQ(c.classifierHiddenDim, 512);
    EXPECT_EQ(c.numClasses, 107);
    EXPECT_FALSE(c.id2label.has_value());
}

// Keys are snake_case and unknown keys are ignored. The identifier keeps an empty dilations list
// as an empty list instead of filling in defaults.
TEST(EcapaTdnnConfig, EveryKeyIsReadUnderItsOwnName) {
    const Identifier c = Identifier::fromJson(R"({"n_mels": 40, "channels": 32, "kernel_sizes": [7], "dilations": [],
        "attention_channels": 9, "res2net_scale": 4, "se_channels": 11, "embedding_dim": 12,
        "classifier_hidden_dim": 13, "num_classes": 14, "unknown_key": "ignored"})");
    EXPECT_EQ(c.nMels, 40);
    EXPECT_EQ(c.channels, 32);
    EXPECT_EQ(c.kernelSizes, List{7});
    EXPECT_EQ(c.dilations, List{});
    EXPECT_EQ(c.attentionChannels, 9);
    EXPECT_EQ(c.res2netScale, 4);
    EXPECT_EQ(c.seChannels, 11);
    EXPECT_EQ(c.embeddingDim, 12);
    EXPECT_EQ(c.classifierHiddenDim, 13);
    EXPECT_EQ(c.numClasses, 14);
}

// Floats holding whole values, including 3e0, are read as integers. The backbone decoder also pads
// its one-entry kernel list to five from the defaults.
TEST(EcapaTdnnConfig, WholeNumbersWrittenAsFloatsAreIntegers) {
    const Identifier c = Identifier::fromJson(R"({"n_mels": 60.0, "channels": 32.0, "kernel_sizes": [5.0, 3, 3e0],
        "dilations": [1.0], "res2net_scale": 4.0, "num_classes": 2.0, "id2label": {"0": "en", "1": "de"}})");
    EXPECT_EQ(c.nMels, 60);
    EXPECT_EQ(c.channels, 32);
    EXPECT_EQ(c.kernelSizes, (List{5, 3, 3}));
    EXPECT_EQ(c.dilations, List{1});
    EXPECT_EQ(c.res2netScale, 4);
    EXPECT_EQ(c.numClasses, 2);
    EXPECT_EQ(Backbone::fromJson(R"({"inputSize": 40.0, "kernelSizes": [7.0]})").kernelSizes, (List{7, 3, 3, 3, 1}));
}

struct ClassCountCase {
    const char* json;
    std::int64_t classes;
};

class ClassCount : public ::testing::TestWithParam<ClassCountCase> {};

// The precedence runs as follows. An explicit num_classes wins, even 0 over one label. Otherwise
// the number of id2label keys counts, including non-numeric ones such as "x". Otherwise 107
// applies, and a null num_classes is treated as absent.
TEST_P(ClassCount, FollowsNumClassesThenLabelsThenDefault) {
    EXPECT_EQ(Identifier::fromJson(GetParam().json).numClasses, GetParam().classes) << GetParam().json;
}

INSTANTIATE_TEST_SUITE_P(Rule, ClassCount,
                         ::testing::Values(ClassCountCase{R"({"id2label": {"0": "a", "1": "b", "2": "c"}})", 3},
                                           ClassCountCase{
                                               R"({"id2label": {"0": "a", "1": "b", "2": "c"}, "num_classes": 5})", 5},
                                           ClassCountCase{R"({"id2label": {"0": "a", "1": "b", "x": "c"}})", 3},
                                           ClassCountCase{R"({"id2label": {}})", 0},
                                           ClassCountCase{R"({"num_classes": null, "id2label": {"0": "a"}})", 1},
                                           ClassCountCase{R"({"num_classes": null})", 107},
                                           ClassCountCase{R"({"num_classes": 0, "id2label": {"0": "a"}})", 0}));

struct BadConfigCase {
    const char* name;
    const char* json;
};

class BadConfig : public ::testing::TestWithParam<BadConfigCase> {};

// Malformed JSON and values of the wrong type or range all surface as nlohmann::json::exception or
// one of its subclasses.
TEST_P(BadConfig, FailsWithTheReadersError) {
    EXPECT_THROW(Identifier::fromJson(GetParam().json), nlohmann::json::exception) << GetParam().json;
}

// 18446744073709551615 and 1e19 are whole numbers that cannot be stored in a signed 64-bit
// integer. Strings, fractions and booleans are refused where integers are expected, even though
// they could be converted.
INSTANTIATE_TEST_SUITE_P(
    Decoding, BadConfig,
    ::testing::Values(BadConfigCase{"NotJson", "{\"n_mels\": "}, BadConfigCase{"Empty", ""},
                      BadConfigCase{"TopLevelArray", "[1, 2]"}, BadConfigCase{"TopLevelNumber", "60"},
                      BadConfigCase{"TextForInteger", R"({"channels": "1024"})"},
                      BadConfigCase{"FractionForInteger", R"({"channels": 10.5})"},
                      BadConfigCase{"BooleanForInteger", R"({"num_classes": true})"},
                      BadConfigCase{"NumberForList", R"({"kernel_sizes": 5})"},
                      BadConfigCase{"TextInList", R"({"dilations": [1, "2"]})"},
                      BadConfigCase{"LabelsNotObject", R"({"id2label": ["en"]})"},
                      BadConfigCase{"NonTextLabel", R"({"id2label": {"0": 7}})"},
                      BadConfigCase{"IntegerOverflow", R"({"num_classes": 18446744073709551615})"},
                      BadConfigCase{"WholeFloatOverflow", R"({"channels": 1e19})"}),
    [](const auto& info) { return std::string(info.param.name); });

// id2label holds labels as read from JSON under string keys; table is the expected map from index
// to label code.
struct LabelCase {
    const char* name;
    std::map<std::string, std::string> id2label;
    std::map<std::int64_t, std::string> table;
};

class Labels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(Labels, BuildTheTable) {
    EXPECT_EQ(vesk::lid::labelTable(GetParam().id2label), GetParam().table);
}

// Each label is cut at its first colon ("a:b:c" gives "a"), then spaces, tabs and the escaped byte
// sequences shown are trimmed, but line breaks are kept. A key must be a plain decimal integer
// within int64 range, with an optional sign and leading zeros. Any other key is skipped without
// error.
INSTANTIATE_TEST_SUITE_P(
    Table, Labels,
    ::testing::Values(
        LabelCase{
            "CodeBeforeColon", {{"0", "en: English"}, {"1", "fr"}, {"2", "a:b:c"}}, {{0, "en"}, {1, "fr"}, {2, "a"}}},
        LabelCase{"TrimsTabsAndSpaceSeparators",
                  {{"0", " de\t"},
                   {"1",
                    "\xC2\xA0"
                    "es\xE2\x80\x83"},
                   {"2",
                    "\xE3\x80\x80"
                    "ja :Japanese"}},
                  {{0, "de"}, {1, "es"}, {2, "ja"}}},
        LabelCase{"KeepsLineBreaks", {{"0", "\nen\r"}}, {{0, "\nen\r"}}},
        LabelCase{"EmptyLabelIsStored", {{"0", ":x"}, {"1", ""}}, {{0, ""}, {1, ""}}},
        LabelCase{"SignsAndLeadingZeros", {{"+3", "a"}, {"007", "b"}, {"-2", "c"}}, {{3, "a"}, {7, "b"}, {-2, "c"}}},
        LabelCase{"SkipsKeysThatAreNotDecimalIntegers",
                  {{" 2", "a"},
                   {"2.0", "b"},
                   {"1e1", "c"},
                   {"0x1", "d"},
                   {"", "e"},
                   {"+", "f"},
                   {"3 ", "g"},
                   {"9223372036854775808", "h"},
                   {"-9223372036854775809", "i"},
                   {"5", "kept"}},
                  {{5, "kept"}}},
        LabelCase{"ExtremeIndicesFit",
                  {{"9223372036854775807", "max"}, {"-9223372036854775808", "min"}},
                  {{INT64_MAX, "max"}, {INT64_MIN, "min"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Both keys parse to 1, and std::map visits them in lexicographic order, so the later one
// overwrites the earlier.
TEST(EcapaTdnnConfig, LabelsParsingToOneIndexKeepTheLastInMapOrder) {
    // "1" sorts after "01", so its label wins.
    EXPECT_EQ(vesk::lid::labelTable(std::map<std::string, std::string>{{"01", "first"}, {"1", "second"}}),
              (std::map<std::int64_t, std::string>{{1, "second"}}));
}

// With no labels at all the table is empty rather than an error.
TEST(EcapaTdnnConfig, AbsentLabelsGiveAnEmptyTable) {
    EXPECT_TRUE(vesk::lid::labelTable(std::nullopt).empty());
}

struct NormalizeCase {
    List given;
    List expected;
};

class Normalize : public ::testing::TestWithParam<NormalizeCase> {};

// normalized fills a short list from the tail of the default and cuts a long one to its first
// five. For example, {7} becomes {7, 3, 3, 3, 1}, and seven entries keep 1 to 5.
TEST_P(Normalize, KeepsFiveEntries) {
    EXPECT_EQ(normalized(GetParam().given, {5, 3, 3, 3, 1}), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Lists, Normalize,
                         ::testing::Values(NormalizeCase{{7}, {7, 3, 3, 3, 1}}, NormalizeCase{{}, {5, 3, 3, 3, 1}},
                                           NormalizeCase{{1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5}},
                                           NormalizeCase{{9, 9, 9, 9, 9}, {9, 9, 9, 9, 9}}));

// fromIdentifier renames the fields and normalises both lists. It turns globalContext on and
// reflectPadding off, whereas Backbone::fromJson leaves globalContext off by default.
TEST(EcapaTdnnConfig, BackboneRecordFromIdentifier) {
    const Identifier c = Identifier::fromJson(R"({"n_mels": 40, "channels": 64, "kernel_sizes": [7],
        "dilations": [1, 5, 6, 7, 8, 9, 10], "attention_channels": 9, "res2net_scale": 4, "se_channels": 11,
        "embedding_dim": 12, "classifier_hidden_dim": 13, "num_classes": 14})");
    const Backbone b = Backbone::fromIdentifier(c);
    EXPECT_EQ(b.inputSize, 40);
    EXPECT_EQ(b.channels, 64);
    EXPECT_EQ(b.embedDim, 12);
    EXPECT_EQ(b.kernelSizes, (List{7, 3, 3, 3, 1}));
    EXPECT_EQ(b.dilations, (List{1, 5, 6, 7, 8}));
    EXPECT_EQ(b.attentionChannels, 9);
    EXPECT_EQ(b.res2netScale, 4);
    EXPECT_EQ(b.seChannels, 11);
    EXPECT_TRUE(b.globalContext);
    EXPECT_FALSE(b.reflectPadding);
    // The identifier's own record keeps its lists as read.
    EXPECT_EQ(c.kernelSizes, List{7});
    EXPECT_EQ(c.dilations.size(), 7u);
}

// The backbone reads camelCase keys, and it replaces an empty dilations list with the defaults,
// unlike the identifier. globalContext must be a JSON boolean, so 1 is refused.
TEST(EcapaTdnnConfig, BackboneRecordDecodesItsOwnKeys) {
    const Backbone defaults = Backbone::fromJson("{}");
    EXPECT_EQ(defaults.inputSize, 60);
    EXPECT_EQ(defaults.channels, 1024);
    EXPECT_EQ(defaults.embedDim, 256);
    EXPECT_EQ(defaults.kernelSizes, (List{5, 3, 3, 3, 1}));
    EXPECT_FALSE(defaults.globalContext);
    EXPECT_FALSE(defaults.reflectPadding);

    const Backbone b = Backbone::fromJson(R"({"inputSize": 40, "kernelSizes": [3, 5], "dilations": [],
        "globalContext": true, "reflectPadding": true, "seChannels": 7})");
    EXPECT_EQ(b.inputSize, 40);
    EXPECT_EQ(b.kernelSizes, (List{3, 5, 3, 3, 1}));
    EXPECT_EQ(b.dilations, (List{1, 2, 3, 4, 1}));
    EXPECT_EQ(b.seChannels, 7);
    EXPECT_TRUE(b.globalContext);
    EXPECT_TRUE(b.reflectPadding);
    EXPECT_THROW(Backbone::fromJson(R"({"globalContext": 1})"), nlohmann::json::exception);
}

// Direct assignment skips normalisation; only decoding pads or trims lists.
TEST(EcapaTdnnConfig, AssignmentStoresListsUnchanged) {
    Backbone b;
    b.kernelSizes = {3};
    EXPECT_EQ(b.kernelSizes, List{3});
}

// The input has no num_classes, so one label gives 1 class, and that count survives the round
// trip. ordered_json keeps the written key order, so n_mels must come first.
TEST(EcapaTdnnConfig, EncodingRoundTrips) {
    Identifier c = Identifier::fromJson(R"({"channels": 32, "kernel_sizes": [7], "id2label": {"0": "en: English"}})");
    const Identifier again = Identifier::fromJson(c.toJson());
    EXPECT_EQ(again.channels, 32);
    EXPECT_EQ(again.kernelSizes, List{7});
    EXPECT_EQ(again.numClasses, 1);
    EXPECT_EQ(again.id2label, c.id2label);
    const auto keys = nlohmann::ordered_json::parse(c.toJson());
    EXPECT_EQ(keys.begin().key(), "n_mels");
    // Once the labels are reset, toJson omits the id2label key instead of writing null or an empty
    // object.
    c.id2label.reset();
    EXPECT_FALSE(nlohmann::json::parse(c.toJson()).contains("id2label"));

    // After the backbone round trip, the one-entry and two-entry lists come back at five entries,
    // and both flags stay on.
    const Backbone b(40, 64, 12, {7}, {1, 2}, 9, 4, 11, true, true);
    const Backbone back = Backbone::fromJson(b.toJson());
    EXPECT_EQ(back.inputSize, 40);
    EXPECT_EQ(back.kernelSizes, (List{7, 3, 3, 3, 1}));
    EXPECT_EQ(back.dilations, (List{1, 2, 3, 4, 1}));
    EXPECT_TRUE(back.globalContext);
    EXPECT_TRUE(back.reflectPadding);
}

}  // namespace
