#include "lid/EcapaTdnnBackbone.h"

#include <limits>
#include <stdexcept>

namespace vesk {

namespace mx = mlx::core;

namespace {

// Shapes that cannot run are refused here with a readable text instead of failing deep inside a convolution.
void checkRunnable(const ecapa::EcapaTdnnConfig& config) {
    if (config.kernelSizes.size() < 5 || config.dilations.size() < 5) {
        throw std::invalid_argument("ECAPA-TDNN backbone needs five kernel sizes and five dilations");
    }
    if (config.res2netScale <= 0 || config.channels % config.res2netScale != 0) {
        throw std::invalid_argument("ECAPA-TDNN backbone res2net scale must be positive and divide the channels");
    }
    constexpr std::int64_t kLargest = std::numeric_limits<int>::max();
    for (std::size_t i = 0; i < 5; ++i) {
        const bool res2netStage = i >= 1 && i <= 3;
        // At scale 1 a Res2Net stage has no convolution, so its kernel and dilation are never used.
        if (res2netStage && config.res2netScale == 1) continue;
        const std::int64_t kernel = config.kernelSizes[i];
        // Only the three SE-Res2Net stages read a dilation.
        const std::int64_t dilation = res2netStage ? config.dilations[i] : 1;
        if (kernel <= 0 || kernel > kLargest) {
            throw std::invalid_argument("ECAPA-TDNN backbone kernel sizes must be positive");
        }
        if (dilation <= 0 || dilation > kLargest || (kernel - 1) * dilation > kLargest) {
            throw std::invalid_argument("ECAPA-TDNN backbone dilations must be positive and keep the padding in range");
        }
        // The padding d·(k − 1)/2 on each side keeps the frame count only when d·(k − 1) is even: the frames of
        // the three stages are concatenated and must line up.
        if ((kernel - 1) * dilation % 2 != 0) {
            throw std::invalid_argument("ECAPA-TDNN backbone kernel size " + std::to_string(kernel) + " with dilation " +
                                        std::to_string(dilation) + " changes the number of frames");
        }
    }
    // The pooling reads nine times the channel width.
    if (config.channels > std::numeric_limits<int>::max() / 9) {
        throw std::invalid_argument("ECAPA-TDNN backbone channel width is out of range");
    }
}

// The kernel and dilation of a Res2Net stage; any placeholder at scale 1, where the stage has no convolution.
int stageSize(const ecapa::EcapaTdnnConfig& config, std::int64_t value) {
    return config.res2netScale == 1 ? 1 : ecapa::layerSize(value);
}

}  // namespace

EcapaTdnnBackbone::EcapaTdnnBackbone(const ecapa::EcapaTdnnConfig& config) : config_(config) {
    checkRunnable(config);
    const int channels = ecapa::layerSize(config.channels);
    const int scale = ecapa::layerSize(config.res2netScale);
    const int se = ecapa::layerSize(config.seChannels);
    const bool reflect = config.reflectPadding;
    const auto& kernels = config.kernelSizes;
    const auto& dilations = config.dilations;

    block0_ = registerModule("block0", std::make_shared<ecapa::TDNNBlock>(ecapa::layerSize(config.inputSize), channels,
                                                                          ecapa::layerSize(kernels[0]), 1, 1, reflect));
    block1_ = registerModule(
        "block1", std::make_shared<ecapa::SERes2NetBlock>(channels, stageSize(config, kernels[1]),
                                                          stageSize(config, dilations[1]), scale, se, reflect));
    block2_ = registerModule(
        "block2", std::make_shared<ecapa::SERes2NetBlock>(channels, stageSize(config, kernels[2]),
                                                          stageSize(config, dilations[2]), scale, se, reflect));
    block3_ = registerModule(
        "block3", std::make_shared<ecapa::SERes2NetBlock>(channels, stageSize(config, kernels[3]),
                                                          stageSize(config, dilations[3]), scale, se, reflect));
    mfa_ = registerModule("mfa", std::make_shared<ecapa::TDNNBlock>(channels * 3, channels * 3,
                                                                    ecapa::layerSize(kernels[4]), 1, 1, reflect));
    asp_ = registerModule("asp", std::make_shared<ecapa::AttentiveStatisticsPooling>(
                                     channels * 3, ecapa::layerSize(config.attentionChannels), config.globalContext));
    aspBn_ = registerModule("asp_bn", std::make_shared<nn::BatchNorm>(channels * 6, 1e-5f, 0.1f, true, true));
    fc_ = registerModule("fc", std::make_shared<nn::Conv1d>(channels * 6, ecapa::layerSize(config.embedDim), 1));
}

mx::array EcapaTdnnBackbone::operator()(const mx::array& x) const {
    const mx::array h0 = (*block0_)(x);
    const mx::array h1 = (*block1_)(h0);
    const mx::array h2 = (*block2_)(h1);
    const mx::array h3 = (*block3_)(h2);
    // Aggregation takes the three SE-Res2Net outputs only; block0's output is left out on purpose.
    const mx::array aggregated = (*mfa_)(mx::concatenate({h1, h2, h3}, -1));
    const mx::array pooled = (*aspBn_)((*asp_)(aggregated));
    mx::array embedding = (*fc_)(mx::expand_dims(pooled, 1));
    if (embedding.ndim() == 3) {
        if (embedding.shape(1) == 1) {
            embedding = mx::squeeze(embedding, 1);
        } else if (embedding.shape(2) == 1) {
            embedding = mx::squeeze(embedding, 2);
        }
    }
    return embedding;
}

}  // namespace vesk
