#pragma once

#include <mlx/mlx.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "lid/EcapaClassifier.h"
#include "lid/EcapaTdnnBackbone.h"
#include "lid/EcapaTdnnConfig.h"
#include "lid/LIDOutput.h"
#include "nn/Module.h"

namespace vesk {

// Failures of the identifier's own loading rules; the components it calls (file system, JSON reader, safetensors
// reader, layer verification) report through their own exception types.
class LIDError : public std::exception {
public:
    enum class Kind { invalidRepoID, configNotFound, weightsNotFound, noLabels };

    static LIDError invalidRepoID(std::string repoID);
    static LIDError configNotFound();
    static LIDError weightsNotFound();
    static LIDError noLabels();

    Kind kind() const { return kind_; }
    // The identifier named by invalidRepoID; empty for the other cases.
    const std::string& repoID() const { return repoID_; }
    const std::string& description() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    LIDError(Kind kind, std::string repoID, std::string text);

    Kind kind_;
    std::string repoID_;
    std::string text_;
};

// The spoken-language identifier: ECAPA-TDNN backbone ("embedding_model") and classifier head ("classifier").
// Passive: no lock and no thread; after loading nothing writes to it.
class EcapaTdnn : public nn::Module {
public:
    explicit EcapaTdnn(const lid::EcapaTdnnConfig& config);

    // Loads config.json and every *.safetensors file of the folder (sorted by name; later files win on shared keys),
    // installs the weights with full verification and switches training off. Throws LIDError or the error of the
    // component that failed; nothing of a failed load survives.
    static std::shared_ptr<EcapaTdnn> fromModelDirectory(const std::filesystem::path& directory);

    // Drops batch-counter entries and maps the checkpoint's nested key forms onto this layer tree.
    static std::map<std::string, mlx::core::array> sanitize(const std::map<std::string, mlx::core::array>& weights);

    // Features [B, frames, nMels] -> log-probabilities [B, numClasses].
    virtual mlx::core::array operator()(const mlx::core::array& features) const;

    // Ranks the languages heard in a 16 kHz waveform, most probable first; topK 0 gives the "unknown" result.
    virtual LIDOutput predict(const mlx::core::array& waveform, int topK = 5) const;

    const lid::EcapaTdnnConfig& config() const { return config_; }
    const std::map<std::int64_t, std::string>& id2label() const { return id2label_; }
    const std::shared_ptr<EcapaTdnnBackbone>& embeddingModel() const { return embeddingModel_; }
    const std::shared_ptr<EcapaClassifier>& classifier() const { return classifier_; }
    void setEmbeddingModel(std::shared_ptr<EcapaTdnnBackbone> backbone);
    void setClassifier(std::shared_ptr<EcapaClassifier> head);

private:
    lid::EcapaTdnnConfig config_;
    std::map<std::int64_t, std::string> id2label_;
    std::shared_ptr<EcapaTdnnBackbone> embeddingModel_;
    std::shared_ptr<EcapaClassifier> classifier_;
};

}  // namespace vesk
