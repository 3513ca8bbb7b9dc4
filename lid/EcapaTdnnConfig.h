#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// The identifier's record: sizes the whole network and carries the class labels of its config.json.
namespace lid {

struct EcapaTdnnConfig {
    std::int64_t nMels = 60;
    std::int64_t channels = 1024;
    std::vector<std::int64_t> kernelSizes{5, 3, 3, 3, 1};
    std::vector<std::int64_t> dilations{1, 2, 3, 4, 1};
    std::int64_t attentionChannels = 128;
    std::int64_t res2netScale = 8;
    std::int64_t seChannels = 128;
    std::int64_t embeddingDim = 256;
    std::int64_t classifierHiddenDim = 512;
    std::int64_t numClasses = 107;
    std::optional<std::map<std::string, std::string>> id2label;

    // Decodes the bytes of config.json. Throws the JSON reader's error (nlohmann::json::exception) for text that is
    // not a JSON object or a known key holding a value of another type.
    static EcapaTdnnConfig fromJson(const std::string& bytes);
    std::string toJson() const;
};

// Class index -> label: keys that are not plain decimal integers are skipped, a value is cut at its first ':' and
// trimmed of tabs and space separators, so "en: English" becomes "en".
std::map<std::int64_t, std::string> labelTable(const std::optional<std::map<std::string, std::string>>& id2label);

}  // namespace lid

// The backbone's record: sizes only the embedding network. Its lists always hold exactly five entries when built by
// the constructor or decoded; plain assignment afterwards stores whatever it is given.
namespace ecapa {

std::vector<std::int64_t> normalized(const std::vector<std::int64_t>& list, const std::vector<std::int64_t>& fallback);

// A configured width as a layer argument; std::invalid_argument for a negative value or one beyond int, which would
// otherwise wrap into a different, valid-looking size.
int layerSize(std::int64_t value);

class EcapaTdnnConfig {
public:
    std::int64_t inputSize;
    std::int64_t channels;
    std::int64_t embedDim;
    std::vector<std::int64_t> kernelSizes;
    std::vector<std::int64_t> dilations;
    std::int64_t attentionChannels;
    std::int64_t res2netScale;
    std::int64_t seChannels;
    bool globalContext;
    bool reflectPadding;

    explicit EcapaTdnnConfig(std::int64_t inputSize = 60, std::int64_t channels = 1024, std::int64_t embedDim = 256,
                             const std::vector<std::int64_t>& kernelSizes = {5, 3, 3, 3, 1},
                             const std::vector<std::int64_t>& dilations = {1, 2, 3, 4, 1},
                             std::int64_t attentionChannels = 128, std::int64_t res2netScale = 8,
                             std::int64_t seChannels = 128, bool globalContext = false, bool reflectPadding = false);

    // The identifier always pools with global context and lets the convolutions pad with zeros.
    static EcapaTdnnConfig fromIdentifier(const lid::EcapaTdnnConfig& config);
    static EcapaTdnnConfig fromJson(const std::string& bytes);
    std::string toJson() const;
};

}  // namespace ecapa

}  // namespace vesk
