#pragma once

#include <functional>

#include <csignal>

namespace vesk {

// Delivery of SIGTERM and SIGINT to a waiting thread of our own, so the stop path runs as ordinary code (locks,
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

    // Called first thing on the main thread: blocks both signals there, so every thread started later (the array
    // library's workers included) inherits the mask and only the waiter takes them. Until serve() the waiter
    // ends the process by the signal's default action, as if nothing had been installed.
    static void start();

    // Runs `announce` and from then on hands every stop signal to `handler`. A signal that arrives during
    // `announce` waits for it to finish and is then handled, so none is lost and none kills the process.
    static void serve(const std::function<void()>& announce, std::function<void()> handler);
};

}  // namespace vesk
