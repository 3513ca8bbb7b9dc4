/*
 * Builds each protocol fault from its kind, its numeric detail and the message text the host
 * receives.
 */
#include "service/ProtocolError.h"

#include <cstdio>

namespace vesk {

ProtocolError::ProtocolError(Kind kind, int64_t value, std::string text)
    : kind_(kind), value_(value), text_(std::move(text)) {}

ProtocolError ProtocolError::readFailed(int32_t errorNumber) {
    return {Kind::readFailed, errorNumber, "stdin read failed (errno " + std::to_string(errorNumber) + ")"};
}

ProtocolError ProtocolError::unknownFrameType(uint8_t typeByte) {
    char hex[8];
    // Lower-case hex without padding, so type byte 10 reads "unknown frame type 0xa". Eight bytes
    // hold the two digits at most and the terminator.
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(typeByte));
    return {Kind::unknownFrameType, typeByte, std::string("unknown frame type 0x") + hex};
}

ProtocolError ProtocolError::oversizedFrame(int64_t announcedLength) {
    return {Kind::oversizedFrame, announcedLength,
            "oversized frame (" + std::to_string(announcedLength) + " bytes) \u2014 stream desynced"};
}

ProtocolError ProtocolError::truncatedFrame() { return {Kind::truncatedFrame, 0, "EOF mid-frame"}; }

}  // namespace vesk
