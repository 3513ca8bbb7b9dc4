#pragma once

#include <string>

namespace vesk {

// A random (version 4) UUID in its 36-character text form with upper-case hexadecimal digits.
std::string randomUuid();

}  // namespace vesk
