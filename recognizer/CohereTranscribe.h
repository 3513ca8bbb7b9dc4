#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <mlx/array.h>

#include "nn/Linear.h"
#include "nn/Module.h"
#include "recognizer/CohereTranscribeConfig.h"

namespace vesk {

class ConformerEncoder;
class TransformerDecoderWrapper;
class CohereTranscribeTokenizer;
struct STTGenerateParameters;
struct STTOutput;
struct CoherePrefillContext;

// The loader's failure. what() is the message; recordForm() is the rendering that start-up
// failure events carry: CohereCheckpointLoadError(message: "...").
struct CohereCheckpointLoadError : std::exception {
    std::string message;

    explicit CohereCheckpointLoadError(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }
    std::string recordForm() const;
};

// The speech recognizer: root of the layer tree (encoder, decoder, optional bridge_proj, lm_head)
// with its configuration and tokenizer.
class CohereTranscribeModel : public nn::Module {
public:
    // Builds the layer tree with the layer library's initial values, in training mode, without a tokenizer.
    explicit CohereTranscribeModel(const CohereTranscribeConfig& config);

    // Loads a ready-to-run recognizer from a model directory (config.json, tokenizer files, *.safetensors).
    static std::shared_ptr<CohereTranscribeModel> fromDirectory(const std::filesystem::path& dir);

    STTOutput generate(const mlx::core::array& audio, const STTGenerateParameters& generationParameters);
    // Next token from a score vector ([V], or with unit axes): the best at temperature 0, else one draw from the
    // array library's global random state.
    static int64_t sample(const mlx::core::array& logits, float temperature);

    const CohereTranscribeConfig& config() const { return config_; }
    STTGenerateParameters defaultGenerationParameters() const;

    const std::shared_ptr<ConformerEncoder>& encoder() const { return encoder_; }
    const std::shared_ptr<TransformerDecoderWrapper>& decoder() const { return decoder_; }
    const std::shared_ptr<nn::Linear>& bridgeProj() const { return bridgeProj_; }  // null when absent
    const std::shared_ptr<nn::Linear>& lmHead() const { return lmHead_; }
    const std::shared_ptr<CohereTranscribeTokenizer>& tokenizer() const { return tokenizer_; }

private:
    STTOutput generateSingleChunk(const mlx::core::array& audio, const STTGenerateParameters& generationParameters);
    CoherePrefillContext encodeAndPrefill(const mlx::core::array& audio,
                                          const STTGenerateParameters& generationParameters);

    CohereTranscribeConfig config_;
    std::shared_ptr<ConformerEncoder> encoder_;
    std::shared_ptr<TransformerDecoderWrapper> decoder_;
    std::shared_ptr<nn::Linear> bridgeProj_;
    std::shared_ptr<nn::Linear> lmHead_;
    std::shared_ptr<CohereTranscribeTokenizer> tokenizer_;
};

}  // namespace vesk
