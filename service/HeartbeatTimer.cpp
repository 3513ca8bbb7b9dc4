/*
 * Runs a handler on a dedicated thread at fixed deadlines until cancelled. cancel sets a flag
 * under the mutex and wakes the thread, and the destructor cancels, then joins.
 */
#include "service/HeartbeatTimer.h"

#include <pthread.h>

namespace vesk {

HeartbeatTimer::HeartbeatTimer(std::chrono::steady_clock::duration interval, std::function<void()> handler)
    : interval_(interval), handler_(std::move(handler)) {
    thread_ = std::thread([this] { run(); });
}

HeartbeatTimer::~HeartbeatTimer() {
    cancel();
    if (thread_.joinable()) thread_.join();
}

void HeartbeatTimer::cancel() {
    {
        std::lock_guard guard(mutex_);
        cancelled_ = true;
    }
    wake_.notify_all();
}

void HeartbeatTimer::run() {
    pthread_setname_np(pthread_self(), "heartbeat");
    auto deadline = std::chrono::steady_clock::now() + interval_;
    std::unique_lock guard(mutex_);
    while (true) {
        // A true result means cancelled, and a timeout runs the handler. After a handler overruns,
        // the next deadline is already past, so missed calls follow back to back.
        if (wake_.wait_until(guard, deadline, [this] { return cancelled_; })) return;
        // The handler takes other components' locks; it must not run under ours.
        guard.unlock();
        handler_();
        guard.lock();
        deadline += interval_;
    }
}

}  // namespace vesk
