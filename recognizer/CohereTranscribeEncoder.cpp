/*
 * Turns a batch of feature frames into encoder hidden states and their valid lengths.
 * ConvSubsampling shrinks time and frequency with three stride-2 convolution stages and projects
 * each frame to dModel. RelPositionalEncoding supplies a table of relative-position embeddings,
 * and a stack of ConformerLayers refines the states: half-weighted feed-forward, relative-position
 * self-attention, gated depthwise convolution, another half-weighted feed-forward. Optional
 * per-item lengths flow through subsampling, where padded frames are zeroed, and then become one
 * padding mask and one attention mask that every layer shares. The configuration is checked before
 * any module is built, and the positional table is cached and regrown on demand, which is why the
 * encoder's call is not const.
 */
#include "recognizer/CohereTranscribeEncoder.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>

#include "nn/Activations.h"

namespace mx = mlx::core;

namespace vesk {

namespace {

// Frames (or frequency bins) left after one stride-2, kernel-3, padding-1 stage.
int64_t strideTwo(int64_t n) { return (n - 1) / 2 + 1; }

// Length after one stride-2 stage, kept fractional between stages.
mx::array nextLength(const mx::array& lengths) {
    // Example with a length of 101: 51, then 26, then 13.5, and the final stage in the subsampler
    // gives 13.75, truncated to 13, the same as integer strideTwo applied three times.
    return mx::divide(mx::astype(lengths, mx::float32) - mx::array(1.0f), mx::array(2.0f)) + mx::array(1.0f);
}

// Returns the config it was given so the encoder can validate inside its member-initializer list,
// before dModel_ or any submodule is built.
const CohereTranscribeAudioEncoderConfig& checked(const CohereTranscribeAudioEncoderConfig& c) {
    auto fail = [](const std::string& why) { throw ConformerConfigError("Invalid encoder configuration: " + why); };
    if (c.dModel <= 0 || c.dModel % 2 != 0) fail("d_model must be a positive even number");
    // An even, head-divisible dModel is what the sin/cos table and the per-head reshapes depend
    // on.
    if (c.nHeads <= 0 || c.dModel % c.nHeads != 0) fail("d_model must be a multiple of a positive n_heads");
    // An odd kernel lets the depthwise convolution's (k - 1) / 2 padding keep the frame count
    // unchanged.
    if (c.convKernelSize <= 0 || c.convKernelSize % 2 == 0) fail("conv_kernel_size must be a positive odd number");
    if (c.subsamplingFactor <= 0) fail("subsampling_factor must be positive");
    // nLayers may be zero, in which case the encoder returns the subsampled, projected frames
    // unchanged by any layer.
    if (c.subsamplingConvChannels <= 0 || c.featIn <= 0 || c.ffExpansionFactor <= 0 || c.nLayers < 0)
        fail("sizes must be positive");
    // Example: featIn 128 with factor 8 passes, since three stages leave 16 bins and 128 / 8 = 16;
    // the output projection's input width is built from this quotient.
    if (strideTwo(strideTwo(strideTwo(c.featIn))) != c.featIn / c.subsamplingFactor)
        fail("feat_in / subsampling_factor must equal the width left after three stride-2 stages");
    return c;
}

}  // namespace

// ---------------------------------------------------------------- subsampling

ConvSubsampling::ConvSubsampling(int featIn, int featOut, int subsamplingFactor, int convChannels)
    : featIn_(featIn), featOut_(featOut), subsamplingFactor_(subsamplingFactor) {
    // conv0 is a full 3x3 stride-2 convolution from one channel; conv2 and conv5 are depthwise
    // (groups equal to c), each followed by a 1x1 pointwise convolution, giving three stride-2
    // stages in total.
    const int c = convChannels;
    conv0_ = registerModule("conv0", std::make_shared<nn::Conv2d>(1, c, std::array<int, 2>{3, 3},
                                                                  std::array<int, 2>{2, 2}, std::array<int, 2>{1, 1}));
    conv2_ = registerModule("conv2", std::make_shared<nn::Conv2d>(c, c, std::array<int, 2>{3, 3},
                                                                  std::array<int, 2>{2, 2}, std::array<int, 2>{1, 1},
                                                                  std::array<int, 2>{1, 1}, c));
    conv3_ = registerModule("conv3", std::make_shared<nn::Conv2d>(c, c, std::array<int, 2>{1, 1}));
    conv5_ = registerModule("conv5", std::make_shared<nn::Conv2d>(c, c, std::array<int, 2>{3, 3},
                                                                  std::array<int, 2>{2, 2}, std::array<int, 2>{1, 1},
                                                                  std::array<int, 2>{1, 1}, c));
    conv6_ = registerModule("conv6", std::make_shared<nn::Conv2d>(c, c, std::array<int, 2>{1, 1}));
    // Each output frame flattens c channels times the remaining frequency width, which checked()
    // guarantees equals featIn / subsamplingFactor.
    out_ = registerModule("out", std::make_shared<nn::Linear>(c * (featIn / subsamplingFactor), featOut));
}

// Builds [B, T] booleans that are true where the time index is below the item's length, then
// appends trailing axes so the mask broadcasts over x's frequency and channel axes.
mx::array ConvSubsampling::createMaskLike(const mx::array& x, const mx::array& lengths) {
    auto t = mx::expand_dims(mx::arange(x.shape(1)), 0);
    auto keep = mx::less(t, mx::expand_dims(lengths, 1));
    while (keep.ndim() < x.ndim()) keep = mx::expand_dims(keep, -1);
    return keep;
}

std::pair<mx::array, mx::array> ConvSubsampling::operator()(const mx::array& input,
                                                            const std::optional<mx::array>& lengthsIn) const {
    // Zeroing frames past each length before a stage stops padding from leaking into valid frames
    // through the 3-wide kernels.
    auto masked = [&](const mx::array& x, const std::optional<mx::array>& lengths) {
        return lengths ? x * mx::astype(createMaskLike(x, *lengths), x.dtype()) : x;
    };
    auto next = [](const std::optional<mx::array>& lengths) -> std::optional<mx::array> {
        if (!lengths) return std::nullopt;
        return nextLength(*lengths);
    };
    // Height is time, width is frequency, one input channel.
    auto x = mx::expand_dims(mx::transpose(input, {0, 2, 1}), -1);
    std::optional<mx::array> lengths;
    // Lengths are taken as int32 here; later stages compare the time index against fractional
    // float lengths.
    if (lengthsIn) lengths = mx::astype(*lengthsIn, mx::int32);
    x = masked(x, lengths);
    x = nn::relu((*conv0_)(x));

    // The mask for the second stage uses the lengths after the first stride, kept fractional
    // rather than rounded.
    auto fractional = next(lengths);
    x = masked(x, fractional);
    x = nn::relu((*conv3_)((*conv2_)(x)));

    fractional = next(fractional);
    x = masked(x, fractional);
    x = nn::relu((*conv6_)((*conv5_)(x)));

    const int b = x.shape(0), t = x.shape(1), f = x.shape(2), c = x.shape(3);
    // Truncating once at the end equals rounding down after every stage; every frame is the convolutions' length.
    auto outLengths = fractional ? mx::astype(nextLength(*fractional), mx::int32) : mx::full({b}, t, mx::int32);
    // The final mask uses the truncated integer lengths, so frames past each reported length are
    // zero.
    if (fractional) x = masked(x, outLengths);

    // The transpose to [B, T, C, F] makes each frame's flattened features channel-major, c blocks
    // of f bins, matching the projection's c * f inputs.
    x = mx::reshape(mx::transpose(x, {0, 1, 3, 2}), {b, t, c * f});
    return {(*out_)(x), outLengths};
}

// ---------------------------------------------------------------- relative positions

RelPositionalEncoding::RelPositionalEncoding(int dModel, int maxLen) : dModel_(dModel), maxLen_(maxLen) {}

mx::array RelPositionalEncoding::createPE(const mx::array& positions, mx::Dtype dtype) const {
    // half rounds up, and the final slice trims the extra column when dModel is odd.
    const int half = (dModel_ + 1) / 2;
    const float coefficient = -9.2103405f / static_cast<float>(dModel_);
    auto evenIndex = mx::astype(mx::arange(0, 2 * half, 2), mx::float32);
    auto div = mx::exp(evenIndex * mx::array(coefficient));
    auto angle = mx::multiply(mx::astype(positions, mx::float32), mx::reshape(div, {1, half}));
    const int rows = angle.shape(0);
    // Stacking on the last axis interleaves columns, so columns 2i and 2i + 1 hold the sin and cos
    // of the same angle.
    auto table = mx::reshape(mx::stack({mx::sin(angle), mx::cos(angle)}, -1), {rows, 2 * half});
    table = mx::slice(table, {0, 0}, {rows, dModel_});
    return mx::astype(mx::expand_dims(table, 0), dtype);
}

// The cached table is reused when it already has the 2 * length - 1 rows the input needs and has
// the input's dtype; otherwise it is rebuilt with at least maxLen_ positions on each side.
void RelPositionalEncoding::materialize(int length, mx::Dtype dtype) {
    if (pe_ && pe_->shape(1) >= 2 * length - 1 && pe_->dtype() == dtype) return;
    const int n = std::max(maxLen_, length);
    // Positions run downward from n - 1 to -(n - 1), giving 2n - 1 rows.
    auto positions = mx::arange(static_cast<double>(n - 1), static_cast<double>(-n), -1.0, mx::float32);
    pe_ = createPE(mx::reshape(positions, {2 * n - 1, 1}), dtype);
}

std::pair<mx::array, mx::array> RelPositionalEncoding::operator()(const mx::array& x) {
    const int length = x.shape(1);
    materialize(length, x.dtype());
    if (!pe_) throw std::logic_error("RelPositionalEncoding internal PE buffer was not initialized");
    // Row r holds position n - 1 - r. Example: n 5000 and length 100 give 9999 rows and center
    // 5000; the slice takes rows 4900 to 5098, which are positions 99 down to -99.
    const int center = pe_->shape(1) / 2 + 1;
    auto posEmb = mx::slice(*pe_, {0, center - length, 0}, {1, center + length - 1, dModel_});
    return {x, posEmb};
}

// ---------------------------------------------------------------- attention

RelPositionMultiHeadAttention::RelPositionMultiHeadAttention(int nHead, int nFeat)
    : nHead_(nHead),
      dK_(nFeat / nHead),
      nFeat_(nFeat),
      scale_(static_cast<float>(std::pow(static_cast<double>(nFeat / nHead), -0.5))) {
    qkvProj_ = registerModule("qkv_proj", std::make_shared<nn::Linear>(nFeat, 3 * nFeat));
    posProj_ = registerModule("pos_proj", std::make_shared<nn::Linear>(nFeat, nFeat, false));
    outProj_ = registerModule("out_proj", std::make_shared<nn::Linear>(nFeat, nFeat));
    dropout_ = registerModule("dropout", std::make_shared<nn::Dropout>(0.0f));
    registerParameter("pos_bias_u", mx::zeros({nHead_, dK_}));
    registerParameter("pos_bias_v", mx::zeros({nHead_, dK_}));
}

// Pads one zero column on the left of the position axis, folds, drops the first row and unfolds,
// which shifts row i left by t - 1 - i; this path is taken only when the embedding length is not
// 2t - 1.
mx::array RelPositionMultiHeadAttention::relShift(const mx::array& x) {
    const int b = x.shape(0), h = x.shape(1), t = x.shape(2), p = x.shape(3);
    auto padded = mx::pad(x, {3}, mx::Shape{1}, mx::Shape{0});
    auto folded = mx::reshape(padded, {b, h, p + 1, t});
    folded = mx::slice(folded, {0, 0, 1, 0}, {b, h, p + 1, t});
    return mx::reshape(folded, {b, h, t, p});
}

// Scores combine a content term (q + pos_bias_u) k^T and a position term (q + pos_bias_v) p^T,
// realigned so that column j of query row i scores relative distance i - j.
mx::array RelPositionMultiHeadAttention::operator()(const mx::array& x, const mx::array& posEmb,
                                                    const std::optional<mx::array>& mask) const {
    const int b = x.shape(0), t = x.shape(1);
    auto perHead = [&](const mx::array& a, int length) {
        return mx::transpose(mx::reshape(a, {b, length, nHead_, dK_}), {0, 2, 1, 3});
    };
    auto qkv = mx::split((*qkvProj_)(x), 3, -1);
    auto q = perHead(qkv[0], t);
    auto k = perHead(qkv[1], t);
    auto v = perHead(qkv[2], t);

    auto p = posEmb;
    // A table with batch size 1 is repeated to the input batch so the projection and per-head
    // reshape see matching batch sizes.
    if (p.shape(0) == 1 && b > 1) p = mx::repeat(p, b, 0);
    const int positions = p.shape(1);
    p = perHead((*posProj_)(p), positions);

    auto biasU = mx::reshape(parameter("pos_bias_u"), {1, nHead_, 1, dK_});
    auto biasV = mx::reshape(parameter("pos_bias_v"), {1, nHead_, 1, dK_});

    auto ac = mx::matmul(q + biasU, mx::swapaxes(k, -1, -2));
    auto bd = mx::matmul(q + biasV, mx::swapaxes(p, -1, -2));
    if (positions == 2 * t - 1) {
        // The first t columns of relShift (bd) are bd[..., i, t - 1 - i + j]: a strided view of the product, with
        // no padded copy.
        const int64_t plane = static_cast<int64_t>(t) * positions;
        // Offset i * (positions - 1) + j + (t - 1) addresses row i, column t - 1 - i + j. Example
        // with t 3: row 0 reads columns 2 to 4 and row 2 reads columns 0 to 2.
        bd = mx::as_strided(bd, {b, nHead_, t, t}, {nHead_ * plane, plane, positions - 1, 1},
                            static_cast<size_t>(t - 1));
    } else {
        bd = mx::slice(relShift(bd), {0, 0, 0, 0}, {b, nHead_, t, t});
    }

    // The scale is applied once to the summed content and position terms.
    auto scores = (ac + bd) * mx::array(scale_, ac.dtype());
    std::optional<mx::array> blocked;
    if (mask) {
        // Mask entries that are true mark blocked query/key pairs; the head axis is inserted so
        // one mask covers every head.
        blocked = mx::expand_dims(*mask, 1);
        auto additive = mx::where(*blocked, mx::array(-1e9f), mx::array(0.0f));
        scores = scores + mx::astype(additive, scores.dtype());
    }
    auto weights = mx::softmax(scores, -1);
    // A fully padded query row would otherwise spread its weight evenly over padded keys.
    if (blocked) weights = mx::where(*blocked, mx::array(0.0f, weights.dtype()), weights);
    weights = (*dropout_)(weights);

    auto out = mx::transpose(mx::matmul(weights, v), {0, 2, 1, 3});
    return (*outProj_)(mx::reshape(out, {b, t, nHead_ * dK_}));
}

// ---------------------------------------------------------------- feed-forward and convolution

ConformerFeedForward::ConformerFeedForward(int dModel, int dFF) {
    linear1_ = registerModule("linear1", std::make_shared<nn::Linear>(dModel, dFF));
    dropout_ = registerModule("dropout", std::make_shared<nn::Dropout>(0.0f));
    linear2_ = registerModule("linear2", std::make_shared<nn::Linear>(dFF, dModel));
}

// The feed-forward applies SiLU between the two projections; the layer weights its output by one
// half.
mx::array ConformerFeedForward::operator()(const mx::array& x) const {
    return (*linear2_)((*dropout_)(nn::silu((*linear1_)(x))));
}

ConformerConvolution::ConformerConvolution(int dModel, int kernelSize) {
    pointwiseConv1_ = registerModule("pointwise_conv1", std::make_shared<nn::Conv1d>(dModel, 2 * dModel, 1));
    depthwiseConv_ = registerModule(
        "depthwise_conv", std::make_shared<nn::Conv1d>(dModel, dModel, kernelSize, 1, (kernelSize - 1) / 2, 1, dModel));
    batchNorm_ = registerModule("batch_norm", std::make_shared<nn::BatchNorm>(dModel, 1e-5f, 0.1f, true, true));
    pointwiseConv2_ = registerModule("pointwise_conv2", std::make_shared<nn::Conv1d>(dModel, dModel, 1));
}

// The first pointwise convolution doubles the channels and a sigmoid gate on the second half
// halves them again.
mx::array ConformerConvolution::operator()(const mx::array& x, const std::optional<mx::array>& padMask) const {
    auto halves = mx::split((*pointwiseConv1_)(x), 2, -1);
    auto y = halves[0] * mx::sigmoid(halves[1]);
    if (padMask) {
        // padMask is true on padded frames, so keep is 0 there; zeroing them before the depthwise
        // convolution keeps padding out of neighbouring frames' kernels.
        auto keep = mx::subtract(mx::array(1.0f, y.dtype()), mx::astype(*padMask, y.dtype()));
        y = y * mx::expand_dims(keep, -1);
    }
    y = (*batchNorm_)((*depthwiseConv_)(y));
    return (*pointwiseConv2_)(nn::silu(y));
}

// ---------------------------------------------------------------- layer and encoder

ConformerLayer::ConformerLayer(int dModel, int dFF, int nHeads, int convKernelSize) {
    normFeedForward1_ = registerModule("norm_feed_forward1", std::make_shared<nn::LayerNorm>(dModel, 1e-5f));
    feedForward1_ = registerModule("feed_forward1", std::make_shared<ConformerFeedForward>(dModel, dFF));
    normSelfAtt_ = registerModule("norm_self_att", std::make_shared<nn::LayerNorm>(dModel, 1e-5f));
    selfAttn_ = registerModule("self_attn", std::make_shared<RelPositionMultiHeadAttention>(nHeads, dModel));
    normConv_ = registerModule("norm_conv", std::make_shared<nn::LayerNorm>(dModel, 1e-5f));
    conv_ = registerModule("conv", std::make_shared<ConformerConvolution>(dModel, convKernelSize));
    normFeedForward2_ = registerModule("norm_feed_forward2", std::make_shared<nn::LayerNorm>(dModel, 1e-5f));
    feedForward2_ = registerModule("feed_forward2", std::make_shared<ConformerFeedForward>(dModel, dFF));
    normOut_ = registerModule("norm_out", std::make_shared<nn::LayerNorm>(dModel, 1e-5f));
    dropout_ = registerModule("dropout", std::make_shared<nn::Dropout>(0.0f));
}

// Each residual branch reads its own LayerNorm of the running state: the two feed-forwards add
// with weight one half, attention and convolution add in full, and a final LayerNorm closes the
// layer.
mx::array ConformerLayer::operator()(const mx::array& input, const mx::array& posEmb,
                                     const std::optional<mx::array>& mask,
                                     const std::optional<mx::array>& padMask) const {
    const auto half = mx::array(0.5f, input.dtype());
    auto x = input + half * (*dropout_)((*feedForward1_)((*normFeedForward1_)(input)));
    x = x + (*dropout_)((*selfAttn_)((*normSelfAtt_)(x), posEmb, mask));
    x = x + (*dropout_)((*conv_)((*normConv_)(x), padMask));
    x = x + half * (*dropout_)((*feedForward2_)((*normFeedForward2_)(x)));
    return (*normOut_)(x);
}

ConformerEncoder::ConformerEncoder(const CohereTranscribeAudioEncoderConfig& config)
    : dModel_(static_cast<int>(checked(config).dModel)), nLayers_(static_cast<int>(config.nLayers)) {
    subsampling_ = registerModule(
        "subsampling",
        std::make_shared<ConvSubsampling>(static_cast<int>(config.featIn), dModel_,
                                          static_cast<int>(config.subsamplingFactor),
                                          static_cast<int>(config.subsamplingConvChannels)));
    // The positional encoding is not registered as a child module.
    positionalEncoding_ = std::make_shared<RelPositionalEncoding>(dModel_, static_cast<int>(config.posEmbMaxLen));
    layers_ = registerModule("layers", std::make_shared<nn::ModuleList>());
    const int dFF = dModel_ * static_cast<int>(config.ffExpansionFactor);
    // Layers are held both in the registered ModuleList and in layerList_, which the forward pass
    // iterates with their concrete type.
    for (int i = 0; i < nLayers_; ++i) {
        layerList_.push_back(std::make_shared<ConformerLayer>(dModel_, dFF, static_cast<int>(config.nHeads),
                                                              static_cast<int>(config.convKernelSize)));
        layers_->push_back(layerList_.back());
    }
}

// Example with length 3 and maxAudioLength 4: the padding mask is false, false, false, true, and
// row 3 and column 3 of the attention mask are entirely true.
std::pair<mx::array, mx::array> ConformerEncoder::createMasks(const mx::array& lengths, int maxAudioLength) {
    auto t = mx::expand_dims(mx::arange(maxAudioLength), 0);
    auto valid = mx::less(t, mx::expand_dims(lengths, 1));
    auto both = mx::logical_and(mx::expand_dims(valid, 2), mx::expand_dims(valid, 1));
    return {mx::logical_not(valid), mx::logical_not(both)};
}

std::pair<mx::array, mx::array> ConformerEncoder::operator()(const mx::array& features,
                                                             const std::optional<mx::array>& lengths) {
    // Without lengths every frame is valid: the masks would keep everything, so none is made.
    std::optional<mx::array> inLengths;
    if (lengths) inLengths = mx::astype(*lengths, mx::int32);
    auto [x, outLengths] = (*subsampling_)(features, inLengths);
    auto [hidden, posEmb] = (*positionalEncoding_)(x);
    std::optional<mx::array> padMask, mask;
    // Masks are built on the subsampled lengths and frame count, not the input's.
    if (lengths) std::tie(padMask, mask) = createMasks(outLengths, hidden.shape(1));
    // The same position table and masks are passed unchanged to every layer in order.
    for (const auto& layer : layerList_) hidden = (*layer)(hidden, posEmb, mask, padMask);
    return {hidden, outLengths};
}

}  // namespace vesk
