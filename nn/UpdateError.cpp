/*
 * Builds the message of a parameter-update failure from its three lists and keeps the lists for
 * callers; shapeText renders each shape in that message.
 */
#include "nn/UpdateError.h"

namespace vesk::nn {

namespace {

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

std::string describe(const std::vector<std::string>& missing, const std::vector<std::string>& unexpected,
                     const std::vector<ShapeMismatch>& mismatched) {
    std::vector<std::string> parts;
    if (!missing.empty()) {
        // Only the front entry is named as the missing key, in whatever order the caller passed
        // the list. The full list follows only when more than one key is missing.
        std::string part = "Key " + missing.front() + " not found in the update parameters";
        if (missing.size() > 1) {
            part += " (" + std::to_string(missing.size()) + " parameters missing: " + join(missing) + ")";
        }
        parts.push_back(part);
    }
    if (!unexpected.empty()) parts.push_back("Unexpected parameters not in the layer tree: " + join(unexpected));
    if (!mismatched.empty()) {
        std::vector<std::string> shapes;
        for (const auto& m : mismatched) {
            shapes.push_back(m.key + " expected " + shapeText(m.expected) + ", got " + shapeText(m.actual));
        }
        std::string text;
        // Mismatches are joined with "; ", as the parts are, e.g. "Shape mismatch for w expected
        // [2, 3], got [3, 2]".
        for (const auto& s : shapes) text += (text.empty() ? "" : "; ") + s;
        parts.push_back("Shape mismatch for " + text);
    }
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

}  // namespace

// The base class is initialised before the members, so describe reads the vectors before they are
// moved into the fields.
UpdateError::UpdateError(std::vector<std::string> missing, std::vector<std::string> unexpected,
                         std::vector<ShapeMismatch> mismatched)
    : std::runtime_error(describe(missing, unexpected, mismatched)),
      missing_(std::move(missing)),
      unexpected_(std::move(unexpected)),
      mismatched_(std::move(mismatched)) {}

std::string shapeText(const std::vector<int>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

}  // namespace vesk::nn
