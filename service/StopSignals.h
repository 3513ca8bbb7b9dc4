#pragma once

#include <functional>

#include <csignal>

namespace vesk {

// Delivery of SIGTERM and SIGINT to a handler thread of our own, so the stop path runs as ordinary code (locks,
// waiting, writing) instead of in an asynchronous signal context.
class StopSignals {
public:
    // Blocks the two stop signals on the calling thread for its lifetime, so a thread started inside inherits the
    // mask and can never be the one that receives them.
    class BlockedScope {
    public:
        BlockedScope();
        ~BlockedScope();
        BlockedScope(const BlockedScope&) = delete;
        BlockedScope& operator=(const BlockedScope&) = delete;

    private:
        sigset_t previous_;
    };

    // Blocks both signals on the calling thread (the main thread) and starts a detached thread that waits for them
    // and runs `handler` for each one received. Until this is called, the signals keep their default action.
    static void install(std::function<void()> handler);
};

}  // namespace vesk
