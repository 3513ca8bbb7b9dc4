#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vesk {

// A repeating timer on its own serial thread: the handler runs first one interval after start, then every
// interval after (deadlines are fixed, so a slow handler does not shift later ones). The thread is started with
// the stop signals blocked so it never receives them.
class HeartbeatTimer {
public:
    HeartbeatTimer(std::chrono::steady_clock::duration interval, std::function<void()> handler);
    ~HeartbeatTimer();

    HeartbeatTimer(const HeartbeatTimer&) = delete;
    HeartbeatTimer& operator=(const HeartbeatTimer&) = delete;

    // No handler call starts after this returns. Safe to call more than once and from any thread but the timer's.
    void cancel();

private:
    void run();

    std::chrono::steady_clock::duration interval_;
    std::function<void()> handler_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    std::thread thread_;
};

}  // namespace vesk
