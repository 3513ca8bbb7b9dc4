/*
 * Loads and runs the spoken-language identifier. fromModelDirectory reads config.json, requires
 * labels and 60 mel bands, builds backbone and classifier, then merges the safetensors files,
 * renames keys through sanitize, installs them and evaluates every parameter. predict turns a
 * waveform into mel frames, centres each band, runs backbone then classifier, and ranks the
 * exponentiated outputs. LIDError carries the loader's own failure kinds with their message text.
 */
#include "lid/EcapaTdnnLID.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "audio/FileContents.h"
#include "lid/EcapaMelSpectrogram.h"
#include "nn/WeightFile.h"

namespace vesk {

namespace mx = mlx::core;
namespace fs = std::filesystem;

namespace {

// Matches only when the text after the last dot is exactly "safetensors": "a.safetensors.bak"
// fails, while a bare ".safetensors" passes.
bool hasWeightExtension(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "safetensors") == 0;
}

// Not recursive. Sorting by name fixes which file wins when two hold the same key.
std::vector<fs::path> weightFiles(const fs::path& directory) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (hasWeightExtension(entry.path().filename().string())) files.push_back(entry.path());
    }
    // UTF-8 byte order is code point order, so this is the names' text order.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // Searching resumes after the inserted text, so ".conv.conv.conv." becomes ".conv.conv."
    // rather than ".conv.".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

LIDError::LIDError(Kind kind, std::string repoID, std::string text)
    : kind_(kind), repoID_(std::move(repoID)), text_(std::move(text)) {}

LIDError LIDError::invalidRepoID(std::string repoID) {
    std::string text = "Invalid HuggingFace repository ID: " + repoID;
    return LIDError(Kind::invalidRepoID, std::move(repoID), std::move(text));
}

LIDError LIDError::configNotFound() {
    return LIDError(Kind::configNotFound, {}, "config.json not found in model directory");
}

LIDError LIDError::weightsNotFound() {
    return LIDError(Kind::weightsNotFound, {}, "No .safetensors files found in model directory");
}

LIDError LIDError::noLabels() {
    return LIDError(Kind::noLabels, {}, "No id2label mapping found in config");
}

// The label table is built once here; the backbone's constructor may throw std::invalid_argument
// for unrunnable sizes.
EcapaTdnn::EcapaTdnn(const lid::EcapaTdnnConfig& config)
    : config_(config), id2label_(lid::labelTable(config.id2label)) {
    embeddingModel_ = registerModule(
        "embedding_model", std::make_shared<EcapaTdnnBackbone>(ecapa::EcapaTdnnConfig::fromIdentifier(config)));
    classifier_ = registerModule("classifier", std::make_shared<EcapaClassifier>(config));
}

void EcapaTdnn::setEmbeddingModel(std::shared_ptr<EcapaTdnnBackbone> backbone) {
    embeddingModel_ = registerModule("embedding_model", std::move(backbone));
}

void EcapaTdnn::setClassifier(std::shared_ptr<EcapaClassifier> head) {
    classifier_ = registerModule("classifier", std::move(head));
}

std::shared_ptr<EcapaTdnn> EcapaTdnn::fromModelDirectory(const fs::path& directory) {
    const fs::path configPath = directory / "config.json";
    // The error_code overload keeps an unreadable path from throwing; it is reported as
    // configNotFound.
    std::error_code missing;
    if (!fs::exists(configPath, missing)) throw LIDError::configNotFound();

    const lid::EcapaTdnnConfig config = lid::EcapaTdnnConfig::fromJson(readFileContents(configPath));
    if (!config.id2label) throw LIDError::noLabels();
    // The front end always yields 60 bands: an identifier of another input width would load and then fail on every
    // segment, losing it, so it is refused here and the worker runs without one.
    if (config.nMels != EcapaMelSpectrogram::kMelBands) {
        throw std::invalid_argument("identifier n_mels is " + std::to_string(config.nMels) + ", the front end gives " +
                                    std::to_string(EcapaMelSpectrogram::kMelBands));
    }

    // The model is built before the folder is scanned for weights, so bad sizes fail before any
    // safetensors file is opened.
    auto model = std::make_shared<EcapaTdnn>(config);

    const std::vector<fs::path> files = weightFiles(directory);
    if (files.empty()) throw LIDError::weightsNotFound();

    std::map<std::string, mx::array> weights;
    for (const fs::path& file : files) {
        for (auto& [key, value] : nn::loadWeightFile(file)) {
            // A later file in name order overrides an earlier one on the same key.
            weights.insert_or_assign(key, std::move(value));
        }
    }

    model->update(nn::unflatten(sanitize(weights)));
    model->train(false);

    std::vector<mx::array> parameters;
    for (auto& [name, value] : model->parameters()) parameters.push_back(value);
    // Forces every parameter to load now instead of on the first predict.
    mx::eval(parameters);
    return model;
}

std::map<std::string, mx::array> EcapaTdnn::sanitize(const std::map<std::string, mx::array>& weights) {
    // Applied in table order to each key. "embedding_model.blocks.0.conv.conv.weight" becomes
    // "embedding_model.block0.conv.weight".
    static const std::pair<const char*, const char*> kRenames[] = {
        {"embedding_model.blocks.0.", "embedding_model.block0."},
        {"embedding_model.blocks.1.", "embedding_model.block1."},
        {"embedding_model.blocks.2.", "embedding_model.block2."},
        {"embedding_model.blocks.3.", "embedding_model.block3."},
        {".conv.conv.", ".conv."},
        {".norm.norm.", ".norm."},
        {".se_block.conv1.conv.", ".se_block.conv1."},
        {".se_block.conv2.conv.", ".se_block.conv2."},
        {".asp_bn.norm.", ".asp_bn."},
        {".fc.conv.", ".fc."},
    };
    std::map<std::string, mx::array> result;
    for (const auto& [key, value] : weights) {
        // Any key containing num_batches_tracked anywhere is dropped.
        if (key.find("num_batches_tracked") != std::string::npos) continue;
        std::string renamed = key;
        for (const auto& [from, to] : kRenames) replaceAll(renamed, from, to);
        result.insert_or_assign(std::move(renamed), value);
    }
    return result;
}

mx::array EcapaTdnn::operator()(const mx::array& features) const {
    // Per-band mean removal over the utterance; no variance normalisation.
    const mx::array centred = mx::subtract(features, mx::mean(features, 1, true));
    return (*classifier_)((*embeddingModel_)(centred));
}

LIDOutput EcapaTdnn::predict(const mx::array& waveform, int topK) const {
    const LIDOutput nothing{"unknown", 0.0f, {}};
    // A non-positive topK or class count returns the unknown result before any computation.
    if (topK <= 0 || config_.numClasses <= 0) return nothing;
    const mx::array logp = (*this)(EcapaMelSpectrogram::compute(waveform));
    // Drops the batch axis of 1 and exponentiates the log-probabilities; contiguous float32 lets
    // the data be read through a plain float pointer.
    const mx::array probabilities = mx::contiguous(mx::astype(mx::exp(mx::squeeze(logp, 0)), mx::float32));
    const int classes = static_cast<int>(probabilities.size());
    if (classes == 0) return nothing;
    const mx::array order = mx::contiguous(mx::argsort(probabilities, -1));
    mx::eval(order, probabilities);

    const std::uint32_t* indices = order.data<std::uint32_t>();
    const float* confidences = probabilities.data<float>();
    const int count = std::min(classes, topK);
    std::vector<LanguagePrediction> top;
    top.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // argsort is ascending, so rank i sits at classes - 1 - i; with 4 classes the top entry is
        // indices[3].
        const std::int64_t index = indices[classes - 1 - i];
        const auto label = id2label_.find(index);
        // Indices missing from the label table, including those whose key was not plain decimal,
        // become "unknown_<index>".
        top.push_back(
            {label != id2label_.end() ? label->second : "unknown_" + std::to_string(index), confidences[index]});
    }
    // top is not empty here, because classes and topK are both at least 1.
    return LIDOutput{top.front().language, top.front().confidence, std::move(top)};
}

}  // namespace vesk
