/*
 * Checks that quantize() walks a Module tree and offers each quantisable leaf, by dotted path, to
 * a selector that returns a QuantizationSpec or nullopt. For a chosen Linear or Embedding it
 * replaces the float weight with packed uint32 words, per-group scales and, in affine mode,
 * per-group biases. The Linear and Embedding tests read every dequantised weight back through a
 * forward pass and bound each error with steps(). The Tree tests cover which paths are offered,
 * which layers a spec cannot fit, and the resulting parameter keys. They also check that update()
 * takes a quantised checkpoint only after the receiving tree has been quantised the same way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Normalization.h"
#include "nn/Quantization.h"
#include "tests/nn/ArraySupport.h"

namespace vesk::nn {

// gtest finds this printer by argument-dependent lookup, so it sits in the spec's own namespace.
// Failing parameterised cases then print the mode, bit width and group size instead of raw bytes.
void PrintTo(const QuantizationSpec& quant, std::ostream* os) {
    *os << quant.mode << " " << quant.bits << " bits, groups of " << quant.groupSize;
}

namespace {

using testing::dims;
using testing::randomValues;
using testing::values;

// Dequantisation error allowed for each weight: one affine step of its group (the rounding to the group's
// extreme can stretch the half step that an ideal grid would give).
std::vector<double> steps(const std::vector<float>& w, int rows, int cols, const QuantizationSpec& quant) {
    // Weights are row-major rows×cols, and each row is cut into groups of groupSize consecutive
    // columns that share one bound. Columns past the last whole group stay 0, so callers use
    // widths that are multiples of groupSize.
    std::vector<double> out(w.size());
    // levels counts the steps between a group's minimum and maximum, e.g. 15 for 4 bits. A group
    // spanning -1 to 2 then allows 3/15 = 0.2 per weight, plus 1e-6.
    const double levels = std::pow(2.0, quant.bits) - 1;
    for (int r = 0; r < rows; ++r) {
        for (int g = 0; g < cols / quant.groupSize; ++g) {
            const auto first = w.begin() + r * cols + g * quant.groupSize;
            const auto [lo, hi] = std::minmax_element(first, first + quant.groupSize);
            for (int i = 0; i < quant.groupSize; ++i) {
                out[r * cols + g * quant.groupSize + i] = (*hi - *lo) / levels + 1e-6;
            }
        }
    }
    return out;
}

std::optional<QuantizationSpec> always(const QuantizationSpec& quant, const std::string&, const Module&) { return quant; }

class QuantizedLinear : public ::testing::TestWithParam<QuantizationSpec> {};

mx::array identity(int n) {
    std::vector<float> data(n * n, 0.0f);
    for (int i = 0; i < n; ++i) data[i * n + i] = 1.0f;
    return testing::fromValues(data, {n, n});
}

// Feeding the identity reads back every dequantised weight: row i of the output is column i of Wᵀ plus the bias.
TEST_P(QuantizedLinear, EveryWeightStaysWithinOneStepOfTheFloatWeight) {
    const QuantizationSpec quant = GetParam();
    // 128 inputs are a whole number of groups for every group size instantiated below (128, 64 and
    // 32).
    const int in = 128, out = 5;
    auto linear = std::make_shared<Linear>(in, out);
    auto w = randomValues(out * in, 61);
    auto b = randomValues(out, 62);
    linear->parameter("weight") = testing::fromValues(w, {out, in});
    linear->parameter("bias") = testing::fromValues(b, {out});

    Module root;
    root.registerModule("proj", linear);
    quantize(root, [&](const std::string& path, const Module& layer) { return always(quant, path, layer); });

    ASSERT_TRUE(linear->quantization());
    EXPECT_EQ(linear->parameter("weight").dtype(), mx::uint32);
    // A row packs in*bits/32 words: 16 for 4 bits, 32 for 8, 8 for 2 and 12 for 3.
    EXPECT_EQ(dims(linear->parameter("weight")), (std::vector<int>{out, in * quant.bits / 32}));
    EXPECT_EQ(dims(linear->parameter("scales")), (std::vector<int>{out, in / quant.groupSize}));
    EXPECT_EQ(dims(linear->parameter("biases")), (std::vector<int>{out, in / quant.groupSize}));
    // The layer's own float bias keeps its name and shape; the per-group "biases" are separate
    // affine offsets.
    EXPECT_EQ(dims(linear->parameter("bias")), std::vector<int>{out});

    auto readBack = values((*linear)(identity(in)));
    auto step = steps(w, out, in, quant);
    for (int i = 0; i < in; ++i) {
        for (int o = 0; o < out; ++o) {
            // The output is in×out, so input i and output o sit at i*out+o, while the float weight
            // is out×in at o*in+i.
            const double error = std::abs(readBack[i * out + o] - b[o] - w[o * in + i]);
            ASSERT_LE(error, step[o * in + i] + 1e-5) << "input " << i << ", output " << o;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Affine, QuantizedLinear,
                         ::testing::Values(QuantizationSpec{64, 4, "affine"}, QuantizationSpec{32, 8, "affine"},
                                           QuantizationSpec{128, 2, "affine"}, QuantizationSpec{32, 3, "affine"}),
                         [](const auto& info) {
                             // Names each case after its group size and bits, e.g. "g64b4".
                             return "g" + std::to_string(info.param.groupSize) + "b" + std::to_string(info.param.bits);
                         });

TEST(QuantizedEmbedding, RowsAndTiedProjectionStayWithinTheQuantisationStep) {
    const QuantizationSpec quant{32, 4, "affine"};
    const int count = 6, width = 64;
    auto embedding = std::make_shared<Embedding>(count, width);
    auto w = randomValues(count * width, 71);
    embedding->parameter("weight") = testing::fromValues(w, {count, width});

    Module root;
    root.registerModule("embed", embedding);
    quantize(root, [&](const std::string& path, const Module& layer) { return always(quant, path, layer); });
    ASSERT_TRUE(embedding->quantization());

    // Unordered, non-adjacent ids show that each output row comes from the id's table row, not
    // from its position.
    const std::vector<int> ids = {5, 0, 2};
    mx::array rows = (*embedding)(mx::array(ids.data(), {3}, mx::int32));
    ASSERT_EQ(dims(rows), (std::vector<int>{3, width}));
    auto got = values(rows);
    auto step = steps(w, count, width, quant);
    for (int r = 0; r < 3; ++r) {
        for (int d = 0; d < width; ++d) {
            EXPECT_NEAR(got[r * width + d], w[ids[r] * width + d], step[ids[r] * width + d]) << r << "," << d;
        }
    }
    // The lookup keeps the shape of the ids and appends the width: {1,3} ids give {1,3,64}.
    EXPECT_EQ(dims((*embedding)(mx::array(ids.data(), {1, 3}, mx::int32))), (std::vector<int>{1, 3, width}));

    // asLinear multiplies by the transposed table, so with the identity as input logits[d*count+c]
    // reads back table entry (c,d) from the same quantised storage.
    auto logits = values(embedding->asLinear(identity(width)));
    for (int d = 0; d < width; ++d) {
        for (int c = 0; c < count; ++c) {
            EXPECT_NEAR(logits[d * count + c], w[c * width + d], step[c * width + d] + 1e-5) << d << "," << c;
        }
    }
}

// Holds the cases quantize() must tell apart: a biased Linear, a bias-free Linear under a plain
// Module, a Linear whose 48 inputs fit no 32-wide group, a LayerNorm and an Embedding.
class Tree : public Module {
public:
    Tree() {
        a = registerModule("a", std::make_shared<Linear>(64, 4));
        auto inner = registerModule("inner", std::make_shared<Module>());
        b = inner->registerModule("b", std::make_shared<Linear>(64, 4, false));
        narrow = inner->registerModule("narrow", std::make_shared<Linear>(48, 4));
        norm = inner->registerModule("norm", std::make_shared<LayerNorm>(64));
        table = registerModule("table", std::make_shared<Embedding>(10, 64));
    }
    std::shared_ptr<Linear> a, b, narrow;
    std::shared_ptr<LayerNorm> norm;
    std::shared_ptr<Embedding> table;
};

TEST(QuantizeFilter, OffersQuantisableLeavesByPathAndQuantisesOnlyThoseItSelects) {
    Tree tree;
    std::vector<std::string> offered;
    quantize(tree, [&](const std::string& path, const Module&) -> std::optional<QuantizationSpec> {
        offered.push_back(path);
        if (path == "a") return std::nullopt;
        return QuantizationSpec{32, 4, "affine"};
    });
    // Paths arrive in registration order; the LayerNorm is never offered, while the 48-wide layer
    // is offered and then left float.
    EXPECT_EQ(offered, (std::vector<std::string>{"a", "inner.b", "inner.narrow", "table"}));
    EXPECT_FALSE(tree.a->quantization());
    EXPECT_TRUE(tree.b->quantization());
    EXPECT_TRUE(tree.table->quantization());
    // 48 inputs are not a whole number of 32-wide groups: that layer keeps its float weight.
    EXPECT_FALSE(tree.narrow->quantization());
    EXPECT_EQ(tree.narrow->parameter("weight").dtype(), mx::float32);

    std::vector<std::string> keys;
    for (const auto& [key, array] : tree.parameters()) keys.push_back(key);
    // Each quantised layer lists weight, scales and biases. inner.b has no "bias" because it was
    // built without one.
    EXPECT_EQ(keys, (std::vector<std::string>{"a.weight", "a.bias", "inner.b.weight", "inner.b.scales",
                                              "inner.b.biases", "inner.narrow.weight", "inner.narrow.bias",
                                              "inner.norm.weight", "inner.norm.bias", "table.weight",
                                              "table.scales", "table.biases"}));

    offered.clear();
    // Already-quantised layers are not offered again, so only the two float Linears reach the
    // selector.
    quantize(tree, [&](const std::string& path, const Module&) -> std::optional<QuantizationSpec> {
        offered.push_back(path);
        return std::nullopt;
    });
    EXPECT_EQ(offered, (std::vector<std::string>{"a", "inner.narrow"}));
}

TEST(QuantizeFilter, FloatingPointModesCarryNoBiases) {
    Module root;
    auto linear = root.registerModule("proj", std::make_shared<Linear>(64, 4));
    linear->parameter("weight") = testing::randomArray({4, 64}, 81);
    // mxfp4 is a floating-point format: the layer stores uint8 scales and no affine offsets, yet
    // still gives a {2,4} output.
    quantize(root, [](const std::string&, const Module&) { return QuantizationSpec{32, 4, "mxfp4"}; });
    ASSERT_TRUE(linear->quantization());
    EXPECT_FALSE(linear->hasParameter("biases"));
    EXPECT_EQ(linear->parameter("scales").dtype(), mx::uint8);
    EXPECT_EQ(dims((*linear)(testing::randomArray({2, 64}, 82))), (std::vector<int>{2, 4}));
}

TEST(QuantizedUpdate, AcceptsAnAlreadyQuantisedCheckpoint) {
    const QuantizationSpec quant{64, 4, "affine"};
    // The checkpoint is what quantising a trained layer gives.
    Tree trained;
    trained.a->parameter("weight") = testing::randomArray({4, 64}, 91);
    trained.a->parameter("bias") = testing::randomArray({4}, 92);
    auto select = [&](const std::string& path, const Module&) -> std::optional<QuantizationSpec> {
        if (path == "a") return quant;
        return std::nullopt;
    };
    // Only "a" is quantised, so the checkpoint holds a packed a.weight with a.scales and a.biases
    // beside float keys.
    quantize(trained, select);
    std::map<std::string, mx::array> checkpoint;
    for (const auto& [key, array] : trained.parameters()) checkpoint.insert_or_assign(key, array);

    Tree loaded;
    // A float tree rejects the packed weight and the extra keys. Quantising it with the same
    // selector first gives it matching keys and shapes.
    EXPECT_THROW(loaded.update(checkpoint), UpdateError);
    quantize(loaded, select);
    loaded.update(checkpoint);
    const mx::array x = testing::randomArray({3, 64}, 93);
    // Both layers hold identical packed words, scales and biases, so their outputs match exactly.
    EXPECT_EQ(values((*loaded.a)(x)), values((*trained.a)(x)));

    // A quantised layer given a float checkpoint reports its missing companions.
    Tree plain;
    std::map<std::string, mx::array> floatWeights;
    for (const auto& [key, array] : plain.parameters()) floatWeights.insert_or_assign(key, array);
    try {
        loaded.update(floatWeights);
        FAIL();
    } catch (const UpdateError& error) {
        // The float a.weight counts as mismatched rather than missing because its key exists but
        // its array differs from the packed one.
        EXPECT_EQ(error.missing(), (std::vector<std::string>{"a.biases", "a.scales"}));
        ASSERT_EQ(error.mismatched().size(), 1u);
        EXPECT_EQ(error.mismatched()[0].key, "a.weight");
    }
}

}  // namespace
}  // namespace vesk::nn
