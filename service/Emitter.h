#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "service/Protocol.h"

namespace vesk {

// Writes protocol events, one JSON line each, and free-text log lines. Shared by every thread of the worker.
class Emitter {
public:
    // Descriptors are parameters so tests can capture the output; the worker uses 1 and 2.
    explicit Emitter(int eventFd = 1, int logFd = 2) : eventFd_(eventFd), logFd_(logFd) {}

    // Encodes outside the lock and writes the whole line under it, so lines never interleave. An event that
    // cannot be encoded is dropped.
    void emit(const OutboundEvent& event);

    // "[vesk-transcriber] " + message + line feed, written without the lock.
    void log(std::string_view message) const;

    // Writes as much of `data` as the descriptor takes; retries interrupted writes, gives up on any other failure.
    static void writeFully(int fd, std::string_view data);

private:
    int eventFd_;
    int logFd_;
    std::mutex lock_;
};

}  // namespace vesk
