/*
 * Result types: a language with a confidence (default 0), plus topLanguages, a list of such pairs.
 */
#pragma once

#include <string>
#include <vector>

namespace vesk {

struct LanguagePrediction {
    std::string language;
    float confidence = 0.0f;
};

struct LIDOutput {
    std::string language;
    float confidence = 0.0f;
    std::vector<LanguagePrediction> topLanguages;
};

}  // namespace vesk
