/*
 * Reads and writes two size records for the ECAPA-TDNN language identifier as JSON: the
 * identifier's record with snake_case keys and class labels, and the backbone's record with
 * camelCase keys. Missing or null keys fall back to fixed defaults, while present keys go through
 * strict type checks that raise the JSON reader's own exception types. Labels become an
 * index-keyed table by parsing decimal keys and cutting values at their first colon. The backbone
 * record comes either from its own JSON or from the identifier's record, and its kernel and
 * dilation lists are padded or cut to five entries.
 */
#include "lid/EcapaTdnnConfig.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "audio/JsonInteger.h"

namespace vesk {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// An explicit null counts as an absent key, so {"channels": null} takes the default instead of
// raising a type error.
const json* present(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Stricter than the reader's own conversion, which would turn true or 2.5 into an integer silently; a whole number
// written as 60.0 is an integer.
std::int64_t asInteger(const json& value) {
    // Whatever jsonInteger does not return is refused; the remaining lines only choose the error:
    // a whole number that got this far is reported as out of range (406), any other value as a
    // type error (302).
    if (const auto integer = jsonInteger(value)) return *integer;
    const bool whole = value.is_number_unsigned() ||
                       (value.is_number_float() && std::floor(value.get<double>()) == value.get<double>());
    if (whole) throw json::out_of_range::create(406, "integer value out of range", &value);
    throw json::type_error::create(302, std::string("type must be integer, but is ") + value.type_name(), &value);
}

// The first bad entry throws; an empty array yields an empty list, not the default list.
std::vector<std::int64_t> asIntegerList(const json& value) {
    if (!value.is_array()) {
        throw json::type_error::create(302, std::string("type must be array, but is ") + value.type_name(), &value);
    }
    std::vector<std::int64_t> list;
    list.reserve(value.size());
    for (const auto& entry : value) list.push_back(asInteger(entry));
    return list;
}

// No conversion from numbers or strings: only JSON true and false pass.
bool asBoolean(const json& value) {
    if (!value.is_boolean()) {
        throw json::type_error::create(302, std::string("type must be boolean, but is ") + value.type_name(), &value);
    }
    return value.get<bool>();
}

// The read helpers return the fallback for an absent or null key and otherwise the strict
// conversion, whose exception reaches the caller unchanged.
std::int64_t readInteger(const json& object, const char* key, std::int64_t fallback) {
    const json* value = present(object, key);
    return value ? asInteger(*value) : fallback;
}

std::vector<std::int64_t> readIntegerList(const json& object, const char* key, std::vector<std::int64_t> fallback) {
    const json* value = present(object, key);
    return value ? asIntegerList(*value) : fallback;
}

bool readBoolean(const json& object, const char* key, bool fallback) {
    const json* value = present(object, key);
    return value ? asBoolean(*value) : fallback;
}

// Parse errors from json::parse propagate; a valid document that is an array, number or string is
// refused, so later find calls always run on an object.
json parseObject(const std::string& bytes) {
    json document = json::parse(bytes);
    if (!document.is_object()) {
        throw json::type_error::create(302, std::string("type must be object, but is ") + document.type_name(),
                                       &document);
    }
    return document;
}

// Accepts an optional sign followed by at least one ASCII digit and nothing else; empty or
// sign-only text, spaces or any other character give nullopt.
std::optional<std::int64_t> parseDecimal(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative number so that the most negative value is reachable.
    std::int64_t value = 0;
    const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Overflow check before the step value*10 - digit. With value -922337203685477580 and
        // digit 8 the bound (lowest + 8) / 10 equals value, so -9223372036854775808 is reached;
        // digit 9 gives the bound -922337203685477579, value is below it and nullopt is returned.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The most negative value has no positive counterpart, so "9223372036854775808" without a
        // minus is rejected here.
        if (value == lowest) return std::nullopt;
        value = -value;
    }
    return value;
}

// Tab plus the Unicode space separators; line breaks are not in the set, so trimming never removes
// them.
bool isHorizontalSpace(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence that starts at `at`; the reader has already checked that the text is valid.
char32_t codePointAt(const std::string& text, std::size_t at, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The length comes from the lead byte alone: below 0x80 one byte, below 0xE0 two, below 0xF0
    // three, otherwise four.
    length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence that would run past the end is read as one raw byte, so the scan still advances.
    if (at + length > text.size()) {
        length = 1;
        return lead;
    }
    // Keeps the lead byte's payload bits and appends six bits per continuation byte: C2 A0 gives
    // (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    return c;
}

// The front is trimmed by decoding forward; the back by stepping left over continuation bytes
// (10xxxxxx) to the start of the last code point.
std::string trimHorizontalSpace(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        std::size_t length = 0;
        if (!isHorizontalSpace(codePointAt(text, begin, length))) break;
        begin += length;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t length = 0;
        // If the decoded sequence does not end exactly at end, the tail is malformed and trimming
        // stops instead of cutting inside it.
        if (!isHorizontalSpace(codePointAt(text, start, length)) || start + length != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

namespace lid {

// Fields keep their defaults for absent keys; a present key of the wrong type throws before any
// record is returned.
EcapaTdnnConfig EcapaTdnnConfig::fromJson(const std::string& bytes) {
    const json object = parseObject(bytes);
    EcapaTdnnConfig config;
    config.nMels = readInteger(object, "n_mels", 60);
    config.channels = readInteger(object, "channels", 1024);
    config.kernelSizes = readIntegerList(object, "kernel_sizes", {5, 3, 3, 3, 1});
    config.dilations = readIntegerList(object, "dilations", {1, 2, 3, 4, 1});
    config.attentionChannels = readInteger(object, "attention_channels", 128);
    config.res2netScale = readInteger(object, "res2net_scale", 8);
    config.seChannels = readInteger(object, "se_channels", 128);
    config.embeddingDim = readInteger(object, "embedding_dim", 256);
    config.classifierHiddenDim = readInteger(object, "classifier_hidden_dim", 512);
    // Only an object whose values are all strings is accepted; keys stay text here and are turned
    // into indices later by labelTable.
    if (const json* labels = present(object, "id2label")) {
        if (!labels->is_object()) {
            throw json::type_error::create(302, std::string("type must be object, but is ") + labels->type_name(),
                                           labels);
        }
        std::map<std::string, std::string> table;
        for (const auto& [key, value] : labels->items()) {
            if (!value.is_string()) {
                throw json::type_error::create(302, std::string("type must be string, but is ") + value.type_name(),
                                               &value);
            }
            table[key] = value.get<std::string>();
        }
        config.id2label = std::move(table);
    }
    // Class count precedence: num_classes, then the number of labels, then 107; three labels and
    // no num_classes give 3.
    if (const json* count = present(object, "num_classes")) {
        config.numClasses = asInteger(*count);
    } else if (config.id2label) {
        config.numClasses = static_cast<std::int64_t>(config.id2label->size());
    } else {
        config.numClasses = 107;
    }
    return config;
}

// Keys are written in field order; id2label appears only when present, its entries in the map's
// text order, so "10" comes before "2".
std::string EcapaTdnnConfig::toJson() const {
    ordered_json object;
    object["n_mels"] = nMels;
    object["channels"] = channels;
    object["kernel_sizes"] = kernelSizes;
    object["dilations"] = dilations;
    object["attention_channels"] = attentionChannels;
    object["res2net_scale"] = res2netScale;
    object["se_channels"] = seChannels;
    object["embedding_dim"] = embeddingDim;
    object["classifier_hidden_dim"] = classifierHiddenDim;
    object["num_classes"] = numClasses;
    if (id2label) {
        ordered_json labels = ordered_json::object();
        for (const auto& [key, value] : *id2label) labels[key] = value;
        object["id2label"] = std::move(labels);
    }
    return object.dump();
}

// Keys that parse to the same index overwrite each other in map order: "+1" sorts before "1", so
// the value under "1" wins.
std::map<std::int64_t, std::string> labelTable(const std::optional<std::map<std::string, std::string>>& id2label) {
    std::map<std::int64_t, std::string> table;
    if (!id2label) return table;
    for (const auto& [key, value] : *id2label) {
        const auto index = parseDecimal(key);
        if (!index) continue;
        // A value without ':' keeps its whole text, since find gives npos and substr then takes
        // everything.
        table[*index] = trimHorizontalSpace(value.substr(0, value.find(':')));
    }
    return table;
}

}  // namespace lid

namespace ecapa {

// Pads or cuts list to the fallback's length, with list's entries replacing the leading defaults:
// {7} with {5,3,3,3,1} gives {7,3,3,3,1}; a six-entry list loses its last entry.
std::vector<std::int64_t> normalized(const std::vector<std::int64_t>& list, const std::vector<std::int64_t>& fallback) {
    std::vector<std::int64_t> result = fallback;
    const std::size_t n = std::min(list.size(), fallback.size());
    std::copy_n(list.begin(), n, result.begin());
    return result;
}

int layerSize(std::int64_t value) {
    if (value < 0 || value > std::numeric_limits<int>::max()) {
        throw std::invalid_argument("ECAPA-TDNN layer size " + std::to_string(value) + " is out of range");
    }
    return static_cast<int>(value);
}

// Sizes are stored unchecked here; ranges are checked later by layerSize and by the backbone's
// constructor.
EcapaTdnnConfig::EcapaTdnnConfig(std::int64_t inputSize, std::int64_t channels, std::int64_t embedDim,
                                 const std::vector<std::int64_t>& kernelSizes,
                                 const std::vector<std::int64_t>& dilations, std::int64_t attentionChannels,
                                 std::int64_t res2netScale, std::int64_t seChannels, bool globalContext,
                                 bool reflectPadding)
    : inputSize(inputSize),
      channels(channels),
      embedDim(embedDim),
      kernelSizes(normalized(kernelSizes, {5, 3, 3, 3, 1})),
      dilations(normalized(dilations, {1, 2, 3, 4, 1})),
      attentionChannels(attentionChannels),
      res2netScale(res2netScale),
      seChannels(seChannels),
      globalContext(globalContext),
      reflectPadding(reflectPadding) {}

// nMels becomes inputSize and embeddingDim becomes embedDim; the classifier sizes and labels are
// not carried over.
EcapaTdnnConfig EcapaTdnnConfig::fromIdentifier(const lid::EcapaTdnnConfig& config) {
    return EcapaTdnnConfig(config.nMels, config.channels, config.embeddingDim, config.kernelSizes, config.dilations,
                           config.attentionChannels, config.res2netScale, config.seChannels, true, false);
}

// Reads camelCase keys, unlike the identifier's snake_case record, so the two JSON forms are not
// interchangeable; absent keys take the constructor's defaults.
EcapaTdnnConfig EcapaTdnnConfig::fromJson(const std::string& bytes) {
    const json object = parseObject(bytes);
    const std::int64_t inputSize = readInteger(object, "inputSize", 60);
    const std::int64_t channels = readInteger(object, "channels", 1024);
    const std::int64_t embedDim = readInteger(object, "embedDim", 256);
    const auto kernelSizes = readIntegerList(object, "kernelSizes", {5, 3, 3, 3, 1});
    const auto dilations = readIntegerList(object, "dilations", {1, 2, 3, 4, 1});
    const std::int64_t attentionChannels = readInteger(object, "attentionChannels", 128);
    const std::int64_t res2netScale = readInteger(object, "res2netScale", 8);
    const std::int64_t seChannels = readInteger(object, "seChannels", 128);
    const bool globalContext = readBoolean(object, "globalContext", false);
    const bool reflectPadding = readBoolean(object, "reflectPadding", false);
    return EcapaTdnnConfig(inputSize, channels, embedDim, kernelSizes, dilations, attentionChannels, res2netScale,
                           seChannels, globalContext, reflectPadding);
}

// Writes the same keys fromJson reads, so a record survives a toJson/fromJson round trip.
std::string EcapaTdnnConfig::toJson() const {
    ordered_json object;
    object["inputSize"] = inputSize;
    object["channels"] = channels;
    object["embedDim"] = embedDim;
    object["kernelSizes"] = kernelSizes;
    object["dilations"] = dilations;
    object["attentionChannels"] = attentionChannels;
    object["res2netScale"] = res2netScale;
    object["seChannels"] = seChannels;
    object["globalContext"] = globalContext;
    object["reflectPadding"] = reflectPadding;
    return object.dump();
}

}  // namespace ecapa

}  // namespace vesk
