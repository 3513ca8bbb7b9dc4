#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "recognizer/STTGenerateParameters.h"
#include "service/SpeechRecognizer.h"

namespace vesk {

// The service's wrapper around the recognizer: loads it, names the model version, warms it up and transcribes
// one segment at a time with fixed generation settings, keeping the speed of the last transcription.
class Engine {
public:
    // Loads the recognizer first, so a missing version file never hides a loading error. The loader's error
    // passes through unchanged.
    // `clock` gives seconds on a monotonic scale; tests pass their own.
    using Clock = std::function<double()>;
    Engine(const std::filesystem::path& modelDir, const RecognizerLoader& loadRecognizer, Clock clock = {});

    const std::string& modelVersion() const { return modelVersion_; }

    // One second of silence through the recognizer; the speed figure is not touched.
    void warmUp();

    // The recognizer's text with surrounding white space removed. Never fails.
    std::string transcribe(const std::vector<float>& samples, const std::string& language);

    // Seconds of audio per second of processing of the last transcription; 0 before the first.
    double lastRtf() const;

    static STTGenerateParameters generationParameters(const std::string& language);

private:
    std::shared_ptr<SpeechRecognizer> model_;
    Clock clock_;
    std::string modelVersion_;
    mutable std::mutex statsLock_;
    double lastRtf_ = 0;
};

// Unicode white space (line breaks included) removed from both ends of UTF-8 text.
std::string trimUnicodeWhitespace(const std::string& text);

}  // namespace vesk
