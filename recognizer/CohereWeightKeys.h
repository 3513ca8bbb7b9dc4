#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <mlx/array.h>

namespace vesk {

// Checkpoint weights keyed by dotted path. Ordered, so every pass over it is deterministic.
using CohereWeightMap = std::map<std::string, mlx::core::array>;

struct CohereWeightPrefixAlias {
    const char* checkpointPrefix;
    const char* layerTreePrefix;
};

// Checkpoint prefixes and the layer-tree prefixes they stand for, in the order they are tried.
inline constexpr std::array<CohereWeightPrefixAlias, 7> cohereWeightPrefixAliases{{
    {"encoder.pre_encode.", "encoder.subsampling."},
    {"encoder_decoder_proj.", "bridge_proj."},
    {"log_softmax.mlp.layer0.", "lm_head."},
    {"transf_decoder.embedding.", "decoder.embedding."},
    {"transf_decoder._embedding.", "decoder.embedding."},
    {"transf_decoder.decoder.", "decoder.core."},
    {"transf_decoder._decoder.", "decoder.core."},
}};

// One tensor of a separately stored query, key or value projection.
struct CohereQKVSplit {
    std::string prefix;  // key text before the marker
    std::string part;    // "q", "k" or "v"
    std::string suffix;  // "weight", "bias", "scales" or "biases"
};

// Every occurrence of `from` in `text` replaced by `to` (the text unchanged when `from` is empty); key
// renaming and the alias texts of validation both rewrite key prefixes with it.
std::string cohereReplaceAll(std::string text, const std::string& from, const std::string& to);

// Renames a checkpoint key to its layer-tree key (prefix aliases, then sub-layer renames).
std::string cohereMapWeightKeyName(const std::string& key);

// Recognises a key of a separately stored q/k/v projection tensor.
std::optional<CohereQKVSplit> cohereQKVSpec(const std::string& key);

// Brings a loaded checkpoint into the key paths and layouts of the layer tree: drops entries the tree
// has no place for, renames, fuses q/k/v into qkv_proj and moves convolution kernels channels-last.
// Returned arrays are the inputs or lazy transpositions/concatenations of them; dtypes never change.
CohereWeightMap normalizeCohereWeightKeys(const CohereWeightMap& weights);

}  // namespace vesk
