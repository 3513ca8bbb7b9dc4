// Decoding of the recognizer's config.json: required keys, the vocabulary fallback, the two quantisation
// sections and the per-layer quantisation table.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "recognizer/CohereTranscribeConfig.h"

namespace vesk {
namespace {

using nlohmann::json;

// A complete, valid document; xscaling, hidden_act and unknown_top_level are extra keys that
// decoding must tolerate and that the sections do not write back.
json baseDocument() {
    return json::parse(R"({
      "model_type": "cohere_asr",
      "vocab_size": 16384,
      "sample_rate": 16000,
      "max_audio_clip_s": 35,
      "encoder": {"d_model": 1280, "ff_expansion_factor": 4, "n_heads": 8, "conv_kernel_size": 9, "n_layers": 48,
                  "pos_emb_max_len": 5000, "subsampling_conv_channels": 256, "subsampling_factor": 8,
                  "feat_in": 128, "xscaling": false},
      "transf_decoder": {"config_dict": {"hidden_size": 1024, "inner_size": 4096, "num_attention_heads": 8,
                                         "num_layers": 8, "max_sequence_length": 1024, "hidden_act": "relu"}},
      "head": {"num_classes": 100},
      "unknown_top_level": [1, 2, 3]
    })");
}

// A change to the base document: set a value, or remove the key when value is absent.
struct Edit {
    // Dotted key path, turned into a JSON pointer by edited.
    std::string path;
    // Absent removes the key, while json(nullptr) keeps the key with an explicit null; the cases
    // below treat these two differently.
    std::optional<json> value;
};

// Applies the edits in order to a fresh copy of the base document, so a later edit sees what
// earlier ones did.
json edited(std::vector<Edit> edits) {
    json doc = baseDocument();
    for (const auto& e : edits) {
        // Replaces dots with slashes, e.g. "transf_decoder.config_dict.num_layers" becomes
        // "/transf_decoder/config_dict/num_layers".
        json::json_pointer pointer("/" + [&] {
            std::string p = e.path;
            for (auto& c : p)
                if (c == '.') c = '/';
            return p;
        }());
        if (e.value) {
            // Assigning through the pointer on a non-const document creates missing keys, which is
            // how sections such as quantization are added.
            doc[pointer] = *e.value;
        } else {
            // Removes only the last key of the path from its parent object.
            doc[pointer.parent_pointer()].erase(pointer.back());
        }
    }
    return doc;
}

TEST(CohereTranscribeConfig, DecodesEveryFieldOfTheBaseDocument) {
    auto c = CohereTranscribeConfig::decode(baseDocument());
    EXPECT_EQ(c.modelType, "cohere_asr");
    EXPECT_EQ(c.vocabSize, 16384);
    EXPECT_EQ(c.sampleRate, 16000);
    EXPECT_EQ(c.maxAudioClipS, 35);
    EXPECT_EQ(c.encoder.dModel, 1280);
    EXPECT_EQ(c.encoder.ffExpansionFactor, 4);
    EXPECT_EQ(c.encoder.nHeads, 8);
    EXPECT_EQ(c.encoder.convKernelSize, 9);
    EXPECT_EQ(c.encoder.nLayers, 48);
    EXPECT_EQ(c.encoder.posEmbMaxLen, 5000);
    EXPECT_EQ(c.encoder.subsamplingConvChannels, 256);
    EXPECT_EQ(c.encoder.subsamplingFactor, 8);
    EXPECT_EQ(c.encoder.featIn, 128);
    EXPECT_EQ(c.decoder().hiddenSize, 1024);
    EXPECT_EQ(c.decoder().innerSize, 4096);
    EXPECT_EQ(c.decoder().numAttentionHeads, 8);
    EXPECT_EQ(c.decoder().numLayers, 8);
    EXPECT_EQ(c.decoder().maxSequenceLength, 1024);
    // Neither quantization section is present, so both stay empty.
    EXPECT_FALSE(c.quantization);
    EXPECT_FALSE(c.perLayerQuantization);
}

struct DecodeCase {
    const char* name;
    std::vector<Edit> edits;
    // Empty means the value is not checked, as in cases that only need decoding to succeed.
    std::optional<int64_t> vocabSize;   // expected on success
    const char* failingKey;             // expected key path on failure, nullptr on success
};

class ConfigDecoding : public ::testing::TestWithParam<DecodeCase> {};

// A failure must name the exact dotted key path and must also quote that path inside the message.
TEST_P(ConfigDecoding, DecodesOrNamesTheFailingKey) {
    const auto& c = GetParam();
    json doc = edited(c.edits);
    if (c.failingKey == nullptr) {
        auto config = CohereTranscribeConfig::decode(doc);
        if (c.vocabSize) {
            EXPECT_EQ(config.vocabSize, *c.vocabSize);
        }
        return;
    }
    try {
        CohereTranscribeConfig::decode(doc);
        FAIL() << "decoding should fail on " << c.failingKey;
    } catch (const ConfigDecodingError& e) {
        EXPECT_EQ(e.keyPath, c.failingKey);
        EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.failingKey + "\""), std::string::npos) << e.what();
    }
}

// Cases show these rules: vocab_size wins over head.num_classes; a missing or null vocab_size
// falls back to head; a wrongly typed vocab_size fails instead of falling back; an integral float
// counts as an integer, while fractions and booleans do not; negative sizes decode;
// quantization_config is validated even when quantization is used; a null quantization counts as
// absent.
const DecodeCase kDecodeCases[] = {
    DecodeCase{"VocabSizeWinsOverHead", {}, 16384, nullptr},
        DecodeCase{"HeadWhenVocabSizeMissing", {{"vocab_size", std::nullopt}, {"head.num_classes", 16384}}, 16384,
                   nullptr},
        DecodeCase{"HeadWhenVocabSizeNull", {{"vocab_size", json(nullptr)}, {"head.num_classes", 5}}, 5, nullptr},
        DecodeCase{"NoVocabSizeAndNoHead", {{"vocab_size", std::nullopt}, {"head", std::nullopt}}, {}, "head"},
        DecodeCase{"HeadWithoutNumClasses", {{"vocab_size", std::nullopt}, {"head", json::object()}}, {},
                   "head.num_classes"},
        DecodeCase{"WrongTypedVocabSizeDoesNotFallBack", {{"vocab_size", "16384"}}, {}, "vocab_size"},
        DecodeCase{"MissingModelType", {{"model_type", std::nullopt}}, {}, "model_type"},
        DecodeCase{"NumericModelType", {{"model_type", 3}}, {}, "model_type"},
        DecodeCase{"MissingSampleRate", {{"sample_rate", std::nullopt}}, {}, "sample_rate"},
        DecodeCase{"IntegralFloatIsAnInteger", {{"sample_rate", 16000.0}}, {}, nullptr},
        DecodeCase{"FractionIsNotAnInteger", {{"sample_rate", 16000.5}}, {}, "sample_rate"},
        DecodeCase{"BooleanIsNotAnInteger", {{"max_audio_clip_s", true}}, {}, "max_audio_clip_s"},
        DecodeCase{"EncoderTextSize", {{"encoder.d_model", "1280"}}, {}, "encoder.d_model"},
        DecodeCase{"EncoderLastKeyMissing", {{"encoder.feat_in", std::nullopt}}, {}, "encoder.feat_in"},
        DecodeCase{"EncoderNotAnObject", {{"encoder", json::array()}}, {}, "encoder"},
        DecodeCase{"DecoderSizesOneLevelDeeper", {{"transf_decoder.config_dict", std::nullopt}}, {},
                   "transf_decoder.config_dict"},
        DecodeCase{"DecoderNullSize", {{"transf_decoder.config_dict.max_sequence_length", json(nullptr)}}, {},
                   "transf_decoder.config_dict.max_sequence_length"},
        DecodeCase{"ObjectWhereNumberRequired", {{"transf_decoder.config_dict.num_layers", json::object()}}, {},
                   "transf_decoder.config_dict.num_layers"},
        DecodeCase{"NegativeSizesAreNotRangeChecked", {{"encoder.n_layers", -3}}, {}, nullptr},
        DecodeCase{"QuantizationWithoutBits", {{"quantization", json{{"group_size", 64}}}}, {}, "quantization.bits"},
        DecodeCase{"QuantizationUnknownMode", {{"quantization", json{{"group_size", 64}, {"bits", 4}, {"mode", "int4"}}}},
                   {}, "quantization.mode"},
        DecodeCase{"QuantizationNotAnObject", {{"quantization", 4}}, {}, "quantization"},
        DecodeCase{"MalformedFallbackSectionFailsEvenWhenUnused",
                   {{"quantization", json{{"group_size", 64}, {"bits", 4}}},
                    {"quantization_config", json{{"group_size", 32}}}},
                   {}, "quantization_config.bits"},
        DecodeCase{"NullQuantizationIsAbsent", {{"quantization", json(nullptr)}}, {}, nullptr},
};

// Names each instance after its case so failures report it.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigDecoding, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CohereTranscribeConfig, AnIntegerThatIsNoneSaysWhatIsWrong) {
    // Written into the text, since the JSON reader turns a number beyond 64 bits into a float.
    const std::pair<const char*, const char*> cases[] = {
        {"9223372036854775808", "the integer 9223372036854775808 is outside the 64-bit signed range"},
        {"18446744073709551616", "the integer 1.8446744073709552e+19 is outside the 64-bit signed range"},
        {"1e30", "the integer 1e+30 is outside the 64-bit signed range"},
        {"8.5", "expected an integer, found a number"},
        {"true", "expected an integer, found a boolean"},
    };
    // Numbers are put into the text because the JSON reader stores 9223372036854775808 as unsigned
    // and 18446744073709551616 only as a float, so the message prints it in float form.
    for (const auto& [number, problem] : cases) {
        std::string text = baseDocument().dump();
        const std::string heads = "\"n_heads\":8";
        // The compact dump has no spaces, so this finds the single "n_heads":8 and swaps in the
        // value under test.
        text.replace(text.find(heads), heads.size(), "\"n_heads\":" + std::string(number));
        try {
            CohereTranscribeConfig::fromJSONText(text);
            ADD_FAILURE() << "decoded " << number;
        } catch (const ConfigDecodingError& e) {
            // Message form: a fixed prefix, the quoted dotted key, a colon, then the problem.
            EXPECT_EQ(std::string(e.what()),
                      "Invalid recognizer configuration: key \"encoder.n_heads\": " + std::string(problem));
        }
    }
}

TEST(CohereTranscribeConfig, TextThatIsNotJSONFailsWithTheReadersError) {
    // Malformed text throws the JSON reader's parse_error, not ConfigDecodingError.
    EXPECT_THROW(CohereTranscribeConfig::fromJSONText("{\"model_type\": "), json::parse_error);
}

// When both sections exist, quantization supplies the settings and the per-layer table defaults,
// and quantization_config is ignored.
TEST(CohereTranscribeConfig, QuantizationSectionWinsOverQuantizationConfig) {
    auto c = CohereTranscribeConfig::decode(edited({{"quantization", json{{"group_size", 64}, {"bits", 4}}},
                                                    {"quantization_config", json{{"group_size", 32}, {"bits", 8}}}}));
    ASSERT_TRUE(c.quantization);
    EXPECT_EQ(c.quantization->groupSize, 64);
    EXPECT_EQ(c.quantization->bits, 4);
    EXPECT_FALSE(c.quantization->mode);
    ASSERT_TRUE(c.perLayerQuantization);
    EXPECT_EQ(c.perLayerQuantization->defaultSettings.groupSize, 64);
    EXPECT_EQ(c.perLayerQuantization->defaultSettings.bits, 4);
}

TEST(CohereTranscribeConfig, QuantizationConfigAloneGivesSettingsButNoTable) {
    auto c = CohereTranscribeConfig::decode(
        edited({{"quantization_config", json{{"group_size", 32}, {"bits", 8}, {"mode", "mxfp8"}}}}));
    ASSERT_TRUE(c.quantization);
    EXPECT_EQ(c.quantization->groupSize, 32);
    EXPECT_EQ(c.quantization->bits, 8);
    // The mode string is kept as written.
    EXPECT_EQ(c.quantization->mode, "mxfp8");
    EXPECT_FALSE(c.perLayerQuantization);
}

// A layer path used as one literal key in the table; its dots are not split.
const char* const kProjection = "decoder.core.layers.0.first_sub_layer.qkv_proj";

// Gives default settings of 64 and 4, an extra quant_method key, one layer excluded by false, one
// marked true and an lm_head entry chosen per test.
json perLayerSection(json lmHeadEntry) {
    return json{{"group_size", 64}, {"bits", 4}, {"quant_method", "mlx"}, {kProjection, false},
                {"encoder.layers.0.self_attn.out_proj", true}, {"lm_head", std::move(lmHeadEntry)}};
}

TEST(CohereTranscribeConfig, PerLayerTableExcludesOverridesAndFallsBack) {
    auto c = CohereTranscribeConfig::decode(edited({{"quantization", perLayerSection(json{{"group_size", 32}, {"bits", 8}})}}));
    ASSERT_TRUE(c.quantization);
    EXPECT_EQ(c.quantization->groupSize, 64);
    EXPECT_EQ(c.quantization->bits, 4);
    ASSERT_TRUE(c.perLayerQuantization);
    const auto& table = *c.perLayerQuantization;

    // A layer marked false gets no settings at all.
    EXPECT_FALSE(table.settingsForLayer(kProjection));
    auto head = table.settingsForLayer("lm_head");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->groupSize, 32);
    EXPECT_EQ(head->bits, 8);
    // A true entry, a path not in the table and "lm_head.weight" all get the defaults, so
    // lm_head's override applies only to that exact key, not to longer paths that begin with it.
    for (const char* path : {"encoder.layers.0.self_attn.out_proj", "decoder.core.layers.0", "lm_head.weight"}) {
        auto s = table.settingsForLayer(path);
        ASSERT_TRUE(s) << path;
        EXPECT_EQ(s->groupSize, 64) << path;
        EXPECT_EQ(s->bits, 4) << path;
    }
}

struct TableCase {
    const char* name;
    std::vector<Edit> edits;
    bool tablePresent;
};

class PerLayerTableReading : public ::testing::TestWithParam<TableCase> {};

// The table's reader never fails the configuration: a form it does not accept only leaves the table absent.
TEST_P(PerLayerTableReading, FailuresOnlyLeaveTheTableAbsent) {
    auto c = CohereTranscribeConfig::decode(edited(GetParam().edits));
    ASSERT_TRUE(c.quantization);
    EXPECT_EQ(c.quantization->groupSize, 64);
    // The settings are still decoded with group size 64 even when the table is dropped.
    EXPECT_EQ(c.perLayerQuantization.has_value(), GetParam().tablePresent);
}

// Text or number entries, an entry with an unknown mode or without bits, and an eos_token_id that
// is text or a list holding text all leave the table absent; a list of integer ids keeps it.
const TableCase kTableCases[] = {
    TableCase{"WellFormed", {{"quantization", perLayerSection(json{{"group_size", 32}, {"bits", 8}})}}, true},
        TableCase{"TextEntry", {{"quantization", perLayerSection("yes")}}, false},
        TableCase{"NumberEntry", {{"quantization", perLayerSection(8)}}, false},
        TableCase{"EntryWithUnknownMode",
                  {{"quantization", perLayerSection(json{{"group_size", 32}, {"bits", 8}, {"mode", "int8"}})}}, false},
        TableCase{"EntryWithoutBits", {{"quantization", perLayerSection(json{{"group_size", 32}})}}, false},
        TableCase{"TextEndOfTextId",
                  {{"quantization", perLayerSection(true)}, {"eos_token_id", "<|endoftext|>"}}, false},
        TableCase{"ListOfEndOfTextIds", {{"quantization", perLayerSection(true)}, {"eos_token_id", json{3, 4}}}, true},
        TableCase{"ListWithTextId", {{"quantization", perLayerSection(true)}, {"eos_token_id", json{3, "x"}}}, false},
};

// Names each instance after its table case.
INSTANTIATE_TEST_SUITE_P(Cases, PerLayerTableReading, ::testing::ValuesIn(kTableCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CohereTranscribeConfig, WritesSectionsBackInFieldOrder) {
    auto c = CohereTranscribeConfig::decode(baseDocument());
    // Keys come out in field order rather than sorted order, and xscaling is not written.
    EXPECT_EQ(c.encoder.toJSON().dump(),
              R"({"d_model":1280,"ff_expansion_factor":4,"n_heads":8,"conv_kernel_size":9,"n_layers":48,)"
              R"("pos_emb_max_len":5000,"subsampling_conv_channels":256,"subsampling_factor":8,"feat_in":128})");
    // The decoder sizes stay nested under config_dict, and hidden_act is not written.
    EXPECT_EQ(c.transfDecoder.toJSON().dump(),
              R"({"config_dict":{"hidden_size":1024,"inner_size":4096,"num_attention_heads":8,"num_layers":8,)"
              R"("max_sequence_length":1024}})");
    // The encoder section decodes back from its own output.
    auto again = CohereTranscribeAudioEncoderConfig::decode(json::parse(c.encoder.toJSON().dump()));
    EXPECT_EQ(again.featIn, 128);
}

}  // namespace
}  // namespace vesk
