/*
 * Adapts the Cohere Transcribe model and the ECAPA-TDNN model to the SpeechRecognizer and
 * LanguageIdentifier interfaces, and packs their loaders into ModelFactories. Each adapter holds
 * its model through a shared pointer and forwards every call to it with the arguments unchanged.
 */
#include "service/RealModels.h"

#include "lid/EcapaTdnnLID.h"
#include "recognizer/CohereTranscribe.h"
#include "service/RecognizerLoadError.h"

namespace vesk {

namespace {

class CohereRecognizer : public SpeechRecognizer {
public:
    explicit CohereRecognizer(std::shared_ptr<CohereTranscribeModel> model) : model_(std::move(model)) {}
    STTOutput generate(const mlx::core::array& audio, const STTGenerateParameters& parameters) override {
        return model_->generate(audio, parameters);
    }

private:
    std::shared_ptr<CohereTranscribeModel> model_;
};

class EcapaIdentifier : public LanguageIdentifier {
public:
    explicit EcapaIdentifier(std::shared_ptr<EcapaTdnn> model) : model_(std::move(model)) {}
    LIDOutput predict(const mlx::core::array& waveform, int topK) override { return model_->predict(waveform, topK); }

private:
    std::shared_ptr<EcapaTdnn> model_;
};

}  // namespace

ModelFactories realModelFactories() {
    return {
        [](const std::filesystem::path& modelDir) -> std::shared_ptr<SpeechRecognizer> {
            try {
                return std::make_shared<CohereRecognizer>(CohereTranscribeModel::fromDirectory(modelDir));
            } catch (const CohereCheckpointLoadError& e) {
                // The host is told the loader's record form, not just its message.
                throw RecognizerLoadError(e.recordForm());
            }
        },
        [](const std::filesystem::path& lidDir) -> std::shared_ptr<LanguageIdentifier> {
            // Exceptions are not translated here; the identifier loader may throw any
            // std::exception.
            return std::make_shared<EcapaIdentifier>(EcapaTdnn::fromModelDirectory(lidDir));
        },
    };
}

}  // namespace vesk
