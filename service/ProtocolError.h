#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace vesk {

// A fault in the host's frame stream. The stream has no resynchronisation, so every case is fatal for the worker;
// what() is the exact text reported to the host.
class ProtocolError : public std::exception {
public:
    enum class Kind { readFailed, unknownFrameType, oversizedFrame, truncatedFrame };

    static ProtocolError readFailed(int32_t errorNumber);
    static ProtocolError unknownFrameType(uint8_t typeByte);
    static ProtocolError oversizedFrame(int64_t announcedLength);
    static ProtocolError truncatedFrame();

    Kind kind() const { return kind_; }
    // errno, type byte or announced length, by kind; 0 for truncatedFrame.
    int64_t value() const { return value_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    ProtocolError(Kind kind, int64_t value, std::string text);

    Kind kind_;
    int64_t value_;
    std::string text_;
};

}  // namespace vesk
