/*
 * Implements the recognizer's text decoder: tokens are embedded with a learned table plus a fixed
 * sinusoidal position table and layer-normalised, then pass through a stack of pre-norm layers
 * (self-attention, cross-attention over encoder states, feed-forward) and a final layer norm.
 * Key/value caches travel by value: each call takes the previous cache, each layer moves its slot
 * in and out, and the updated cache is returned for the next step. Self-attention keys and values
 * grow in a preallocated buffer; cross-attention keys and values are projected once and then
 * reused.
 */
#include "recognizer/CohereTranscribeDecoder.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "nn/Activations.h"

namespace mx = mlx::core;

namespace vesk {

namespace {

// hidden_size must be even because the position table pairs a sine and a cosine column, and
// divisible by the head count so each head gets hidden_size / heads columns; zero layers or a zero
// maxSequenceLength are accepted.
const CohereTranscribeConfig& checked(const CohereTranscribeConfig& config) {
    const auto& d = config.decoder();
    auto fail = [](const std::string& why) {
        throw TransformerDecoderConfigError("Invalid decoder configuration: " + why);
    };
    if (d.hiddenSize <= 0 || d.hiddenSize % 2 != 0) fail("hidden_size must be a positive even number");
    if (d.numAttentionHeads <= 0 || d.hiddenSize % d.numAttentionHeads != 0)
        fail("hidden_size must be a multiple of a positive num_attention_heads");
    if (d.innerSize <= 0 || d.numLayers < 0 || d.maxSequenceLength < 0 || config.vocabSize <= 0)
        fail("sizes must be positive");
    return config;
}

// Position p and pair i give the angle p * exp(2i * coefficient). Stacking sin and cos on a new
// last axis and reshaping interleaves them, so column 2i holds the sine and 2i+1 the cosine. E.g.
// hiddenSize 4, p = 1: the row is [sin 1, cos 1, sin d, cos d] / 2 with d = exp(2 * coefficient).
// The table is evaluated once here, so lookups never recompute it.
mx::array buildPositionTable(int hiddenSize, int maxSequenceLength) {
    const int half = hiddenSize / 2;
    auto pos = mx::reshape(mx::arange(0.0, static_cast<double>(maxSequenceLength), 1.0, mx::float32),
                           {maxSequenceLength, 1});
    const float coefficient = -9.2103405f / static_cast<float>(hiddenSize);
    auto evenIndex = mx::astype(mx::arange(0, hiddenSize, 2), mx::float32);
    auto div = mx::reshape(mx::exp(evenIndex * mx::array(coefficient)), {1, half});
    auto angle = pos * div;
    auto table = mx::reshape(mx::stack({mx::sin(angle), mx::cos(angle)}, -1), {maxSequenceLength, hiddenSize});
    const auto norm = static_cast<float>(std::sqrt(static_cast<double>(hiddenSize)));
    auto posEnc = mx::divide(table, mx::array(norm));
    mx::eval(posEnc);
    return posEnc;
}

// Lower-cases the name, rewrites each "swish" to "silu", and maps anything other than exactly gelu
// or silu to relu: "Swish" gives silu, "GELU" gives gelu, "gelu_new" gives relu. Each search
// resumes four characters on, past the inserted "silu".
std::string activationName(const std::string& hiddenAct) {
    std::string name;
    for (unsigned char ch : hiddenAct) name.push_back(static_cast<char>(std::tolower(ch)));
    for (auto at = name.find("swish"); at != std::string::npos; at = name.find("swish", at + 4))
        name.replace(at, 5, "silu");
    return (name == "gelu" || name == "silu") ? name : "relu";
}

}  // namespace

// ---------------------------------------------------------------- positions and embedding

FixedPositionalEncoding::FixedPositionalEncoding(int hiddenSize, int maxSequenceLength)
    : hiddenSize_(hiddenSize),
      maxSequenceLength_(maxSequenceLength),
      posEnc_(buildPositionTable(hiddenSize, maxSequenceLength)) {}

// positions is [B, T] of row indices into the table, cast to int32, so they lie in [0,
// maxSequenceLength); the gathered rows are reshaped to [B, T, hiddenSize].
mx::array FixedPositionalEncoding::operator()(const mx::array& positions) const {
    const int b = positions.shape(0), t = positions.shape(1);
    auto rows = mx::take(posEnc_, mx::astype(mx::flatten(positions), mx::int32), 0);
    return mx::reshape(rows, {b, t, hiddenSize_});
}

TransformerDecoderEmbedding::TransformerDecoderEmbedding(int vocabSize, int hiddenSize, int maxSequenceLength) {
    tokenEmbedding_ = registerModule("token_embedding", std::make_shared<nn::Embedding>(vocabSize, hiddenSize));
    layerNorm_ = registerModule("layer_norm", std::make_shared<nn::LayerNorm>(hiddenSize, 1e-5f));
    // The position table is computed rather than learned and is held directly, not passed to
    // registerModule like the two layers above.
    positionEmbedding_ = std::make_shared<FixedPositionalEncoding>(hiddenSize, maxSequenceLength);
}

mx::array TransformerDecoderEmbedding::operator()(const mx::array& tokens, const mx::array& positions) const {
    return (*layerNorm_)((*tokenEmbedding_)(tokens) + (*positionEmbedding_)(positions));
}

// ---------------------------------------------------------------- attention

DecoderAttention::DecoderAttention(int hiddenSize, int numHeads, int layerIdx, int maxPositions)
    : hiddenSize_(hiddenSize),
      numHeads_(numHeads),
      headDim_(hiddenSize / numHeads),
      layerIdx_(layerIdx),
      maxPositions_(maxPositions),
      scale_(static_cast<float>(std::pow(static_cast<double>(hiddenSize / numHeads), -0.5))) {
    // One fused projection to 3 * hiddenSize: queries, keys and values are consecutive
    // hiddenSize-wide blocks, which perHead and the row-range calls below rely on. scale_ is 1 /
    // sqrt(headDim), with headDim from integer division.
    qkvProj_ = registerModule("qkv_proj", std::make_shared<nn::Linear>(hiddenSize, 3 * hiddenSize));
    outProj_ = registerModule("out_proj", std::make_shared<nn::Linear>(hiddenSize, hiddenSize));
}

// Picks block index out of parts along the last axis (parts 3, index 1 gives the keys) and turns
// [B, T, hiddenSize] into [B, heads, T, headDim] for the attention kernel; with parts 1 the input
// already is one block.
mx::array DecoderAttention::perHead(const mx::array& projected, int index, int parts) const {
    const int b = projected.shape(0), t = projected.shape(1);
    auto one = projected;
    if (parts > 1) {
        auto split = mx::reshape(projected, {b, t, parts, hiddenSize_});
        one = mx::slice(split, {0, 0, index, 0}, {b, t, index + 1, hiddenSize_});
    }
    return mx::transpose(mx::reshape(one, {b, t, numHeads_, headDim_}), {0, 2, 1, 3});
}

// Writes update [B, heads, t, headDim] at offset filled along axis 2. When capacity suffices it is
// written in place; otherwise a buffer of max(needed, maxPositions, twice the old capacity) is
// built from the filled prefix, the update and zero padding. E.g. maxPositions 8: a 5-token prompt
// gives capacity 8, tokens 6 to 8 are written in place, and the ninth grows it to 16.
mx::array DecoderAttention::appendPositions(std::optional<mx::array> buffer, const mx::array& update,
                                            int filled) const {
    const int b = update.shape(0), t = update.shape(2), needed = filled + t;
    if (buffer && buffer->shape(2) >= needed) {
        // The buffer is handed over (not kept here), so a buffer nobody else holds can be written in place.
        mx::array full = std::move(*buffer);
        buffer.reset();
        return mx::slice_update(std::move(full), update, mx::Shape{0, 0, filled, 0},
                                mx::Shape{b, numHeads_, needed, headDim_});
    }
    const int capacity = std::max({needed, maxPositions_, buffer ? 2 * buffer->shape(2) : 0});
    std::vector<mx::array> parts;
    if (buffer && filled > 0) parts.push_back(mx::slice(*buffer, {0, 0, 0, 0}, {b, numHeads_, filled, headDim_}));
    parts.push_back(update);
    if (capacity > needed) parts.push_back(mx::zeros({b, numHeads_, capacity - needed, headDim_}, update.dtype()));
    return parts.size() == 1 ? update : mx::concatenate(parts, 2);
}

std::pair<mx::array, CohereTranscribeDecoderLayerKVCache> DecoderAttention::operator()(
    const mx::array& x, const std::optional<mx::array>& contextStates, const std::optional<mx::array>& attentionMask,
    std::optional<CohereTranscribeDecoderLayerKVCache> cache, bool isCrossAttention) const {
    const int b = x.shape(0), t = x.shape(1), h = hiddenSize_;
    // A missing cache starts empty; the cache is moved in and returned updated, so the caller must
    // pass the returned one into the next call.
    auto layer = cache ? std::move(*cache) : CohereTranscribeDecoderLayerKVCache{};
    auto attend = [&](const mx::array& queries, const mx::array& keys, const mx::array& values) {
        // No mask is built here: whatever attentionMask holds, or none, is used in both the cross
        // and self paths.
        auto out = mx::fast::scaled_dot_product_attention(queries, keys, values, scale_, "", attentionMask);
        return (*outProj_)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {b, t, h}));
    };

    if (isCrossAttention) {
        // Once the encoder states' keys and values are cached, a step needs only its queries: rows [0, H) of
        // the projection.
        auto queries = perHead((*qkvProj_)(x, 0, h), 0, 1);
        // Cross keys and values come from contextStates, or x when absent, and are reused whenever
        // the cache marks them present, even if different encoder states arrive later; new encoder
        // output therefore needs a fresh cache.
        if (!(layer.isCrossUpdated && layer.crossKeys && layer.crossValues)) {
            auto keysAndValues = (*qkvProj_)(contextStates.value_or(x), h, 3 * h);
            layer.crossKeys = perHead(keysAndValues, 0, 2);
            layer.crossValues = perHead(keysAndValues, 1, 2);
            layer.isCrossUpdated = true;
        }
        auto out = attend(queries, *layer.crossKeys, *layer.crossValues);
        return {out, std::move(layer)};
    }

    std::optional<mx::array> queries, keys, values;
    // With contextStates, queries come from x and keys and values from the context; otherwise all
    // three come from one projection of x.
    if (contextStates) {
        queries = perHead((*qkvProj_)(x, 0, h), 0, 1);
        auto keysAndValues = (*qkvProj_)(*contextStates, h, 3 * h);
        keys = perHead(keysAndValues, 0, 2);
        values = perHead(keysAndValues, 1, 2);
    } else {
        auto projected = (*qkvProj_)(x);
        queries = perHead(projected, 0, 3);
        keys = perHead(projected, 1, 3);
        values = perHead(projected, 2, 3);
    }
    // filled counts only when both buffers exist. E.g. selfLength 5 plus one new token gives
    // length 6, the rows attention then reads.
    const int filled = layer.selfKeys && layer.selfValues ? static_cast<int>(layer.selfLength) : 0;
    const int length = filled + keys->shape(2);
    layer.selfKeys = appendPositions(std::move(layer.selfKeys), *keys, filled);
    layer.selfValues = appendPositions(std::move(layer.selfValues), *values, filled);
    layer.selfLength = length;
    // Attention reads only the filled prefix of the buffers (a view).
    auto prefix = [&](const mx::array& buffer) {
        return buffer.shape(2) == length ? buffer : mx::slice(buffer, {0, 0, 0, 0}, {b, numHeads_, length, headDim_});
    };
    auto out = attend(*queries, prefix(*layer.selfKeys), prefix(*layer.selfValues));
    return {out, std::move(layer)};
}

// ---------------------------------------------------------------- feed-forward, layer, core

DecoderFeedForward::DecoderFeedForward(int hiddenSize, int innerSize, const std::string& hiddenAct)
    : activation_(activationName(hiddenAct)) {
    denseIn_ = registerModule("dense_in", std::make_shared<nn::Linear>(hiddenSize, innerSize));
    denseOut_ = registerModule("dense_out", std::make_shared<nn::Linear>(innerSize, hiddenSize));
}

mx::array DecoderFeedForward::operator()(const mx::array& x) const {
    auto h = (*denseIn_)(x);
    if (activation_ == "gelu")
        h = nn::gelu(h);
    else if (activation_ == "silu")
        h = nn::silu(h);
    else
        h = nn::relu(h);
    return (*denseOut_)(h);
}

TransformerDecoderLayer::TransformerDecoderLayer(int hiddenSize, int innerSize, int numHeads, int layerIdx,
                                                 int maxPositions) {
    layerNorm1_ = registerModule("layer_norm_1", std::make_shared<nn::LayerNorm>(hiddenSize, 1e-5f));
    // Only the self-attention sub-layer receives maxPositions, which sets its buffer
    // preallocation.
    firstSubLayer_ = registerModule("first_sub_layer",
                                    std::make_shared<DecoderAttention>(hiddenSize, numHeads, layerIdx, maxPositions));
    layerNorm2_ = registerModule("layer_norm_2", std::make_shared<nn::LayerNorm>(hiddenSize, 1e-5f));
    secondSubLayer_ =
        registerModule("second_sub_layer", std::make_shared<DecoderAttention>(hiddenSize, numHeads, layerIdx));
    layerNorm3_ = registerModule("layer_norm_3", std::make_shared<nn::LayerNorm>(hiddenSize, 1e-5f));
    // The feed-forward is always built with relu here, whatever activation a configuration names.
    thirdSubLayer_ =
        registerModule("third_sub_layer", std::make_shared<DecoderFeedForward>(hiddenSize, innerSize, "relu"));
}

std::pair<mx::array, CohereTranscribeDecoderLayerKVCache> TransformerDecoderLayer::operator()(
    const mx::array& input, const mx::array& encoderHiddenStates, const std::optional<mx::array>& selfAttentionMask,
    const std::optional<mx::array>& crossAttentionMask, CohereTranscribeDecoderLayerKVCache cache) const {
    // Pre-norm residual block: each sub-layer reads a layer-normalised copy and its output is
    // added to the running sum. The cache passes through self-attention, which grows its self
    // buffers, then cross-attention, which fills its cross keys, so the returned cache holds both.
    auto [a, afterSelf] =
        (*firstSubLayer_)((*layerNorm1_)(input), std::nullopt, selfAttentionMask, std::move(cache), false);
    auto x = input + a;
    auto [c, afterCross] =
        (*secondSubLayer_)((*layerNorm2_)(x), encoderHiddenStates, crossAttentionMask, std::move(afterSelf), true);
    x = x + c;
    x = x + (*thirdSubLayer_)((*layerNorm3_)(x));
    return {x, afterCross};
}

TransformerDecoderCore::TransformerDecoderCore(int hiddenSize, int innerSize, int numHeads, int numLayers,
                                               int maxPositions) {
    layers_ = registerModule("layers", std::make_shared<nn::ModuleList>());
    for (int i = 0; i < numLayers; ++i) {
        layerList_.push_back(
            std::make_shared<TransformerDecoderLayer>(hiddenSize, innerSize, numHeads, i, maxPositions));
        layers_->push_back(layerList_.back());
    }
    finalLayerNorm_ = registerModule("final_layer_norm", std::make_shared<nn::LayerNorm>(hiddenSize, 1e-5f));
}

std::pair<mx::array, CohereTranscribeDecoderKVCache> TransformerDecoderCore::operator()(
    const mx::array& input, const mx::array& encoderHiddenStates, const std::optional<mx::array>& selfAttentionMask,
    const std::optional<mx::array>& crossAttentionMask, std::optional<CohereTranscribeDecoderKVCache> cache) const {
    auto next = cache ? std::move(*cache) : CohereTranscribeDecoderKVCache{};
    // Resizing pads a shorter or empty cache with empty layer entries; each entry is moved into
    // its layer and replaced by the one returned.
    next.layers.resize(layerList_.size());

    auto x = input;
    for (size_t i = 0; i < layerList_.size(); ++i) {
        auto [y, layerCache] = (*layerList_[i])(x, encoderHiddenStates, selfAttentionMask, crossAttentionMask,
                                                std::move(next.layers[i]));
        x = y;
        next.layers[i] = std::move(layerCache);
    }
    // sequenceLength follows layer 0's self-attention length; with no layers, or no self keys, it
    // keeps its previous value.
    if (!next.layers.empty() && next.layers[0].selfKeys) next.sequenceLength = next.layers[0].selfLength;
    return {(*finalLayerNorm_)(x), std::move(next)};
}

// ---------------------------------------------------------------- wrapper

TransformerDecoderWrapper::TransformerDecoderWrapper(const CohereTranscribeConfig& config) {
    // checked() throws before any layer is built; the int64 sizes are then narrowed to int for the
    // layer constructors.
    const auto& d = checked(config).decoder();
    const auto hidden = static_cast<int>(d.hiddenSize);
    embedding_ = registerModule("embedding",
                                std::make_shared<TransformerDecoderEmbedding>(
                                    static_cast<int>(config.vocabSize), hidden, static_cast<int>(d.maxSequenceLength)));
    core_ = registerModule("core", std::make_shared<TransformerDecoderCore>(
                                       hidden, static_cast<int>(d.innerSize), static_cast<int>(d.numAttentionHeads),
                                       static_cast<int>(d.numLayers), static_cast<int>(d.maxSequenceLength)));
}

}  // namespace vesk
