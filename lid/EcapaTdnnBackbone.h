/*
 * Declares the embedding network as a module whose layers are held in shared pointers and
 * registered by name at construction. The call runs the five convolution stages, then pooling,
 * batch normalisation and the final projection, in that order.
 */
#pragma once

#include <mlx/mlx.h>

#include <memory>

#include "lid/EcapaTdnnConfig.h"
#include "lid/EcapaTdnnLayers.h"
#include "nn/Conv.h"
#include "nn/Module.h"
#include "nn/Normalization.h"

namespace vesk {

// ECAPA-TDNN embedding network: mel frames [B, T, inputSize] -> one embedding per batch row [B, embedDim].
class EcapaTdnnBackbone : public nn::Module {
public:
    explicit EcapaTdnnBackbone(const ecapa::EcapaTdnnConfig& config);
    virtual mlx::core::array operator()(const mlx::core::array& x) const;

    const ecapa::EcapaTdnnConfig& config() const { return config_; }

private:
    // Copy of the construction record, kept so callers can read the sizes the layers were built
    // with.
    ecapa::EcapaTdnnConfig config_;
    std::shared_ptr<ecapa::TDNNBlock> block0_;
    std::shared_ptr<ecapa::SERes2NetBlock> block1_;
    std::shared_ptr<ecapa::SERes2NetBlock> block2_;
    std::shared_ptr<ecapa::SERes2NetBlock> block3_;
    std::shared_ptr<ecapa::TDNNBlock> mfa_;
    std::shared_ptr<ecapa::AttentiveStatisticsPooling> asp_;
    std::shared_ptr<nn::BatchNorm> aspBn_;
    std::shared_ptr<nn::Conv1d> fc_;
};

}  // namespace vesk
