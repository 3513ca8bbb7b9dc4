/*
 * Checks a normalised checkpoint's tensor map against a model's parameter inventory and picks
 * quantisation settings per layer, throwing CohereCheckpointLoadError at the first disagreement.
 * The small string helpers classify keys: a key ending in ".scales" or ".biases" is a companion of
 * the same stem's ".weight". Every error message ends with cohereInventoryContext, which joins the
 * accepted checkpoint aliases, whether the key is optional by configuration, and
 * cohereQuantizationSummary. cohereQuantizationFilter reads the same weight map, so whether a
 * layer is quantised depends on both the checkpoint's contents and the configuration.
 */
#include "recognizer/CohereWeightValidation.h"

#include <algorithm>

#include "recognizer/CohereTranscribe.h"

namespace vesk {

namespace mx = mlx::core;

namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isCompanion(const std::string& key) { return endsWith(key, ".scales") || endsWith(key, ".biases"); }

std::string stemOf(const std::string& key) {
    // ".weight", ".scales" and ".biases" are all seven characters long, which is why this helper,
    // cohereCompanionBaseKey and the sibling prefix below each cut seven characters. A key without
    // ".weight" is its own stem.
    return endsWith(key, ".weight") ? key.substr(0, key.size() - 7) : key;
}

bool isFloating(mx::Dtype dtype) { return dtype == mx::float16 || dtype == mx::float32 || dtype == mx::bfloat16; }

std::string quotedList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += "\"" + items[i] + "\"";
    }
    return out + "]";
}

[[noreturn]] void fail(const std::string& message) { throw CohereCheckpointLoadError(message); }

}  // namespace

std::string cohereQuantizationSummary(const CohereTranscribeConfig& config) {
    const auto& q = config.quantization;
    // Absent settings print as "none". For example, a config without quantisation gives
    // "model_type=<type>, bits=none, group_size=none, per_layer_quantization=absent". Per-layer
    // settings are reported only as present or absent.
    return "model_type=" + config.modelType + ", bits=" + (q ? std::to_string(q->bits) : "none") +
           ", group_size=" + (q ? std::to_string(q->groupSize) : "none") +
           ", per_layer_quantization=" + (config.perLayerQuantization ? "present" : "absent");
}

std::vector<std::string> cohereAcceptedAliases(const std::string& key) {
    std::vector<std::string> aliases;
    for (const auto& row : cohereWeightPrefixAliases)
        if (startsWith(key, row.layerTreePrefix)) aliases.push_back(cohereReplaceAll(key, row.layerTreePrefix, row.checkpointPrefix));
    std::sort(aliases.begin(), aliases.end());
    return aliases;
}

bool cohereIsOptionalByConfig(const std::string& key, const CohereTranscribeConfig& config) {
    return startsWith(key, "bridge_proj.") && config.encoder.dModel == config.decoder().hiddenSize;
}

std::string cohereInventoryContext(const std::string& key, const CohereTranscribeConfig& config) {
    auto aliases = cohereAcceptedAliases(key);
    std::string joined;
    for (size_t i = 0; i < aliases.size(); ++i) joined += (i > 0 ? ", " : "") + aliases[i];
    return "accepted_aliases=" + (aliases.empty() ? std::string("none") : joined) +
           "; optional_by_config=" + (cohereIsOptionalByConfig(key, config) ? "true" : "false") + "; " +
           cohereQuantizationSummary(config);
}

std::optional<std::string> cohereCompanionBaseKey(const std::string& key) {
    if (isCompanion(key)) return key.substr(0, key.size() - 7) + ".weight";
    return std::nullopt;
}

std::string cohereShapeText(const mx::Shape& shape) {
    std::string out = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

void cohereValidateWeightInventory(const nn::Module& model, const CohereWeightMap& weights,
                                   const CohereTranscribeConfig& config) {
    CohereWeightMap inventory;
    // The model's parameters are keyed by path; a repeated path keeps its last value.
    for (auto& [key, value] : model.parameters()) inventory.insert_or_assign(key, value);
    // Either kind of quantisation setting makes a non-floating weight without a ".scales"
    // companion fail below.
    const bool quantizedConfig = config.quantization.has_value() || config.perLayerQuantization.has_value();
    auto context = [&](const std::string& key) { return cohereInventoryContext(key, config); };

    // The checks run as three passes in a fixed order: orphan companions first, then missing
    // parameters, then unexpected tensors, companion shapes, packed weights and shapes. The error
    // reported is therefore the first in that order.
    for (const auto& [key, value] : weights) {
        if (auto base = cohereCompanionBaseKey(key); base && !inventory.count(*base))
            fail("Quantized companion tensor " + key + " resolves to no Tarnel module parameter. " + context(key));
    }

    for (const auto& [key, value] : inventory) {
        // Companions in the inventory are never required here; a checkpoint's companions are
        // handled by the companion rules instead.
        if (isCompanion(key)) continue;
        if (!weights.count(key) && !cohereIsOptionalByConfig(key, config))
            fail("Missing required tensor " + key + ". " + context(key));
    }

    for (const auto& [key, value] : weights) {
        if (isCompanion(key)) continue;
        auto expected = inventory.find(key);
        if (expected == inventory.end())
            fail("Unexpected tensor " + key + " does not match any Tarnel module parameter. " + context(key));

        const std::string stem = stemOf(key);
        // A weight with a ".scales" companion only has its scales and biases shapes compared with
        // each other, and biases may be absent. Its own dtype and shape are not checked.
        if (auto scales = weights.find(stem + ".scales"); scales != weights.end()) {
            auto biases = weights.find(stem + ".biases");
            if (biases != weights.end() && !(biases->second.shape() == scales->second.shape()))
                fail("Quantized tensor " + key + " has incompatible companion shapes: scales=" +
                     cohereShapeText(scales->second.shape()) + ", biases=" + cohereShapeText(biases->second.shape()) +
                     ". " + context(key));
            continue;
        }
        // A weight without a scales companion but with a non-floating dtype under a quantised
        // config counts as packed data that has no scales. Floating weights go on to the shape
        // check.
        if (quantizedConfig && !isFloating(value.dtype())) {
            // Collects every checkpoint key that starts with the key minus its last seven
            // characters. For example, "enc.fc.weight" scans from "enc.fc" and gathers
            // "enc.fc.weight" and any other key with that start. The scan relies on the map's key
            // order.
            const std::string siblingPrefix = key.substr(0, key.size() >= 7 ? key.size() - 7 : 0);
            std::vector<std::string> siblings;
            for (auto it = weights.lower_bound(siblingPrefix); it != weights.end() && startsWith(it->first, siblingPrefix); ++it)
                siblings.push_back(it->first);
            fail("Packed quantized tensor " + key + " is missing matching .scales companion. sibling_keys=" +
                 quotedList(siblings) + ". " + context(key));
        }
        // Shapes must match dimension by dimension, so [512, 80] against [80, 512] fails.
        if (!(value.shape() == expected->second.shape()))
            fail("Shape mismatch for " + key + ": expected " + cohereShapeText(expected->second.shape()) + ", got " +
                 cohereShapeText(value.shape()) + ". " + context(key));
    }
}

std::optional<QuantizationSettings> cohereQuantizationFilter(const std::string& layerPath,
                                                             const CohereWeightMap& weights,
                                                             const CohereTranscribeConfig& config) {
    // Only the checkpoint's ".scales" tensor decides whether a layer is quantised; a config with
    // quantisation still yields nothing for a layer without one.
    if (!weights.count(layerPath + ".scales")) return std::nullopt;
    auto quant = [](QuantizationSettings s) {
        if (!s.mode) s.mode = "affine";
        return s;
    };
    // Per-layer settings win over the global ones. A layer the per-layer table does not cover
    // falls back to the global settings, and with neither the layer stays unquantised.
    if (config.perLayerQuantization) {
        if (auto settings = config.perLayerQuantization->settingsForLayer(layerPath)) return quant(*settings);
    }
    if (config.quantization) return quant(*config.quantization);
    return std::nullopt;
}

}  // namespace vesk
