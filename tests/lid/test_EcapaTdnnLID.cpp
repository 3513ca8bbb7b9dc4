// The identifier model: error texts, key rewriting, loading from a folder (and every way a folder can be broken),
// the forward pass against the loop reference, and the ranked prediction.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "LidTestSupport.h"
#include "lid/EcapaTdnnLID.h"
#include "nn/UpdateError.h"

namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;
namespace ref = lidtest::ref;
using vesk::EcapaTdnn;
using vesk::LIDError;
using Weights = std::map<std::string, mx::array>;

// Draws n Gaussian samples with a fixed generator and seed, so equal arguments give equal audio
// and predictions from different loads can be compared; n = 0 gives an empty array, which the
// confident-prediction test feeds in.
mx::array noise(int n, std::uint32_t seed, float amplitude = 0.3f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, amplitude);
    std::vector<float> x(static_cast<std::size_t>(n));
    for (float& v : x) v = dist(rng);
    return mx::array(x.begin(), mx::Shape{n});
}

// Loads every tensor of one safetensors file onto the CPU into an ordered map; the file's metadata
// (the second member of the returned pair) is dropped.
Weights readWeights(const fs::path& file) {
    Weights out;
    for (auto& [k, v] : mx::load_safetensors(file.string(), mx::Device::cpu).first) out.insert_or_assign(k, v);
    return out;
}

// The map is rebuilt as an unordered_map because that is the container save_safetensors takes.
void writeWeights(const fs::path& file, const Weights& weights) {
    std::unordered_map<std::string, mx::array> map(weights.begin(), weights.end());
    mx::save_safetensors(file.string(), map);
}

void writeText(const fs::path& file, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, and binary mode
    // keeps the bytes unchanged, so a following read sees the whole text.
    std::ofstream(file, std::ios::binary) << text;
}

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The generated folders, written once per test binary; cases that change one work on a copy.
const lidtest::TempDir& fixtures() {
    // A function-local static is built once, on the first call, and shared by every test in the
    // binary; each option string is handed to lidtest::makeLidDirs for the folder beside it.
    static const lidtest::TempDir dir = [] {
        lidtest::TempDir made("fixtures");
        lidtest::makeLidDirs(
            {{made.path() / "lid", "bias_label='de'"},
             {made.path() / "plain", "bias_label='de', legacy_keys=False"},
             {made.path() / "split", "bias_label='de', split_files=True"},
             {made.path() / "unbiased", "seed=3"},
             {made.path() / "F16", "bias_label='de', dtype='F16'"},
             {made.path() / "BF16", "bias_label='de', dtype='BF16'"},
             {made.path() / "three", "labels={'0': 'en: English', '1': 'de: German'}, num_classes=3"}});
        return made;
    }();
    return dir;
}

class LidFolder : public ::testing::Test {
protected:
    // Always copies the "lid" fixture, whatever the name; the name only sets the target folder
    // inside this case's scratch directory, so mutations never reach the shared fixtures.
    fs::path copy(const std::string& name = "lid") {
        const fs::path target = scratch_.path() / name;
        fs::copy(basePath(), target, fs::copy_options::recursive);
        return target;
    }
    static fs::path basePath() { return variant("lid"); }
    static fs::path variant(const std::string& name) { return fixtures().path() / name; }

    // A member, so each test object gets its own scratch directory.
    lidtest::TempDir scratch_{"case"};
};

TEST(LIDError, TextsAreExact) {
    // Each factory's what() must match its text exactly; the repo ID is also kept apart from the
    // message.
    EXPECT_STREQ(LIDError::invalidRepoID("a b").what(), "Invalid HuggingFace repository ID: a b");
    EXPECT_EQ(LIDError::invalidRepoID("x/y").repoID(), "x/y");
    EXPECT_STREQ(LIDError::configNotFound().what(), "config.json not found in model directory");
    EXPECT_STREQ(LIDError::weightsNotFound().what(), "No .safetensors files found in model directory");
    EXPECT_STREQ(LIDError::noLabels().what(), "No id2label mapping found in config");
    EXPECT_EQ(LIDError::noLabels().kind(), LIDError::Kind::noLabels);
    EXPECT_EQ(LIDError::configNotFound().description(), "config.json not found in model directory");
}

struct RenameCase {
    std::string from;
    std::string to;
};

class Sanitize : public ::testing::TestWithParam<RenameCase> {};

// sanitize gets a one-entry map and must return exactly one entry under the rewritten key; the
// scalar value does not matter here.
TEST_P(Sanitize, RewritesCheckpointKeys) {
    const auto out = EcapaTdnn::sanitize({{GetParam().from, mx::array(1.0f)}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, GetParam().to);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Sanitize,
    ::testing::Values(
        RenameCase{"embedding_model.blocks.2.conv.conv.weight", "embedding_model.block2.conv.weight"},
        RenameCase{"embedding_model.blocks.0.norm.norm.running_var", "embedding_model.block0.norm.running_var"},
        RenameCase{"embedding_model.blocks.3.res2net_block.blocks.1.conv.conv.bias",
                   "embedding_model.block3.res2net_block.blocks.1.conv.bias"},
        RenameCase{"embedding_model.blocks.1.se_block.conv1.conv.weight",
                   "embedding_model.block1.se_block.conv1.weight"},
        RenameCase{"embedding_model.blocks.1.se_block.conv2.conv.bias", "embedding_model.block1.se_block.conv2.bias"},
        RenameCase{"embedding_model.asp_bn.norm.running_mean", "embedding_model.asp_bn.running_mean"},
        RenameCase{"embedding_model.asp.conv.conv.weight", "embedding_model.asp.conv.weight"},
        RenameCase{"embedding_model.fc.conv.weight", "embedding_model.fc.weight"},
        RenameCase{"classifier.norm.norm.weight", "classifier.norm.weight"},
        RenameCase{"classifier.out.w.weight", "classifier.out.w.weight"},
        RenameCase{"embedding_model.block1.tdnn1.conv.weight", "embedding_model.block1.tdnn1.conv.weight"},
        // Only the prefixed form names the first four blocks; literal, case-sensitive matching.
        RenameCase{"model.blocks.0.x", "model.blocks.0.x"}, RenameCase{"a.Conv.conv.b", "a.Conv.conv.b"}));

// Any key containing num_batches_tracked is dropped, even inside a longer name such as
// xnum_batches_trackedx, so only one of the three entries survives; the same id() shows the kernel
// is returned as the same array, not a reshaped or converted one.
TEST(Sanitize, DropsBatchCountersAndPassesArraysThrough) {
    const mx::array kernel = mx::ones({4, 3, 2});
    const auto out = EcapaTdnn::sanitize({{"embedding_model.blocks.0.norm.norm.num_batches_tracked", mx::array(5)},
                                          {"xnum_batches_trackedx", mx::array(5)},
                                          {"embedding_model.mfa.conv.conv.weight", kernel}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.at("embedding_model.mfa.conv.weight").shape(), kernel.shape());
    EXPECT_EQ(out.at("embedding_model.mfa.conv.weight").id(), kernel.id());
}

// ----- loading -----

template <class E>
void expectError(const fs::path& dir, const std::string& text) {
    // Loading must throw E; a non-empty text must appear somewhere in the message, and an empty
    // text skips that check, while any other std::exception counts as a failure.
    try {
        EcapaTdnn::fromModelDirectory(dir);
        ADD_FAILURE() << "loaded " << dir;
    } catch (const E& e) {
        if (!text.empty()) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong error type: " << e.what();
    }
}

using Mutation = void (*)(const fs::path&);

// One broken-folder case: name becomes the test name, mutate damages a fresh copy of the base
// folder, expect picks the exception type, and text is a substring the message must hold.
struct BrokenCase {
    const char* name;
    Mutation mutate;
    // The first three values are LIDError kinds; readError, jsonError and updateError map to
    // filesystem, JSON and update exceptions; otherError accepts any std::exception that is not an
    // LIDError.
    enum Expect { configNotFound, noLabels, weightsNotFound, readError, jsonError, updateError, otherError } expect;
    const char* text;
};

// Parses config.json, applies the edit and writes it back as compact JSON, so only the edited keys
// change in meaning.
void editConfig(const fs::path& dir, void (*edit)(nlohmann::json&)) {
    auto config = nlohmann::json::parse(readText(dir / "config.json"));
    edit(config);
    writeText(dir / "config.json", config.dump());
}

// Reads every tensor, applies the edit, then replaces model.safetensors with a file holding the
// edited set.
void editWeights(const fs::path& dir, void (*edit)(Weights&)) {
    Weights w = readWeights(dir / "model.safetensors");
    edit(w);
    fs::remove(dir / "model.safetensors");
    writeWeights(dir / "model.safetensors", w);
}

// Shifts the data offsets of the tensor stored last by the file's size; the file keeps its length.
void moveLastTensorPastTheEnd(const fs::path& file) {
    const std::string bytes = readText(file);
    std::uint64_t length = 0;
    // The first 8 bytes are the header length, little-endian, so the loop starts at the most
    // significant byte 7 and shifts each earlier byte in.
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    auto header = nlohmann::json::parse(bytes.substr(8, length));
    nlohmann::json* last = nullptr;
    // Picks the tensor with the largest end offset, skipping the __metadata__ entry, which has no
    // data_offsets.
    for (auto& [key, entry] : header.items())
        if (key != "__metadata__" && (!last || entry["data_offsets"][1] > (*last)["data_offsets"][1])) last = &entry;
    // Shifting both offsets by the whole file size puts the tensor's start and end beyond the data
    // in every case.
    const std::uint64_t shift = bytes.size();
    for (auto& offset : (*last)["data_offsets"]) offset = offset.get<std::uint64_t>() + shift;
    std::string text = header.dump();
    // Pads the header with spaces to a multiple of 8, e.g. a 1003-byte header gets 5 spaces to
    // reach 1008, while 1008 bytes get (8 - 0) % 8 = 0.
    text.append((8 - text.size() % 8) % 8, ' ');
    std::string out(8, '\0');
    // Writes the new header length back as 8 little-endian bytes, lowest byte first.
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((text.size() >> (8 * i)) & 0xff);
    // The tensor data after the old header is kept byte for byte; only the header changes.
    writeText(file, out + text + bytes.substr(8 + length));
}

// Cases are expected to fail in the order their checks run: config first, then labels, then weight
// files, then the update of the model's parameters.
const BrokenCase kBroken[] = {
    {"MissingFolder", [](const fs::path& d) { fs::remove_all(d); }, BrokenCase::configNotFound,
     "config.json not found in model directory"},
    {"NoConfigButWeights", [](const fs::path& d) { fs::remove(d / "config.json"); }, BrokenCase::configNotFound,
     "config.json not found in model directory"},
    {"ConfigIsAFolder",
     [](const fs::path& d) {
         // A directory named config.json exists, so the config is found but cannot be read, which
         // must surface as a filesystem error rather than configNotFound.
         fs::remove(d / "config.json");
         fs::create_directory(d / "config.json");
     },
     BrokenCase::readError, ""},
    {"ConfigNotJson", [](const fs::path& d) { writeText(d / "config.json", "{\"channels\": 16,"); },
     BrokenCase::jsonError, ""},
    {"ConfigWrongType", [](const fs::path& d) { editConfig(d, [](nlohmann::json& c) { c["channels"] = "16"; }); },
     BrokenCase::jsonError, ""},
    {"NoLabelsEvenWithoutWeights",
     [](const fs::path& d) {
         // With both the labels and the weights gone the error must be noLabels, so labels are
         // checked before weight files are looked for.
         editConfig(d, [](nlohmann::json& c) { c.erase("id2label"); });
         fs::remove(d / "model.safetensors");
     },
     BrokenCase::noLabels, "No id2label mapping found in config"},
    {"NoWeights", [](const fs::path& d) { fs::remove(d / "model.safetensors"); }, BrokenCase::weightsNotFound,
     "No .safetensors files found in model directory"},
    {"CapitalisedExtension", [](const fs::path& d) { fs::rename(d / "model.safetensors", d / "model.SAFETENSORS"); },
     BrokenCase::weightsNotFound, "No .safetensors files found in model directory"},
    {"ExtensionInsideName", [](const fs::path& d) { fs::rename(d / "model.safetensors", d / "model.safetensors.bak"); },
     BrokenCase::weightsNotFound, "No .safetensors files found in model directory"},
    // Checked before mlx reads the data lazily, which would not notice.
    {"TruncatedWeights",
     [](const fs::path& d) { fs::resize_file(d / "model.safetensors", fs::file_size(d / "model.safetensors") / 2); },
     BrokenCase::otherError, "model.safetensors: tensor "},
    {"OffsetsBeyondTheFile", [](const fs::path& d) { moveLastTensorPastTheEnd(d / "model.safetensors"); },
     BrokenCase::otherError, "model.safetensors: tensor "},
    {"GarbageWeights", [](const fs::path& d) { writeText(d / "model.safetensors", "not a safetensors file"); },
     BrokenCase::otherError, ""},
    {"WeightFolder", [](const fs::path& d) { fs::create_directory(d / "extra.safetensors"); }, BrokenCase::otherError,
     ""},
    {"ExtraWeight",
     [](const fs::path& d) {
         // A key the model does not have must be rejected, and the message must name it.
         editWeights(d, [](Weights& w) { w.insert_or_assign("classifier.extra.weight", mx::ones({2})); });
     },
     BrokenCase::updateError, "classifier.extra.weight"},
    {"MissingWeight", [](const fs::path& d) { editWeights(d, [](Weights& w) { w.erase("classifier.out.w.bias"); }); },
     BrokenCase::updateError, "Key classifier.out.w.bias not found"},
    {"TorchKernelLayout",
     [](const fs::path& d) {
         // Swapping axes 1 and 2 turns the {out, kernel, in} kernel into {out, in, kernel}; the
         // error names the sanitized key, so the shape check runs after key rewriting.
         editWeights(d, [](Weights& w) {
             auto& kernel = w.at("embedding_model.blocks.0.conv.conv.weight");
             kernel = mx::swapaxes(kernel, 1, 2);
         });
     },
     BrokenCase::updateError, "embedding_model.block0.conv.weight"},
    {"ConfigSizesDisagreeWithWeights",
     [](const fs::path& d) { editConfig(d, [](nlohmann::json& c) { c["channels"] = 32; }); }, BrokenCase::updateError,
     ""},
    {"FewerClassesThanWeights",
     [](const fs::path& d) { editConfig(d, [](nlohmann::json& c) { c["num_classes"] = 100; }); },
     BrokenCase::updateError, "classifier.out.w.weight"},
    {"InputWidthNotTheFrontEnds", [](const fs::path& d) { editConfig(d, [](nlohmann::json& c) { c["n_mels"] = 40; }); },
     BrokenCase::otherError, "n_mels"},
    {"UnrunnableSizes", [](const fs::path& d) { editConfig(d, [](nlohmann::json& c) { c["res2net_scale"] = 3; }); },
     BrokenCase::otherError, "res2net"},
};

// Combines the scratch-copy fixture with the case parameter.
class BrokenFolder : public LidFolder, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenFolder, FailsToLoad) {
    // Each case mutates its own copy of the base folder.
    const fs::path dir = copy();
    GetParam().mutate(dir);
    const std::string text = GetParam().text;
    switch (GetParam().expect) {
        case BrokenCase::configNotFound:
        case BrokenCase::noLabels:
        case BrokenCase::weightsNotFound:
            expectError<LIDError>(dir, text);
            break;
        case BrokenCase::readError:
            expectError<fs::filesystem_error>(dir, text);
            break;
        case BrokenCase::jsonError:
            expectError<nlohmann::json::exception>(dir, text);
            break;
        case BrokenCase::updateError:
            expectError<vesk::nn::UpdateError>(dir, text);
            break;
        case BrokenCase::otherError:
            // find with an empty text returns 0, so a case with no text accepts any message of a
            // non-LIDError exception.
            try {
                EcapaTdnn::fromModelDirectory(dir);
                ADD_FAILURE() << "loaded";
            } catch (const LIDError& e) {
                ADD_FAILURE() << "unexpected LIDError " << e.what();
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
            }
            break;
    }
}

// The case name becomes the test's suffix, e.g. Folders/BrokenFolder.FailsToLoad/MissingFolder.
INSTANTIATE_TEST_SUITE_P(Folders, BrokenFolder, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

// Integer sizes rewritten as JSON floats (16 becomes 16.0) must still load; keys missing from the
// config are left out.
TEST_F(LidFolder, LoadsWithSizesWrittenAsWholeFloats) {
    const fs::path dir = copy();
    editConfig(dir, [](nlohmann::json& c) {
        for (const char* key : {"n_mels", "channels", "embedding_dim", "num_classes"})
            if (c.contains(key)) c[key] = c[key].get<double>();
    });
    EXPECT_EQ(EcapaTdnn::fromModelDirectory(dir)->config().channels, 16);
}

// The fixture folder is read in place, since nothing is changed.
TEST_F(LidFolder, LoadsWithTrainingOffAndTheFileWeights) {
    const auto model = EcapaTdnn::fromModelDirectory(basePath());
    // Both the model and its backbone must come back out of training mode after loading.
    EXPECT_FALSE(model->training());
    EXPECT_FALSE(model->embeddingModel()->training());
    EXPECT_EQ(model->config().channels, 16);
    EXPECT_EQ(model->config().numClasses, 107);
    // Labels are read from the config's id2label; index 18 is de and 20 is en in this fixture.
    EXPECT_EQ(model->id2label().at(18), "de");
    EXPECT_EQ(model->id2label().at(20), "en");
    const auto file = EcapaTdnn::sanitize(readWeights(basePath() / "model.safetensors"));
    const auto loaded = model->parameters();
    // Equal counts plus the per-key check below mean the loaded parameters are exactly the
    // sanitized file tensors, with none extra or missing.
    ASSERT_EQ(loaded.size(), file.size());
    for (const auto& [key, value] : loaded) {
        ASSERT_TRUE(file.count(key)) << key;
        EXPECT_TRUE(mx::array_equal(value, file.at(key)).item<bool>()) << key;
    }
}

struct ElementTypeCase {
    const char* folder;
    mx::Dtype dtype;
};

class ElementType : public LidFolder, public ::testing::WithParamInterface<ElementTypeCase> {};

// Half-precision files must not be converted on load, and the model must still run and give the
// biased language.
TEST_P(ElementType, WeightsKeepTheTypeOfTheirFile) {
    const auto model = EcapaTdnn::fromModelDirectory(variant(GetParam().folder));
    for (const auto& [key, value] : model->parameters()) {
        EXPECT_EQ(value.dtype(), GetParam().dtype) << key;
    }
    const auto out = model->predict(noise(16000, 5), 1);
    EXPECT_EQ(out.language, "de");
    EXPECT_GT(out.confidence, 0.99f);
}

INSTANTIATE_TEST_SUITE_P(Files, ElementType,
                         ::testing::Values(ElementTypeCase{"F16", mx::float16}, ElementTypeCase{"BF16", mx::bfloat16}),
                         [](const auto& info) { return std::string(info.param.folder); });

// Extra files, hidden files and subfolders are skipped; the model.safetensors inside sub is
// unreadable, so the load would fail if subfolders were searched.
TEST_F(LidFolder, IgnoresOtherEntries) {
    const fs::path dir = copy();
    writeText(dir / "README.md", "notes");
    writeText(dir / ".hidden", "x");
    fs::create_directory(dir / "sub");
    writeText(dir / "sub" / "model.safetensors", "not read: no recursion");
    EXPECT_NO_THROW(EcapaTdnn::fromModelDirectory(dir));
}

// The unprefixed key form and the split files must give the same top three languages as the base
// folder; EXPECT_FLOAT_EQ allows 4 ULPs of difference.
TEST_F(LidFolder, KeyFormsAndFileSplitsLoadTheSameModel) {
    const fs::path plain = variant("plain");
    const fs::path split = variant("split");
    const mx::array audio = noise(16000, 5);
    const auto expected = EcapaTdnn::fromModelDirectory(basePath())->predict(audio, 3);
    for (const fs::path& dir : {plain, split}) {
        const auto got = EcapaTdnn::fromModelDirectory(dir)->predict(audio, 3);
        ASSERT_EQ(got.topLanguages.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(got.topLanguages[i].language, expected.topLanguages[i].language) << dir;
            EXPECT_FLOAT_EQ(got.topLanguages[i].confidence, expected.topLanguages[i].confidence) << dir;
        }
    }
}

TEST_F(LidFolder, LaterFilesReplaceEarlierKeys) {
    const fs::path dir = copy();
    // Builds a file holding only the output bias, 60 at one index and 0 elsewhere, large enough to
    // decide the top class if it is the one that ends up loaded.
    auto biasedTo = [&](int index) {
        Weights w;
        std::vector<float> bias(107, 0.0f);
        bias[static_cast<std::size_t>(index)] = 60.0f;
        w.insert_or_assign("classifier.out.w.bias", mx::array(bias.begin(), mx::Shape{107}));
        return w;
    };
    writeWeights(dir / "aa-first.safetensors", biasedTo(22));  // es, replaced by model.safetensors
    EXPECT_EQ(EcapaTdnn::fromModelDirectory(dir)->predict(noise(8000, 1), 1).language, "de");
    writeWeights(dir / "zz-last.safetensors", biasedTo(28));  // fr, replaces model.safetensors
    EXPECT_EQ(EcapaTdnn::fromModelDirectory(dir)->predict(noise(8000, 1), 1).language, "fr");
}

// One batch of 15 frames by 60 channels, with values in [-80, 0].
TEST_F(LidFolder, ForwardMatchesTheReference) {
    const auto model = EcapaTdnn::fromModelDirectory(basePath());
    const auto features = lidtest::randomTensor({1, 15, 60}, 300, -80.0f, 0.0f);
    const auto actual = lidtest::toTensor((*model)(lidtest::toArray(features)));

    // The reference subtracts each channel's mean over time first, e.g. -10, -20, -30 become 10,
    // 0, -10, so the model is expected to centre its input itself.
    lidtest::Tensor centred = features;
    for (int c = 0; c < 60; ++c) {
        double mean = 0;
        for (int t = 0; t < 15; ++t) mean += features.at3(0, t, c);
        mean /= 15;
        for (int t = 0; t < 15; ++t) centred.at3(0, t, c) = static_cast<float>(features.at3(0, t, c) - mean);
    }
    ref::Params backbone, head;
    for (const auto& [key, value] : lidtest::parameterTensors(*model)) {
        // Removes the "embedding_model." (16 characters) and "classifier." (11 characters)
        // prefixes, so the reference functions see keys relative to their block.
        if (key.rfind("embedding_model.", 0) == 0) backbone.insert_or_assign(key.substr(16), value);
        if (key.rfind("classifier.", 0) == 0) head.insert_or_assign(key.substr(11), value);
    }
    ref::BackboneShape shape;
    // The reference must use the same Res2Net scale as the fixture's backbone.
    shape.scale = 4;
    const auto expected = ref::classifier(ref::backbone(centred, backbone, shape), head);
    lidtest::expectClose(actual, expected, 1e-3f);
}

// ----- prediction -----

TEST_F(LidFolder, BiasedClassifierDetectsItsLanguageConfidently) {
    // Sample counts run from empty and a single sample up to 160000; every length must still give
    // de with confidence above 0.99.
    const auto model = EcapaTdnn::fromModelDirectory(basePath());
    for (int n : {0, 1, 32000, 160000}) {
        const auto out = model->predict(noise(n, 7), 1);
        EXPECT_EQ(out.language, "de") << n << " samples";
        EXPECT_GT(out.confidence, 0.99f) << n << " samples";
    }
}

struct TopKCase {
    int topK;
    std::size_t entries;
};

class TopK : public LidFolder, public ::testing::WithParamInterface<TopKCase> {};

TEST_P(TopK, RanksTheClassesMostProbableFirst) {
    // Static, so the unbiased model is loaded once and shared by every topK case.
    static const auto model = EcapaTdnn::fromModelDirectory(variant("unbiased"));
    // topK 500 is expected to clamp to the 107 classes, and topK 0 to give an empty list with the
    // unknown result.
    const auto out = model->predict(noise(24000, 9), GetParam().topK);
    ASSERT_EQ(out.topLanguages.size(), GetParam().entries);
    if (GetParam().entries == 0) {
        EXPECT_EQ(out.language, "unknown");
        EXPECT_EQ(out.confidence, 0.0f);
        return;
    }
    EXPECT_EQ(out.language, out.topLanguages.front().language);
    EXPECT_EQ(out.confidence, out.topLanguages.front().confidence);
    double total = 0;
    for (std::size_t i = 0; i < out.topLanguages.size(); ++i) {
        const auto& p = out.topLanguages[i];
        EXPECT_GE(p.confidence, 0.0f);
        EXPECT_LE(p.confidence, 1.0f);
        if (i > 0) {
            EXPECT_LE(p.confidence, out.topLanguages[i - 1].confidence);
        }
        // Labels such as "en: English" are expected to be cut to the code before the colon.
        EXPECT_EQ(p.language.find(':'), std::string::npos) << p.language;
        total += p.confidence;
    }
    // The confidences sum to 1 only when every class is listed.
    if (GetParam().entries == 107) {
        EXPECT_NEAR(total, 1.0, 1e-4);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, TopK,
                         ::testing::Values(TopKCase{1, 1}, TopKCase{5, 5}, TopKCase{107, 107}, TopKCase{500, 107},
                                           TopKCase{0, 0}));

// The three-class fixture labels only indices 0 and 1, so index 2, raised by a bias of 50, must be
// reported as unknown_2.
TEST_F(LidFolder, ClassesWithoutLabelsAreReportedByIndex) {
    const auto model = EcapaTdnn::fromModelDirectory(variant("three"));
    auto params = model->parameters();
    for (auto& [key, value] : params) {
        if (key == "classifier.out.w.bias") value = mx::array({0.0f, 0.0f, 50.0f});
    }
    // update takes an ordered map, so the parameters are copied into one.
    model->update(std::map<std::string, mx::array>(params.begin(), params.end()));
    const auto out = model->predict(noise(16000, 2), 3);
    EXPECT_EQ(out.language, "unknown_2");
    ASSERT_EQ(out.topLanguages.size(), 3u);
    // The two labelled classes trail far behind, and their order under this noise is not pinned
    // down, so either order is accepted.
    EXPECT_TRUE((out.topLanguages[1].language == "en" && out.topLanguages[2].language == "de") ||
                (out.topLanguages[1].language == "de" && out.topLanguages[2].language == "en"));
}

// Built directly from a config with zero classes and an empty label map; predict must then return
// unknown, 0 and no ranking instead of failing.
TEST(EcapaTdnnPredict, NoClassesGiveTheUnknownResult) {
    vesk::lid::EcapaTdnnConfig config;
    config.channels = 16;
    config.res2netScale = 4;
    config.numClasses = 0;
    config.id2label.emplace();
    const EcapaTdnn model(config);
    const auto out = model.predict(noise(4000, 1), 5);
    EXPECT_EQ(out.language, "unknown");
    EXPECT_EQ(out.confidence, 0.0f);
    EXPECT_TRUE(out.topLanguages.empty());
}

// Two calls on the same audio must agree exactly, so predict keeps no state that alters a later
// call.
TEST_F(LidFolder, RepeatedPredictionsAgree) {
    const auto model = EcapaTdnn::fromModelDirectory(basePath());
    const mx::array audio = noise(20000, 4);
    const auto first = model->predict(audio, 5);
    const auto second = model->predict(audio, 5);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(first.topLanguages[i].language, second.topLanguages[i].language);
        EXPECT_EQ(first.topLanguages[i].confidence, second.topLanguages[i].confidence);
    }
}

}  // namespace
