// The backbone's blocks against plain loop references computed from the same weights.

#include <gtest/gtest.h>

#include "LidTestSupport.h"
#include "lid/EcapaTdnnLayers.h"

namespace {

namespace mx = mlx::core;
namespace ref = lidtest::ref;
using lidtest::expectClose;
using lidtest::parameterTensors;
using lidtest::randomizeParameters;
using lidtest::randomTensor;
using lidtest::toArray;
using lidtest::toTensor;
using namespace vesk::ecapa;

// Shared tolerance for comparing the layers with the loop references.
constexpr float kTolerance = 2e-4f;

// Shape {1, n, 1}: one batch row, one channel, time on axis 1.
mx::array framesOf(const std::vector<float>& values) {
    return mx::array(values.begin(), mx::Shape{1, static_cast<int>(values.size()), 1});
}

struct ReflectCase {
    std::vector<float> frames;
    int pad;
    std::vector<float> expected;
};

class ReflectPad : public ::testing::TestWithParam<ReflectCase> {};

// The frames are mirrored without repeating the edge, e.g. pad 2 on 1 2 3 4 gives 3 2 | 1 2 3 4 |
// 3 2; pads above length - 1 are clamped (pad 5 on 4 frames acts as 3, a single frame stays as it
// is), and pad 0 or a negative pad leaves the input unchanged.
TEST_P(ReflectPad, MirrorsAboutTheEdgeFrames) {
    EXPECT_EQ(toTensor(ecapaReflectPadTime(framesOf(GetParam().frames), GetParam().pad)).data, GetParam().expected);
}

// a, b, c, d = 1, 2, 3, 4
INSTANTIATE_TEST_SUITE_P(Time, ReflectPad,
                         ::testing::Values(ReflectCase{{1, 2, 3, 4}, 2, {3, 2, 1, 2, 3, 4, 3, 2}},
                                           ReflectCase{{1, 2, 3, 4}, 5, {4, 3, 2, 1, 2, 3, 4, 3, 2, 1}},
                                           ReflectCase{{1, 2, 3, 4}, 1, {2, 1, 2, 3, 4, 3}},
                                           ReflectCase{{1, 2, 3, 4}, 0, {1, 2, 3, 4}},
                                           ReflectCase{{1, 2, 3, 4}, -1, {1, 2, 3, 4}}, ReflectCase{{7}, 3, {7}},
                                           ReflectCase{{1, 2}, 4, {2, 1, 2, 1}}));

// Zero tolerance: padding only copies values, so it must match the reference exactly.
TEST(EcapaReflectPad, PadsEveryBatchRowAndChannelAlike) {
    const auto x = randomTensor({2, 5, 3}, 1);
    expectClose(toTensor(ecapaReflectPadTime(toArray(x), 3)), ref::reflectPad(x, 3), 0.0f);
}

struct TdnnCase {
    int in, out, kernel, dilation;
    bool reflect;
    int frames;
};

class Tdnn : public ::testing::TestWithParam<TdnnCase> {};

TEST_P(Tdnn, ConvolvesThenReluThenNormalises) {
    const auto c = GetParam();
    TDNNBlock block(c.in, c.out, c.kernel, c.dilation, 1, c.reflect);
    // Padding is dilation * (kernel - 1) / 2, e.g. kernel 5 and dilation 1 give 2, and kernel 3
    // with dilation 3 gives 3.
    EXPECT_EQ(block.padding(), c.dilation * (c.kernel - 1) / 2);
    randomizeParameters(block, 10);
    const auto x = randomTensor({2, c.frames, c.in}, 11);
    // The last case runs a kernel of 3 over a single frame.
    expectClose(toTensor(block(toArray(x))), ref::tdnn(x, parameterTensors(block), "", c.kernel, c.dilation, c.reflect),
                kTolerance);
}

INSTANTIATE_TEST_SUITE_P(Blocks, Tdnn,
                         ::testing::Values(TdnnCase{6, 8, 5, 1, false, 9}, TdnnCase{4, 4, 3, 3, false, 7},
                                           TdnnCase{4, 4, 3, 3, true, 7}, TdnnCase{5, 3, 1, 1, false, 4},
                                           TdnnCase{3, 3, 5, 2, true, 5}, TdnnCase{3, 2, 3, 1, false, 1}));

TEST(TdnnBlock, KeysAndShapes) {
    TDNNBlock block(6, 8, 5, 1, 1, false);
    std::map<std::string, std::vector<int>> shapes;
    for (const auto& [name, value] : block.parameters()) shapes[name] = {value.shape().begin(), value.shape().end()};
    // Conv weights are laid out {out, kernel, in}, and the norm keeps its running mean and
    // variance next to its weight and bias.
    EXPECT_EQ(shapes, (std::map<std::string, std::vector<int>>{{"conv.weight", {8, 5, 6}},
                                                               {"conv.bias", {8}},
                                                               {"norm.weight", {8}},
                                                               {"norm.bias", {8}},
                                                               {"norm.running_mean", {8}},
                                                               {"norm.running_var", {8}}}));
}

struct Res2NetCase {
    int channels, kernel, dilation, scale;
    bool reflect;
};

class Res2Net : public ::testing::TestWithParam<Res2NetCase> {};

// Each case compares the block with the loop reference built from the same random weights.
TEST_P(Res2Net, ChainsTheSubBands) {
    const auto c = GetParam();
    Res2NetBlock block(c.channels, c.kernel, c.dilation, c.scale, c.reflect);
    randomizeParameters(block, 20);
    const auto x = randomTensor({2, 6, c.channels}, 21);
    expectClose(toTensor(block(toArray(x))),
                ref::res2net(x, parameterTensors(block), "", c.kernel, c.dilation, c.scale, c.reflect), kTolerance);
}

INSTANTIATE_TEST_SUITE_P(Blocks, Res2Net,
                         ::testing::Values(Res2NetCase{8, 3, 2, 4, false}, Res2NetCase{8, 3, 4, 2, true},
                                           Res2NetCase{12, 3, 3, 3, false}, Res2NetCase{6, 3, 2, 6, false}));

// Scale 1 leaves a single sub-band, so the block has no weights and must return its input exactly.
TEST(Res2NetBlock, ScaleOneIsTheIdentityWithoutWeights) {
    Res2NetBlock block(8, 3, 2, 1, false);
    EXPECT_TRUE(block.parameters().empty());
    const auto x = randomTensor({1, 4, 8}, 3);
    expectClose(toTensor(block(toArray(x))), x, 0.0f);
}

TEST(SEBlock, GatesEachChannelByItsMeanOverTime) {
    SEBlock block(8, 3);
    randomizeParameters(block, 30);
    const auto x = randomTensor({2, 5, 8}, 31);
    expectClose(toTensor(block(toArray(x))), ref::se(x, parameterTensors(block), ""), kTolerance);
}

TEST(SERes2NetBlock, AddsTheInputToTheGatedBranch) {
    SERes2NetBlock block(8, 3, 2, 4, 4, false);
    randomizeParameters(block, 40);
    const auto x = randomTensor({2, 7, 8}, 41);
    const auto params = parameterTensors(block);
    EXPECT_TRUE(params.count("res2net_block.blocks.2.conv.weight"));
    EXPECT_TRUE(params.count("se_block.conv2.bias"));
    // The keys checked above show the Res2Net sub-blocks and the SE gate are nested under their
    // own prefixes, which the reference reads with an empty base prefix.
    expectClose(toTensor(block(toArray(x))), ref::seRes2net(x, params, "", 3, 2, 4, false), kTolerance);
}

struct PoolingCase {
    bool globalContext;
    int frames;
};

class Pooling : public ::testing::TestWithParam<PoolingCase> {};

TEST_P(Pooling, WeighsFramesPerChannel) {
    const auto c = GetParam();
    AttentiveStatisticsPooling pooling(6, 4, c.globalContext);
    // The first parameter's input width is 18 = 3 × 6 channels with global context, presumably
    // frames plus mean and deviation, and 6 without it.
    EXPECT_EQ(pooling.parameters().front().second.shape(), (mx::Shape{4, 1, c.globalContext ? 18 : 6}));
    randomizeParameters(pooling, 50);
    const auto x = randomTensor({2, c.frames, 6}, 51);
    expectClose(toTensor(pooling(toArray(x))), ref::attentivePooling(x, parameterTensors(pooling), "", c.globalContext),
                kTolerance);
}

INSTANTIATE_TEST_SUITE_P(Blocks, Pooling,
                         ::testing::Values(PoolingCase{true, 9}, PoolingCase{false, 9}, PoolingCase{true, 1}));

// With one frame every attention weight falls on that frame, so the mean is the frame itself and
// the variance is 0, leaving only the deviation floor sqrt(1e-9) ≈ 3.16e-5.
TEST(AttentiveStatisticsPooling, OneFrameGivesTheFrameAndTheDeviationFloor) {
    AttentiveStatisticsPooling pooling(4, 3, true);
    randomizeParameters(pooling, 60);
    const auto x = randomTensor({1, 1, 4}, 61);
    const auto out = toTensor(pooling(toArray(x)));
    ASSERT_EQ(out.shape, (std::vector<int>{1, 8}));
    for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(out.data[static_cast<std::size_t>(c)], x.data[static_cast<std::size_t>(c)], 1e-6f);
        EXPECT_NEAR(out.data[static_cast<std::size_t>(4 + c)], std::sqrt(1e-9f), 1e-6f);
    }
}

}  // namespace
