#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <mlx/mlx.h>

#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Module.h"
#include "nn/Normalization.h"
#include "recognizer/CohereTranscribeConfig.h"

namespace vesk {

// Keys and values one decoder layer has seen so far: self-attention grows one position per step, cross-attention is
// computed from the encoder states once and then reused. The arrays are shared between copies.
//
// The self-attention arrays are buffers with room for later positions (the decoder allocates them at its maximum
// sequence length): only the first selfLength positions hold tokens, and each step writes its position into the
// buffer instead of concatenating a longer copy. Hand the cache on by moving it, so that the buffer is not shared
// and the array library can write into it in place; a shared buffer is copied first, so a cache kept elsewhere
// never sees later steps.
struct CohereTranscribeDecoderLayerKVCache {
    std::optional<mlx::core::array> selfKeys;     // [B, heads, capacity, headDim]
    std::optional<mlx::core::array> selfValues;   // [B, heads, capacity, headDim]
    std::optional<mlx::core::array> crossKeys;    // [B, heads, encoder frames, headDim]
    std::optional<mlx::core::array> crossValues;  // [B, heads, encoder frames, headDim]
    bool isCrossUpdated = false;
    int64_t selfLength = 0;  // positions of selfKeys and selfValues that hold tokens
};

struct CohereTranscribeDecoderKVCache {
    std::vector<CohereTranscribeDecoderLayerKVCache> layers;
    int64_t sequenceLength = 0;  // positions held in the self-attention caches
};

// Thrown when a decoder configuration cannot describe a runnable network.
struct TransformerDecoderConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Sinusoidal absolute positions, scaled by 1/sqrt(hiddenSize); a fixed table, not a layer.
class FixedPositionalEncoding {
public:
    FixedPositionalEncoding(int hiddenSize, int maxSequenceLength);

    // positions [B, T] integers -> [B, T, hiddenSize].
    mlx::core::array operator()(const mlx::core::array& positions) const;

    int hiddenSize() const { return hiddenSize_; }
    int maxSequenceLength() const { return maxSequenceLength_; }
    const mlx::core::array& posEnc() const { return posEnc_; }

private:
    int hiddenSize_;
    int maxSequenceLength_;
    mlx::core::array posEnc_;
};

class TransformerDecoderEmbedding : public nn::Module {
public:
    TransformerDecoderEmbedding(int vocabSize, int hiddenSize, int maxSequenceLength);

    // tokens, positions: [B, T] integers -> [B, T, H].
    mlx::core::array operator()(const mlx::core::array& tokens, const mlx::core::array& positions) const;

    const FixedPositionalEncoding& positionEmbedding() const { return *positionEmbedding_; }

private:
    std::shared_ptr<nn::Embedding> tokenEmbedding_;
    std::shared_ptr<nn::LayerNorm> layerNorm_;
    std::shared_ptr<FixedPositionalEncoding> positionEmbedding_;
};

// Multi-head attention used both as causal self-attention over the tokens so far and as cross-attention over the
// encoder states.
class DecoderAttention : public nn::Module {
public:
    // maxPositions: the self-attention buffer's capacity when first made (at least what the first call needs).
    DecoderAttention(int hiddenSize, int numHeads, int layerIdx, int maxPositions = 0);

    // x: [B, T, H]; contextStates: the keys' source (x when absent); attentionMask: additive, broadcastable to
    // [B, heads, T, keys]. Returns (output [B, T, H], updated layer cache).
    std::pair<mlx::core::array, CohereTranscribeDecoderLayerKVCache> operator()(
        const mlx::core::array& x, const std::optional<mlx::core::array>& contextStates,
        const std::optional<mlx::core::array>& attentionMask, std::optional<CohereTranscribeDecoderLayerKVCache> cache,
        bool isCrossAttention) const;

    int layerIdx() const { return layerIdx_; }

private:
    // Part `index` of `parts` equal parts of a projection [B, T, parts * H], as [B, heads, T, headDim].
    mlx::core::array perHead(const mlx::core::array& projected, int index, int parts) const;
    // The buffer with `update` [B, heads, T, headDim] written at positions [filled, filled + T), grown when full.
    mlx::core::array appendPositions(std::optional<mlx::core::array> buffer, const mlx::core::array& update,
                                     int filled) const;

    int hiddenSize_;
    int numHeads_;
    int headDim_;
    int layerIdx_;
    int maxPositions_;
    float scale_;
    std::shared_ptr<nn::Linear> qkvProj_;
    std::shared_ptr<nn::Linear> outProj_;
};

class DecoderFeedForward : public nn::Module {
public:
    DecoderFeedForward(int hiddenSize, int innerSize, const std::string& hiddenAct);
    mlx::core::array operator()(const mlx::core::array& x) const;

    // The activation actually applied: "relu", "gelu" or "silu".
    const std::string& activation() const { return activation_; }

private:
    std::string activation_;
    std::shared_ptr<nn::Linear> denseIn_;
    std::shared_ptr<nn::Linear> denseOut_;
};

class TransformerDecoderLayer : public nn::Module {
public:
    TransformerDecoderLayer(int hiddenSize, int innerSize, int numHeads, int layerIdx, int maxPositions = 0);

    std::pair<mlx::core::array, CohereTranscribeDecoderLayerKVCache> operator()(
        const mlx::core::array& x, const mlx::core::array& encoderHiddenStates,
        const std::optional<mlx::core::array>& selfAttentionMask,
        const std::optional<mlx::core::array>& crossAttentionMask, CohereTranscribeDecoderLayerKVCache cache) const;

private:
    std::shared_ptr<nn::LayerNorm> layerNorm1_;
    std::shared_ptr<DecoderAttention> firstSubLayer_;
    std::shared_ptr<nn::LayerNorm> layerNorm2_;
    std::shared_ptr<DecoderAttention> secondSubLayer_;
    std::shared_ptr<nn::LayerNorm> layerNorm3_;
    std::shared_ptr<DecoderFeedForward> thirdSubLayer_;
};

class TransformerDecoderCore : public nn::Module {
public:
    TransformerDecoderCore(int hiddenSize, int innerSize, int numHeads, int numLayers, int maxPositions = 0);

    // Returns (final-normalised hidden states [B, T, H], cache holding every position seen so far). Pass the
    // previous call's cache by moving it, so its buffers are written in place.
    std::pair<mlx::core::array, CohereTranscribeDecoderKVCache> operator()(
        const mlx::core::array& x, const mlx::core::array& encoderHiddenStates,
        const std::optional<mlx::core::array>& selfAttentionMask = std::nullopt,
        const std::optional<mlx::core::array>& crossAttentionMask = std::nullopt,
        std::optional<CohereTranscribeDecoderKVCache> cache = std::nullopt) const;

    int numLayers() const { return static_cast<int>(layerList_.size()); }

private:
    std::shared_ptr<nn::ModuleList> layers_;
    std::vector<std::shared_ptr<TransformerDecoderLayer>> layerList_;
    std::shared_ptr<nn::LayerNorm> finalLayerNorm_;
};

// The text decoder: token embedding plus positions, then the layer stack. Callers use the two children directly.
class TransformerDecoderWrapper : public nn::Module {
public:
    explicit TransformerDecoderWrapper(const CohereTranscribeConfig& config);

    const TransformerDecoderEmbedding& embedding() const { return *embedding_; }
    const TransformerDecoderCore& core() const { return *core_; }

private:
    std::shared_ptr<TransformerDecoderEmbedding> embedding_;
    std::shared_ptr<TransformerDecoderCore> core_;
};

}  // namespace vesk
