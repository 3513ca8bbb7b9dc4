#pragma once

// Deterministic stand-ins for the recognizer and the identifier, so the service runs its real code paths in
// tests without model weights.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recognizer/STTOutput.h"
#include "service/LanguageIdentifier.h"
#include "service/SpeechRecognizer.h"

namespace vesk::testing {

struct RecognizerCall {
    size_t samples;
    std::string language;
};

// Answers "<n> samples in <language>" unless `text` is set; can be slowed down and records every call.
class FakeRecognizer : public SpeechRecognizer {
public:
    STTOutput generate(const mlx::core::array& audio, const STTGenerateParameters& parameters) override {
        {
            std::lock_guard guard(mutex);
            calls.push_back({audio.size(), parameters.language.value_or("")});
            lastParameters = parameters;
        }
        if (onGenerate) onGenerate(audio.size());
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::string answer = text ? *text
                                  : std::to_string(audio.size()) + " samples in " + parameters.language.value_or("?");
        {
            std::lock_guard guard(mutex);
            if (!scriptedTexts.empty()) {
                answer = scriptedTexts.front();
                scriptedTexts.pop_front();
            }
        }
        return STTOutput{answer, std::nullopt, parameters.language, 0, 0, 0, 0, 0, 0, 0};
    }

    std::vector<RecognizerCall> snapshot() {
        std::lock_guard guard(mutex);
        return calls;
    }

    std::optional<std::string> text;
    std::deque<std::string> scriptedTexts;  // answered first, one per call
    std::chrono::milliseconds delay{0};
    std::function<void(size_t)> onGenerate;
    std::mutex mutex;
    std::vector<RecognizerCall> calls;
    std::optional<STTGenerateParameters> lastParameters;
};

// Answers with the scripted detections in turn (the last one repeats) and records how many samples it got.
class FakeIdentifier : public LanguageIdentifier {
public:
    struct Detection {
        std::string language;
        float confidence;
    };

    explicit FakeIdentifier(std::vector<Detection> script) : script_(std::move(script)) {}

    LIDOutput predict(const mlx::core::array& waveform, int topK) override {
        std::lock_guard guard(mutex_);
        sampleCounts_.push_back(waveform.size());
        topKs_.push_back(topK);
        const Detection& d = script_[std::min(next_, script_.size() - 1)];
        ++next_;
        return LIDOutput{d.language, d.confidence, {{d.language, d.confidence}}};
    }

    std::vector<size_t> sampleCounts() {
        std::lock_guard guard(mutex_);
        return sampleCounts_;
    }
    std::vector<int> topKs() {
        std::lock_guard guard(mutex_);
        return topKs_;
    }

private:
    std::mutex mutex_;
    std::vector<Detection> script_;
    size_t next_ = 0;
    std::vector<size_t> sampleCounts_;
    std::vector<int> topKs_;
};

}  // namespace vesk::testing
