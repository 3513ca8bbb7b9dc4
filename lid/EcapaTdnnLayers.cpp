/*
 * Builds the ECAPA-TDNN layers: each constructor creates its sub-modules and registers them by
 * name, and each operator() chains them with mlx ops. TDNNBlock is the shared unit from which
 * Res2NetBlock, SERes2NetBlock and AttentiveStatisticsPooling are built. When reflect padding is
 * asked for, time is padded here by gathering mirrored frames, and the convolution then pads
 * nothing.
 */
#include "lid/EcapaTdnnLayers.h"

#include <algorithm>
#include <numeric>

#include "nn/Activations.h"

namespace vesk::ecapa {

namespace mx = mlx::core;

namespace {

constexpr float kNormEps = 1e-5f;
constexpr float kNormMomentum = 0.1f;
constexpr float kStatsEps = 1e-9f;

std::shared_ptr<nn::BatchNorm> batchNorm(int features) {
    return std::make_shared<nn::BatchNorm>(features, kNormEps, kNormMomentum, true, true);
}

mx::array frameIndices(int first, int count, int step) {
    std::vector<int> indices(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) indices[static_cast<std::size_t>(i)] = first + i * step;
    return mx::array(indices.begin(), mx::Shape{count}, mx::int32);
}

}  // namespace

// With 5 frames and pad 2, p is 2, the left indices are 2, 1 and the right ones 3, 2, giving x2 x1
// x0 x1 x2 x3 x4 x3 x2. The pad is cut to frames - 1, and nothing is padded for a pad of 0 or less
// or for a single frame.
mx::array ecapaReflectPadTime(const mx::array& x, int pad) {
    const int frames = x.shape(1);
    if (pad <= 0 || frames <= 1) return x;
    const int p = std::min(pad, frames - 1);
    const mx::array left = mx::take(x, frameIndices(p, p, -1), 1);
    const mx::array right = mx::take(x, frameIndices(frames - 2, p, -1), 1);
    return mx::concatenate({left, x, right}, 1);
}

// padding_ keeps the time length for odd kernels: kernel 3 with dilation 2 gives 2 frames on each
// side. The convolution zero-pads only when reflect padding is off.
TDNNBlock::TDNNBlock(int inChannels, int outChannels, int kernelSize, int dilation, int groups, bool reflectPadding)
    : padding_(dilation * (kernelSize - 1) / 2), reflectPadding_(reflectPadding) {
    conv_ = registerModule("conv", std::make_shared<nn::Conv1d>(inChannels, outChannels, kernelSize, 1,
                                                                reflectPadding ? 0 : padding_, dilation, groups, true));
    norm_ = registerModule("norm", batchNorm(outChannels));
}

mx::array TDNNBlock::operator()(const mx::array& x) const {
    const mx::array input = reflectPadding_ ? ecapaReflectPadTime(x, padding_) : x;
    return (*norm_)(nn::relu((*conv_)(input)));
}

// Only scale - 1 blocks exist because chunk 0 passes through unchanged; 512 channels at scale 8
// give seven 64-channel blocks.
Res2NetBlock::Res2NetBlock(int channels, int kernelSize, int dilation, int scale, bool reflectPadding) : scale_(scale) {
    auto list = registerModule("blocks", std::make_shared<nn::ModuleList>());
    const int width = scale > 0 ? channels / scale : channels;
    for (int j = 0; j + 1 < scale; ++j) {
        auto block = std::make_shared<TDNNBlock>(width, width, kernelSize, dilation, 1, reflectPadding);
        list->push_back(block);
        blocks_.push_back(block);
    }
}

// Each chunk after chunk 1 adds the previous block's output before its own block, so every block
// must keep the time length; a scale of 1 or less returns x.
mx::array Res2NetBlock::operator()(const mx::array& x) const {
    if (scale_ <= 1) return x;
    const std::vector<mx::array> chunks = mx::split(x, scale_, -1);
    std::vector<mx::array> outputs{chunks[0]};
    outputs.reserve(chunks.size());
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        const mx::array input = i == 1 ? chunks[i] : mx::add(chunks[i], outputs.back());
        outputs.push_back((*blocks_[i - 1])(input));
    }
    return mx::concatenate(outputs, -1);
}

SEBlock::SEBlock(int inChannels, int bottleneckChannels) {
    conv1_ = registerModule("conv1", std::make_shared<nn::Conv1d>(inChannels, bottleneckChannels, 1));
    conv2_ = registerModule("conv2", std::make_shared<nn::Conv1d>(bottleneckChannels, inChannels, 1));
}

mx::array SEBlock::operator()(const mx::array& x) const {
    // Keepdims gives [B, 1, C], so the gate broadcasts over every frame in the final multiply.
    mx::array gate = mx::mean(x, 1, true);
    gate = nn::relu((*conv1_)(gate));
    gate = mx::sigmoid((*conv2_)(gate));
    return mx::multiply(x, gate);
}

SERes2NetBlock::SERes2NetBlock(int channels, int kernelSize, int dilation, int res2netScale, int seChannels,
                               bool reflectPadding) {
    tdnn1_ = registerModule("tdnn1", std::make_shared<TDNNBlock>(channels, channels, 1, 1, 1, reflectPadding));
    res2netBlock_ = registerModule(
        "res2net_block", std::make_shared<Res2NetBlock>(channels, kernelSize, dilation, res2netScale, reflectPadding));
    tdnn2_ = registerModule("tdnn2", std::make_shared<TDNNBlock>(channels, channels, 1, 1, 1, reflectPadding));
    seBlock_ = registerModule("se_block", std::make_shared<SEBlock>(channels, seChannels));
}

mx::array SERes2NetBlock::operator()(const mx::array& x) const {
    const mx::array y = (*seBlock_)((*tdnn2_)((*res2netBlock_)((*tdnn1_)(x))));
    // The residual add needs the chain to return x's exact shape, which holds for odd kernel
    // sizes.
    return mx::add(y, x);
}

AttentiveStatisticsPooling::AttentiveStatisticsPooling(int channels, int attentionChannels, bool globalContext)
    : globalContext_(globalContext) {
    // x, its mean and its deviation are concatenated side by side, hence three times the channels.
    const int attentionInput = globalContext ? channels * 3 : channels;
    tdnn_ = registerModule("tdnn", std::make_shared<TDNNBlock>(attentionInput, attentionChannels, 1, 1, 1, false));
    conv_ = registerModule("conv", std::make_shared<nn::Conv1d>(attentionChannels, channels, 1));
}

mx::array AttentiveStatisticsPooling::operator()(const mx::array& x) const {
    const mx::array eps(kStatsEps);
    mx::array attentionInput = x;
    if (globalContext_) {
        const mx::array mean = mx::mean(x, 1, true);
        const mx::array deviation = mx::sqrt(mx::add(mx::var(x, 1, true), eps));
        attentionInput =
            mx::concatenate({x, mx::broadcast_to(mean, x.shape()), mx::broadcast_to(deviation, x.shape())}, -1);
    }
    // Softmax over axis 1 makes each channel's weights sum to 1 across frames.
    const mx::array weights = mx::softmax((*conv_)(mx::tanh((*tdnn_)(attentionInput))), 1);
    const mx::array weighted = mx::multiply(weights, x);
    const mx::array mean = mx::sum(weighted, 1);
    const mx::array secondMoment = mx::sum(mx::multiply(weighted, x), 1);
    // Variance is computed as E[x^2] - mean^2 and clamped at kStatsEps. Weights 0.5 and 0.5 on
    // values 1 and 3 give mean 2, second moment 5 and deviation 1.
    const mx::array deviation = mx::sqrt(mx::maximum(mx::subtract(secondMoment, mx::square(mean)), eps));
    return mx::concatenate({mean, deviation}, -1);
}

}  // namespace vesk::ecapa
