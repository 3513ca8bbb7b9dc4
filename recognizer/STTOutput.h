#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "recognizer/STTFormat.h"

namespace vesk {

// The result of one transcription call. Aggregate: all ten fields are given in order and stored unchanged;
// totalTokens is not derived from the other two counts.
struct STTOutput {
    std::string text;
    std::optional<std::vector<std::map<std::string, std::any>>> segments;
    std::optional<std::string> language;
    int64_t promptTokens;
    int64_t generationTokens;
    int64_t totalTokens;
    double promptTps;
    double generationTps;
    double totalTime;
    double peakMemoryUsage;

    // Multi-line text form; segments are not shown.
    std::string description() const {
        std::string out = "STTOutput:\n  text: " + text;
        if (language) out += "\n  language: " + *language;
        out += "\n  prompt_tokens: " + std::to_string(promptTokens);
        out += "\n  generation_tokens: " + std::to_string(generationTokens);
        out += "\n  total_tokens: " + std::to_string(totalTokens);
        out += "\n  prompt_tps: " + sttformat::fixed(promptTps, 2);
        out += "\n  generation_tps: " + sttformat::fixed(generationTps, 2);
        out += "\n  total_time: " + sttformat::fixed(totalTime, 2) + "s";
        out += "\n  peak_memory_usage: " + sttformat::fixed(peakMemoryUsage, 2) + " GB";
        return out;
    }
};

}  // namespace vesk
