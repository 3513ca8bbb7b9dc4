#include "service/StopSignals.h"

#include <pthread.h>
#include <thread>

namespace vesk {

namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

StopSignals::BlockedScope::BlockedScope() {
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

StopSignals::BlockedScope::~BlockedScope() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void StopSignals::install(std::function<void()> handler) {
    const sigset_t set = stopSet();
    // Blocked before the waiter exists: a signal arriving now stays pending and is taken by sigwait, never lost.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, handler = std::move(handler)] {
        pthread_setname_np(pthread_self(), "stop-signals");
        while (true) {
            int received = 0;
            if (sigwait(&set, &received) == 0) handler();
        }
    }).detach();
}

}  // namespace vesk
