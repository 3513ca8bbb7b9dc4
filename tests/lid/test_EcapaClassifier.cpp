// The classifier head: log-softmax over the classes, its input forms, and a plain loop reference.

#include <gtest/gtest.h>

#include <cmath>

#include "LidTestSupport.h"
#include "lid/EcapaClassifier.h"

namespace {

namespace mx = mlx::core;
namespace ref = lidtest::ref;
using lidtest::toArray;
using lidtest::toTensor;

// Each size differs from the others (6, 5 and 7), so a weight stored with its two dimensions
// swapped would show up as a wrong shape in KeysAndShapes.
vesk::lid::EcapaTdnnConfig headConfig() {
    vesk::lid::EcapaTdnnConfig c;
    c.embeddingDim = 6;
    c.classifierHiddenDim = 5;
    c.numClasses = 7;
    return c;
}

class EcapaClassifierTest : public ::testing::Test {
protected:
    // The fixture builds the head from headConfig and then fills every parameter from seed 200
    // before each test, so outputs are reproducible from run to run.
    void SetUp() override { lidtest::randomizeParameters(head, 200); }
    vesk::EcapaClassifier head{headConfig()};
};

TEST_F(EcapaClassifierTest, KeysAndShapes) {
    std::map<std::string, std::vector<int>> shapes;
    // Collecting shapes into a map keyed by name makes the comparison independent of parameter
    // order, and it fails on any extra or missing parameter as well as on a wrong shape.
    for (const auto& [name, value] : head.parameters()) shapes[name] = {value.shape().begin(), value.shape().end()};
    // Linear weights are stored as [out, in]: the hidden block maps 6 to 5 ({5, 6}) and the output
    // maps 5 to 7 ({7, 5}). The batch-norm running statistics count as parameters here too.
    EXPECT_EQ(shapes, (std::map<std::string, std::vector<int>>{{"norm.weight", {6}},
                                                               {"norm.bias", {6}},
                                                               {"norm.running_mean", {6}},
                                                               {"norm.running_var", {6}},
                                                               {"DNN.block_0.linear.w.weight", {5, 6}},
                                                               {"DNN.block_0.linear.w.bias", {5}},
                                                               {"DNN.block_0.norm.weight", {5}},
                                                               {"DNN.block_0.norm.bias", {5}},
                                                               {"DNN.block_0.norm.running_mean", {5}},
                                                               {"DNN.block_0.norm.running_var", {5}},
                                                               {"out.w.weight", {7, 5}},
                                                               {"out.w.bias", {7}}}));
}

TEST_F(EcapaClassifierTest, MatchesTheReferenceAndNormalises) {
    const auto x = lidtest::randomTensor({3, 6}, 201, -4.0f, 4.0f);
    const auto out = toTensor(head(toArray(x)));
    // Both the head and the loop reference read the same parameters, so any gap above 1e-4 comes
    // from the forward computation itself.
    lidtest::expectClose(out, ref::classifier(x, lidtest::parameterTensors(head)), 1e-4f);
    // The output is row-major [3, 7], so class k of a row sits at row * 7 + k. Because the head
    // returns log-probabilities, the exponentials of each row must add up to 1.
    for (int row = 0; row < 3; ++row) {
        double total = 0;
        for (int k = 0; k < 7; ++k) total += std::exp(out.data[static_cast<std::size_t>(row * 7 + k)]);
        EXPECT_NEAR(total, 1.0, 1e-5) << "row " << row;
    }
}

// One layout to test: name labels the test and its failure message, and shape is the alternative
// layout for the same two embeddings.
struct InputFormCase {
    const char* name;
    mx::Shape shape;
};

class InputForm : public EcapaClassifierTest, public ::testing::WithParamInterface<InputFormCase> {};

// Adding a unit axis before or after the features must give exactly the rows of the flat [2, 6]
// input. The 1e-6 tolerance allows no real numeric difference.
TEST_P(InputForm, ReducesToTheSameRows) {
    const auto x = lidtest::randomTensor({2, 6}, 202);
    const auto flat = toTensor(head(toArray(x)));
    const auto reshaped = toTensor(head(mx::reshape(toArray(x), GetParam().shape)));
    lidtest::expectClose(reshaped, flat, 1e-6f, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Ranks, InputForm,
                         ::testing::Values(InputFormCase{"TimeAxis", {2, 1, 6}},
                                           InputFormCase{"TrailingAxis", {2, 6, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A [2, 3, 6] input has no unit axis to drop, so each of the 6 length-6 vectors is classified on
// its own. Row-major order makes the [2, 3, 7] output line up element by element with the [6, 7]
// output of the flattened rows.
TEST_F(EcapaClassifierTest, RankThreeWithoutUnitAxisActsOnTheLastAxis) {
    const auto x = lidtest::randomTensor({2, 3, 6}, 203);
    const auto out = toTensor(head(toArray(x)));
    ASSERT_EQ(out.shape, (std::vector<int>{2, 3, 7}));
    const auto rows = toTensor(head(mx::reshape(toArray(x), {6, 6})));
    EXPECT_EQ(out.data.size(), rows.data.size());
    for (std::size_t i = 0; i < rows.data.size(); ++i) EXPECT_NEAR(out.data[i], rows.data[i], 1e-5f);
}

TEST_F(EcapaClassifierTest, NegativeEmbeddingEntriesLeakInsteadOfVanishing) {
    // Two embeddings that differ only in the sign-cut part: with a plain relu both would give the same output.
    const auto a = toTensor(head(mx::array({-1.0f, 0.5f, 0.2f, -0.3f, 1.0f, 0.1f}, {1, 6})));
    // Only the first entry differs (-1 against -5), and both values are negative.
    const auto b = toTensor(head(mx::array({-5.0f, 0.5f, 0.2f, -0.3f, 1.0f, 0.1f}, {1, 6})));
    float difference = 0.0f;
    // The largest absolute gap over the 7 log-probabilities; a gap above 1e-4 shows that the more
    // negative entry still changes the output.
    for (std::size_t i = 0; i < a.data.size(); ++i) difference = std::max(difference, std::abs(a.data[i] - b.data[i]));
    EXPECT_GT(difference, 1e-4f);
    // The reference check confirms that the leak which the head applies to negative values is the
    // one the loop reference models.
    lidtest::Tensor input{{1, 6}, {-5.0f, 0.5f, 0.2f, -0.3f, 1.0f, 0.1f}};
    lidtest::expectClose(b, ref::classifier(input, lidtest::parameterTensors(head)), 1e-4f);
}

}  // namespace
