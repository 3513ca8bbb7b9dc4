/*
 * Holds the counts, times and rates of one transcription and renders them as three lines. The
 * prompt rate is computed here, while the generation rate is the stored tokensPerSecond.
 */
#pragma once

#include <cstdint>
#include <string>

#include "recognizer/STTFormat.h"

namespace vesk {

// Statistics of one transcription run.
struct STTGenerationInfo {
    int64_t promptTokenCount;
    int64_t generationTokenCount;
    double prefillTime;
    double generateTime;
    double tokensPerSecond;
    double peakMemoryUsage;

    std::string summary() const {
        // A prefill measured at a millisecond or less would divide by (nearly) zero.
        const double prefill = prefillTime <= 0.001 ? 0.001 : prefillTime;
        // The clamp affects only the rate. For example, 50 tokens over 0.0002 s gives 50 / 0.001 =
        // 50000.00 tokens/s, while the printed time stays "0.000s".
        const double promptRate = static_cast<double>(promptTokenCount) / prefill;
        std::string out = "Prompt:     " + std::to_string(promptTokenCount) + " tokens, " +
                          sttformat::fixed(promptRate, 2) + " tokens/s, " + sttformat::fixed(prefillTime, 3) + "s";
        out += "\nGeneration: " + std::to_string(generationTokenCount) + " tokens, " +
               sttformat::fixed(tokensPerSecond, 2) + " tokens/s, " + sttformat::fixed(generateTime, 3) + "s";
        out += "\nPeak Memory Usage: " + sttformat::shortest(peakMemoryUsage) + " GB";
        return out;
    }
};

}  // namespace vesk
