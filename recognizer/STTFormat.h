#pragma once

#include <charconv>
#include <cstdio>
#include <string>

namespace vesk::sttformat {

// printf-style fixed-point rendering ("%.2f", "%.3f") of one value.
inline std::string fixed(double value, int decimals) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// The shortest decimal text that reads back as the same double.
inline std::string shortest(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace vesk::sttformat
