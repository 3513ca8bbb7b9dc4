/*
 * Writes events as JSON lines to one descriptor under a mutex, and log lines to another without
 * it. Both go through writeFully, which loops over partial writes.
 */
#include "service/Emitter.h"

#include <cerrno>
#include <unistd.h>

namespace vesk {

void Emitter::emit(const OutboundEvent& event) {
    auto line = encodeEvent(event);
    if (!line) return;
    line->push_back('\n');
    // The lock covers only the write, so several threads can encode events at the same time.
    std::lock_guard guard(lock_);
    writeFully(eventFd_, *line);
}

void Emitter::log(std::string_view message) const {
    std::string line = "[vesk-transcriber] ";
    line.append(message);
    line.push_back('\n');
    writeFully(logFd_, line);
}

void Emitter::writeFully(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A zero-byte write or any other error drops the rest of the data, and no error
            // reaches the caller.
            return;
        }
    }
}

}  // namespace vesk
