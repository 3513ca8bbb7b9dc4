#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk {

// Settings of one transcription call. Aggregate on purpose: every field is given by the caller, in order, and
// stored unchanged (no defaults, no checks).
struct STTGenerateParameters {
    int64_t maxTokens;
    float temperature;
    float topP;
    int64_t topK;
    bool verbose;
    std::optional<std::string> language;
    float chunkDuration;
    float minChunkDuration;
    float repetitionPenalty;
    int64_t repetitionContextSize;
    std::optional<int64_t> kvBits;
    int64_t kvGroupSize;
    int64_t quantizedKVStart;
};

}  // namespace vesk
