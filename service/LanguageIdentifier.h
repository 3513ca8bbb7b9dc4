#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <mlx/array.h>

#include "lid/LIDOutput.h"

namespace vesk {

// What the language detector needs of a spoken-language identifier. Called by one thread at a time.
class LanguageIdentifier {
public:
    virtual ~LanguageIdentifier() = default;
    virtual LIDOutput predict(const mlx::core::array& waveform, int topK) = 0;
};

// Loads the identifier from its own folder (the model directory's "lid"); throws any std::exception.
using IdentifierLoader = std::function<std::shared_ptr<LanguageIdentifier>(const std::filesystem::path& lidDir)>;

}  // namespace vesk
