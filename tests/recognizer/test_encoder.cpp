// Conformer encoder: subsampling lengths and numerics, masks, relative positions and their shift, attention with
// and without padding, the convolution module and one whole layer, each against plain float32 references.

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognizer/CohereTranscribeEncoder.h"
#include "tests/recognizer/test_compute_support.h"

namespace vesk {
namespace {

namespace mx = mlx::core;
using namespace vesk::testing;

// A two-layer encoder with width 8, two heads of 4, a feed-forward width of 2 * 8 = 16 and a
// depthwise kernel of 3. The 16 input bins pass three stride-2 stages down to 2, so the
// subsampling projection sees 4 channels * 2 = 8 inputs.
CohereTranscribeAudioEncoderConfig tinyConfig() {
    CohereTranscribeAudioEncoderConfig c;
    c.dModel = 8;
    c.ffExpansionFactor = 2;
    c.nHeads = 2;
    c.convKernelSize = 3;
    c.nLayers = 2;
    c.posEmbMaxLen = 8;
    c.subsamplingConvChannels = 4;
    c.subsamplingFactor = 8;
    c.featIn = 16;
    return c;
}

// ---------------------------------------------------------------- plain references

// NHWC convolution; w [out, kh, kw, in/groups].
Host conv2d(const Host& x, int b, int h, int w, int cin, const Host& weight, const Host& bias, int cout, int kh,
            int kw, int stride, int pad, int groups, int& oh, int& ow) {
    // Standard output size. For example, h = 23 with pad 1, kernel 3 and stride 2 gives (23 + 2 -
    // 3) / 2 + 1 = 12.
    oh = (h + 2 * pad - kh) / stride + 1;
    ow = (w + 2 * pad - kw) / stride + 1;
    // Output channel o reads only the input channels of its group, o / perGroupOut. With groups
    // equal to the channel count, each output reads a single channel, as in a depthwise
    // convolution.
    const int perGroupIn = cin / groups, perGroupOut = cout / groups;
    Host y(static_cast<size_t>(b) * oh * ow * cout);
    for (int n = 0; n < b; ++n)
        for (int i = 0; i < oh; ++i)
            for (int j = 0; j < ow; ++j)
                for (int o = 0; o < cout; ++o) {
                    const int g = o / perGroupOut;
                    double s = bias[o];
                    for (int a = 0; a < kh; ++a)
                        for (int c = 0; c < kw; ++c) {
                            // Source coordinates that fall outside the input act as zero padding
                            // and are skipped.
                            const int yi = i * stride + a - pad, xj = j * stride + c - pad;
                            if (yi < 0 || yi >= h || xj < 0 || xj >= w) continue;
                            for (int ci = 0; ci < perGroupIn; ++ci)
                                s += static_cast<double>(weight[((o * kh + a) * kw + c) * perGroupIn + ci]) *
                                     x[((static_cast<size_t>(n) * h + yi) * w + xj) * cin + g * perGroupIn + ci];
                        }
                    y[((static_cast<size_t>(n) * oh + i) * ow + j) * cout + o] = static_cast<float>(s);
                }
    return y;
}

void reluInPlace(Host& x) {
    for (auto& v : x) v = std::max(v, 0.0f);
}

// Zeroes time rows t >= length[n] of an NHWC buffer.
void maskTime(Host& x, int b, int h, int rowSize, const std::vector<float>& lengths) {
    // Lengths are compared as floats because they stay fractional between stages. For example,
    // length 6.5 keeps rows 0 to 6.
    for (int n = 0; n < b; ++n)
        for (int t = 0; t < h; ++t)
            if (!(static_cast<float>(t) < lengths[n]))
                for (int k = 0; k < rowSize; ++k) x[(static_cast<size_t>(n) * h + t) * rowSize + k] = 0.0f;
}

Host referenceSubsampling(const Host& features, int b, int featIn, int frames, std::vector<float> lengths,
                          std::map<std::string, Host>& p, int c, int dModel, int& outFrames) {
    // Features arrive as [B, featIn, frames] and are transposed to NHWC [B, frames, featIn, 1], so
    // time becomes height.
    Host x(static_cast<size_t>(b) * frames * featIn);
    for (int n = 0; n < b; ++n)
        for (int t = 0; t < frames; ++t)
            for (int f = 0; f < featIn; ++f)
                x[(static_cast<size_t>(n) * frames + t) * featIn + f] =
                    features[(static_cast<size_t>(n) * featIn + f) * frames + t];
    int h = frames, w = featIn, oh = 0, ow = 0;
    // Length update for one stride-2 stage, (l - 1) / 2 + 1, kept fractional. Length 10 goes 5.5,
    // 3.25, 2.125 and is truncated to 2 only at the end.
    auto next = [](std::vector<float>& l) {
        for (auto& v : l) v = (v - 1.0f) / 2.0f + 1.0f;
    };
    // Frames past each length are zeroed before every convolution stage, so padding cannot leak
    // into valid outputs.
    maskTime(x, b, h, w, lengths);
    // First stage: a 3 x 3 convolution with stride 2, from one input channel to c channels,
    // followed by ReLU.
    x = conv2d(x, b, h, w, 1, p["conv0.weight"], p["conv0.bias"], c, 3, 3, 2, 1, 1, oh, ow);
    reluInPlace(x);
    h = oh, w = ow;
    next(lengths);
    // Each time row now holds w columns of c channels, so w * c values are zeroed for each masked
    // row.
    maskTime(x, b, h, w * c, lengths);
    // Later stages are a depthwise 3 x 3 stride-2 convolution (groups = c), then a 1 x 1 pointwise
    // convolution, with ReLU only after the pointwise one.
    x = conv2d(x, b, h, w, c, p["conv2.weight"], p["conv2.bias"], c, 3, 3, 2, 1, c, oh, ow);
    h = oh, w = ow;
    x = conv2d(x, b, h, w, c, p["conv3.weight"], p["conv3.bias"], c, 1, 1, 1, 0, 1, oh, ow);
    reluInPlace(x);
    next(lengths);
    maskTime(x, b, h, w * c, lengths);
    x = conv2d(x, b, h, w, c, p["conv5.weight"], p["conv5.bias"], c, 3, 3, 2, 1, c, oh, ow);
    h = oh, w = ow;
    x = conv2d(x, b, h, w, c, p["conv6.weight"], p["conv6.bias"], c, 1, 1, 1, 0, 1, oh, ow);
    reluInPlace(x);
    next(lengths);
    // Truncation happens once, after the third update. Length 23 gives 12, 6.5, 3.75 and then 3.
    for (auto& v : lengths) v = std::trunc(v);
    maskTime(x, b, h, w * c, lengths);
    // [B, T', F', C] -> [B, T', C, F'] flattened.
    Host flat(x.size());
    for (int n = 0; n < b; ++n)
        for (int t = 0; t < h; ++t)
            for (int f = 0; f < w; ++f)
                for (int ch = 0; ch < c; ++ch)
                    flat[((static_cast<size_t>(n) * h + t) * c + ch) * w + f] =
                        x[((static_cast<size_t>(n) * h + t) * w + f) * c + ch];
    // With 23 frames and 16 bins, height goes 12, 6, 3 and width goes 8, 4, 2. So 3 frames come
    // out, each flattened to 4 * 2 = 8 values.
    outFrames = h;
    return linear(flat, p["out.weight"], &p["out.bias"], c * w, dModel);
}

// Relative-position attention for x [B, T, d] and posEmb [1, 2T-1, d]; masked[b][i][j] blocks a pair.
Host referenceAttention(const Host& x, const Host& posEmb, int b, int t, int d, int heads,
                        std::map<std::string, Host>& p, const std::string& prefix,
                        const std::vector<std::vector<std::vector<bool>>>* masked) {
    const int dk = d / heads;
    // The fused projection gives [Q | K | V] per row. The position embedding is projected without
    // a bias, matching the missing pos_proj.bias checked in the tree test.
    auto qkv = linear(x, p[prefix + "qkv_proj.weight"], &p[prefix + "qkv_proj.bias"], d, 3 * d);
    auto pos = linear(posEmb, p[prefix + "pos_proj.weight"], nullptr, d, d);
    // u is added to the query for the content term and v for the position term, each sliced per
    // head.
    const auto& u = p[prefix + "pos_bias_u"];
    const auto& v = p[prefix + "pos_bias_v"];
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
    Host out(static_cast<size_t>(b) * t * d, 0.0f);
    for (int n = 0; n < b; ++n)
        for (int hd = 0; hd < heads; ++hd)
            for (int i = 0; i < t; ++i) {
                std::vector<float> scores(t);
                auto q = [&](int e) { return qkv[(static_cast<size_t>(n) * t + i) * 3 * d + hd * dk + e]; };
                for (int j = 0; j < t; ++j) {
                    double ac = 0, bd = 0;
                    // Example: with t = 4, i = 0 and j = 3, the row is 6, which holds position -3.
                    const int rel = t - 1 - i + j;  // row of relative position i - j
                    for (int e = 0; e < dk; ++e) {
                        ac += (q(e) + u[hd * dk + e]) * qkv[(static_cast<size_t>(n) * t + j) * 3 * d + d + hd * dk + e];
                        bd += (q(e) + v[hd * dk + e]) * pos[static_cast<size_t>(rel) * d + hd * dk + e];
                    }
                    scores[j] = static_cast<float>((ac + bd) * scale);
                    // Blocked pairs get -1e9 before softmax.
                    if (masked && (*masked)[n][i][j]) scores[j] += -1e9f;
                }
                softmaxRow(scores.data(), t);
                // Blocked pairs are also zeroed after softmax. A padded query, whose whole row is
                // blocked, therefore gives a zero row before out_proj, and the output row equals
                // the out_proj bias.
                if (masked)
                    for (int j = 0; j < t; ++j)
                        if ((*masked)[n][i][j]) scores[j] = 0.0f;
                for (int e = 0; e < dk; ++e) {
                    double s = 0;
                    for (int j = 0; j < t; ++j)
                        s += scores[j] * qkv[(static_cast<size_t>(n) * t + j) * 3 * d + 2 * d + hd * dk + e];
                    out[(static_cast<size_t>(n) * t + i) * d + hd * dk + e] = static_cast<float>(s);
                }
            }
    return linear(out, p[prefix + "out_proj.weight"], &p[prefix + "out_proj.bias"], d, d);
}

Host referenceConvolution(const Host& x, int b, int t, int d, int k, std::map<std::string, Host>& p,
                          const std::string& prefix, const std::vector<int>* lengths) {
    // Pointwise convolution to 2d channels, then a gate: the first half times the sigmoid of the
    // second half.
    auto y2 = linear(x, p[prefix + "pointwise_conv1.weight"], &p[prefix + "pointwise_conv1.bias"], d, 2 * d);
    Host y(static_cast<size_t>(b) * t * d);
    for (size_t r = 0; r < static_cast<size_t>(b) * t; ++r)
        for (int c = 0; c < d; ++c) y[r * d + c] = y2[r * 2 * d + c] * sigmoid(y2[r * 2 * d + d + c]);
    // Gated frames at or past each length are zeroed before the depthwise convolution, so they
    // cannot feed neighbouring valid frames.
    if (lengths)
        for (int n = 0; n < b; ++n)
            for (int s = (*lengths)[n]; s < t; ++s)
                for (int c = 0; c < d; ++c) y[(static_cast<size_t>(n) * t + s) * d + c] = 0.0f;
    const auto& w = p[prefix + "depthwise_conv.weight"];
    const auto& bias = p[prefix + "depthwise_conv.bias"];
    const auto& mean = p[prefix + "batch_norm.running_mean"];
    const auto& var = p[prefix + "batch_norm.running_var"];
    const auto& gamma = p[prefix + "batch_norm.weight"];
    const auto& beta = p[prefix + "batch_norm.bias"];
    Host z(y.size());
    // Symmetric padding for an odd kernel: k = 3 gives pad 1, so the output keeps t frames.
    const int pad = (k - 1) / 2;
    for (int n = 0; n < b; ++n)
        for (int s = 0; s < t; ++s)
            for (int c = 0; c < d; ++c) {
                double acc = bias[c];
                for (int j = 0; j < k; ++j) {
                    const int src = s + j - pad;
                    // The depthwise weight holds one k-tap filter per channel, read at c * k + j.
                    if (src >= 0 && src < t) acc += w[c * k + j] * y[(static_cast<size_t>(n) * t + src) * d + c];
                }
                // Batch norm with running statistics and epsilon 1e-5, followed by SiLU.
                const float normed = static_cast<float>((acc - mean[c]) / std::sqrt(var[c] + 1e-5f) * gamma[c] + beta[c]);
                z[(static_cast<size_t>(n) * t + s) * d + c] = silu(normed);
            }
    return linear(z, p[prefix + "pointwise_conv2.weight"], &p[prefix + "pointwise_conv2.bias"], d, d);
}

Host referenceFeedForward(const Host& x, int d, int dff, std::map<std::string, Host>& p, const std::string& prefix) {
    // Linear to dff, SiLU, then linear back to d.
    auto h = linear(x, p[prefix + "linear1.weight"], &p[prefix + "linear1.bias"], d, dff);
    for (auto& v : h) v = silu(v);
    return linear(h, p[prefix + "linear2.weight"], &p[prefix + "linear2.bias"], dff, d);
}

std::vector<std::vector<std::vector<bool>>> pairMask(const std::vector<int>& lengths, int t) {
    std::vector<std::vector<std::vector<bool>>> m(lengths.size(), std::vector<std::vector<bool>>(t, std::vector<bool>(t)));
    for (size_t n = 0; n < lengths.size(); ++n)
        for (int i = 0; i < t; ++i)
            for (int j = 0; j < t; ++j) m[n][i][j] = !(i < lengths[n] && j < lengths[n]);
    return m;
}

// ---------------------------------------------------------------- lengths and shapes

struct FramesCase {
    // Number of input frames.
    int frames;
    // Expected output frames after the three (l - 1) / 2 + 1 halvings.
    int encoded;
};

class EncoderFrames : public ::testing::TestWithParam<FramesCase> {};

TEST_P(EncoderFrames, ThreeStrideTwoStagesAndFullLengthsByDefault) {
    ConformerEncoder encoder(tinyConfig());
    encoder.train(false);
    // With no lengths given, the returned lengths must be int32 and equal to the full encoded
    // frame count.
    auto [hidden, lengths] = encoder(mx::zeros({1, 16, GetParam().frames}));
    EXPECT_EQ(hidden.shape(), (mx::Shape{1, GetParam().encoded, 8}));
    EXPECT_EQ(lengths.dtype(), mx::int32);
    EXPECT_EQ(lengths.item<int32_t>(), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(Table, EncoderFrames,
                         ::testing::Values(FramesCase{101, 13}, FramesCase{3001, 376}, FramesCase{1, 1},
                                           FramesCase{8, 1}, FramesCase{9, 2}, FramesCase{17, 3}));

TEST(Encoder, GivenLengthsShrinkLikeTheFrames) {
    ConformerEncoder encoder(tinyConfig());
    encoder.train(false);
    // 50 goes 25.5, 13.25, 7.125 and truncates to 7. 101 gives 13 as for the frames.
    auto lengths = encoder(mx::zeros({3, 16, 101}), mx::array({101, 50, 1})).second;
    EXPECT_EQ(values(lengths), (Host{13, 7, 1}));
}

// Without lengths no mask is applied; the result must be exactly that of lengths covering every frame.
TEST(Encoder, AbsentLengthsGiveExactlyTheFullLengthsResult) {
    ConformerEncoder encoder(tinyConfig());
    randomizeParameters(encoder, 31);
    auto features = randomArray({2, 16, 57}, 32, -2.0f, 2.0f);
    auto [unmasked, defaultLengths] = encoder(features);
    auto [masked, fullLengths] = encoder(features, mx::array({57, 57}));
    // Both comparisons are exact, not within a tolerance.
    EXPECT_EQ(values(unmasked), values(masked));
    EXPECT_EQ(values(defaultLengths), values(fullLengths));
}

TEST(Encoder, RejectsConfigurationsThatCannotRun) {
    auto base = tinyConfig();
    // Five copies of the valid config, each broken in one way, and each must throw.
    std::vector<CohereTranscribeAudioEncoderConfig> bad(5, base);
    bad[0].nHeads = 0;
    // A width of 8 cannot be split into 3 heads.
    bad[1].nHeads = 3;
    // An even kernel width.
    bad[2].convKernelSize = 4;
    bad[3].subsamplingFactor = 0;
    bad[4].featIn = 20;  // 20 bins leave 3 after subsampling, not 20 / 8 = 2
    for (const auto& config : bad) EXPECT_THROW(ConformerEncoder{config}, ConformerConfigError);
}

TEST(Encoder, MasksMarkPaddedFramesAndPairs) {
    // For lengths 3 and 1 over 3 frames, the pad mask marks frames 1 and 2 of the second row. The
    // pair mask marks every pair in that row except (0, 0).
    auto [padMask, mask] = ConformerEncoder::createMasks(mx::array({3, 1}), 3);
    EXPECT_EQ(values(padMask), (Host{0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(values(mask), (Host{0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                  0, 1, 1, 1, 1, 1, 1, 1, 1}));
}

// ---------------------------------------------------------------- subsampling numerics

TEST(Subsampling, MatchesReferenceWithAndWithoutPadding) {
    ConvSubsampling subsampling(16, 8, 8, 4);
    auto p = randomizeParameters(subsampling, 11);
    const int b = 2, frames = 23;
    auto features = randomArray({b, 16, frames}, 5);
    // Full lengths first, then the second batch row cut to 10 frames.
    for (const auto& lengths : std::vector<std::vector<int>>{{23, 23}, {23, 10}}) {
        auto [out, outLengths] =
            subsampling(features, mx::array(lengths.data(), mx::Shape{b}, mx::int32));
        int outFrames = 0;
        auto expected = referenceSubsampling(values(features), b, 16, frames,
                                             std::vector<float>(lengths.begin(), lengths.end()), p, 4, 8, outFrames);
        ASSERT_EQ(out.shape(), (mx::Shape{b, outFrames, 8}));
        expectClose(values(out), expected, 1e-4f, "subsampling");
        // Traced through the length updates: 23 becomes 3 and 10 becomes 2.
        EXPECT_EQ(values(outLengths), (Host{3, lengths[1] == 23 ? 3.0f : 2.0f}));
    }
}

// ---------------------------------------------------------------- relative positions

TEST(RelShift, RowIKeepsColumnsThreeMinusIToSixMinusI) {
    // A 4 x 7 score block numbered 0 to 27. After the shift, row i column j must hold original
    // column 3 - i + j. For example, row 1 column 0 holds 9.
    std::vector<float> data(28);
    for (int i = 0; i < 28; ++i) data[i] = static_cast<float>(i);
    auto shifted = values(RelPositionMultiHeadAttention::relShift(fromValues(data, {1, 1, 4, 7})));
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(shifted[i * 7 + j], data[i * 7 + 3 - i + j]) << i << "," << j;
}

TEST(RelPositionalEncoding, RowsRunFromLMinusOneDownToMinusLMinusOne) {
    RelPositionalEncoding encoding(6, 8);
    // For 5 frames, 2 * 5 - 1 = 9 rows of positions 4 down to -4 are returned. The stored table
    // keeps 2 * 8 - 1 = 15 rows for the initial maximum length of 8.
    auto [x, posEmb] = encoding(mx::zeros({1, 5, 6}));
    ASSERT_EQ(posEmb.shape(), (mx::Shape{1, 9, 6}));
    ASSERT_EQ(encoding.pe()->shape(1), 15);
    auto rows = values(posEmb);
    for (int r = 0; r < 9; ++r) {
        const float position = static_cast<float>(4 - r);
        for (int j = 0; j < 3; ++j) {
            // Frequency of pair j. Even columns take the sine and odd columns the cosine of
            // position times frequency.
            const float div = std::exp(static_cast<float>(2 * j) * (-9.2103405f / 6.0f));
            EXPECT_NEAR(rows[r * 6 + 2 * j], std::sin(position * div), 1e-5f);
            EXPECT_NEAR(rows[r * 6 + 2 * j + 1], std::cos(position * div), 1e-5f);
        }
    }
}

TEST(RelPositionalEncoding, GrowsForLongInputsAndIsReusedForShorterOnes) {
    RelPositionalEncoding encoding(4, 8);
    // 20 frames exceed the initial maximum, so the table is regrown to 2 * 20 - 1 = 39 rows.
    encoding(mx::zeros({1, 20, 4}));
    EXPECT_EQ(encoding.pe()->shape(1), 39);
    const auto grown = encoding.pe()->id();
    auto [x, posEmb] = encoding(mx::zeros({1, 5, 4}));
    // A shorter input reuses the same stored array (same id) and slices out its 9 rows.
    EXPECT_EQ(encoding.pe()->id(), grown);
    EXPECT_EQ(posEmb.shape(), (mx::Shape{1, 9, 4}));
    // A float16 input converts the stored table to float16.
    encoding(mx::zeros({1, 5, 4}, mx::float16));
    EXPECT_EQ(encoding.pe()->dtype(), mx::float16);
}

// ---------------------------------------------------------------- attention, convolution, layer

TEST(RelPositionAttention, MatchesReferenceWithAndWithoutMask) {
    RelPositionMultiHeadAttention attention(2, 8);
    auto p = randomizeParameters(attention, 21);
    const int b = 2, t = 4;
    auto x = randomArray({b, t, 8}, 3);
    RelPositionalEncoding encoding(8, 4);
    auto posEmb = encoding(x).second;  // batch 1 serves both rows

    auto plain = attention(x, posEmb, std::nullopt);
    expectClose(values(plain), referenceAttention(values(x), values(posEmb), b, t, 8, 2, p, "", nullptr), 1e-4f,
                "unmasked");

    const std::vector<int> lengths{4, 2};
    // The second element from createMasks is the pair mask. With lengths 4 and 2, pairs in the
    // second row involving frames 2 or 3 are blocked.
    auto mask = ConformerEncoder::createMasks(mx::array(lengths.data(), mx::Shape{b}, mx::int32), t).second;
    auto blocked = pairMask(lengths, t);
    auto masked = attention(x, posEmb, mask);
    expectClose(values(masked), referenceAttention(values(x), values(posEmb), b, t, 8, 2, p, "", &blocked), 1e-4f,
                "masked");
}

TEST(ConformerConvolution, MatchesReferenceAndZeroesPaddedFrames) {
    ConformerConvolution conv(8, 3);
    auto p = randomizeParameters(conv, 31);
    const int b = 2, t = 5;
    auto x = randomArray({b, t, 8}, 4);
    expectClose(values(conv(x, std::nullopt)), referenceConvolution(values(x), b, t, 8, 3, p, "", nullptr), 1e-4f,
                "no mask");
    const std::vector<int> lengths{5, 3};
    // The first element from createMasks is the per-frame pad mask. The reference zeroes frames 3
    // and 4 of the second row after the gate.
    auto padMask = ConformerEncoder::createMasks(mx::array(lengths.data(), mx::Shape{b}, mx::int32), t).first;
    expectClose(values(conv(x, padMask)), referenceConvolution(values(x), b, t, 8, 3, p, "", &lengths), 1e-4f,
                "pad mask");
}

TEST(ConformerLayer, ComposesHalfStepFeedForwardsAttentionAndConvolution) {
    ConformerLayer layer(8, 16, 2, 3);
    auto p = randomizeParameters(layer, 41);
    const int b = 2, t = 4, d = 8;
    auto x = randomArray({b, t, d}, 6);
    RelPositionalEncoding encoding(d, 4);
    auto posEmb = encoding(x).second;
    const std::vector<int> lengths{4, 3};
    auto [padMask, mask] = ConformerEncoder::createMasks(mx::array(lengths.data(), mx::Shape{b}, mx::int32), t);
    auto blocked = pairMask(lengths, t);

    // Every sub-block is pre-normed with its own layer norm.
    auto norm = [&](const Host& h, const std::string& name) {
        return layerNorm(h, p[name + ".weight"], p[name + ".bias"], d);
    };
    auto h = values(x);
    // Both feed-forward blocks add their output to the residual scaled by 0.5. Attention and
    // convolution add theirs in full, and norm_out closes the layer.
    h = add(h, referenceFeedForward(norm(h, "norm_feed_forward1"), d, 16, p, "feed_forward1."), 0.5f);
    h = add(h, referenceAttention(norm(h, "norm_self_att"), values(posEmb), b, t, d, 2, p, "self_attn.", &blocked));
    h = add(h, referenceConvolution(norm(h, "norm_conv"), b, t, d, 3, p, "conv.", &lengths));
    h = add(h, referenceFeedForward(norm(h, "norm_feed_forward2"), d, 16, p, "feed_forward2."), 0.5f);
    expectClose(values(layer(x, posEmb, mask, padMask)), norm(h, "norm_out"), 1e-4f, "layer");
}

TEST(Encoder, LayerTreeCarriesTheCheckpointKeysAndShapes) {
    ConformerEncoder encoder(tinyConfig());
    std::map<std::string, mx::Shape> shapes;
    for (const auto& [key, value] : encoder.parameters()) shapes[key] = value.shape();
    // The conv weights are [out, kh, kw, in / groups]. conv2 is depthwise, so its last dimension
    // is 1. The out projection is 8 by 4 channels * 2 bins. pointwise_conv1 maps 8 to 2 * 8 = 16,
    // and pos_bias_u is heads by head width.
    const std::map<std::string, mx::Shape> expected{
        {"subsampling.conv0.weight", {4, 3, 3, 1}},
        {"subsampling.conv2.weight", {4, 3, 3, 1}},
        {"subsampling.conv3.weight", {4, 1, 1, 4}},
        {"subsampling.conv6.bias", {4}},
        {"subsampling.out.weight", {8, 8}},
        {"layers.1.feed_forward2.linear1.weight", {16, 8}},
        {"layers.0.self_attn.qkv_proj.weight", {24, 8}},
        {"layers.0.self_attn.pos_bias_u", {2, 4}},
        {"layers.0.conv.pointwise_conv1.weight", {16, 1, 8}},
        {"layers.0.conv.depthwise_conv.weight", {8, 3, 1}},
        {"layers.0.conv.batch_norm.running_var", {8}},
        {"layers.1.norm_out.bias", {8}},
    };
    for (const auto& [key, shape] : expected) {
        ASSERT_TRUE(shapes.count(key)) << key;
        EXPECT_EQ(shapes[key], shape) << key;
    }
    // The position projection carries no bias.
    EXPECT_FALSE(shapes.count("layers.0.self_attn.pos_proj.bias"));
    // Subsampling: five convolutions and the projection; each layer: 35 tensors.
    EXPECT_EQ(shapes.size(), 12u + 2u * 35u);
}

}  // namespace
}  // namespace vesk
