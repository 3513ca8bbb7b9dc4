/*
 * Layer tests follow one pattern. Build the layer, overwrite its parameters with seeded values
 * through fill, run it on seeded input, and compare against a double-precision reference computed
 * by explicit loops with expectNear. Inputs are channels-last, for example [batch, length,
 * channels] for Conv1d. The convolution and activation suites are parameterized, and PrintTo plus
 * a name generator make each case report by name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "nn/Activations.h"
#include "nn/Conv.h"
#include "nn/Dropout.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Normalization.h"
#include "tests/nn/ArraySupport.h"

namespace vesk::nn {
namespace {

using testing::dims;
using testing::randomValues;
using testing::values;

// The tolerance is absolute for |expected| ≤ 1 and relative above. With 1e-5, an expected 250
// allows 2.5e-3, while an expected 0.3 allows 1e-5. The size check stops the test before any
// out-of-range index.
void expectNear(const std::vector<float>& actual, const std::vector<double>& expected, double tolerance = 1e-5) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], tolerance * std::max(1.0, std::abs(expected[i]))) << "at " << i;
    }
}

// Fills a layer parameter with seeded values and returns them.
std::vector<float> fill(Module& layer, const std::string& name, std::uint32_t seed, float lo = -1.0f,
                        float hi = 1.0f) {
    // The shape is read before the parameter is replaced, so the new array has the layer's own
    // shape. The returned host data is what the reference math uses.
    const mx::Shape shape = layer.parameter(name).shape();
    std::vector<float> data = randomValues(layer.parameter(name).size(), seed, lo, hi);
    layer.parameter(name) = testing::fromValues(data, shape);
    return data;
}

TEST(LinearLayer, MatchesReferenceOnBatchedInput) {
    for (bool bias : {true, false}) {
        Linear linear(5, 3, bias);
        // The weight is [out, in], so the reference computes y[o] = b[o] + Σ x[i]*w[o][i].
        EXPECT_EQ(dims(linear.parameter("weight")), (std::vector<int>{3, 5}));
        EXPECT_EQ(linear.hasParameter("bias"), bias);
        auto w = fill(linear, "weight", 1);
        // Zeros stand in when there is no bias, so one reference loop covers both variants.
        std::vector<float> b(3, 0.0f);
        if (bias) b = fill(linear, "bias", 2);
        auto x = randomValues(2 * 4 * 5, 3);
        mx::array y = linear(testing::fromValues(x, {2, 4, 5}));
        EXPECT_EQ(dims(y), (std::vector<int>{2, 4, 3}));
        std::vector<double> expected;
        // The batch of 2×4 inputs flattens to 8 rows of 5.
        for (int r = 0; r < 8; ++r) {
            for (int o = 0; o < 3; ++o) {
                double sum = b[o];
                for (int i = 0; i < 5; ++i) sum += double(x[r * 5 + i]) * w[o * 5 + i];
                expected.push_back(sum);
            }
        }
        expectNear(values(y), expected);
    }
}

// Holds the channel counts, kernel size, stride, padding, dilation, group count and input length
// for one case.
struct Conv1dCase {
    std::string name;
    int in, out, kernel, stride, padding, dilation, groups, length;
};

// GoogleTest picks this overload up, so failures print the case name rather than raw bytes.
void PrintTo(const Conv1dCase& c, std::ostream* os) { *os << c.name; }

class Conv1dLayer : public ::testing::TestWithParam<Conv1dCase> {};

TEST_P(Conv1dLayer, MatchesReference) {
    const auto c = GetParam();
    Conv1d conv(c.in, c.out, c.kernel, c.stride, c.padding, c.dilation, c.groups);
    // Each group owns in/groups input channels, which is the last weight dimension.
    const int cpg = c.in / c.groups;
    EXPECT_EQ(dims(conv.parameter("weight")), (std::vector<int>{c.out, c.kernel, cpg}));
    auto w = fill(conv, "weight", 11);
    auto b = fill(conv, "bias", 12);
    const int batch = 2;
    auto x = randomValues(batch * c.length * c.in, 13);
    mx::array y = conv(testing::fromValues(x, {batch, c.length, c.in}));
    // PaddedDilated gives (9+4-4-1)/1+1 = 9. Strided gives (10+2-2-1)/2+1 = 5, with integer
    // division dropping the remainder.
    const int outLength = (c.length + 2 * c.padding - c.dilation * (c.kernel - 1) - 1) / c.stride + 1;
    ASSERT_EQ(dims(y), (std::vector<int>{batch, outLength, c.out}));
    const int opg = c.out / c.groups;
    std::vector<double> expected;
    for (int n = 0; n < batch; ++n) {
        for (int t = 0; t < outLength; ++t) {
            for (int o = 0; o < c.out; ++o) {
                double sum = b[o];
                // Output channel o belongs to group o/opg and reads only that group's inputs. In
                // Grouped, opg=3, so o=4 is in group 1 and reads input channels 2 and 3.
                const int g = o / opg;
                for (int k = 0; k < c.kernel; ++k) {
                    // Taps that land outside [0, length) fall in the zero padding and add nothing,
                    // so they are skipped.
                    const int src = t * c.stride + k * c.dilation - c.padding;
                    if (src < 0 || src >= c.length) continue;
                    for (int ci = 0; ci < cpg; ++ci) {
                        // The input is laid out [n][t][c] and the weight [o][k][ci].
                        sum += double(x[(n * c.length + src) * c.in + g * cpg + ci]) * w[(o * c.kernel + k) * cpg + ci];
                    }
                }
                expected.push_back(sum);
            }
        }
    }
    expectNear(values(y), expected);
}

// Depthwise sets groups equal to the channel count, so each output sees one input channel.
// Pointwise uses kernel 1 with no padding.
INSTANTIATE_TEST_SUITE_P(Cases, Conv1dLayer,
                         ::testing::Values(Conv1dCase{"Pointwise", 4, 6, 1, 1, 0, 1, 1, 7},
                                           Conv1dCase{"PaddedDilated", 3, 5, 3, 1, 2, 2, 1, 9},
                                           Conv1dCase{"Strided", 4, 4, 3, 2, 1, 1, 1, 10},
                                           Conv1dCase{"Depthwise", 6, 6, 5, 1, 2, 1, 6, 8},
                                           Conv1dCase{"Grouped", 4, 6, 3, 1, 1, 1, 2, 6}),
                         [](const auto& info) { return info.param.name; });

// Kernel, stride and padding are given as (height, width). Dilation is fixed at {1,1} when the
// layer is built.
struct Conv2dCase {
    std::string name;
    int in, out;
    std::array<int, 2> kernel, stride, padding;
    int groups, height, width;
};

void PrintTo(const Conv2dCase& c, std::ostream* os) { *os << c.name; }

class Conv2dLayer : public ::testing::TestWithParam<Conv2dCase> {};

TEST_P(Conv2dLayer, MatchesReference) {
    const auto c = GetParam();
    Conv2d conv(c.in, c.out, c.kernel, c.stride, c.padding, {1, 1}, c.groups);
    const int cpg = c.in / c.groups;
    const int kh = c.kernel[0], kw = c.kernel[1];
    EXPECT_EQ(dims(conv.parameter("weight")), (std::vector<int>{c.out, kh, kw, cpg}));
    auto w = fill(conv, "weight", 21);
    auto b = fill(conv, "bias", 22);
    auto x = randomValues(c.height * c.width * c.in, 23);
    mx::array y = conv(testing::fromValues(x, {1, c.height, c.width, c.in}));
    // No dilation term is needed because dilation is 1. For StridedPadded, this gives (9+2-3)/2+1
    // = 5 rows and (8+2-3)/2+1 = 4 columns.
    const int oh = (c.height + 2 * c.padding[0] - kh) / c.stride[0] + 1;
    const int ow = (c.width + 2 * c.padding[1] - kw) / c.stride[1] + 1;
    ASSERT_EQ(dims(y), (std::vector<int>{1, oh, ow, c.out}));
    const int opg = c.out / c.groups;
    std::vector<double> expected;
    for (int i = 0; i < oh; ++i) {
        for (int j = 0; j < ow; ++j) {
            for (int o = 0; o < c.out; ++o) {
                double sum = b[o];
                const int g = o / opg;
                for (int u = 0; u < kh; ++u) {
                    for (int v = 0; v < kw; ++v) {
                        // r and s are the input row and column each tap reads. Taps in the padding
                        // are skipped.
                        const int r = i * c.stride[0] + u - c.padding[0];
                        const int s = j * c.stride[1] + v - c.padding[1];
                        if (r < 0 || r >= c.height || s < 0 || s >= c.width) continue;
                        for (int ci = 0; ci < cpg; ++ci) {
                            // The input is [1][r][s][c] and the weight [o][u][v][ci].
                            sum += double(x[(r * c.width + s) * c.in + g * cpg + ci]) *
                                   w[((o * kh + u) * kw + v) * cpg + ci];
                        }
                    }
                }
                expected.push_back(sum);
            }
        }
    }
    expectNear(values(y), expected);
}

// Rectangular uses a 3×1 kernel, 1×2 stride and 1×0 padding, giving (5+2-3)+1 = 5 rows and
// (5-1)/2+1 = 3 columns.
INSTANTIATE_TEST_SUITE_P(
    Cases, Conv2dLayer,
    ::testing::Values(Conv2dCase{"StridedPadded", 1, 4, {3, 3}, {2, 2}, {1, 1}, 1, 9, 8},
                      Conv2dCase{"Depthwise", 4, 4, {3, 3}, {2, 2}, {1, 1}, 4, 7, 6},
                      Conv2dCase{"Pointwise", 3, 5, {1, 1}, {1, 1}, {0, 0}, 1, 4, 3},
                      Conv2dCase{"Rectangular", 2, 2, {3, 1}, {1, 2}, {1, 0}, 1, 5, 5}),
    [](const auto& info) { return info.param.name; });

// 6 input channels do not split into 4 groups, and 3 channels do not split into 2.
TEST(ConvLayers, ChannelsMustSplitIntoGroups) {
    EXPECT_THROW(Conv1d(6, 4, 3, 1, 0, 1, 4), std::invalid_argument);
    EXPECT_THROW(Conv2d(3, 3, {3, 3}, {1, 1}, {0, 0}, {1, 1}, 2), std::invalid_argument);
}

TEST(BatchNormLayer, InferenceUsesRunningStatistics) {
    const int features = 3;
    BatchNorm norm(features);
    for (const char* name : {"weight", "bias", "running_mean", "running_var"}) {
        EXPECT_EQ(dims(norm.parameter(name)), std::vector<int>{features}) << name;
    }
    auto w = fill(norm, "weight", 31);
    auto b = fill(norm, "bias", 32);
    auto mean = fill(norm, "running_mean", 33);
    // Variances are drawn from [0.5, 2] so the square root stays well away from zero.
    auto var = fill(norm, "running_var", 34, 0.5f, 2.0f);
    // Inference mode must normalise with the stored running mean and variance, not the batch.
    norm.train(false);
    // Ranks 2 to 4 all keep features last, so i % features picks the feature of each flat element.
    for (const mx::Shape& shape : {mx::Shape{4, 3}, mx::Shape{2, 5, 3}, mx::Shape{1, 2, 2, 3}}) {
        const mx::array input = testing::randomArray(shape, 35);
        auto x = values(input);
        std::vector<double> expected;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const int f = i % features;
            expected.push_back((x[i] - mean[f]) / std::sqrt(double(var[f]) + 1e-5) * w[f] + b[f]);
        }
        expectNear(values(norm(input)), expected);
    }
}

// Training mode is the default here. The reference uses the batch mean and biased variance over
// the 12 entries per feature (3×4). It applies no scale or shift, so it expects the unfilled
// weight and bias to leave values unchanged. Inputs in [5, 9] make the mean subtraction matter.
TEST(BatchNormLayer, TrainingModeNormalisesWithTheBatchOwnStatistics) {
    BatchNorm norm(2);
    const mx::array input = testing::randomArray({3, 4, 2}, 36, 5.0f, 9.0f);
    auto x = values(input);
    std::vector<double> expected(x.size());
    for (int f = 0; f < 2; ++f) {
        double sum = 0, squares = 0;
        // Stepping by 2 from f visits every entry of feature f in the flat channels-last data.
        for (std::size_t i = f; i < x.size(); i += 2) sum += x[i];
        const double mean = sum / 12;
        for (std::size_t i = f; i < x.size(); i += 2) squares += (x[i] - mean) * (x[i] - mean);
        for (std::size_t i = f; i < x.size(); i += 2) expected[i] = (x[i] - mean) / std::sqrt(squares / 12 + 1e-5);
    }
    expectNear(values(norm(input)), expected, 1e-4);
}

TEST(LayerNormLayer, NormalisesTheLastAxisWithOptionalAffine) {
    struct Case {
        bool affine, bias;
    };
    // Covers affine with bias, affine without bias, and neither. Bias is only present when affine
    // is set.
    for (const Case c : {Case{true, true}, Case{true, false}, Case{false, false}}) {
        LayerNorm norm(6, 1e-5f, c.affine, c.bias);
        EXPECT_EQ(norm.hasParameter("weight"), c.affine);
        EXPECT_EQ(norm.hasParameter("bias"), c.affine && c.bias);
        // With identity defaults, the same reference formula serves the non-affine cases.
        std::vector<float> w(6, 1.0f), b(6, 0.0f);
        if (c.affine) w = fill(norm, "weight", 41);
        if (c.affine && c.bias) b = fill(norm, "bias", 42);
        const mx::array input = testing::randomArray({2, 3, 6}, 43, -3.0f, 4.0f);
        auto x = values(input);
        std::vector<double> expected;
        // The 2×3 rows of 6 are each normalised on their own, dividing the variance by 6.
        for (int row = 0; row < 6; ++row) {
            double mean = 0, var = 0;
            for (int i = 0; i < 6; ++i) mean += x[row * 6 + i] / 6.0;
            for (int i = 0; i < 6; ++i) var += (x[row * 6 + i] - mean) * (x[row * 6 + i] - mean) / 6.0;
            for (int i = 0; i < 6; ++i) expected.push_back((x[row * 6 + i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i]);
        }
        expectNear(values(norm(input)), expected, 1e-4);
    }
}

TEST(EmbeddingLayer, ReturnsRowsAndActsAsTiedOutputProjection) {
    Embedding embedding(7, 3);
    auto w = fill(embedding, "weight", 51);
    const std::vector<int> ids = {6, 0, 3, 3};
    // A 2×2 id array yields rows of shape 2×2×3. The repeated id 3 must return the same row twice.
    mx::array rows = embedding(mx::array(ids.data(), {2, 2}, mx::int32));
    EXPECT_EQ(dims(rows), (std::vector<int>{2, 2, 3}));
    std::vector<double> expected;
    for (int id : ids) {
        for (int d = 0; d < 3; ++d) expected.push_back(w[id * 3 + d]);
    }
    // Zero tolerance, because a lookup must return the stored row exactly.
    expectNear(values(rows), expected, 0.0);

    auto x = randomValues(2 * 3, 52);
    // Reuses the weight as a projection, logits[r][c] = Σ x[r][d]*w[c][d], giving one score per
    // vocabulary row.
    mx::array logits = embedding.asLinear(testing::fromValues(x, {1, 2, 3}));
    EXPECT_EQ(dims(logits), (std::vector<int>{1, 2, 7}));
    std::vector<double> projected;
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 7; ++c) {
            double sum = 0;
            for (int d = 0; d < 3; ++d) sum += double(x[r * 3 + d]) * w[c * 3 + d];
            projected.push_back(sum);
        }
    }
    expectNear(values(logits), projected);
}

TEST(DropoutLayer, IdentityUnlessTraining) {
    Dropout dropout(0.5f);
    const mx::array input = mx::ones({4000});
    // Seeding fixes the mask, so the count of zeros repeats from run to run. Kept elements are
    // scaled by 1/(1-0.5) = 2.
    mx::random::seed(7);
    auto trained = values(dropout(input));
    int zeros = 0;
    for (float v : trained) {
        ASSERT_TRUE(v == 0.0f || v == 2.0f) << v;
        zeros += v == 0.0f;
    }
    // 4000 draws at p=0.5 must drop between 45% and 55%.
    EXPECT_NEAR(zeros / 4000.0, 0.5, 0.05);
    dropout.train(false);
    EXPECT_EQ(values(dropout(input)), values(input));
    EXPECT_EQ(values(Dropout(0.0f)(input)), values(input));
    // A dropout probability of 1 is rejected at construction.
    EXPECT_THROW(Dropout(1.0f), std::invalid_argument);
}

struct ActivationCase {
    std::string name;
    std::function<mx::array(const mx::array&)> apply;
    std::function<double(double)> reference;
};

void PrintTo(const ActivationCase& c, std::ostream* os) { *os << c.name; }

class Activation : public ::testing::TestWithParam<ActivationCase> {};

TEST_P(Activation, MatchesFormulaAndKeepsElementType) {
    const auto& c = GetParam();
    std::vector<float> x;
    // 81 inputs from -4.0 to 4.0 in steps of 0.1.
    for (int i = -40; i <= 40; ++i) x.push_back(i * 0.1f);
    const mx::array input = testing::fromValues(x, {static_cast<int>(x.size())});
    std::vector<double> expected;
    for (float v : x) expected.push_back(c.reference(v));
    expectNear(values(c.apply(input)), expected, 2e-6);
    // A float16 input must produce a float16 output rather than being widened.
    EXPECT_EQ(c.apply(mx::astype(input, mx::float16)).dtype(), mx::float16);
}

// The LeakyRelu lambda fixes the slope at 0.01. max(0.01v, v) gives v for positive inputs and
// 0.01v for negative ones.
INSTANTIATE_TEST_SUITE_P(
    Cases, Activation,
    ::testing::Values(
        ActivationCase{"Relu", relu, [](double v) { return std::max(v, 0.0); }},
        ActivationCase{"Silu", silu, [](double v) { return v / (1 + std::exp(-v)); }},
        ActivationCase{"GeluExact", gelu, [](double v) { return v * (1 + std::erf(v / std::sqrt(2.0))) / 2; }},
        ActivationCase{"LeakyRelu", [](const mx::array& x) { return leakyRelu(x, 0.01f); },
                       [](double v) { return std::max(0.01 * v, v); }}),
    [](const auto& info) { return info.param.name; });

TEST(CausalMask, BlocksEveryFutureColumn) {
    for (int n : {1, 4}) {
        mx::array mask = additiveCausalMask(n, mx::float32);
        ASSERT_EQ(dims(mask), (std::vector<int>{n, n}));
        auto v = values(mask);
        for (int r = 0; r < n; ++r) {
            // Columns after the row, the future positions, get -1e9. The diagonal and everything
            // below stay 0.
            for (int c = 0; c < n; ++c) EXPECT_EQ(v[r * n + c], c > r ? -1e9f : 0.0f) << r << "," << c;
        }
    }
    EXPECT_EQ(additiveCausalMask(3, mx::bfloat16).dtype(), mx::bfloat16);
    // −1e9 does not fit in float16; the mask must stay finite there.
    auto half = values(additiveCausalMask(2, mx::float16));
    // In float16 the blocked entry becomes -65504, the most negative finite half value.
    EXPECT_EQ(half, (std::vector<float>{0.0f, -65504.0f, 0.0f, 0.0f}));
    // n=0 yields an empty 0×0 mask.
    EXPECT_EQ(dims(additiveCausalMask(0, mx::float32)), (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace vesk::nn
