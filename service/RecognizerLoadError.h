#pragma once

#include <stdexcept>

namespace vesk {

// A recognizer that could not be loaded; what() is the text reported to the host.
class RecognizerLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vesk
