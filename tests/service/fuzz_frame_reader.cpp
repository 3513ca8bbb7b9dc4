// Reads frames from arbitrary bytes until a clean end or a protocol error; anything else is a fault.
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

#include "service/FrameReader.h"
#include "service/ProtocolError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("frames", 0);
    if (fd < 0) return 0;
    for (size_t at = 0; at < size;) {
        const ssize_t n = write(fd, data + at, size - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
    const vesk::FrameReader reader{fd};
    size_t consumed = 0;
    try {
        while (auto frame = reader.readFrame()) {
            consumed += vesk::FrameReader::headerSize + frame->payload.size();
            if (frame->payload.size() > vesk::FrameReader::maxPayload) __builtin_trap();
        }
        if (consumed != size) __builtin_trap();  // a clean end only at a frame boundary
    } catch (const vesk::ProtocolError&) {
    }
    close(fd);
    return 0;
}
