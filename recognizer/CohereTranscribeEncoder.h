#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <mlx/mlx.h>

#include "nn/Conv.h"
#include "nn/Dropout.h"
#include "nn/Linear.h"
#include "nn/Module.h"
#include "nn/Normalization.h"
#include "recognizer/CohereTranscribeConfig.h"

namespace vesk {

// Convolutional front of the encoder: three stride-2 stages over (time, frequency), channels last, then a linear
// projection of the flattened (channel, frequency) plane to the model width.
class ConvSubsampling : public nn::Module {
public:
    ConvSubsampling(int featIn, int featOut, int subsamplingFactor, int convChannels);

    // x: features [B, featIn, T]; lengths: valid frames [B] (integers), every frame when absent (and then no
    // mask is applied, since it would keep everything). Returns ([B, T', featOut], lengths int32).
    std::pair<mlx::core::array, mlx::core::array> operator()(const mlx::core::array& x,
                                                             const std::optional<mlx::core::array>& lengths) const;

    // keep[b, t] = t < lengths[b], with trailing unit axes up to x's rank.
    static mlx::core::array createMaskLike(const mlx::core::array& x, const mlx::core::array& lengths);

private:
    int featIn_;
    int featOut_;
    int subsamplingFactor_;
    std::shared_ptr<nn::Conv2d> conv0_;
    std::shared_ptr<nn::Conv2d> conv2_;
    std::shared_ptr<nn::Conv2d> conv3_;
    std::shared_ptr<nn::Conv2d> conv5_;
    std::shared_ptr<nn::Conv2d> conv6_;
    std::shared_ptr<nn::Linear> out_;
};

// Sinusoidal table over relative positions maxLen-1 … -(maxLen-1), grown on demand and kept between calls.
// It has no weights and is not part of the checkpoint.
class RelPositionalEncoding : public nn::Module {
public:
    RelPositionalEncoding(int dModel, int maxLen);

    // x: [B, L, d]. Returns (x unchanged, position embedding [1, 2L-1, d] for relative positions L-1 … -(L-1)).
    std::pair<mlx::core::array, mlx::core::array> operator()(const mlx::core::array& x);

    void materialize(int length, mlx::core::Dtype dtype);
    mlx::core::array createPE(const mlx::core::array& positions, mlx::core::Dtype dtype) const;
    const std::optional<mlx::core::array>& pe() const { return pe_; }

private:
    int dModel_;
    int maxLen_;
    std::optional<mlx::core::array> pe_;
};

class RelPositionMultiHeadAttention : public nn::Module {
public:
    RelPositionMultiHeadAttention(int nHead, int nFeat);

    // x: [B, T, d]; posEmb: [1 or B, 2T-1, d]; mask: bool [B, T, T], true where query or key is padded.
    mlx::core::array operator()(const mlx::core::array& x, const mlx::core::array& posEmb,
                                const std::optional<mlx::core::array>& mask) const;

    // Aligns scores against relative positions so that out[..., i, j] scores query i against position i - j.
    static mlx::core::array relShift(const mlx::core::array& x);

private:
    int nHead_;
    int dK_;
    int nFeat_;
    float scale_;
    std::shared_ptr<nn::Linear> qkvProj_;
    std::shared_ptr<nn::Linear> posProj_;
    std::shared_ptr<nn::Linear> outProj_;
    std::shared_ptr<nn::Dropout> dropout_;
};

class ConformerFeedForward : public nn::Module {
public:
    ConformerFeedForward(int dModel, int dFF);
    mlx::core::array operator()(const mlx::core::array& x) const;

private:
    std::shared_ptr<nn::Linear> linear1_;
    std::shared_ptr<nn::Dropout> dropout_;
    std::shared_ptr<nn::Linear> linear2_;
};

class ConformerConvolution : public nn::Module {
public:
    ConformerConvolution(int dModel, int kernelSize);

    // padMask: bool [B, T], true at padded frames, which are zeroed before the depthwise convolution.
    mlx::core::array operator()(const mlx::core::array& x, const std::optional<mlx::core::array>& padMask) const;

private:
    std::shared_ptr<nn::Conv1d> pointwiseConv1_;
    std::shared_ptr<nn::Conv1d> depthwiseConv_;
    std::shared_ptr<nn::BatchNorm> batchNorm_;
    std::shared_ptr<nn::Conv1d> pointwiseConv2_;
};

class ConformerLayer : public nn::Module {
public:
    ConformerLayer(int dModel, int dFF, int nHeads, int convKernelSize);

    mlx::core::array operator()(const mlx::core::array& x, const mlx::core::array& posEmb,
                                const std::optional<mlx::core::array>& mask,
                                const std::optional<mlx::core::array>& padMask) const;

private:
    std::shared_ptr<nn::LayerNorm> normFeedForward1_;
    std::shared_ptr<ConformerFeedForward> feedForward1_;
    std::shared_ptr<nn::LayerNorm> normSelfAtt_;
    std::shared_ptr<RelPositionMultiHeadAttention> selfAttn_;
    std::shared_ptr<nn::LayerNorm> normConv_;
    std::shared_ptr<ConformerConvolution> conv_;
    std::shared_ptr<nn::LayerNorm> normFeedForward2_;
    std::shared_ptr<ConformerFeedForward> feedForward2_;
    std::shared_ptr<nn::LayerNorm> normOut_;
    std::shared_ptr<nn::Dropout> dropout_;
};

// Thrown when an encoder configuration cannot describe a runnable network.
struct ConformerConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Conformer encoder: log-mel features [B, featIn, T] to hidden states [B, T', dModel] at one eighth of the frame
// rate. Only builds lazy computations; the caller evaluates.
class ConformerEncoder : public nn::Module {
public:
    explicit ConformerEncoder(const CohereTranscribeAudioEncoderConfig& config);

    // Returns (hidden states, valid lengths int32 [B]). Without lengths every frame is valid.
    std::pair<mlx::core::array, mlx::core::array> operator()(
        const mlx::core::array& x, const std::optional<mlx::core::array>& lengths = std::nullopt);

    // padMask [B, L] true at padded frames; attention mask [B, L, L] true where query or key is padded.
    static std::pair<mlx::core::array, mlx::core::array> createMasks(const mlx::core::array& lengths,
                                                                     int maxAudioLength);

    RelPositionalEncoding& positionalEncoding() { return *positionalEncoding_; }
    int dModel() const { return dModel_; }
    int nLayers() const { return nLayers_; }

private:
    int dModel_;
    int nLayers_;
    std::shared_ptr<ConvSubsampling> subsampling_;
    std::shared_ptr<RelPositionalEncoding> positionalEncoding_;
    std::shared_ptr<nn::ModuleList> layers_;
    std::vector<std::shared_ptr<ConformerLayer>> layerList_;
};

}  // namespace vesk
