/*
 * Converts a JSON number to int64 only when it holds an exact whole value in range, checking
 * nlohmann's unsigned, signed and float kinds in turn.
 */
#include "audio/JsonInteger.h"

#include <cmath>
#include <limits>

namespace vesk {

std::optional<std::int64_t> jsonInteger(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // The lower bound is −2^63 and is included, since that int64 value is exact as a double.
        const double d = value.get<double>();
        // 2^63 itself is a double but not an int64.
        if (std::isfinite(d) && std::floor(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

}  // namespace vesk
