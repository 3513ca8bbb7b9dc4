/*
 * Maps a speaker embedding to log-probabilities over the language classes: leaky relu and batch
 * normalisation on the embedding, one DNN block (linear, leaky relu, batch normalisation), then a
 * linear layer to the classes and a log-softmax. Each module is registered under its own name
 * ("norm", "DNN", "block_0", "linear", "w", "out"), so the parameter names follow that nesting.
 */
#include "lid/EcapaClassifier.h"

#include "nn/Activations.h"

namespace vesk {

namespace mx = mlx::core;

namespace {

constexpr float kLeakySlope = 0.01f;

std::shared_ptr<nn::BatchNorm> batchNorm(int features) {
    return std::make_shared<nn::BatchNorm>(features, 1e-5f, 0.1f, true, true);
}

}  // namespace

namespace ecapa {

DNNLinear::DNNLinear(int inFeatures, int outFeatures) {
    w_ = registerModule("w", std::make_shared<nn::Linear>(inFeatures, outFeatures, true));
}

mx::array DNNLinear::operator()(const mx::array& x) const {
    return (*w_)(x);
}

DNNBlock::DNNBlock(int inFeatures, int outFeatures) {
    linear_ = registerModule("linear", std::make_shared<DNNLinear>(inFeatures, outFeatures));
    norm_ = registerModule("norm", batchNorm(outFeatures));
}

mx::array DNNBlock::operator()(const mx::array& x) const {
    return (*norm_)(nn::leakyRelu((*linear_)(x), kLeakySlope));
}

DNN::DNN(int inFeatures, int outFeatures) {
    block0_ = registerModule("block_0", std::make_shared<DNNBlock>(inFeatures, outFeatures));
}

mx::array DNN::operator()(const mx::array& x) const {
    return (*block0_)(x);
}

}  // namespace ecapa

EcapaClassifier::EcapaClassifier(const lid::EcapaTdnnConfig& config) {
    const int embedding = ecapa::layerSize(config.embeddingDim);
    const int hidden = ecapa::layerSize(config.classifierHiddenDim);
    norm_ = registerModule("norm", batchNorm(embedding));
    dnn_ = registerModule("DNN", std::make_shared<ecapa::DNN>(embedding, hidden));
    out_ =
        registerModule("out", std::make_shared<ecapa::ClassifierLinear>(hidden, ecapa::layerSize(config.numClasses)));
}

mx::array EcapaClassifier::operator()(const mx::array& x) const {
    mx::array h = x;
    // Only a three-dimensional input is squeezed, axis 1 tried first: [B, 1, E] and [B, E, 1]
    // become [B, E], and [B, 1, 1] becomes [B, 1].
    if (h.ndim() == 3) {
        if (h.shape(1) == 1) {
            h = mx::squeeze(h, 1);
        } else if (h.shape(2) == 1) {
            h = mx::squeeze(h, 2);
        }
    }
    // Activation before normalisation, the same order as inside DNNBlock.
    h = (*norm_)(nn::leakyRelu(h, kLeakySlope));
    h = (*dnn_)(h);
    const mx::array logits = (*out_)(h);
    // Log-softmax: logits [0, ln 3] have logsumexp ln 4, giving [-ln 4, ln 3 - ln 4],
    // probabilities 0.25 and 0.75.
    return mx::subtract(logits, mx::logsumexp(logits, -1, true));
}

}  // namespace vesk
