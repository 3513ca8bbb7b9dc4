// Inventory validation of a normalised checkpoint against a layer tree, its context texts, and the
// quantisation filter that decides which layers the loader quantises.

#include <gtest/gtest.h>

#include <functional>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include "nn/Linear.h"
#include "nn/Module.h"
#include "recognizer/CohereTranscribe.h"
#include "recognizer/CohereWeightValidation.h"

namespace vesk {
namespace {

namespace mx = mlx::core;
using nlohmann::json;

// A configuration whose encoder width is 4 and whose decoder width is 4 (no bridge) or 8 (bridge).
CohereTranscribeConfig makeConfig(int hidden, json quantization = nullptr, json quantizationConfig = nullptr) {
    // vocab_size 6 matches the six output rows of lm_head in makeTree, and d_model 4 matches its
    // input width.
    json doc = {
        {"model_type", "cohere_asr"},
        {"vocab_size", 6},
        {"sample_rate", 16000},
        {"max_audio_clip_s", 35},
        {"encoder",
         {{"d_model", 4}, {"ff_expansion_factor", 2}, {"n_heads", 2}, {"conv_kernel_size", 3}, {"n_layers", 1},
          {"pos_emb_max_len", 16}, {"subsampling_conv_channels", 2}, {"subsampling_factor", 8}, {"feat_in", 16}}},
        {"transf_decoder",
         {{"config_dict",
           {{"hidden_size", hidden}, {"inner_size", 8}, {"num_attention_heads", 2}, {"num_layers", 1},
            {"max_sequence_length", 16}}}}},
    };
    // A null argument leaves the section out of the document entirely, which the decoder treats as
    // absent rather than as null.
    if (!quantization.is_null()) doc["quantization"] = quantization;
    if (!quantizationConfig.is_null()) doc["quantization_config"] = quantizationConfig;
    return CohereTranscribeConfig::decode(doc);
}

// A stand-in layer tree with the recognizer's key shapes: an encoder parameter, a decoder projection, the
// optional bridge and the output head.
std::shared_ptr<nn::Module> makeTree(bool bridge) {
    // The validator compares keys against this tree's parameter names, such as
    // encoder.layers.0.self_attn.pos_bias_u.
    auto root = std::make_shared<nn::Module>();
    auto encoder = root->registerModule("encoder", std::make_shared<nn::Module>());
    auto layers = encoder->registerModule("layers", std::make_shared<nn::Module>());
    auto layer = layers->registerModule("0", std::make_shared<nn::Module>());
    auto attn = layer->registerModule("self_attn", std::make_shared<nn::Module>());
    // A plain parameter that is not a .weight, used to check companions that have no weight to
    // attach to.
    attn->registerParameter("pos_bias_u", mx::zeros({2, 2}));
    auto decoder = root->registerModule("decoder", std::make_shared<nn::Module>());
    auto core = decoder->registerModule("core", std::make_shared<nn::Module>());
    core->registerModule("final_layer_norm", std::make_shared<nn::Linear>(4, 4, true));
    // The tests expect this to add bridge_proj.weight, which a tree without a bridge lacks.
    if (bridge) root->registerModule("bridge_proj", std::make_shared<nn::Linear>(4, 8, true));
    // The messages below expect lm_head.weight of shape [6, 4] and lm_head.bias of shape [6].
    root->registerModule("lm_head", std::make_shared<nn::Linear>(4, 6, true));
    return root;
}

CohereWeightMap matchingWeights(const nn::Module& tree) {
    CohereWeightMap w;
    // Ones of the same shape and dtype as each parameter, so an unedited map passes validation.
    for (const auto& [key, value] : tree.parameters()) w.insert_or_assign(key, mx::ones(value.shape(), value.dtype()));
    return w;
}

// Every failure message ends with one of these summaries, chosen by whether the case is quantised.
const std::string kUnquantised = "model_type=cohere_asr, bits=none, group_size=none, per_layer_quantization=absent";
const std::string kQuantised = "model_type=cohere_asr, bits=4, group_size=32, per_layer_quantization=present";

struct ValidationCase {
    const char* name;
    bool bridge;      // the tree (and the configuration's widths) have a bridge
    bool quantised;   // the configuration carries "quantization": {32, 4}
    // Mutates a full matching map to provoke one disagreement, or several to check which one is
    // reported first.
    std::function<void(CohereWeightMap&)> edit;
    const char* expected;  // nullptr: passes
};

class InventoryValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(InventoryValidation, ReportsTheFirstDisagreement) {
    const auto& c = GetParam();
    auto tree = makeTree(c.bridge);
    // A bridge comes with a decoder width of 8 against the encoder's 4; without one both widths
    // are 4.
    auto config = makeConfig(c.bridge ? 8 : 4, c.quantised ? json{{"group_size", 32}, {"bits", 4}} : json(nullptr));
    auto weights = matchingWeights(*tree);
    c.edit(weights);
    if (c.expected == nullptr) {
        EXPECT_NO_THROW(cohereValidateWeightInventory(*tree, weights, config));
        return;
    }
    try {
        cohereValidateWeightInventory(*tree, weights, config);
        FAIL() << "validation should fail";
    } catch (const CohereCheckpointLoadError& e) {
        std::string expected = c.expected;
        // Only the case-specific start is tabulated, and the summary is appended here.
        expected += c.quantised ? kQuantised : kUnquantised;
        EXPECT_EQ(e.message, expected);
        EXPECT_STREQ(e.what(), expected.c_str());
    }
}

void noEdit(CohereWeightMap&) {}

// Each message names the canonical key, its checkpoint aliases and whether the configuration makes
// it optional.
const ValidationCase kValidationCases[] = {
    {"MatchingCheckpointPasses", true, false, noEdit, nullptr},
    {"MissingBridgeTensor", true, false, [](CohereWeightMap& w) { w.erase("bridge_proj.weight"); },
     "Missing required tensor bridge_proj.weight. accepted_aliases=encoder_decoder_proj.weight; "
     "optional_by_config=false; "},
    {"BridgeTensorWithoutBridge", false, false,
     [](CohereWeightMap& w) { w.insert_or_assign("bridge_proj.weight", mx::ones({8, 4})); },
     "Unexpected tensor bridge_proj.weight does not match any Tarnel module parameter. "
     "accepted_aliases=encoder_decoder_proj.weight; optional_by_config=true; "},
    {"StrayCompanionIsReportedBeforeAMissingTensor", true, false,
     [](CohereWeightMap& w) {
         // The missing bias and the stray companion are both present, and the companion is the one
         // reported.
         w.erase("lm_head.bias");
         w.insert_or_assign("decoder.core.stray.scales", mx::ones({1}));
     },
     "Quantized companion tensor decoder.core.stray.scales resolves to no Tarnel module parameter. "
     "accepted_aliases=transf_decoder._decoder.stray.scales, transf_decoder.decoder.stray.scales; "
     "optional_by_config=false; "},
    {"CompanionOfAParameterThatIsNoWeight", true, false,
     [](CohereWeightMap& w) { w.insert_or_assign("encoder.layers.0.self_attn.pos_bias_u.biases", mx::ones({1})); },
     "Quantized companion tensor encoder.layers.0.self_attn.pos_bias_u.biases resolves to no Tarnel module "
     "parameter. accepted_aliases=none; optional_by_config=false; "},
    {"MissingIsReportedBeforeUnexpected", true, false,
     [](CohereWeightMap& w) {
         // A missing tensor and an unexpected one are both present, and the missing one is
         // reported.
         w.erase("encoder.layers.0.self_attn.pos_bias_u");
         w.insert_or_assign("encoder.extra", mx::ones({1}));
     },
     "Missing required tensor encoder.layers.0.self_attn.pos_bias_u. accepted_aliases=none; "
     "optional_by_config=false; "},
    {"ShapeMismatch", true, false, [](CohereWeightMap& w) { w.insert_or_assign("lm_head.bias", mx::ones({7})); },
     "Shape mismatch for lm_head.bias: expected [6], got [7]. accepted_aliases=log_softmax.mlp.layer0.bias; "
     "optional_by_config=false; "},
    {"ScalarShapeText", true, false,
     [](CohereWeightMap& w) { w.insert_or_assign("encoder.layers.0.self_attn.pos_bias_u", mx::array(1.0f)); },
     "Shape mismatch for encoder.layers.0.self_attn.pos_bias_u: expected [2, 2], got []. accepted_aliases=none; "
     "optional_by_config=false; "},
    {"PackedWeightWithoutScalesInAQuantisedConfiguration", true, true,
     [](CohereWeightMap& w) { w.insert_or_assign("lm_head.weight", mx::zeros({6, 4}, mx::int32)); },
     "Packed quantized tensor lm_head.weight is missing matching .scales companion. "
     "sibling_keys=[\"lm_head.bias\", \"lm_head.weight\"]. accepted_aliases=log_softmax.mlp.layer0.weight; "
     "optional_by_config=false; "},
    {"IntegerWeightInAnUnquantisedConfigurationIsComparedByShape", true, false,
     [](CohereWeightMap& w) { w.insert_or_assign("lm_head.weight", mx::zeros({6, 4}, mx::int32)); }, nullptr},
    {"IntegerWeightOfTheWrongShape", true, false,
     [](CohereWeightMap& w) { w.insert_or_assign("lm_head.weight", mx::zeros({6, 1}, mx::uint32)); },
     "Shape mismatch for lm_head.weight: expected [6, 4], got [6, 1]. accepted_aliases=log_softmax.mlp.layer0.weight; "
     "optional_by_config=false; "},
    {"CompanionShapesMustAgree", true, true,
     [](CohereWeightMap& w) {
         // A packed weight whose scales are [6, 1] but whose biases are [6, 2] is rejected because
         // the two shapes differ.
         w.insert_or_assign("lm_head.weight", mx::zeros({6, 1}, mx::uint32));
         w.insert_or_assign("lm_head.scales", mx::ones({6, 1}));
         w.insert_or_assign("lm_head.biases", mx::ones({6, 2}));
     },
     "Quantized tensor lm_head.weight has incompatible companion shapes: scales=[6, 1], biases=[6, 2]. "
     "accepted_aliases=log_softmax.mlp.layer0.weight; optional_by_config=false; "},
    {"ScalesAloneAreEnough", true, true,
     [](CohereWeightMap& w) {
         // Without biases, scales of matching rows are enough for a packed weight in a quantised
         // configuration.
         w.insert_or_assign("lm_head.weight", mx::zeros({6, 1}, mx::uint32));
         w.insert_or_assign("lm_head.scales", mx::ones({6, 1}));
     },
     nullptr},
    {"CompanionsWithoutQuantisationSettingsPassOnTheirShapes", true, false,
     [](CohereWeightMap& w) {
         // Even without quantisation settings, agreeing companions let a [6, 1] packed weight pass
         // although the tree expects [6, 4].
         w.insert_or_assign("lm_head.weight", mx::zeros({6, 1}, mx::uint32));
         w.insert_or_assign("lm_head.scales", mx::ones({6, 1}));
         w.insert_or_assign("lm_head.biases", mx::ones({6, 1}));
     },
     nullptr},
};

// Instances are named after the case so that a failure shows which disagreement it was.
INSTANTIATE_TEST_SUITE_P(Cases, InventoryValidation, ::testing::ValuesIn(kValidationCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CohereInventoryContext, ListsAliasesOptionalityAndSettings) {
    // Widths 4 and 4 make the bridge optional; makeConfig(8) gives unequal widths, and the bridge
    // becomes required.
    auto plain = makeConfig(4);
    EXPECT_EQ(cohereInventoryContext("decoder.core.layers.0.layer_norm_1.weight", plain),
              "accepted_aliases=transf_decoder._decoder.layers.0.layer_norm_1.weight, "
              "transf_decoder.decoder.layers.0.layer_norm_1.weight; optional_by_config=false; " + kUnquantised);
    EXPECT_EQ(cohereInventoryContext("bridge_proj.bias", plain),
              "accepted_aliases=encoder_decoder_proj.bias; optional_by_config=true; " + kUnquantised);
    EXPECT_EQ(cohereInventoryContext("bridge_proj.bias", makeConfig(8)),
              "accepted_aliases=encoder_decoder_proj.bias; optional_by_config=false; " + kUnquantised);
    EXPECT_EQ(cohereInventoryContext("encoder.layers.3.conv.depthwise_conv.weight", plain),
              "accepted_aliases=none; optional_by_config=false; " + kUnquantised);
}

TEST(CohereAcceptedAliases, ReadsThePrefixTableBackwards) {
    using V = std::vector<std::string>;
    EXPECT_EQ(cohereAcceptedAliases("encoder.subsampling.conv0.weight"), V{"encoder.pre_encode.conv0.weight"});
    EXPECT_EQ(cohereAcceptedAliases("lm_head.weight"), V{"log_softmax.mlp.layer0.weight"});
    // Two checkpoint prefixes rename to decoder.embedding, so both come back as aliases.
    EXPECT_EQ(cohereAcceptedAliases("decoder.embedding.token_embedding.weight"),
              (V{"transf_decoder._embedding.token_embedding.weight", "transf_decoder.embedding.token_embedding.weight"}));
    // A key that no rename produces has no aliases.
    EXPECT_EQ(cohereAcceptedAliases("encoder.layers.0.norm_out.weight"), V{});
}

TEST(CohereQuantizationSummary, TakesBitsAndGroupSizeFromTheGlobalSettingsOnly) {
    EXPECT_EQ(cohereQuantizationSummary(makeConfig(4)), kUnquantised);
    // An extra "lm_head" entry in the table turns per_layer_quantization from present to absent,
    // while bits and group size are still read from the table.
    EXPECT_EQ(cohereQuantizationSummary(makeConfig(4, json{{"group_size", 64}, {"bits", 4}, {"lm_head", "x"}})),
              "model_type=cohere_asr, bits=4, group_size=64, per_layer_quantization=absent");
    EXPECT_EQ(cohereQuantizationSummary(makeConfig(4, json{{"group_size", 64}, {"bits", 4}})),
              "model_type=cohere_asr, bits=4, group_size=64, per_layer_quantization=present");
    // With only quantization_config, bits and group size come from that section and
    // per_layer_quantization is absent.
    EXPECT_EQ(cohereQuantizationSummary(makeConfig(4, nullptr, json{{"group_size", 32}, {"bits", 8}})),
              "model_type=cohere_asr, bits=8, group_size=32, per_layer_quantization=absent");
}

TEST(CohereCompanionBaseKey, MapsCompanionsToTheirWeight) {
    // Only the final .scales or .biases is swapped for .weight, and it must follow a dot, so a
    // bare "scales" has no base.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"lm_head.scales", "lm_head.weight"},
        {"lm_head.biases", "lm_head.weight"},
        {"a.scales.biases", "a.scales.weight"},
        {"lm_head.bias", std::nullopt},
        {"lm_head.weight", std::nullopt},
        {"scales", std::nullopt},
    };
    for (const auto& [key, expected] : cases) EXPECT_EQ(cohereCompanionBaseKey(key), expected) << key;
}

struct FilterCase {
    const char* name;
    json quantization;
    json quantizationConfig;
    bool hasScales;
    std::optional<QuantizationSettings> expected;
};

class QuantizationFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(QuantizationFilter, QuantisesOnlyLayersWithScalesInTheCheckpoint) {
    const auto& c = GetParam();
    auto config = makeConfig(4, c.quantization, c.quantizationConfig);
    // A packed uint32 weight, with or without matching scales depending on the case.
    CohereWeightMap weights{{"lm_head.weight", mx::zeros({6, 1}, mx::uint32)}};
    if (c.hasScales) weights.insert_or_assign("lm_head.scales", mx::ones({6, 1}));
    // The filter is asked about the module path, not the weight key.
    auto got = cohereQuantizationFilter("lm_head", weights, config);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) return;
    EXPECT_EQ(got->groupSize, c.expected->groupSize);
    EXPECT_EQ(got->bits, c.expected->bits);
    EXPECT_EQ(got->mode, c.expected->mode);
}

// Scales in the checkpoint are needed before any settings count; a layer's own entry overrides the
// global group size and bits, a false entry falls back to them, the mode defaults to affine, and
// quantization_config stands in when the table is absent.
const FilterCase kFilterCases[] = {
    {"GlobalSettingsDefaultToAffine", json{{"group_size", 64}, {"bits", 4}}, nullptr, true,
     QuantizationSettings{64, 4, "affine"}},
    {"NoScalesNoQuantisation", json{{"group_size", 64}, {"bits", 4}}, nullptr, false, std::nullopt},
    {"NoSettingsNoQuantisation", nullptr, nullptr, true, std::nullopt},
    {"OwnSettingsOfTheLayer", json{{"group_size", 64}, {"bits", 4}, {"lm_head", {{"group_size", 32}, {"bits", 8}}}},
     nullptr, true, QuantizationSettings{32, 8, "affine"}},
    {"ExcludedLayerFallsBackToGlobalSettings", json{{"group_size", 64}, {"bits", 4}, {"lm_head", false}}, nullptr, true,
     QuantizationSettings{64, 4, "affine"}},
    {"ModeOfTheSettings", json{{"group_size", 32}, {"bits", 4}, {"mode", "mxfp4"}}, nullptr, true,
     QuantizationSettings{32, 4, "mxfp4"}},
    {"FallbackSectionWithoutTable", nullptr, json{{"group_size", 32}, {"bits", 8}, {"mode", "mxfp8"}}, true,
     QuantizationSettings{32, 8, "mxfp8"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, QuantizationFilter, ::testing::ValuesIn(kFilterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CohereCheckpointLoadError, RecordFormEscapesTheMessage) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain text", R"(CohereCheckpointLoadError(message: "plain text"))"},
        {"a \"quoted\" \\path\\", R"(CohereCheckpointLoadError(message: "a \"quoted\" \\path\\"))"},
        {"tab\tline\ncr\r", R"(CohereCheckpointLoadError(message: "tab\tline\ncr\r"))"},
        {"bell\x07 del\x7f", R"(CohereCheckpointLoadError(message: "bell\u{7} del\u{7F}"))"},
        {"caf\xc3\xa9", "CohereCheckpointLoadError(message: \"caf\xc3\xa9\")"},
        {"", R"(CohereCheckpointLoadError(message: ""))"},
    };
    for (const auto& [message, expected] : cases) {
        CohereCheckpointLoadError e(message);
        EXPECT_EQ(e.recordForm(), expected);
        // what() returns the raw message, without the escaping of the record form.
        EXPECT_STREQ(e.what(), message);
    }
}

}  // namespace
}  // namespace vesk
