#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace vesk {

// Raised when config.json holds a value the recognizer cannot accept; the text names the key path.
struct ConfigDecodingError : std::runtime_error {
    ConfigDecodingError(std::string keyPath, const std::string& problem);
    std::string keyPath;
};

struct QuantizationSettings {
    int64_t groupSize = 0;
    int64_t bits = 0;
    std::optional<std::string> mode;  // "affine", "mxfp4", "mxfp8" or "nvfp4"; absent lets the user choose

    // Decodes {"group_size", "bits", "mode"}; other keys of the object are ignored.
    static QuantizationSettings decode(const nlohmann::json& object, const std::string& path);
};

// Per-layer quantisation read from the "quantization" section: own settings, or excluded.
struct LayerQuantizationTable {
    struct Excluded {};
    using Entry = std::variant<QuantizationSettings, Excluded>;

    QuantizationSettings defaultSettings;
    std::map<std::string, Entry> entries;  // dotted layer path -> entry; paths match exactly

    std::optional<QuantizationSettings> settingsForLayer(const std::string& layerPath) const;

    // Reads the quantisation section of a whole config.json document. Any departure from the
    // expected form yields nothing, never an error; a document without "quantization" yields an
    // empty optional inside a successful read.
    static std::optional<std::optional<LayerQuantizationTable>> read(const nlohmann::json& document);
};

struct CohereTranscribeAudioEncoderConfig {
    int64_t dModel = 0;
    int64_t ffExpansionFactor = 0;
    int64_t nHeads = 0;
    int64_t convKernelSize = 0;
    int64_t nLayers = 0;
    int64_t posEmbMaxLen = 0;
    int64_t subsamplingConvChannels = 0;
    int64_t subsamplingFactor = 0;
    int64_t featIn = 0;

    static CohereTranscribeAudioEncoderConfig decode(const nlohmann::json& object, const std::string& path = "encoder");
    nlohmann::ordered_json toJSON() const;
};

struct CohereTranscribeTextDecoderConfig {
    int64_t hiddenSize = 0;
    int64_t innerSize = 0;
    int64_t numAttentionHeads = 0;
    int64_t numLayers = 0;
    int64_t maxSequenceLength = 0;

    static CohereTranscribeTextDecoderConfig decode(const nlohmann::json& object,
                                                    const std::string& path = "transf_decoder.config_dict");
    nlohmann::ordered_json toJSON() const;
};

struct TransfDecoderWrapper {
    CohereTranscribeTextDecoderConfig configDict;

    static TransfDecoderWrapper decode(const nlohmann::json& object, const std::string& path = "transf_decoder");
    nlohmann::ordered_json toJSON() const;
};

struct CohereTranscribeHeadConfig {
    int64_t numClasses = 0;

    static CohereTranscribeHeadConfig decode(const nlohmann::json& object, const std::string& path = "head");
};

struct CohereTranscribeConfig {
    std::string modelType;
    int64_t vocabSize = 0;
    int64_t sampleRate = 0;
    int64_t maxAudioClipS = 0;
    std::optional<QuantizationSettings> quantization;
    std::optional<LayerQuantizationTable> perLayerQuantization;
    CohereTranscribeAudioEncoderConfig encoder;
    TransfDecoderWrapper transfDecoder;

    const CohereTranscribeTextDecoderConfig& decoder() const { return transfDecoder.configDict; }

    // Decodes a parsed config.json; throws ConfigDecodingError naming the first offending key.
    static CohereTranscribeConfig decode(const nlohmann::json& document);
    // Parses and decodes config.json text; a text that is not JSON throws the JSON reader's parse error.
    static CohereTranscribeConfig fromJSONText(const std::string& text);
};

}  // namespace vesk
