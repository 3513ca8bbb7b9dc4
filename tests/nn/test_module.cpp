/*
 * Tests for the Module tree. Registering parameters and submodules builds dotted paths, which are
 * listed in registration order from any node. Leaf modules, ModuleList indexing, name checks and
 * the training flag all walk the same tree. Checkpoints are flat maps turned into nested form by
 * unflatten and installed with update, which either installs every array or throws an UpdateError
 * listing all problems and changes nothing. Net, with one parameter, an embedding, two Blocks and
 * a head, has the 11 parameters listed in kNetParameters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Module.h"
#include "nn/Normalization.h"
#include "tests/nn/ArraySupport.h"

namespace vesk::nn {
namespace {

using testing::dims;
using testing::values;

// registerModule hands back the layer it stored, so the typed members and the tree refer to the
// same layer objects.
class Block : public Module {
public:
    Block() {
        norm = registerModule("norm", std::make_shared<LayerNorm>(4));
        proj = registerModule("proj", std::make_shared<Linear>(4, 3));
    }
    std::shared_ptr<LayerNorm> norm;
    std::shared_ptr<Linear> proj;
};

class Net : public Module {
public:
    Net() {
        // Registered first, so scale heads every parameter listing.
        registerParameter("scale", mx::ones({1}));
        embed = registerModule("embed", std::make_shared<Embedding>(5, 4));
        layers = registerModule("layers", std::make_shared<ModuleList>());
        for (int i = 0; i < 2; ++i) layers->push_back(std::make_shared<Block>());
        head = registerModule("head", std::make_shared<Linear>(3, 2, false));
    }
    std::shared_ptr<Embedding> embed;
    std::shared_ptr<ModuleList> layers;
    std::shared_ptr<Linear> head;
};

// The expected order is depth-first in registration order, with ModuleList children named "0" and
// "1".
const std::vector<std::pair<std::string, std::vector<int>>> kNetParameters = {
    {"scale", {1}},
    {"embed.weight", {5, 4}},
    {"layers.0.norm.weight", {4}},
    {"layers.0.norm.bias", {4}},
    {"layers.0.proj.weight", {3, 4}},
    {"layers.0.proj.bias", {3}},
    {"layers.1.norm.weight", {4}},
    {"layers.1.norm.bias", {4}},
    {"layers.1.proj.weight", {3, 4}},
    {"layers.1.proj.bias", {3}},
    {"head.weight", {2, 3}},
};

// A complete checkpoint for Net whose every value is distinct from the initial ones.
std::map<std::string, mx::array> fullCheckpoint() {
    std::map<std::string, mx::array> weights;
    // Seeds 1 to 11, one per key, with all values in [2, 3].
    std::uint32_t seed = 1;
    for (const auto& [key, shape] : kNetParameters) {
        weights.insert_or_assign(key, testing::randomArray(mx::Shape(shape.begin(), shape.end()), seed++, 2.0f, 3.0f));
    }
    return weights;
}

TEST(LayerTree, ParametersAreDottedPathsInRegistrationOrder) {
    Net net;
    std::vector<std::pair<std::string, std::vector<int>>> seen;
    for (const auto& [key, array] : net.parameters()) seen.emplace_back(key, dims(array));
    EXPECT_EQ(seen, kNetParameters);
}

TEST(LayerTree, ParametersOfASubtreeArePathsFromThatNode) {
    Net net;
    std::vector<std::string> keys;
    // Paths start below the node they are asked from, so the "layers." prefix is absent.
    for (const auto& [key, array] : net.layers->parameters()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"0.norm.weight", "0.norm.bias", "0.proj.weight", "0.proj.bias",
                                              "1.norm.weight", "1.norm.bias", "1.proj.weight", "1.proj.bias"}));
}

TEST(LayerTree, LeafModulesAreTheChildlessDescendants) {
    Net net;
    std::vector<std::string> paths;
    // Only childless modules count, so Net, the list and both Blocks are left out.
    for (const auto& [path, layer] : net.leafModules()) paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::string>{"embed", "layers.0.norm", "layers.0.proj", "layers.1.norm",
                                               "layers.1.proj", "head"}));
    // Entry 2 is layers.0.proj and must be the same object the typed member points to.
    EXPECT_EQ(net.leafModules()[2].second, net.layers->at<Block>(0)->proj);
    // A module with no children has no leaves; it does not list itself.
    EXPECT_TRUE(net.head->leafModules().empty());
}

TEST(LayerTree, ModuleListIndexesItsLayers) {
    Net net;
    ASSERT_EQ(net.layers->size(), 2u);
    // List children are named by their index as a string.
    EXPECT_EQ(net.layers->children()[1].first, "1");
    EXPECT_NE(net.layers->at<Block>(1), nullptr);
    // at<T> throws invalid_argument when the layer has another type, and out_of_range past the
    // end.
    EXPECT_THROW(net.layers->at<Linear>(0), std::invalid_argument);
    EXPECT_THROW(net.layers->at(2), std::out_of_range);
}

TEST(LayerTree, NamesAreValidated) {
    Net net;
    // A name with a dot, an empty name, and a name already taken by a submodule or parameter are
    // all refused. Looking up an unknown parameter throws out_of_range.
    EXPECT_THROW(net.registerParameter("a.b", mx::zeros({1})), std::invalid_argument);
    EXPECT_THROW(net.registerParameter("", mx::zeros({1})), std::invalid_argument);
    EXPECT_THROW(net.registerParameter("head", mx::zeros({1})), std::invalid_argument);
    EXPECT_THROW(net.registerModule("scale", std::make_shared<Linear>(1, 1)), std::invalid_argument);
    EXPECT_THROW(net.parameter("nothing"), std::out_of_range);
}

TEST(LayerTree, ReRegisteringAParameterReplacesItInPlace) {
    Net net;
    // Re-registering keeps scale's first position but takes the new {7} shape.
    net.registerParameter("scale", mx::zeros({7}));
    EXPECT_EQ(net.parameters().front().first, "scale");
    EXPECT_EQ(dims(net.parameter("scale")), std::vector<int>{7});
}

TEST(LayerTree, TrainingSwitchReachesTheWholeTree) {
    Net net;
    EXPECT_TRUE(net.training());
    EXPECT_TRUE(net.layers->at<Block>(1)->norm->training());
    net.train(false);
    // Switching at the root must reach every leaf and the intermediate list.
    for (const auto& [path, layer] : net.leafModules()) EXPECT_FALSE(layer->training()) << path;
    EXPECT_FALSE(net.layers->training());
    net.train(true);
    EXPECT_TRUE(net.layers->at<Block>(0)->proj->training());
}

TEST(NestedParametersTree, UnflattenAndFlattenRoundTrip) {
    auto weights = fullCheckpoint();
    // Dotted keys become nested children, with arrays held at the leaves.
    NestedParameters nested = unflatten(weights);
    ASSERT_TRUE(nested.children.count("layers"));
    EXPECT_TRUE(nested.children.at("layers").children.at("1").children.at("proj").children.at("bias").value);
    std::map<std::string, std::vector<int>> back;
    for (const auto& [key, array] : nested.flatten()) back[key] = dims(array);
    // Compared as maps, so only keys and shapes matter, not the order flatten returns them in.
    std::map<std::string, std::vector<int>> expected(kNetParameters.begin(), kNetParameters.end());
    EXPECT_EQ(back, expected);
}

TEST(VerifiedUpdate, InstallsEveryArrayWhereTypedMembersSeeIt) {
    Net net;
    auto weights = fullCheckpoint();
    // Only shapes are checked, so a float16 array with the right shape is still accepted.
    weights.insert_or_assign("head.weight", mx::astype(weights.at("head.weight"), mx::float16));
    net.update(unflatten(weights));
    EXPECT_EQ(values(net.layers->at<Block>(1)->proj->parameter("bias")), values(weights.at("layers.1.proj.bias")));
    EXPECT_EQ(values(net.parameter("scale")), values(weights.at("scale")));
    // No element-type conversion takes place.
    EXPECT_EQ(net.head->parameter("weight").dtype(), mx::float16);
}

struct UpdateCase {
    std::string name;
    std::function<void(std::map<std::string, mx::array>&)> edit;
    std::vector<std::string> missing;
    std::vector<std::string> unexpected;
    std::vector<std::string> mismatched;
    std::vector<std::string> textContains;
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class VerifiedUpdateFailure : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(VerifiedUpdateFailure, ReportsEveryProblemAndInstallsNothing) {
    const UpdateCase& c = GetParam();
    Net net;
    // Snapshot taken before the update, to show a rejected update leaves parameters untouched.
    const auto before = values(net.layers->at<Block>(0)->proj->parameter("weight"));
    auto weights = fullCheckpoint();
    c.edit(weights);
    // Reaching FAIL means a broken checkpoint was accepted.
    try {
        net.update(unflatten(weights));
        FAIL() << "update accepted a checkpoint that does not fit";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.missing(), c.missing);
        EXPECT_EQ(error.unexpected(), c.unexpected);
        std::vector<std::string> mismatched;
        // Mismatch entries are compared by key alone. Expected and actual shapes are checked
        // through the message text.
        for (const auto& m : error.mismatched()) mismatched.push_back(m.key);
        EXPECT_EQ(mismatched, c.mismatched);
        const std::string text = error.what();
        for (const auto& piece : c.textContains) EXPECT_NE(text.find(piece), std::string::npos) << text;
    }
    EXPECT_EQ(values(net.layers->at<Block>(0)->proj->parameter("weight")), before);
}

// Missing and unexpected keys are expected in sorted order, whatever order they were removed or
// added in.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifiedUpdateFailure,
    ::testing::Values(
        UpdateCase{"OneMissing",
                   [](auto& w) { w.erase("layers.1.proj.bias"); },
                   {"layers.1.proj.bias"},
                   {},
                   {},
                   {"Key layers.1.proj.bias not found in "}},
        UpdateCase{"MissingNamedInSortedOrder",
                   [](auto& w) {
                       w.erase("scale");
                       w.erase("embed.weight");
                   },
                   {"embed.weight", "scale"},
                   {},
                   {},
                   {"Key embed.weight not found in ", "scale"}},
        UpdateCase{"UnexpectedListedSorted",
                   [](auto& w) {
                       // The list holds only two Blocks, so a third index has no place in the
                       // tree.
                       w.insert_or_assign("layers.2.proj.weight", mx::zeros({3, 4}));
                       w.insert_or_assign("extra", mx::zeros({1}));
                   },
                   {},
                   {"extra", "layers.2.proj.weight"},
                   {},
                   {"extra, layers.2.proj.weight"}},
        UpdateCase{"MisShaped",
                   [](auto& w) { w.insert_or_assign("head.weight", mx::zeros({3, 2})); },
                   {},
                   {},
                   {"head.weight"},
                   {"head.weight expected [2, 3], got [3, 2]"}},
        UpdateCase{"ArrayWhereALayerStands",
                   [](auto& w) {
                       // An array standing where a layer is makes both of the layer's keys missing
                       // and the array's key unexpected. It is not reported as mismatched.
                       w.erase("layers.0.norm.weight");
                       w.erase("layers.0.norm.bias");
                       w.insert_or_assign("layers.0.norm", mx::zeros({4}));
                   },
                   {"layers.0.norm.bias", "layers.0.norm.weight"},
                   {"layers.0.norm"},
                   {},
                   {"Key layers.0.norm.bias not found in "}},
        UpdateCase{"AllKindsAtOnce",
                   [](auto& w) {
                       // One missing key, one unexpected key and one transposed shape must all be
                       // reported together in a single error.
                       w.erase("scale");
                       w.insert_or_assign("stray", mx::zeros({1}));
                       w.insert_or_assign("embed.weight", mx::zeros({4, 5}));
                   },
                   {"scale"},
                   {"stray"},
                   {"embed.weight"},
                   {"Key scale not found in ", "stray", "embed.weight expected [5, 4], got [4, 5]"}}),
    [](const auto& info) { return info.param.name; });

TEST(VerifiedUpdate, MissingKeyTextNamesOnlyTheMissingPathBetweenItsMarkers) {
    Net net;
    auto weights = fullCheckpoint();
    weights.erase("layers.0.proj.weight");
    weights.insert_or_assign("unexpected.key", mx::zeros({1}));
    try {
        // The flat map is passed without unflatten.
        net.update(weights);
        FAIL();
    } catch (const UpdateError& error) {
        // Checkpoint loaders read the path between the first "Key " and the " not found" after it.
        const std::string text = error.what();
        // Start just after "Key ". The text up to the following " not found" must be the missing
        // path alone, even with an unexpected key also reported.
        const auto start = text.find("Key ") + 4;
        EXPECT_EQ(text.substr(start, text.find(" not found", start) - start), "layers.0.proj.weight");
    }
}

}  // namespace
}  // namespace vesk::nn
