/*
 * Decodes a parsed config.json into the recognizer's configuration structs, throwing
 * ConfigDecodingError with the dotted key path of the first bad value. Small helpers look members
 * up (member and absent treat missing and null alike), demand presence (required) and check kind
 * (requiredInteger, requiredObject, requiredText), so each section decoder is a plain list of
 * required keys under its own path prefix. CohereTranscribeConfig::decode drives the nested
 * decoders, then reads quantisation twice: once leniently as a per-layer table that never throws,
 * and once strictly as global settings that do.
 */
#include "recognizer/CohereTranscribeConfig.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "audio/JsonInteger.h"

namespace vesk {

using nlohmann::json;

namespace {

// The only mode names QuantizationSettings::decode accepts; the comparison is exact and
// case-sensitive.
const char* const kModes[] = {"affine", "mxfp4", "mxfp8", "nvfp4"};

// Signed and unsigned integers both read as "an integer" and floats as "a number", so messages
// name the kind a user wrote rather than the reader's storage type.
std::string kindOf(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "a list";
    case json::value_t::string: return "text";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a number";
    default: return "an unsupported value";
    }
}

// An empty path means the top level, so ("", "model_type") gives "model_type" and ("encoder",
// "d_model") gives "encoder.d_model".
std::string joinPath(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

// The returned pointer aims into the document, so it is valid only while that document lives.
const json* member(const json& object, const std::string& key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool absent(const json* value) { return value == nullptr || value->is_null(); }

// Unlike absent(), missing and null are reported with different messages under the full path, e.g.
// "encoder.n_heads": required value is null.
const json& required(const json& object, const std::string& path, const std::string& key) {
    const json* value = member(object, key);
    if (value == nullptr) throw ConfigDecodingError(joinPath(path, key), "required value is missing");
    if (value->is_null()) throw ConfigDecodingError(joinPath(path, key), "required value is null");
    return *value;
}

// Anything jsonInteger yields no value for throws, with two messages: a whole number beyond int64
// (an oversized integer literal, or a finite float with no fraction such as 1e20) is reported as
// out of range, while 1.5, text or null is reported by kind, e.g. expected an integer, found a
// number.
int64_t integerFrom(const json& value, const std::string& keyPath) {
    if (auto i = jsonInteger(value)) return *i;
    // A whole number too large for 64 bits is an integer all the same: what is wrong is its size.
    const bool wholeFloat = value.is_number_float() && std::isfinite(value.get<double>()) &&
                            std::trunc(value.get<double>()) == value.get<double>();
    if (value.is_number_integer() || wholeFloat)
        throw ConfigDecodingError(keyPath, "the integer " + value.dump() + " is outside the 64-bit signed range");
    throw ConfigDecodingError(keyPath, "expected an integer, found " + kindOf(value));
}

int64_t requiredInteger(const json& object, const std::string& path, const std::string& key) {
    return integerFrom(required(object, path, key), joinPath(path, key));
}

const json& requiredObject(const json& object, const std::string& path, const std::string& key) {
    const json& value = required(object, path, key);
    if (!value.is_object()) throw ConfigDecodingError(joinPath(path, key), "expected an object, found " + kindOf(value));
    return value;
}

std::string requiredText(const json& object, const std::string& path, const std::string& key) {
    const json& value = required(object, path, key);
    if (!value.is_string()) throw ConfigDecodingError(joinPath(path, key), "expected text, found " + kindOf(value));
    return value.get<std::string>();
}

// Missing or null gives nothing; anything else must be a valid settings object, and the top-level
// key itself is the error path.
std::optional<QuantizationSettings> optionalSettings(const json& document, const std::string& key) {
    const json* value = member(document, key);
    if (absent(value)) return std::nullopt;
    if (!value->is_object()) throw ConfigDecodingError(key, "expected an object, found " + kindOf(*value));
    return QuantizationSettings::decode(*value, key);
}

void requireObject(const json& object, const std::string& path) {
    if (!object.is_object()) throw ConfigDecodingError(path, "expected an object, found " + kindOf(object));
}

}  // namespace

// The message quotes the path, e.g. Invalid recognizer configuration: key "encoder.d_model":
// required value is missing; keyPath keeps the bare path.
ConfigDecodingError::ConfigDecodingError(std::string path, const std::string& problem)
    : std::runtime_error("Invalid recognizer configuration: key \"" + path + "\": " + problem),
      keyPath(std::move(path)) {}

// group_size and bits are required integers with no range check here; mode may be missing or null,
// and otherwise must be text naming one of kModes.
QuantizationSettings QuantizationSettings::decode(const json& object, const std::string& path) {
    requireObject(object, path);
    QuantizationSettings settings;
    settings.groupSize = requiredInteger(object, path, "group_size");
    settings.bits = requiredInteger(object, path, "bits");
    const json* mode = member(object, "mode");
    if (!absent(mode)) {
        if (!mode->is_string())
            throw ConfigDecodingError(joinPath(path, "mode"), "expected text, found " + kindOf(*mode));
        std::string name = mode->get<std::string>();
        bool known = false;
        for (const char* m : kModes) known = known || name == m;
        if (!known)
            throw ConfigDecodingError(joinPath(path, "mode"),
                                      "\"" + name + "\" is not one of affine, mxfp4, mxfp8, nvfp4");
        settings.mode = std::move(name);
    }
    return settings;
}

// Paths match exactly: an unlisted layer gets defaultSettings, a layer marked Excluded gets
// nothing, and a listed object gets its own settings. E.g. with entries {"lm_head": Excluded},
// "lm_head" yields nothing while any other path yields the defaults.
std::optional<QuantizationSettings> LayerQuantizationTable::settingsForLayer(const std::string& layerPath) const {
    auto it = entries.find(layerPath);
    if (it == entries.end()) return defaultSettings;
    if (std::holds_alternative<Excluded>(it->second)) return std::nullopt;
    return std::get<QuantizationSettings>(it->second);
}

std::optional<std::optional<LayerQuantizationTable>> LayerQuantizationTable::read(const json& document) {
    // Every failure is swallowed here: the table is an optional refinement of the global settings.
    try {
        // The outer optional means success; every check below that fails returns an empty outer
        // optional, so the caller keeps no table at all.
        if (!document.is_object()) return std::nullopt;
        // The table is accepted only when the document also has a text model_type and an
        // eos_token_id that, when present and not null, is an integer or a list of integers.
        const json* modelType = member(document, "model_type");
        if (modelType == nullptr || !modelType->is_string()) return std::nullopt;
        const json* eos = member(document, "eos_token_id");
        if (!absent(eos)) {
            if (eos->is_array()) {
                for (const auto& id : *eos)
                    if (!jsonInteger(id)) return std::nullopt;
            } else if (!jsonInteger(*eos)) {
                return std::nullopt;
            }
        }
        const json* section = member(document, "quantization");
        if (absent(section)) return std::optional<LayerQuantizationTable>{};
        if (!section->is_object()) return std::nullopt;

        LayerQuantizationTable table;
        table.defaultSettings = QuantizationSettings::decode(*section, "quantization");
        // Remaining keys are layer paths; the six global-setting keys are skipped. true adds no
        // entry, so that layer falls back to the defaults; false marks it excluded; an object is
        // decoded under quantization.<key>; any other value fails the whole read.
        for (const auto& [key, value] : section->items()) {
            if (key == "group_size" || key == "bits" || key == "mode" || key == "quant_method" ||
                key == "linear_class" || key == "quantization_mode")
                continue;
            if (value.is_boolean()) {
                if (!value.get<bool>()) table.entries.emplace(key, Excluded{});
            } else if (value.is_object()) {
                table.entries.emplace(key, QuantizationSettings::decode(value, "quantization." + key));
            } else {
                return std::nullopt;
            }
        }
        return std::optional<LayerQuantizationTable>{std::move(table)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Every key is required and integral, but values are not range-checked here, so zero or negative
// sizes pass through.
CohereTranscribeAudioEncoderConfig CohereTranscribeAudioEncoderConfig::decode(const json& object,
                                                                              const std::string& path) {
    requireObject(object, path);
    CohereTranscribeAudioEncoderConfig c;
    c.dModel = requiredInteger(object, path, "d_model");
    c.ffExpansionFactor = requiredInteger(object, path, "ff_expansion_factor");
    c.nHeads = requiredInteger(object, path, "n_heads");
    c.convKernelSize = requiredInteger(object, path, "conv_kernel_size");
    c.nLayers = requiredInteger(object, path, "n_layers");
    c.posEmbMaxLen = requiredInteger(object, path, "pos_emb_max_len");
    c.subsamplingConvChannels = requiredInteger(object, path, "subsampling_conv_channels");
    c.subsamplingFactor = requiredInteger(object, path, "subsampling_factor");
    c.featIn = requiredInteger(object, path, "feat_in");
    return c;
}

nlohmann::ordered_json CohereTranscribeAudioEncoderConfig::toJSON() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["d_model"] = dModel;
    j["ff_expansion_factor"] = ffExpansionFactor;
    j["n_heads"] = nHeads;
    j["conv_kernel_size"] = convKernelSize;
    j["n_layers"] = nLayers;
    j["pos_emb_max_len"] = posEmbMaxLen;
    j["subsampling_conv_channels"] = subsamplingConvChannels;
    j["subsampling_factor"] = subsamplingFactor;
    j["feat_in"] = featIn;
    return j;
}

CohereTranscribeTextDecoderConfig CohereTranscribeTextDecoderConfig::decode(const json& object,
                                                                            const std::string& path) {
    requireObject(object, path);
    CohereTranscribeTextDecoderConfig c;
    c.hiddenSize = requiredInteger(object, path, "hidden_size");
    c.innerSize = requiredInteger(object, path, "inner_size");
    c.numAttentionHeads = requiredInteger(object, path, "num_attention_heads");
    c.numLayers = requiredInteger(object, path, "num_layers");
    c.maxSequenceLength = requiredInteger(object, path, "max_sequence_length");
    return c;
}

nlohmann::ordered_json CohereTranscribeTextDecoderConfig::toJSON() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["hidden_size"] = hiddenSize;
    j["inner_size"] = innerSize;
    j["num_attention_heads"] = numAttentionHeads;
    j["num_layers"] = numLayers;
    j["max_sequence_length"] = maxSequenceLength;
    return j;
}

// The decoder dimensions sit one level deeper, so errors inside them are reported as
// transf_decoder.config_dict.<key>.
TransfDecoderWrapper TransfDecoderWrapper::decode(const json& object, const std::string& path) {
    requireObject(object, path);
    const std::string inner = joinPath(path, "config_dict");
    return TransfDecoderWrapper{CohereTranscribeTextDecoderConfig::decode(requiredObject(object, path, "config_dict"), inner)};
}

nlohmann::ordered_json TransfDecoderWrapper::toJSON() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["config_dict"] = configDict.toJSON();
    return j;
}

CohereTranscribeHeadConfig CohereTranscribeHeadConfig::decode(const json& object, const std::string& path) {
    requireObject(object, path);
    return CohereTranscribeHeadConfig{requiredInteger(object, path, "num_classes")};
}

CohereTranscribeConfig CohereTranscribeConfig::decode(const json& document) {
    requireObject(document, "");
    CohereTranscribeConfig c;
    c.modelType = requiredText(document, "", "model_type");

    // A present, non-null vocab_size wins and must be an integer, with no fallback if it is not;
    // head, and its num_classes, becomes required only when vocab_size is missing or null.
    const json* vocab = member(document, "vocab_size");
    if (!absent(vocab)) {
        c.vocabSize = integerFrom(*vocab, "vocab_size");
    } else {
        c.vocabSize = CohereTranscribeHeadConfig::decode(requiredObject(document, "", "head")).numClasses;
    }

    c.sampleRate = requiredInteger(document, "", "sample_rate");
    c.maxAudioClipS = requiredInteger(document, "", "max_audio_clip_s");
    c.encoder = CohereTranscribeAudioEncoderConfig::decode(requiredObject(document, "", "encoder"));
    c.transfDecoder = TransfDecoderWrapper::decode(requiredObject(document, "", "transf_decoder"));

    // The lenient read never throws; when it fails, perLayerQuantization stays empty. A malformed
    // quantization section still stops the load, because the strict decode below reads it again.
    if (auto table = LayerQuantizationTable::read(document)) c.perLayerQuantization = std::move(*table);

    // Both sections are decoded so that a malformed fallback section is reported even when unused.
    auto primary = optionalSettings(document, "quantization");
    auto fallback = optionalSettings(document, "quantization_config");
    // quantization takes precedence; quantization_config is used only when quantization is missing
    // or null.
    c.quantization = primary ? primary : fallback;
    return c;
}

CohereTranscribeConfig CohereTranscribeConfig::fromJSONText(const std::string& text) {
    return decode(json::parse(text));
}

}  // namespace vesk
