#pragma once

#include <mlx/mlx.h>

#include <memory>

#include "lid/EcapaTdnnConfig.h"
#include "nn/Linear.h"
#include "nn/Module.h"
#include "nn/Normalization.h"

namespace vesk {

namespace ecapa {

// A linear layer mounted one level down (under "w"), as the checkpoint names it.
class DNNLinear : public nn::Module {
public:
    DNNLinear(int inFeatures, int outFeatures);
    virtual mlx::core::array operator()(const mlx::core::array& x) const;

private:
    std::shared_ptr<nn::Linear> w_;
};

using ClassifierLinear = DNNLinear;

// Linear, leaky relu, batch normalisation.
class DNNBlock : public nn::Module {
public:
    DNNBlock(int inFeatures, int outFeatures);
    virtual mlx::core::array operator()(const mlx::core::array& x) const;

private:
    std::shared_ptr<DNNLinear> linear_;
    std::shared_ptr<nn::BatchNorm> norm_;
};

class DNN : public nn::Module {
public:
    DNN(int inFeatures, int outFeatures);
    virtual mlx::core::array operator()(const mlx::core::array& x) const;

private:
    std::shared_ptr<DNNBlock> block0_;
};

}  // namespace ecapa

// Embedding [B, E] (or [B, 1, E], [B, E, 1]) -> log-probabilities over the language classes [B, K].
class EcapaClassifier : public nn::Module {
public:
    explicit EcapaClassifier(const lid::EcapaTdnnConfig& config);
    virtual mlx::core::array operator()(const mlx::core::array& x) const;

private:
    std::shared_ptr<nn::BatchNorm> norm_;
    std::shared_ptr<ecapa::DNN> dnn_;
    std::shared_ptr<ecapa::ClassifierLinear> out_;
};

}  // namespace vesk
