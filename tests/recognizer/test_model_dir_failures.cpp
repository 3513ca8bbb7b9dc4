// Every way a user can break a model directory ends loading with a typed error and its specified text, never a
// crash: checked in-process through fromDirectory and, where the worker is built, through the worker itself,
// which must report MODEL_LOAD_FAILED with the same text and exit with 65.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "recognizer/CohereTranscribe.h"
#include "tests/recognizer/ModelDirFixture.h"

namespace vesk {
namespace {

// Chooses how LoadingFailsWithTheSpecifiedText compares the caught error with the case's text.
enum class Expect {
    LoadError,  // CohereCheckpointLoadError with exactly this message
    Exact,      // another error with exactly this text
    Prefix,     // another error whose text begins so
    AnyOther,   // another error (the tokenizer's, the array library's), any non-empty text
};

// One broken-directory case. The name is both the key of its built directory and the test name,
// and the options are passed to the model generator.
struct BrokenDir {
    const char* name;
    std::vector<std::string> options;
    Expect expect;
    std::string text;  // "DIR" stands for the directory, "SUMMARY" for the unquantised summary
};

// The tail the loader adds to its messages for an unquantised checkpoint. Quantised cases spell
// out their own tail instead.
const std::string kSummary = "model_type=cohere_asr, bits=none, group_size=none, per_layer_quantization=absent";

// Every occurrence of DIR is replaced first, then every occurrence of SUMMARY. The search starts
// again from the beginning after each replacement.
std::string expand(std::string text, const std::string& dir) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"DIR", dir}, {"SUMMARY", kSummary}})
        for (size_t pos; (pos = text.find(from)) != std::string::npos;) text.replace(pos, from.size(), to);
    return text;
}

const std::vector<BrokenDir>& brokenDirs() {
    // Each case's expected text is given before expansion. For ConfigWithNoHeads, for example, the
    // message becomes "Failed to load Cohere checkpoint from /path/...: unsupported configuration:
    // encoder.n_heads is 0, outside 1..16777216." followed by kSummary.
    static const std::vector<BrokenDir> cases = {
        {"NoConfig", {"--break", "no-config"}, Expect::Exact, "Failed to read DIR/config.json: No such file or directory"},
        {"ConfigNotJSON", {"--break", "config-not-json"}, Expect::Prefix, "[json.exception.parse_error"},
        {"ConfigWithoutEncoderWidth", {"--break", "config-missing=encoder.d_model"}, Expect::Exact,
         "Invalid recognizer configuration: key \"encoder.d_model\": required value is missing"},
        {"ConfigWithoutDecoderWidth", {"--break", "config-missing=transf_decoder.config_dict.hidden_size"}, Expect::Exact,
         "Invalid recognizer configuration: key \"transf_decoder.config_dict.hidden_size\": required value is missing"},
        {"ConfigWithTextSize", {"--break", "config-set=encoder.n_heads=\"8\""}, Expect::Exact,
         "Invalid recognizer configuration: key \"encoder.n_heads\": expected an integer, found text"},
        {"ConfigWithNoHeads", {"--break", "config-set=encoder.n_heads=0"}, Expect::LoadError,
         "Failed to load Cohere checkpoint from DIR: unsupported configuration: encoder.n_heads is 0, outside "
         "1..16777216. SUMMARY"},
        {"ConfigWithEvenKernel", {"--break", "config-set=encoder.conv_kernel_size=4"}, Expect::LoadError,
         "Failed to load Cohere checkpoint from DIR: unsupported configuration: encoder.conv_kernel_size must be odd. "
         "SUMMARY"},
        {"ConfigWiderThanTheWeights", {"--break", "config-set=encoder.d_model=48"}, Expect::LoadError,
         "Shape mismatch for bridge_proj.weight: expected [64, 48], got [64, 32]. "
         "accepted_aliases=encoder_decoder_proj.weight; optional_by_config=false; SUMMARY"},
        {"NoWeightFiles", {"--break", "no-weights"}, Expect::LoadError,
         "Failed to load Cohere checkpoint from DIR: no .safetensors files found. SUMMARY"},
        // Both are refused before mlx, which reads tensor data lazily on another thread and ignores a short read.
        {"WeightFileCutShort", {"--break", "truncated-weights"}, Expect::Prefix,
         "Failed to read weight file DIR/model.safetensors: tensor "},
        {"TensorOffsetsBeyondTheFile", {"--break", "offsets-beyond-file"}, Expect::Prefix,
         "Failed to read weight file DIR/model.safetensors: tensor "},
        {"WeightFileWithBadHeader", {"--break", "bad-header"}, Expect::AnyOther, ""},
        {"TensorOfTheWrongShape", {"--break", "wrong-shape"}, Expect::LoadError,
         "Shape mismatch for decoder.core.final_layer_norm.weight: expected [64], got [65]. "
         "accepted_aliases=transf_decoder._decoder.final_layer_norm.weight, "
         "transf_decoder.decoder.final_layer_norm.weight; optional_by_config=false; SUMMARY"},
        {"ExportedTensorOfTheWrongShape", {"--prefixes", "checkpoint", "--break", "wrong-shape"}, Expect::LoadError,
         "Shape mismatch for decoder.core.final_layer_norm.weight: expected [64], got [65]. "
         "accepted_aliases=transf_decoder._decoder.final_layer_norm.weight, "
         "transf_decoder.decoder.final_layer_norm.weight; optional_by_config=false; SUMMARY"},
        {"StrayCompanion", {"--break", "stray-companion", "--break", "missing-tensor"}, Expect::LoadError,
         "Quantized companion tensor decoder.core.layers.0.stray.scales resolves to no Tarnel module parameter. "
         "accepted_aliases=transf_decoder._decoder.layers.0.stray.scales, "
         "transf_decoder.decoder.layers.0.stray.scales; optional_by_config=false; SUMMARY"},
        {"MissingTensor", {"--break", "missing-tensor"}, Expect::LoadError,
         "Missing required tensor decoder.core.final_layer_norm.bias. "
         "accepted_aliases=transf_decoder._decoder.final_layer_norm.bias, "
         "transf_decoder.decoder.final_layer_norm.bias; optional_by_config=false; SUMMARY"},
        {"MissingPartOfASplitProjection",
         {"--qkv", "split", "--break", "missing-tensor=encoder.layers.0.self_attn.linear_k.weight"}, Expect::LoadError,
         "Missing required tensor encoder.layers.0.self_attn.qkv_proj.weight. accepted_aliases=none; "
         "optional_by_config=false; SUMMARY"},
        {"PackedWeightWithoutScales",
         {"--quantize", "4", "--group-size", "32", "--break", "missing-tensor=lm_head.scales"}, Expect::LoadError,
         "Packed quantized tensor lm_head.weight is missing matching .scales companion. "
         "sibling_keys=[\"lm_head.bias\", \"lm_head.biases\", \"lm_head.weight\"]. "
         "accepted_aliases=log_softmax.mlp.layer0.weight; optional_by_config=false; "
         "model_type=cohere_asr, bits=4, group_size=32, per_layer_quantization=present"},
        // Group size and bits the quantised layers cannot hold are refused, not wrapped into other settings; the
        // first layer quantised is named.
        {"GroupSizeBeyondTheLayers",
         {"--quantize", "4", "--group-size", "32", "--break", "config-set=quantization.group_size=4294967328"},
         Expect::LoadError,
         "Failed to load Cohere checkpoint from DIR: unsupported configuration: quantization group_size of layer "
         "encoder.layers.0.feed_forward1.linear1 is 4294967328, outside 1..2147483647. model_type=cohere_asr, bits=4, "
         "group_size=4294967328, per_layer_quantization=present"},
        {"BitsBeyondTheLayers",
         {"--quantize", "4", "--group-size", "32", "--quant-section", "quantization_config", "--break",
          "config-set=quantization_config.bits=4294967300"},
         Expect::LoadError,
         "Failed to load Cohere checkpoint from DIR: unsupported configuration: quantization bits of layer "
         "encoder.layers.0.feed_forward1.linear1 is 4294967300, outside 1..2147483647. model_type=cohere_asr, "
         "bits=4294967300, group_size=32, per_layer_quantization=absent"},
        {"LayerBitsBeyondTheLayers",
         {"--quantize", "4", "--group-size", "32", "--break",
          "config-set=quantization.lm_head={\"group_size\": 32, \"bits\": -4}"},
         Expect::LoadError,
         "Failed to load Cohere checkpoint from DIR: unsupported configuration: quantization bits of layer lm_head "
         "is -4, outside 1..2147483647. model_type=cohere_asr, bits=4, group_size=32, per_layer_quantization=present"},
        // Settings are tested where they are applied to a layer, after the tokenizer is made.
        {"NoTokenizerModelAndGroupSizeBeyondTheLayers",
         {"--quantize", "4", "--group-size", "32", "--break", "config-set=quantization.group_size=4294967328",
          "--break", "no-tokenizer-model"},
         Expect::AnyOther, ""},
        {"NoTokenizerModel", {"--break", "no-tokenizer-model"}, Expect::AnyOther, ""},
        {"MalformedTokenizerModel", {"--break", "bad-tokenizer-model"}, Expect::AnyOther, ""},
        {"NoTokenizerConfig", {"--break", "no-tokenizer-config"}, Expect::AnyOther, ""},
        {"MalformedTokenizerConfig", {"--break", "bad-tokenizer-config"}, Expect::AnyOther, ""},
    };
    // The table is a function-local static, so suite setup and instantiation read the same cases
    // in the same order.
    return cases;
}

// What loading a directory gives: the error kind and the text a worker would report for it.
struct Outcome {
    // Set only when fromDirectory returns without throwing.
    bool loaded = false;
    // Set only for CohereCheckpointLoadError, so Exact, Prefix and AnyOther can require some other
    // error.
    bool loadError = false;
    std::string text;        // what()
    std::string reportText;  // the record form for a checkpoint load error, what() otherwise
};

// The typed load error is caught first. Any other std::exception is caught by the second handler,
// and exceptions of any other type pass through.
Outcome loadInProcess(const std::filesystem::path& dir) {
    Outcome o;
    try {
        CohereTranscribeModel::fromDirectory(dir);
        o.loaded = true;
    } catch (const CohereCheckpointLoadError& e) {
        o.loadError = true;
        o.text = e.what();
        // The record form is kept because the worker test requires it as the reported message.
        o.reportText = e.recordForm();
    } catch (const std::exception& e) {
        // For other errors the displayed and reported texts are the same.
        o.text = o.reportText = e.what();
    }
    return o;
}

// Runs each test once per entry of brokenDirs().
class ModelDirFailures : public ::testing::TestWithParam<BrokenDir> {
protected:
    static void SetUpTestSuite() {
        // Collects every case's name and options so ModelDirs can build all the broken directories
        // once, before any test of the suite runs.
        testing::ModelDirs::Jobs jobs;
        for (const auto& c : brokenDirs()) jobs.emplace_back(c.name, c.options);
        dirs_ = new testing::ModelDirs("model-dir-failures", jobs);
    }
    static void TearDownTestSuite() {
        // Deletes the directories' owner after the last test and clears the pointer, so the suite
        // does not keep a dangling one.
        delete dirs_;
        dirs_ = nullptr;
    }
    static testing::ModelDirs* dirs_;
};

testing::ModelDirs* ModelDirFailures::dirs_ = nullptr;

TEST_P(ModelDirFailures, LoadingFailsWithTheSpecifiedText) {
    const auto& c = GetParam();
    // Looks up the directory built for this case by its name.
    const auto dir = (*dirs_)[c.name];
    Outcome o = loadInProcess(dir);
    // A directory that loads cleanly ends the test, because none of the comparisons below would
    // make sense.
    ASSERT_FALSE(o.loaded);
    // Puts the real directory path and summary into the expected text.
    const std::string expected = expand(c.text, dir.string());
    switch (c.expect) {
    case Expect::LoadError:
        EXPECT_TRUE(o.loadError) << o.text;
        EXPECT_EQ(o.text, expected);
        break;
    case Expect::Exact:
        EXPECT_FALSE(o.loadError) << o.text;
        EXPECT_EQ(o.text, expected);
        break;
    case Expect::Prefix:
        EXPECT_FALSE(o.loadError) << o.text;
        // rfind at position 0 returns 0 only when the text begins with the expected prefix.
        EXPECT_EQ(o.text.rfind(expected, 0), 0u) << o.text;
        break;
    case Expect::AnyOther:
        EXPECT_FALSE(o.loadError) << o.text;
        // Only a non-empty message is required, because the tokenizer and array library word their
        // own errors.
        EXPECT_FALSE(o.text.empty());
        break;
    }
}

#ifdef VESK_TRANSCRIBER
// Compiled only when the build defines the worker path.
TEST_P(ModelDirFailures, WorkerReportsModelLoadFailedAndExits65) {
    const auto dir = (*dirs_)[GetParam().name];
    // Loads in-process too, so the worker's message can be compared with the same directory's
    // report text.
    const Outcome inProcess = loadInProcess(dir);
    // Both paths are single-quoted so the shell passes them whole.
    auto run = testing::runProcess(std::string("'") + VESK_TRANSCRIBER + "' --model-dir '" + dir.string() + "'");
    EXPECT_EQ(run.exitCode, 65) << run.standardOutput;
    // Only the first stdout line is the error event. If there is no line feed, the whole output is
    // taken.
    auto firstLine = run.standardOutput.substr(0, run.standardOutput.find('\n'));
    // Parsing with exceptions disabled returns a discarded value on bad JSON, which the object
    // check then rejects.
    nlohmann::json event = nlohmann::json::parse(firstLine, nullptr, false);
    ASSERT_TRUE(event.is_object()) << run.standardOutput;
    EXPECT_EQ(event.value("type", ""), "error");
    EXPECT_EQ(event.value("code", ""), "MODEL_LOAD_FAILED");
    // The defaults make a missing field fail the comparison rather than throw.
    EXPECT_EQ(event.value("fatal", false), true);
    EXPECT_EQ(event.value("message", ""), inProcess.reportText);
    // The output must be exactly one line plus its line feed.
    EXPECT_EQ(run.standardOutput.size(), firstLine.size() + 1) << "nothing follows the error event";
}
#endif

// Test names come from the case names, so each name must be a unique identifier.
INSTANTIATE_TEST_SUITE_P(Table, ModelDirFailures, ::testing::ValuesIn(brokenDirs()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk
