#pragma once

#include <mlx/mlx.h>

#include <memory>
#include <vector>

#include "nn/Conv.h"
#include "nn/Module.h"
#include "nn/Normalization.h"

// The building blocks of the ECAPA-TDNN embedding network. All data is channels-last, [batch, time, channels].
namespace vesk::ecapa {

// Mirrors the time axis about its first and last frame without repeating them; the padding is cut to T - 1 frames
// so a short sequence can still be mirrored.
mlx::core::array ecapaReflectPadTime(const mlx::core::array& x, int pad);

// Dilated convolution, then relu, then batch normalisation.
class TDNNBlock : public nn::Module {
public:
    TDNNBlock(int inChannels, int outChannels, int kernelSize, int dilation, int groups, bool reflectPadding);
    virtual mlx::core::array operator()(const mlx::core::array& x) const;

    int padding() const { return padding_; }
    bool reflectPadding() const { return reflectPadding_; }

private:
    int padding_;
    bool reflectPadding_;
    std::shared_ptr<nn::Conv1d> conv_;
    std::shared_ptr<nn::BatchNorm> norm_;
};

// Hierarchical sub-band convolutions: each sub-band after the first sees its own channels plus the previous
// sub-band's output.
class Res2NetBlock : public nn::Module {
public:
    Res2NetBlock(int channels, int kernelSize, int dilation, int scale, bool reflectPadding);
    virtual mlx::core::array operator()(const mlx::core::array& x) const;

    int scale() const { return scale_; }

private:
    int scale_;
    std::vector<std::shared_ptr<TDNNBlock>> blocks_;
};

// Squeeze-and-excitation: one gate per channel from the mean over time.
class SEBlock : public nn::Module {
public:
    SEBlock(int inChannels, int bottleneckChannels);
    virtual mlx::core::array operator()(const mlx::core::array& x) const;

private:
    std::shared_ptr<nn::Conv1d> conv1_;
    std::shared_ptr<nn::Conv1d> conv2_;
};

class SERes2NetBlock : public nn::Module {
public:
    SERes2NetBlock(int channels, int kernelSize, int dilation, int res2netScale, int seChannels, bool reflectPadding);
    virtual mlx::core::array operator()(const mlx::core::array& x) const;

private:
    std::shared_ptr<TDNNBlock> tdnn1_;
    std::shared_ptr<Res2NetBlock> res2netBlock_;
    std::shared_ptr<TDNNBlock> tdnn2_;
    std::shared_ptr<SEBlock> seBlock_;
};

// Attention-weighted mean and deviation over time: [B, T, C] -> [B, 2C].
class AttentiveStatisticsPooling : public nn::Module {
public:
    AttentiveStatisticsPooling(int channels, int attentionChannels, bool globalContext);
    virtual mlx::core::array operator()(const mlx::core::array& x) const;

    bool globalContext() const { return globalContext_; }

private:
    bool globalContext_;
    std::shared_ptr<TDNNBlock> tdnn_;
    std::shared_ptr<nn::Conv1d> conv_;
};

}  // namespace vesk::ecapa
