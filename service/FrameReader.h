#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vesk {

enum class FrameType : uint8_t { audio = 1, control = 2 };

struct Frame {
    FrameType type;
    std::vector<uint8_t> payload;
};

// An audio payload as samples: each 16-bit little-endian value v becomes v / 32768; a last odd byte is ignored.
std::vector<float> audioSamples(const std::vector<uint8_t>& payload);

// Reads the host's length-prefixed frames from one descriptor. Keeps no state between calls.
struct FrameReader {
    static constexpr size_t headerSize = 5;
    static constexpr uint32_t maxPayload = 320'000;
    static constexpr size_t readChunk = 65'536;

    int32_t fd = 0;

    // Exactly `count` bytes, or nullopt when allowEOF is set and the input ended before any byte of this call.
    // Throws ProtocolError (readFailed, truncatedFrame). Interrupted reads are retried.
    std::optional<std::vector<uint8_t>> readExactly(size_t count, bool allowEOF) const;

    // The next frame, or nullopt at a clean end of input (exactly at a frame boundary). Throws ProtocolError.
    std::optional<Frame> readFrame() const;
};

}  // namespace vesk
