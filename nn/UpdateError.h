#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::nn {

struct ShapeMismatch {
    std::string key;
    std::vector<int> expected;
    std::vector<int> actual;
};

// A parameter update that does not fit the layer tree. Nothing is installed when it is thrown.
// The text starts with "Key <path> not found in ..." for the first missing parameter (sorted), then lists the
// unexpected names (sorted) and the mis-shaped parameters with expected and actual shapes.
class UpdateError : public std::runtime_error {
public:
    UpdateError(std::vector<std::string> missing, std::vector<std::string> unexpected,
                std::vector<ShapeMismatch> mismatched);

    const std::vector<std::string>& missing() const { return missing_; }
    const std::vector<std::string>& unexpected() const { return unexpected_; }
    const std::vector<ShapeMismatch>& mismatched() const { return mismatched_; }

private:
    std::vector<std::string> missing_;
    std::vector<std::string> unexpected_;
    std::vector<ShapeMismatch> mismatched_;
};

// "[2, 3]"; "[]" for a scalar.
std::string shapeText(const std::vector<int>& shape);

}  // namespace vesk::nn
