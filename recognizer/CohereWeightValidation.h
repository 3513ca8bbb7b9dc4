#pragma once

#include <optional>
#include <string>
#include <vector>

#include <mlx/array.h>

#include "nn/Module.h"
#include "recognizer/CohereTranscribeConfig.h"
#include "recognizer/CohereWeightKeys.h"

namespace vesk {

// "model_type=..., bits=..., group_size=..., per_layer_quantization=present|absent".
std::string cohereQuantizationSummary(const CohereTranscribeConfig& config);

// Checkpoint names the loader accepts for a layer-tree key, sorted by code point.
std::vector<std::string> cohereAcceptedAliases(const std::string& key);

// A bridge_proj key is optional when the encoder width already equals the decoder width.
bool cohereIsOptionalByConfig(const std::string& key, const CohereTranscribeConfig& config);

// "accepted_aliases=...; optional_by_config=...; <quantisation summary>".
std::string cohereInventoryContext(const std::string& key, const CohereTranscribeConfig& config);

// The .weight key a ".scales" or ".biases" companion belongs to; nothing for a plain key.
std::optional<std::string> cohereCompanionBaseKey(const std::string& key);

// "[d0, d1, ...]", "[]" for a scalar.
std::string cohereShapeText(const mlx::core::Shape& shape);

// Compares a normalised checkpoint with the model's parameter inventory (taken after any
// quantisation) and throws CohereCheckpointLoadError at the first disagreement.
void cohereValidateWeightInventory(const nn::Module& model, const CohereWeightMap& weights,
                                   const CohereTranscribeConfig& config);

// Settings for the layer at a dotted path, the mode always set: only layers whose checkpoint carries ".scales" are
// quantised. The values are the configuration's, untested; the loader refuses those its layers cannot hold.
std::optional<QuantizationSettings> cohereQuantizationFilter(const std::string& layerPath,
                                                             const CohereWeightMap& weights,
                                                             const CohereTranscribeConfig& config);

}  // namespace vesk
