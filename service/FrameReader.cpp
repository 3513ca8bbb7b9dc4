/*
 * Reads the host's frames: a five-byte header holding one type byte and a 32-bit little-endian
 * payload length, then the payload. readExactly pulls the bytes in chunks of at most 64 KiB, and
 * audioSamples turns audio payloads into normalised floats.
 */
#include "service/FrameReader.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "service/ProtocolError.h"

namespace vesk {

std::vector<float> audioSamples(const std::vector<uint8_t>& payload) {
    std::vector<float> samples(payload.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // Bytes 0x00 0x80 give 0x8000, read as -32768 and so -1.0; bytes 0xFF 0x7F give 32767,
        // just under 1.0.
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(payload[2 * i]) |
                                            static_cast<uint16_t>(payload[2 * i + 1] << 8));
        samples[i] = static_cast<float>(v) / 32768.0f;
    }
    return samples;
}

std::optional<std::vector<uint8_t>> FrameReader::readExactly(size_t count, bool allowEOF) const {
    std::vector<uint8_t> result;
    // A zero count returns an empty buffer, never nullopt, even when allowEOF is set.
    if (count == 0) return result;
    // Sized once for the whole payload so a large frame never regrows it.
    result.reserve(count);
    std::vector<uint8_t> chunk(std::min(count, readChunk), 0);
    size_t remaining = count;
    while (remaining > 0) {
        const ssize_t n = ::read(fd, chunk.data(), std::min(chunk.size(), remaining));
        if (n > 0) {
            result.insert(result.end(), chunk.begin(), chunk.begin() + n);
            remaining -= static_cast<size_t>(n);
        } else if (n < 0) {
            if (errno == EINTR) continue;
            throw ProtocolError::readFailed(errno);
        } else {
            // End of input after part of the requested bytes is always a truncated frame.
            if (allowEOF && result.empty()) return std::nullopt;
            throw ProtocolError::truncatedFrame();
        }
    }
    return result;
}

std::optional<Frame> FrameReader::readFrame() const {
    const auto header = readExactly(headerSize, true);
    if (!header) return std::nullopt;
    const uint8_t typeByte = (*header)[0];
    if (typeByte != static_cast<uint8_t>(FrameType::audio) && typeByte != static_cast<uint8_t>(FrameType::control))
        throw ProtocolError::unknownFrameType(typeByte);
    // For example, header 01 00 7D 00 00 is an audio frame of 0x7D00 = 32000 bytes.
    const uint32_t length = static_cast<uint32_t>((*header)[1]) | (static_cast<uint32_t>((*header)[2]) << 8) |
                            (static_cast<uint32_t>((*header)[3]) << 16) | (static_cast<uint32_t>((*header)[4]) << 24);
    // The limit is checked before any payload is read, so an oversized length never allocates.
    if (length > maxPayload) throw ProtocolError::oversizedFrame(static_cast<int64_t>(length));
    Frame frame{static_cast<FrameType>(typeByte), {}};
    // With allowEOF false, the read either returns every byte or throws, so the dereference always
    // has a value. A zero length leaves the payload empty.
    if (length > 0) frame.payload = std::move(*readExactly(length, false));
    return frame;
}

}  // namespace vesk
