#include "recognizer/CohereTranscribeDecoder.h"

#include <cctype>
#include <cmath>

#include "nn/Activations.h"

namespace mx = mlx::core;

namespace vesk {

namespace {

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

mx::array FixedPositionalEncoding::operator()(const mx::array& positions) const {
    const int b = positions.shape(0), t = positions.shape(1);
    auto rows = mx::take(posEnc_, mx::astype(mx::flatten(positions), mx::int32), 0);
    return mx::reshape(rows, {b, t, hiddenSize_});
}

TransformerDecoderEmbedding::TransformerDecoderEmbedding(int vocabSize, int hiddenSize, int maxSequenceLength) {
    tokenEmbedding_ = registerModule("token_embedding", std::make_shared<nn::Embedding>(vocabSize, hiddenSize));
    layerNorm_ = registerModule("layer_norm", std::make_shared<nn::LayerNorm>(hiddenSize, 1e-5f));
    positionEmbedding_ = std::make_shared<FixedPositionalEncoding>(hiddenSize, maxSequenceLength);
}

mx::array TransformerDecoderEmbedding::operator()(const mx::array& tokens, const mx::array& positions) const {
    return (*layerNorm_)((*tokenEmbedding_)(tokens) + (*positionEmbedding_)(positions));
}

// ---------------------------------------------------------------- attention

DecoderAttention::DecoderAttention(int hiddenSize, int numHeads, int layerIdx)
    : hiddenSize_(hiddenSize),
      numHeads_(numHeads),
      headDim_(hiddenSize / numHeads),
      layerIdx_(layerIdx),
      scale_(static_cast<float>(std::pow(static_cast<double>(hiddenSize / numHeads), -0.5))) {
    qkvProj_ = registerModule("qkv_proj", std::make_shared<nn::Linear>(hiddenSize, 3 * hiddenSize));
    outProj_ = registerModule("out_proj", std::make_shared<nn::Linear>(hiddenSize, hiddenSize));
}

mx::array DecoderAttention::perHead(const mx::array& projected, int index) const {
    const int b = projected.shape(0), t = projected.shape(1);
    auto split = mx::reshape(projected, {b, t, 3, hiddenSize_});
    auto one = mx::slice(split, {0, 0, index, 0}, {b, t, index + 1, hiddenSize_});
    return mx::transpose(mx::reshape(one, {b, t, numHeads_, headDim_}), {0, 2, 1, 3});
}

std::pair<mx::array, CohereTranscribeDecoderLayerKVCache> DecoderAttention::operator()(
    const mx::array& x, const std::optional<mx::array>& contextStates, const std::optional<mx::array>& attentionMask,
    const std::optional<CohereTranscribeDecoderLayerKVCache>& cache, bool isCrossAttention) const {
    const int b = x.shape(0), t = x.shape(1);
    auto projectedX = (*qkvProj_)(x);
    auto queries = perHead(projectedX, 0);
    auto layer = cache.value_or(CohereTranscribeDecoderLayerKVCache{});
    // Keys and values come from the context when there is one; otherwise the queries' own projection serves.
    auto projectedContext = [&] { return contextStates ? (*qkvProj_)(*contextStates) : projectedX; };

    mx::array keys = queries;
    mx::array values = queries;
    if (isCrossAttention) {
        if (layer.isCrossUpdated && layer.crossKeys && layer.crossValues) {
            keys = *layer.crossKeys;
            values = *layer.crossValues;
        } else {
            auto projected = projectedContext();
            keys = perHead(projected, 1);
            values = perHead(projected, 2);
            layer.crossKeys = keys;
            layer.crossValues = values;
            layer.isCrossUpdated = true;
        }
    } else {
        auto projected = projectedContext();
        keys = perHead(projected, 1);
        values = perHead(projected, 2);
        if (layer.selfKeys && layer.selfValues) {
            keys = mx::concatenate({*layer.selfKeys, keys}, 2);
            values = mx::concatenate({*layer.selfValues, values}, 2);
        }
        layer.selfKeys = keys;
        layer.selfValues = values;
    }

    auto out = mx::fast::scaled_dot_product_attention(queries, keys, values, scale_, "", attentionMask);
    out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {b, t, hiddenSize_});
    return {(*outProj_)(out), layer};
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

TransformerDecoderLayer::TransformerDecoderLayer(int hiddenSize, int innerSize, int numHeads, int layerIdx) {
    layerNorm1_ = registerModule("layer_norm_1", std::make_shared<nn::LayerNorm>(hiddenSize, 1e-5f));
    firstSubLayer_ = registerModule("first_sub_layer", std::make_shared<DecoderAttention>(hiddenSize, numHeads, layerIdx));
    layerNorm2_ = registerModule("layer_norm_2", std::make_shared<nn::LayerNorm>(hiddenSize, 1e-5f));
    secondSubLayer_ =
        registerModule("second_sub_layer", std::make_shared<DecoderAttention>(hiddenSize, numHeads, layerIdx));
    layerNorm3_ = registerModule("layer_norm_3", std::make_shared<nn::LayerNorm>(hiddenSize, 1e-5f));
    thirdSubLayer_ =
        registerModule("third_sub_layer", std::make_shared<DecoderFeedForward>(hiddenSize, innerSize, "relu"));
}

std::pair<mx::array, CohereTranscribeDecoderLayerKVCache> TransformerDecoderLayer::operator()(
    const mx::array& input, const mx::array& encoderHiddenStates, const std::optional<mx::array>& selfAttentionMask,
    const std::optional<mx::array>& crossAttentionMask, const CohereTranscribeDecoderLayerKVCache& cache) const {
    auto [a, afterSelf] = (*firstSubLayer_)((*layerNorm1_)(input), std::nullopt, selfAttentionMask, cache, false);
    auto x = input + a;
    auto [c, afterCross] =
        (*secondSubLayer_)((*layerNorm2_)(x), encoderHiddenStates, crossAttentionMask, afterSelf, true);
    x = x + c;
    x = x + (*thirdSubLayer_)((*layerNorm3_)(x));
    return {x, afterCross};
}

TransformerDecoderCore::TransformerDecoderCore(int hiddenSize, int innerSize, int numHeads, int numLayers) {
    layers_ = registerModule("layers", std::make_shared<nn::ModuleList>());
    for (int i = 0; i < numLayers; ++i) {
        layerList_.push_back(std::make_shared<TransformerDecoderLayer>(hiddenSize, innerSize, numHeads, i));
        layers_->push_back(layerList_.back());
    }
    finalLayerNorm_ = registerModule("final_layer_norm", std::make_shared<nn::LayerNorm>(hiddenSize, 1e-5f));
}

std::pair<mx::array, CohereTranscribeDecoderKVCache> TransformerDecoderCore::operator()(
    const mx::array& input, const mx::array& encoderHiddenStates, const std::optional<mx::array>& selfAttentionMask,
    const std::optional<mx::array>& crossAttentionMask, const std::optional<CohereTranscribeDecoderKVCache>& cache) const {
    CohereTranscribeDecoderKVCache next;
    next.sequenceLength = cache ? cache->sequenceLength : 0;
    if (cache) next.layers = cache->layers;
    next.layers.resize(layerList_.size());

    auto x = input;
    for (size_t i = 0; i < layerList_.size(); ++i) {
        auto [y, layerCache] =
            (*layerList_[i])(x, encoderHiddenStates, selfAttentionMask, crossAttentionMask, next.layers[i]);
        x = y;
        next.layers[i] = std::move(layerCache);
    }
    if (!next.layers.empty() && next.layers[0].selfKeys) next.sequenceLength = next.layers[0].selfKeys->shape(2);
    return {(*finalLayerNorm_)(x), std::move(next)};
}

// ---------------------------------------------------------------- wrapper

TransformerDecoderWrapper::TransformerDecoderWrapper(const CohereTranscribeConfig& config) {
    const auto& d = checked(config).decoder();
    const auto hidden = static_cast<int>(d.hiddenSize);
    embedding_ = registerModule("embedding",
                                std::make_shared<TransformerDecoderEmbedding>(
                                    static_cast<int>(config.vocabSize), hidden, static_cast<int>(d.maxSequenceLength)));
    core_ = registerModule("core", std::make_shared<TransformerDecoderCore>(hidden, static_cast<int>(d.innerSize),
                                                                            static_cast<int>(d.numAttentionHeads),
                                                                            static_cast<int>(d.numLayers)));
}

}  // namespace vesk
