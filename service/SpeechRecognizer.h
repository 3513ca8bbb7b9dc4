#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <mlx/array.h>

#include "recognizer/STTGenerateParameters.h"
#include "recognizer/STTOutput.h"

namespace vesk {

// What the engine needs of a speech recognizer: one transcription call. Called by one thread at a time.
class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    virtual STTOutput generate(const mlx::core::array& audio, const STTGenerateParameters& parameters) = 0;
};

// Loads the recognizer from a model directory; throws RecognizerLoadError or another std::exception.
using RecognizerLoader = std::function<std::shared_ptr<SpeechRecognizer>(const std::filesystem::path& modelDir)>;

}  // namespace vesk
