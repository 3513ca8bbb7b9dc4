#pragma once

#include <string>
#include <variant>

#include "recognizer/STTGenerationInfo.h"
#include "recognizer/STTOutput.h"

namespace vesk {

// One event of a streaming transcription: decoded text pieces, then the statistics, then the result.
struct STTGeneration {
    struct Token {
        std::string text;
    };
    std::variant<Token, STTGenerationInfo, STTOutput> value;
};

}  // namespace vesk
