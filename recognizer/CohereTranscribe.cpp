/*
 * Loads a Cohere transcription checkpoint directory into a CohereTranscribeModel. fromDirectory
 * reads config.json, refuses sizes the layers cannot be built from, builds the model and shrinks
 * its initial parameters to zero views. It then loads the tokenizer, merges the tensors of every
 * .safetensors file under normalised keys, quantises layers when the config asks, validates the
 * inventory and installs the weights with update. Failures become CohereCheckpointLoadError
 * messages that share one prefix and end in the quantisation summary; recordForm renders such a
 * message as an escaped record string.
 */
#include "recognizer/CohereTranscribe.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include <mlx/mlx.h>

#include "audio/FileContents.h"
#include "nn/Quantization.h"
#include "nn/WeightFile.h"
#include "recognizer/CohereTranscribeDecoder.h"
#include "recognizer/CohereTranscribeEncoder.h"
#include "recognizer/CohereTranscribeTokenizer.h"
#include "recognizer/CohereWeightKeys.h"
#include "recognizer/CohereWeightValidation.h"
#include "recognizer/STTGenerateParameters.h"

namespace vesk {

namespace mx = mlx::core;

namespace {

// Every load error begins with this prefix, so each message names the directory.
std::string loadFailurePrefix(const std::filesystem::path& dir) {
    return "Failed to load Cohere checkpoint from " + dir.string() + ": ";
}

std::string readConfigText(const std::filesystem::path& path) {
    try {
        return readFileContents(path);
    } catch (const std::filesystem::filesystem_error& e) {
        // Filesystem errors are rethrown as runtime_error carrying the path and the system's
        // message.
        throw std::runtime_error("Failed to read " + path.string() + ": " + e.code().message());
    }
}

// The text after the last dot of the entry's own name; std::filesystem would give "" for ".safetensors".
bool hasSafetensorsExtension(const std::filesystem::path& entry) {
    const std::string name = entry.filename().string();
    size_t dot = name.rfind('.');
    // The comparison is case-sensitive: "model.safetensors" and ".safetensors" match, while
    // "model.SAFETENSORS" and "model.safetensors.bak" do not.
    return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "safetensors") == 0;
}

// The settings the filter gives a layer, as the quantised layers hold them: as int, where a larger value would
// wrap into a different, valid-looking setting (2^32 + 32 into 32) and load the checkpoint as another model.
std::optional<nn::QuantizationSpec> layerQuantization(const std::filesystem::path& dir, const std::string& layerPath,
                                                      const CohereWeightMap& weights,
                                                      const CohereTranscribeConfig& config) {
    const auto settings = cohereQuantizationFilter(layerPath, weights, config);
    if (!settings) return std::nullopt;
    constexpr int64_t kLargest = std::numeric_limits<int>::max();
    // Both values are checked against 1..INT_MAX before narrowing. A group size of 0 or of 2^32 +
    // 32 throws, naming the layer.
    for (const auto& [name, value] :
         {std::pair<const char*, int64_t>{"group_size", settings->groupSize}, {"bits", settings->bits}})
        if (value < 1 || value > kLargest)
            throw CohereCheckpointLoadError(loadFailurePrefix(dir) + "unsupported configuration: quantization " + name +
                                            " of layer " + layerPath + " is " + std::to_string(value) +
                                            ", outside 1.." + std::to_string(kLargest) + ". " +
                                            cohereQuantizationSummary(config));
    return nn::QuantizationSpec{static_cast<int>(settings->groupSize), static_cast<int>(settings->bits),
                                *settings->mode};
}

// Layer constructors divide by head counts and size tables from these values; a configuration they
// cannot build must be refused before any layer exists.
std::optional<std::string> unsupportedArchitecture(const CohereTranscribeConfig& c) {
    // Every size has the upper bound 2^24 = 16777216, so the products and int casts made from them
    // stay in range.
    constexpr int64_t kLargest = int64_t{1} << 24;
    const auto& e = c.encoder;
    const auto& d = c.decoder();
    struct Size {
        const char* name;
        int64_t value;
        int64_t smallest;
    };
    const Size sizes[] = {
        {"vocab_size", c.vocabSize, 1},
        {"sample_rate", c.sampleRate, 1},
        {"encoder.d_model", e.dModel, 2},
        {"encoder.ff_expansion_factor", e.ffExpansionFactor, 1},
        {"encoder.n_heads", e.nHeads, 1},
        {"encoder.conv_kernel_size", e.convKernelSize, 1},
        {"encoder.n_layers", e.nLayers, 0},
        {"encoder.pos_emb_max_len", e.posEmbMaxLen, 0},
        {"encoder.subsampling_conv_channels", e.subsamplingConvChannels, 1},
        {"encoder.subsampling_factor", e.subsamplingFactor, 1},
        {"encoder.feat_in", e.featIn, 1},
        {"transf_decoder.config_dict.hidden_size", d.hiddenSize, 2},
        {"transf_decoder.config_dict.inner_size", d.innerSize, 1},
        {"transf_decoder.config_dict.num_attention_heads", d.numAttentionHeads, 1},
        {"transf_decoder.config_dict.num_layers", d.numLayers, 0},
        {"transf_decoder.config_dict.max_sequence_length", d.maxSequenceLength, 1},
    };
    for (const auto& s : sizes) {
        // The first size out of range is reported, in table order.
        if (s.value < s.smallest || s.value > kLargest)
            return std::string(s.name) + " is " + std::to_string(s.value) + ", outside " + std::to_string(s.smallest) +
                   ".." + std::to_string(kLargest);
    }
    if (e.dModel % 2 != 0) return "encoder.d_model must be even";
    if (e.dModel % e.nHeads != 0) return "encoder.d_model must be a multiple of encoder.n_heads";
    if (e.convKernelSize % 2 == 0) return "encoder.conv_kernel_size must be odd";
    // Each factor is at most 2^24, so this product cannot overflow int64.
    if (e.dModel * e.ffExpansionFactor > kLargest) return "encoder feed-forward width is too large";
    int64_t bins = e.featIn;
    // Three stride-2 stages each halve, rounding up. feat_in 128 gives 64, 32, 16, which must
    // equal 128 / subsampling_factor, so a factor of 8 passes.
    for (int stage = 0; stage < 3; ++stage) bins = (bins - 1) / 2 + 1;
    if (bins != e.featIn / e.subsamplingFactor)
        return "encoder.feat_in " + std::to_string(e.featIn) + " subsamples to " + std::to_string(bins) +
               " bins, not feat_in / subsampling_factor = " + std::to_string(e.featIn / e.subsamplingFactor);
    if (d.hiddenSize % 2 != 0) return "transf_decoder.config_dict.hidden_size must be even";
    if (d.hiddenSize % d.numAttentionHeads != 0)
        return "transf_decoder.config_dict.hidden_size must be a multiple of num_attention_heads";
    return std::nullopt;
}

// The key an update failure is about: named in its text, else the first missing, else the first unexpected.
std::optional<std::string> updateFailureKey(const std::string& text, const CohereTranscribeModel& model,
                                            const CohereWeightMap& weights) {
    if (size_t key = text.find("Key "); key != std::string::npos) {
        size_t start = key + 4;
        // E.g. "Key encoder.x not found in ..." gives "encoder.x"; the key runs up to " not
        // found".
        if (size_t end = text.find(" not found", start); end != std::string::npos) return text.substr(start, end - start);
    }
    std::vector<std::string> parameterKeys;
    for (const auto& [k, v] : model.parameters()) parameterKeys.push_back(k);
    std::vector<std::string> missing;
    // Otherwise the missing set is rebuilt from model parameters that are absent from the weights
    // and not optional under the config, and the smallest is reported.
    for (const auto& k : parameterKeys)
        if (!weights.count(k) && !cohereIsOptionalByConfig(k, model.config())) missing.push_back(k);
    if (!missing.empty()) return *std::min_element(missing.begin(), missing.end());
    // Sorted so binary_search can look up each weight key; the first weight key not in the model
    // is reported as the unexpected one.
    std::sort(parameterKeys.begin(), parameterKeys.end());
    for (const auto& [k, v] : weights)  // ascending already
        if (!std::binary_search(parameterKeys.begin(), parameterKeys.end(), k)) return k;
    return std::nullopt;
}

std::string updateFailureMessage(const std::filesystem::path& dir, const std::string& text,
                                 const CohereTranscribeModel& model, const CohereWeightMap& weights) {
    const auto& config = model.config();
    std::string pieces;
    if (auto key = updateFailureKey(text, model, weights)) {
        auto aliases = cohereAcceptedAliases(*key);
        std::string joined;
        for (size_t i = 0; i < aliases.size(); ++i) joined += (i > 0 ? ", " : "") + aliases[i];
        // E.g. "missing_key=a.b; accepted_aliases=none; optional_by_config=false" when no aliases
        // are known.
        pieces = "missing_key=" + *key + "; accepted_aliases=" + (aliases.empty() ? std::string("none") : joined) +
                 "; optional_by_config=" + (cohereIsOptionalByConfig(*key, config) ? "true" : "false");
    } else {
        pieces = "missing_key=unknown; accepted_aliases=unknown; optional_by_config=unknown";
    }
    return loadFailurePrefix(dir) + text + ". " + pieces + "; " + cohereQuantizationSummary(config);
}

// New layers hold zero-filled parameters, as large as the weights that replace them. Swapping them for
// zero-stride views of one zero keeps shapes and dtypes for quantisation and verification while their
// memory is given back before the weight files are read.
void releaseInitialValues(nn::Module& layer) {
    // A snapshot is walked, because the loop re-registers every name it reads.
    const std::vector<std::pair<std::string, mx::array>> own = layer.ownParameters();
    for (const auto& [name, value] : own)
        layer.registerParameter(name, mx::broadcast_to(mx::zeros(mx::Shape{}, value.dtype()), value.shape()));
    // Recursion reaches every nested layer, so the whole tree is released.
    for (const auto& [name, child] : layer.children()) releaseInitialValues(*child);
}

}  // namespace

std::string CohereCheckpointLoadError::recordForm() const {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "CohereCheckpointLoadError(message: \"";
    for (unsigned char c : message) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\u{";
                if (c >= 0x10) out += kHex[c >> 4];
                out += kHex[c & 0xf];
                out += "}";
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\")";
}

CohereTranscribeModel::CohereTranscribeModel(const CohereTranscribeConfig& config) : config_(config) {
    const auto& d = config_.decoder();
    encoder_ = registerModule("encoder", std::make_shared<ConformerEncoder>(config_.encoder));
    decoder_ = registerModule("decoder", std::make_shared<TransformerDecoderWrapper>(config_));
    // A bridge projection exists only when the encoder width and the decoder hidden size differ;
    // with equal widths there is no "bridge_proj" parameter.
    if (config_.encoder.dModel != d.hiddenSize)
        bridgeProj_ = registerModule("bridge_proj", std::make_shared<nn::Linear>(static_cast<int>(config_.encoder.dModel),
                                                                                 static_cast<int>(d.hiddenSize), true));
    // lm_head maps the decoder's hidden size to vocab_size outputs, with bias.
    lmHead_ = registerModule("lm_head", std::make_shared<nn::Linear>(static_cast<int>(d.hiddenSize),
                                                                     static_cast<int>(config_.vocabSize), true));
}

STTGenerateParameters CohereTranscribeModel::defaultGenerationParameters() const {
    // Only the first value comes from the config, namely the decoder's max_sequence_length; all
    // the others are fixed.
    return STTGenerateParameters{config_.decoder().maxSequenceLength, 0.0f, 1.0f, 0, false, std::string("en"), 1200.0f,
                                 1.0f, 1.0f, 32, std::nullopt, 64, 0};
}

std::shared_ptr<CohereTranscribeModel> CohereTranscribeModel::fromDirectory(const std::filesystem::path& dir) {
    const CohereTranscribeConfig config = CohereTranscribeConfig::fromJSONText(readConfigText(dir / "config.json"));
    // Checked before any layer is constructed, because the constructors divide or allocate with
    // these values.
    if (auto reason = unsupportedArchitecture(config))
        throw CohereCheckpointLoadError(loadFailurePrefix(dir) + "unsupported configuration: " + *reason + ". " +
                                        cohereQuantizationSummary(config));

    auto model = std::make_shared<CohereTranscribeModel>(config);
    // Must come before loading; the placeholders only need their shapes and dtypes until update
    // replaces them.
    releaseInitialValues(*model);
    model->tokenizer_ = std::make_shared<CohereTranscribeTokenizer>(dir, config);

    std::vector<std::filesystem::path> files;
    // directory_iterator order is unspecified, and a key found in several files keeps the value
    // read last, so duplicates are resolved by iteration order.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (hasSafetensorsExtension(entry.path())) files.push_back(entry.path());
    if (files.empty())
        throw CohereCheckpointLoadError(loadFailurePrefix(dir) + "no .safetensors files found. " +
                                        cohereQuantizationSummary(config));

    CohereWeightMap weights;
    {
        // The raw map lives only in this block, so its entries are released once the keys are
        // normalised.
        CohereWeightMap loaded;
        for (const auto& file : files) {
            for (auto& [key, array] : nn::loadWeightFile(file)) loaded.insert_or_assign(key, std::move(array));
        }
        weights = normalizeCohereWeightKeys(loaded);
    }

    if (config.quantization || config.perLayerQuantization) {
        // Quantisation comes before validation and update, so the layers already expect the packed
        // weight, scales and biases the checkpoint holds. The filter ignores the layer object and
        // decides by path.
        nn::quantize(*model, [&](const std::string& path, const nn::Module&) {
            return layerQuantization(dir, path, weights, config);
        });
    }

    cohereValidateWeightInventory(*model, weights, config);

    try {
        // The weights are unflattened from dotted keys into the tree update takes. Any error it
        // throws is reworded with the failing key, its aliases and whether the config makes it
        // optional.
        model->update(nn::unflatten(weights));
    } catch (const std::exception& e) {
        throw CohereCheckpointLoadError(updateFailureMessage(dir, e.what(), *model, weights));
    }
    // Drops the map's references so that only the model holds the arrays.
    weights.clear();

    // Inference mode: BatchNorm, for example, then normalises with its running statistics.
    model->train(false);

    std::vector<mx::array> parameters;
    for (auto& [key, array] : model->parameters()) parameters.push_back(array);
    // mlx loads lazily, so evaluating every parameter here makes the weights resident before the
    // model is returned.
    mx::eval(parameters);
    return model;
}

}  // namespace vesk
