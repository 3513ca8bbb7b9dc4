// The embedding network: its weight inventory, and its forward pass against a plain loop reference.

#include <gtest/gtest.h>

#include "LidTestSupport.h"
#include "lid/EcapaTdnnBackbone.h"

namespace {

namespace mx = mlx::core;
namespace ref = lidtest::ref;
using Config = vesk::ecapa::EcapaTdnnConfig;
using Shapes = std::map<std::string, std::vector<int>>;

// Maps each dotted parameter path to its shape, so tests can look up single keys and count the
// whole inventory.
Shapes shapesOf(const vesk::nn::Module& m) {
    Shapes shapes;
    for (const auto& [name, value] : m.parameters()) shapes[name] = {value.shape().begin(), value.shape().end()};
    return shapes;
}

TEST(EcapaTdnnBackbone, DefaultSizesGiveTheCheckpointInventory) {
    // In order, the arguments are: 60 input features, 1024 channels, embedding 256, the five
    // kernel sizes and dilations, attention 128, res2net scale 8, SE 128, and globalContext on.
    const vesk::EcapaTdnnBackbone backbone(Config(60, 1024, 256, {5, 3, 3, 3, 1}, {1, 2, 3, 4, 1}, 128, 8, 128, true));
    const Shapes shapes = shapesOf(backbone);
    const std::vector<std::pair<std::string, std::vector<int>>> expected = {
        {"block0.conv.weight", {1024, 5, 60}},
        {"block0.norm.running_var", {1024}},
        {"block1.tdnn1.conv.weight", {1024, 1, 1024}},
        {"block1.res2net_block.blocks.0.conv.weight", {128, 3, 128}},
        {"block3.res2net_block.blocks.6.norm.weight", {128}},
        {"block2.tdnn2.conv.bias", {1024}},
        {"block2.se_block.conv1.weight", {128, 1, 1024}},
        {"block2.se_block.conv2.weight", {1024, 1, 128}},
        {"mfa.conv.weight", {3072, 1, 3072}},
        {"asp.tdnn.conv.weight", {128, 1, 9216}},
        {"asp.tdnn.norm.running_mean", {128}},
        {"asp.conv.weight", {3072, 1, 128}},
        {"asp_bn.weight", {6144}},
        {"fc.weight", {256, 1, 6144}},
        {"fc.bias", {256}},
    };
    for (const auto& [key, shape] : expected) {
        ASSERT_TRUE(shapes.count(key)) << key;
        EXPECT_EQ(shapes.at(key), shape) << key;
    }
    // Scale 8 gives sub-band convolutions 0 to 6 only, so blocks.7 must not exist.
    EXPECT_FALSE(shapes.count("block1.res2net_block.blocks.7.conv.weight"));
    // block0 + 3 x (tdnn1, 7 sub-bands, tdnn2: 6 each; se: 4) + mfa + asp (6 + 2) + asp_bn + fc
    EXPECT_EQ(shapes.size(), 6u + 3u * (9u * 6u + 4u) + 6u + 8u + 4u + 2u);
}

// One backbone setup: the kernel and dilation lists go to Config as given, scale is the sub-band
// count, and frames is the length of the random input.
struct ForwardCase {
    const char* name;
    std::vector<std::int64_t> kernels;
    std::vector<std::int64_t> dilations;
    std::int64_t scale;
    bool globalContext;
    bool reflect;
    int frames;
};

class Forward : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(Forward, MatchesTheReference) {
    const auto c = GetParam();
    // The sizes are 10 inputs, 8 channels, embedding 5, attention 6 and SE 3. Scale 8 therefore
    // leaves sub-bands one channel wide.
    vesk::EcapaTdnnBackbone backbone(
        Config(10, 8, 5, c.kernels, c.dilations, 6, c.scale, 3, c.globalContext, c.reflect));
    lidtest::randomizeParameters(backbone, 100);
    const auto x = lidtest::randomTensor({2, c.frames, 10}, 101, -3.0f, 3.0f);
    ref::BackboneShape shape;
    // The reference takes its sizes from backbone.config(), not from the case, so it sees exactly
    // the lists that the built backbone holds.
    shape.kernels.assign(backbone.config().kernelSizes.begin(), backbone.config().kernelSizes.end());
    shape.dilations.assign(backbone.config().dilations.begin(), backbone.config().dilations.end());
    shape.scale = static_cast<int>(c.scale);
    shape.globalContext = c.globalContext;
    shape.reflect = c.reflect;
    const auto expected = ref::backbone(x, lidtest::parameterTensors(backbone), shape);
    // 5e-4 is looser than the classifier's tolerance, to allow for the longer chain of float32
    // operations.
    lidtest::expectClose(lidtest::toTensor(backbone(lidtest::toArray(x))), expected, 5e-4f, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, Forward,
    ::testing::Values(ForwardCase{"Identifier", {5, 3, 3, 3, 1}, {1, 2, 3, 4, 1}, 4, true, false, 12},
                      ForwardCase{"LocalPoolingReflected", {5, 3, 3, 3, 1}, {1, 2, 3, 4, 1}, 2, false, true, 12},
                      ForwardCase{"WideAggregation", {3, 5, 3, 1, 3}, {1, 1, 2, 1, 1}, 8, true, false, 9},
                      ForwardCase{"SingleFrame", {5, 3, 3, 3, 1}, {1, 2, 3, 4, 1}, 4, true, false, 1},
                      ForwardCase{"NoSubBands", {5, 3, 3, 3, 1}, {1, 2, 3, 4, 1}, 1, true, false, 6},
                      // Kernel 2 at dilation 2 pads one frame on each side and keeps the frame count.
                      ForwardCase{"EvenKernelAtEvenDilation", {5, 2, 3, 3, 1}, {1, 2, 3, 4, 1}, 4, true, false, 7},
                      ForwardCase{"EvenKernelAtEvenDilationReflected", {5, 2, 3, 3, 1}, {1, 2, 3, 4, 1}, 4, true, true,
                                  7},
                      // Without sub-bands the stages' kernels and dilations are never used.
                      ForwardCase{"NoSubBandsUnusedStageSizes", {5, 0, 4, -1, 1}, {1, 0, 3, -2, 1}, 1, true, false, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EcapaTdnnBackbone, EmbedsEveryBatchRowIndependently) {
    vesk::EcapaTdnnBackbone backbone(Config(10, 8, 5, {}, {}, 6, 4, 3, true));
    lidtest::randomizeParameters(backbone, 7);
    const auto pair = lidtest::randomTensor({2, 11, 10}, 8);
    const auto both = lidtest::toTensor(backbone(lidtest::toArray(pair)));
    ASSERT_EQ(both.shape, (std::vector<int>{2, 5}));
    // Row 1 alone, as a batch of one.
    const auto second = mx::slice(lidtest::toArray(pair), {1, 0, 0}, {2, 11, 10});
    const auto alone = lidtest::toTensor(backbone(second));
    // Its embedding must match row 1 of the batched result, so no step may mix values across batch
    // rows.
    for (int e = 0; e < 5; ++e)
        EXPECT_NEAR(alone.data[static_cast<std::size_t>(e)], both.data[5 + static_cast<std::size_t>(e)], 1e-4f);
}

struct UnrunnableCase {
    const char* name;
    Config config;
};

class Unrunnable : public ::testing::TestWithParam<UnrunnableCase> {};

TEST_P(Unrunnable, IsRefusedAtConstruction) {
    // The braces build and drop a temporary; only the constructor's check is under test.
    EXPECT_THROW(vesk::EcapaTdnnBackbone{GetParam().config}, std::invalid_argument);
}

// Plain assignment keeps the two-entry list unpadded (AssignmentStoresListsUnchanged), so the
// constructor sees a list shorter than five.
Config shortened() {
    Config c(10, 8, 5);
    c.kernelSizes = {5, 3};
    return c;
}

// Each case breaks one construction rule. Scale 3 does not divide 8 channels, and a width or a
// padding past the int range must be refused rather than wrapped.
INSTANTIATE_TEST_SUITE_P(
    Configurations, Unrunnable,
    ::testing::Values(UnrunnableCase{"ZeroScale", Config(10, 8, 5, {}, {}, 6, 0, 3)},
                      UnrunnableCase{"ScaleNotDividingChannels", Config(10, 8, 5, {}, {}, 6, 3, 3)},
                      UnrunnableCase{"EvenKernelAtOddDilation", Config(10, 8, 5, {5, 3, 4, 3, 1}, {}, 6, 4, 3)},
                      UnrunnableCase{"EvenFirstKernel", Config(10, 8, 5, {4, 3, 3, 3, 1}, {}, 6, 4, 3)},
                      UnrunnableCase{"EvenAggregationKernel", Config(10, 8, 5, {5, 3, 3, 3, 2}, {}, 6, 4, 3)},
                      UnrunnableCase{"ZeroKernel", Config(10, 8, 5, {5, 0, 3, 3, 1}, {}, 6, 4, 3)},
                      UnrunnableCase{"ZeroDilation", Config(10, 8, 5, {}, {1, 0, 3, 4, 1}, 6, 4, 3)},
                      UnrunnableCase{"ShortenedList", shortened()},
                      UnrunnableCase{"NegativeWidth", Config(10, -8, 5, {}, {}, 6, 4, 3)},
                      // 2^32 + 8 would wrap to a plausible 8 channels.
                      UnrunnableCase{"WidthBeyondInt", Config(10, 4294967304LL, 5, {}, {}, 6, 4, 3)},
                      UnrunnableCase{"PaddingBeyondInt", Config(10, 8, 5, {}, {1, 2, 2147483647LL, 4, 1}, 6, 4, 3)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
