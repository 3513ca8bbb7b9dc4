/*
 * Builds the byte stream a host sends to the worker: each frame is a one-byte type and a four-byte
 * little-endian payload length, then the payload; type 1 carries 16-bit samples and type 2 carries
 * JSON text.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::testing {

// The length goes low byte first, so a length of 10 gives {type, 10, 0, 0, 0}.
inline std::vector<uint8_t> header(uint8_t type, uint32_t length) {
    return {type, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 24)};
}

inline std::vector<uint8_t> frame(uint8_t type, const std::vector<uint8_t>& payload) {
    const auto head = header(type, static_cast<uint32_t>(payload.size()));
    std::vector<uint8_t> bytes(head.size() + payload.size());
    std::copy(head.begin(), head.end(), bytes.begin());
    std::copy(payload.begin(), payload.end(), bytes.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return bytes;
}

inline std::vector<uint8_t> controlFrame(const std::string& json) {
    return frame(2, std::vector<uint8_t>(json.begin(), json.end()));
}

inline std::vector<uint8_t> audioFrame(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> payload;
    payload.reserve(samples.size() * 2);
    for (const int16_t s : samples) {
        // Low byte first, cast through uint16_t so negative samples keep their two's-complement
        // bits.
        payload.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xFF));
        payload.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    return frame(1, payload);
}

inline void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// Audio as 100 ms frames, as a host sends it.
inline std::vector<uint8_t> audioFrames(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> out;
    // 1600 samples per frame is 100 ms at 16 kHz; the last frame holds what is left, so 4000
    // samples give frames of 1600, 1600 and 800.
    for (size_t at = 0; at < samples.size(); at += 1600) {
        const auto end = samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + 1600));
        append(out, audioFrame(std::vector<int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(at), end)));
    }
    return out;
}

}  // namespace vesk::testing
