// Loading the recognizer from a model directory: every checkpoint naming, layout, dtype and sharding loads into
// the same model; quantised checkpoints compute what the float layers compute within the quantisation step; and
// the loader's own failure texts.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "recognizer/CohereTranscribe.h"
#include "recognizer/CohereTranscribeTokenizer.h"
#include "recognizer/STTGenerateParameters.h"
#include "tests/recognizer/ModelDirFixture.h"

namespace vesk {
namespace {

namespace mx = mlx::core;

// The quantisation summary that ends the loader's failure texts for a checkpoint without
// quantisation.
const std::string kUnquantised = "model_type=cohere_asr, bits=none, group_size=none, per_layer_quantization=absent";

class CheckpointLoading : public ::testing::Test {
protected:
    // Generates every directory once for the suite and loads the plain "tree" directory as the
    // float reference that the other variants are compared with.
    static void SetUpTestSuite() {
        const std::vector<std::string> q4 = {"--quantize", "4", "--group-size", "32"};
        // Appends b to a copy of a, so q4 stays unchanged for the jobs that use it later.
        auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        // Each entry names a directory and the generator options that make it. The "--break"
        // entries produce damaged directories for the failure-text tests.
        dirs_ = new testing::ModelDirs("checkpoint-loading", {
            {"tree", {}},
            {"export", {"--prefixes", "checkpoint", "--qkv", "split", "--conv-layout", "channels-first", "--extras"}},
            {"export-plain", {"--prefixes", "checkpoint-plain", "--qkv", "split"}},
            {"bfloat16", {"--dtype", "bfloat16", "--prefixes", "checkpoint", "--conv-layout", "channels-first"}},
            {"float16", {"--dtype", "float16", "--qkv", "split"}},
            {"shards", {"--shards", "3"}},
            {"no-bridge", {"--no-bridge"}},
            {"q4", q4},
            {"q8-export", {"--quantize", "8", "--group-size", "64", "--qkv", "split", "--prefixes", "checkpoint"}},
            {"q4-bfloat16", with(q4, {"--dtype", "bfloat16", "--prefixes", "checkpoint", "--qkv", "split"})},
            {"q8-float16", {"--quantize", "8", "--group-size", "32", "--dtype", "float16"}},
            {"q4-exclude", with(q4, {"--quant-exclude", "lm_head"})},
            {"q4-override", with(q4, {"--quant-override", "lm_head=64:8"})},
            {"settings-without-scales", {"--break", "config-set=quantization={\"group_size\": 64, \"bits\": 0}"}},
            {"q4-exclude-own-settings",
             with(q4, {"--quant-exclude", "lm_head", "--break",
                       "config-set=quantization.lm_head={\"group_size\": 32, \"bits\": -4}"})},
            {"companions-only", with(q4, {"--quant-section", "none"})},
            {"q4-bad-packed-shape", with(q4, {"--break", "wrong-shape=lm_head.weight"})},
            {"no-weights", {"--break", "no-weights"}},
            {"no-tokenizer-no-weights", {"--break", "no-tokenizer-model", "--break", "no-weights"}},
        });
        reference_ = CohereTranscribeModel::fromDirectory((*dirs_)["tree"]);
    }
    static void TearDownTestSuite() {
        reference_.reset();
        delete dirs_;
        dirs_ = nullptr;
    }

    static std::shared_ptr<CohereTranscribeModel> load(const std::string& name) {
        return CohereTranscribeModel::fromDirectory((*dirs_)[name]);
    }

    // Returns the loader's own error message, and any other exception escapes to the test. A
    // successful load records a failure and returns an empty string.
    static std::string loadErrorAt(const std::filesystem::path& dir) {
        try {
            CohereTranscribeModel::fromDirectory(dir);
        } catch (const CohereCheckpointLoadError& e) {
            return e.message;
        }
        ADD_FAILURE() << dir << " should fail with a checkpoint load error";
        return {};
    }
    static std::string loadError(const std::string& name) { return loadErrorAt((*dirs_)[name]); }

    static testing::ModelDirs* dirs_;
    static std::shared_ptr<CohereTranscribeModel> reference_;
};

testing::ModelDirs* CheckpointLoading::dirs_ = nullptr;
std::shared_ptr<CohereTranscribeModel> CheckpointLoading::reference_;

// Collects the parameters by key so that two models can be compared key by key.
std::map<std::string, mx::array> parameterMap(const nn::Module& m) {
    std::map<std::string, mx::array> out;
    for (const auto& [k, v] : m.parameters()) out.insert_or_assign(k, v);
    return out;
}

// Both arrays are cast to float32, so arrays stored in different dtypes compare by value.
bool equalAsFloat(const mx::array& a, const mx::array& b) {
    return mx::array_equal(mx::astype(a, mx::float32), mx::astype(b, mx::float32)).item<bool>();
}

float maxOf(const mx::array& a) { return mx::max(mx::astype(a, mx::float32)).item<float>(); }

TEST_F(CheckpointLoading, EveryCheckpointVariantLoadsTheSameModel) {
    const auto expected = parameterMap(*reference_);
    // These six float variants differ in key prefixes, split qkv, conv layout, dtype, extras and
    // sharding, yet must yield the same keys, shapes and values.
    for (const char* name : {"tree", "export", "export-plain", "bfloat16", "float16", "shards"}) {
        SCOPED_TRACE(name);
        auto model = load(name);
        ASSERT_NE(model->tokenizer(), nullptr);
        ASSERT_NE(model->bridgeProj(), nullptr);
        auto got = parameterMap(*model);
        ASSERT_EQ(got.size(), expected.size());
        for (const auto& [key, value] : expected) {
            auto it = got.find(key);
            ASSERT_NE(it, got.end()) << key;
            ASSERT_EQ(it->second.shape(), value.shape()) << key;
            EXPECT_TRUE(equalAsFloat(it->second, value)) << key;
        }
    }
}

TEST_F(CheckpointLoading, KeepsTheStoredElementType) {
    // Each variant's parameters keep the dtype stored in its files rather than becoming float32.
    for (auto [name, dtype] : {std::pair{"tree", mx::float32}, {"bfloat16", mx::bfloat16}, {"float16", mx::float16}}) {
        auto model = load(name);
        for (const auto& [key, value] : model->parameters()) EXPECT_EQ(value.dtype(), dtype) << name << " " << key;
    }
}

TEST_F(CheckpointLoading, LeavesTheWholeTreeOutOfTrainingMode) {
    EXPECT_FALSE(reference_->training());
    for (const auto& [path, layer] : reference_->leafModules()) EXPECT_FALSE(layer->training()) << path;
}

TEST_F(CheckpointLoading, EqualWidthsHaveNoBridge) {
    auto model = load("no-bridge");
    EXPECT_EQ(model->bridgeProj(), nullptr);
    // rfind at position 0 is a prefix test, so no key may start with "bridge_proj.".
    for (const auto& [key, value] : model->parameters()) EXPECT_NE(key.rfind("bridge_proj.", 0), 0u) << key;
}

// Every quantised layer dequantises to its float weights within one quantisation step (half a step inside a group's
// range; the extreme opposite the exactly stored one may be clamped by up to a step), and a quantised linear layer's
// output stays within the error those steps allow.
// A half-precision checkpoint also rounds scales, biases and the dequantised sum to its dtype: `rounding` is that
// relative slack on top of the step.
void expectQuantisedLayersMatch(const CohereTranscribeModel& quantised, const CohereTranscribeModel& reference,
                                int expectedBits, int expectedGroup, float rounding = 0.0f) {
    std::map<std::string, std::shared_ptr<nn::Module>> floatLayers;
    for (const auto& [path, layer] : reference.leafModules()) floatLayers[path] = layer;
    int quantisedLayers = 0;
    for (const auto& [path, layer] : quantised.leafModules()) {
        std::optional<nn::QuantizationSpec> quant;
        auto linear = std::dynamic_pointer_cast<nn::Linear>(layer);
        auto embedding = std::dynamic_pointer_cast<nn::Embedding>(layer);
        // Only Linear and Embedding layers carry quantisation, so every other leaf, and every
        // float Linear or Embedding, is skipped.
        if (linear) quant = linear->quantization();
        if (embedding) quant = embedding->quantization();
        if (!quant) continue;
        SCOPED_TRACE(path);
        ++quantisedLayers;
        // lm_head may carry its own per-layer settings, so its bits and group size are not held to
        // the defaults.
        if (path != "lm_head") {
            EXPECT_EQ(quant->bits, expectedBits);
            EXPECT_EQ(quant->groupSize, expectedGroup);
        }
        const mx::array& packed = layer->parameter("weight");
        const mx::array& scales = layer->parameter("scales");
        const mx::array& biases = layer->parameter("biases");
        EXPECT_EQ(packed.dtype(), mx::uint32);
        const mx::array& reference = floatLayers.at(path)->parameter("weight");
        // Unpacks with the layer's own group size and bits, which gives back the float weight's
        // shape.
        mx::array restored = mx::dequantize(packed, scales, biases, quant->groupSize, quant->bits);
        ASSERT_EQ(restored.shape(), reference.shape());
        // Reshaping the error to rows×groups×groupSize lets each group's scale broadcast over its
        // weights.
        const int rows = reference.shape(0), groups = reference.shape(1) / quant->groupSize;
        // Scales are stored in the checkpoint's float dtype, which the never-quantised biases also carry.
        EXPECT_EQ(scales.dtype(), quantised.lmHead()->parameter("bias").dtype());
        mx::array error = mx::reshape(mx::abs(mx::subtract(mx::astype(restored, mx::float32),
                                                           mx::astype(reference, mx::float32))),
                                      {rows, groups, quant->groupSize});
        // A group's bound is its |scale| times 1.0001, plus 1e-6, plus rounding times the largest
        // |weight| of the reference. For example, rounding 1/64 with a largest weight of 0.5 adds
        // about 0.0078 to every group.
        mx::array step = mx::add(mx::multiply(mx::reshape(mx::abs(mx::astype(scales, mx::float32)), {rows, groups, 1}),
                                              mx::array(1.0001f)),
                                 mx::array(1e-6f + rounding * maxOf(mx::abs(reference))));
        EXPECT_TRUE(mx::all(mx::less_equal(error, step)).item<bool>());

        if (linear) {
            const int in = reference.shape(1);
            // Deterministic inputs sin(0), sin(1), … laid out as 3×in, all within [-1, 1].
            mx::array x = mx::reshape(mx::sin(mx::arange(0.0, 3.0 * in, 1.0)), {3, in});
            mx::array deviation = mx::abs(mx::subtract((*linear)(x), (*std::dynamic_pointer_cast<nn::Linear>(
                                                                          floatLayers.at(path)))(x)));
            // Each output sums weight errors times inputs, so its deviation is at most the largest
            // row sum of |x| times the largest per-weight error. That error is the largest scale
            // with 1% slack plus the dtype's rounding, and 1e-4 covers float error.
            float allowed = maxOf(mx::sum(mx::abs(x), 1)) * (maxOf(mx::abs(scales)) * 1.01f +
                                                             rounding * maxOf(mx::abs(reference))) + 1e-4f;
            EXPECT_LE(maxOf(deviation), allowed);
        }
    }
    // Guards against a vacuous pass in which hardly any layer was quantised.
    EXPECT_GT(quantisedLayers, 5);
}

TEST_F(CheckpointLoading, QuantisedCheckpointsComputeWhatTheFloatLayersCompute) {
    expectQuantisedLayersMatch(*load("q4"), *reference_, 4, 32);
    expectQuantisedLayersMatch(*load("q8-export"), *reference_, 8, 64);
    // bfloat16 keeps fewer mantissa bits than float16, so it gets the larger relative slack: 1/64
    // against 1/256.
    expectQuantisedLayersMatch(*load("q4-bfloat16"), *reference_, 4, 32, 1.0f / 64);
    expectQuantisedLayersMatch(*load("q8-float16"), *reference_, 8, 32, 1.0f / 256);
}

TEST_F(CheckpointLoading, PerLayerTableDecidesTheSettingsOfALayer) {
    auto excluded = load("q4-exclude");
    // Excluded from quantisation, lm_head keeps its float weight unchanged while the bridge
    // projection is still quantised.
    EXPECT_FALSE(excluded->lmHead()->quantization());
    EXPECT_TRUE(equalAsFloat(excluded->lmHead()->parameter("weight"), reference_->lmHead()->parameter("weight")));
    ASSERT_TRUE(excluded->bridgeProj()->quantization());

    auto overridden = load("q4-override");
    ASSERT_TRUE(overridden->lmHead()->quantization());
    // The override gives lm_head 8 bits in groups of 64, while every other layer keeps 4 bits in
    // groups of 32.
    EXPECT_EQ(overridden->lmHead()->quantization()->groupSize, 64);
    EXPECT_EQ(overridden->lmHead()->quantization()->bits, 8);
    expectQuantisedLayersMatch(*overridden, *reference_, 4, 32);
}

// A layer without ".scales" in the checkpoint stays unquantised whatever the configuration says, so settings that
// no quantised layer could hold are never looked at for it.
TEST_F(CheckpointLoading, SettingsOfLayersWithoutScalesAreNotApplied) {
    // The configuration declares quantisation with bits 0, but the files hold no scales, so every
    // parameter still matches the float reference.
    auto unquantised = load("settings-without-scales");
    EXPECT_FALSE(unquantised->lmHead()->quantization());
    const auto expected = parameterMap(*reference_);
    for (const auto& [key, value] : parameterMap(*unquantised)) {
        ASSERT_TRUE(expected.count(key)) << key;
        EXPECT_TRUE(equalAsFloat(value, expected.at(key))) << key;
    }

    // lm_head's own settings hold -4 bits, but it was excluded and has no scales, so they are
    // never read and loading succeeds.
    auto excluded = load("q4-exclude-own-settings");
    EXPECT_FALSE(excluded->lmHead()->quantization());
    ASSERT_TRUE(excluded->bridgeProj()->quantization());
    EXPECT_EQ(excluded->bridgeProj()->quantization()->bits, 4);
}

TEST_F(CheckpointLoading, NoWeightFileIsReportedWithTheQuantisationSummary) {
    // Works on a private copy, so adding files leaves the shared directory untouched.
    const auto dir = dirs_->copy("no-weights", "lookalikes");
    // Names that only resemble a weight file are not loaded.
    std::filesystem::copy_file((*dirs_)["tree"] / "model.safetensors", dir / "model.SAFETENSORS");
    // Only exact ".safetensors" names count. An upper-case extension and a ".bak" suffix are
    // ignored, so the load still finds none.
    std::filesystem::copy_file((*dirs_)["tree"] / "model.safetensors", dir / "model.safetensors.bak");
    EXPECT_EQ(loadErrorAt(dir),
              "Failed to load Cohere checkpoint from " + dir.string() + ": no .safetensors files found. " + kUnquantised);
}

TEST_F(CheckpointLoading, TokenizerIsCreatedBeforeWeightFilesAreLookedFor) {
    // Any exception other than the loader's own error means the tokenizer failed first, which is
    // what passes.
    try {
        load("no-tokenizer-no-weights");
        FAIL() << "loading should fail";
    } catch (const CohereCheckpointLoadError& e) {
        FAIL() << "the tokenizer's error should come first, got " << e.message;
    } catch (const std::exception&) {
    }
}

void writeSafetensors(const std::filesystem::path& path, const std::string& key, const std::vector<float>& values) {
    // One F32 tensor with offsets 0 to 4n; the header length is written as 8 raw bytes in host
    // order.
    nlohmann::json header = {{key, {{"dtype", "F32"}, {"shape", {values.size()}}, {"data_offsets", {0, 4 * values.size()}}}}};
    std::string text = header.dump();
    uint64_t length = text.size();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&length), 8);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(4 * values.size()));
}

TEST_F(CheckpointLoading, LaterFileInListingOrderWins) {
    const auto dir = dirs_->copy("tree", "override");
    const int vocab = reference_->lmHead()->outputDims();
    // A second file that also holds lm_head.bias, filled with 7s.
    writeSafetensors(dir / "extra.safetensors", "lm_head.bias", std::vector<float>(vocab, 7.0f));
    bool extraListedLast = false;
    // Whichever of the two files the directory listing yields later decides the bias. This loop
    // works out that order rather than assuming it.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const auto name = entry.path().filename();
        if (name == "extra.safetensors") extraListedLast = true;
        if (name == "model.safetensors") extraListedLast = false;
    }
    auto model = CohereTranscribeModel::fromDirectory(dir);
    mx::array expected = extraListedLast ? mx::full({vocab}, 7.0f) : reference_->lmHead()->parameter("bias");
    EXPECT_TRUE(equalAsFloat(model->lmHead()->parameter("bias"), expected));
}

TEST_F(CheckpointLoading, CompanionsWithoutQuantisationSettingsFailTheUpdate) {
    // The files hold quantised companions but the configuration has no quantisation section. Only
    // the start of the message and its key and summary tail are checked.
    const auto message = loadError("companions-only");
    const std::string prefix = "Failed to load Cohere checkpoint from " + (*dirs_)["companions-only"].string() + ": ";
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    const std::string tail = ". missing_key=bridge_proj.biases; accepted_aliases=encoder_decoder_proj.biases; "
                             "optional_by_config=false; " + kUnquantised;
    ASSERT_GE(message.size(), tail.size());
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
}

TEST_F(CheckpointLoading, UpdateFailureNamingNoKeyHasUnknownPieces) {
    // A wrongly shaped packed lm_head.weight makes the update fail without naming a key. All three
    // key fields then read "unknown", while the summary still reports 4 bits, groups of 32 and a
    // per-layer table.
    const auto message = loadError("q4-bad-packed-shape");
    EXPECT_EQ(message.rfind("Failed to load Cohere checkpoint from " + (*dirs_)["q4-bad-packed-shape"].string() + ": ", 0),
              0u) << message;
    const std::string tail = ". missing_key=unknown; accepted_aliases=unknown; optional_by_config=unknown; "
                             "model_type=cohere_asr, bits=4, group_size=32, per_layer_quantization=present";
    ASSERT_GE(message.size(), tail.size());
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
}

TEST_F(CheckpointLoading, ConstructionBuildsTheTreeInOrderInTrainingMode) {
    // Built from the configuration alone, the model has its children in construction order, stays
    // in training mode and has no tokenizer.
    CohereTranscribeModel model(reference_->config());
    std::vector<std::string> names;
    for (const auto& [name, child] : model.children()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"encoder", "decoder", "bridge_proj", "lm_head"}));
    EXPECT_TRUE(model.training());
    EXPECT_EQ(model.tokenizer(), nullptr);
    EXPECT_EQ(model.lmHead()->outputDims(), reference_->config().vocabSize);

    auto p = model.defaultGenerationParameters();
    // maxTokens follows the decoder's maximum sequence length; the remaining values are fixed
    // defaults, with kvBits unset.
    EXPECT_EQ(p.maxTokens, reference_->config().decoder().maxSequenceLength);
    EXPECT_EQ(p.temperature, 0.0f);
    EXPECT_EQ(p.topP, 1.0f);
    EXPECT_EQ(p.topK, 0);
    EXPECT_FALSE(p.verbose);
    EXPECT_EQ(p.language, "en");
    EXPECT_EQ(p.chunkDuration, 1200.0f);
    EXPECT_EQ(p.minChunkDuration, 1.0f);
    EXPECT_EQ(p.repetitionPenalty, 1.0f);
    EXPECT_EQ(p.repetitionContextSize, 32);
    EXPECT_FALSE(p.kvBits);
    EXPECT_EQ(p.kvGroupSize, 64);
    EXPECT_EQ(p.quantizedKVStart, 0);
}

}  // namespace
}  // namespace vesk
