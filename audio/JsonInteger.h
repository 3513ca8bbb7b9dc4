#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace vesk {

// A JSON number that is a whole value within the 64-bit signed range, whether written as 60 or 60.0 (model
// configuration files are often written by tools that print every number as a float). Nothing for a fraction,
// an out-of-range number or any other kind of value.
std::optional<std::int64_t> jsonInteger(const nlohmann::json& value);

}  // namespace vesk
