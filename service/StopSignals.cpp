#include "service/StopSignals.h"

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <thread>

namespace vesk {

namespace {

enum State { loading, announcing, serving };

std::atomic<int> state{loading};
std::function<void()> stopHandler;  // written before `state` becomes serving, read only after

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

[[noreturn]] void dieBySignal(int number) {
    std::signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(number);
    std::_Exit(128 + number);  // not reached: the default action of both signals ends the process
}

}  // namespace

StopSignals::BlockedScope::BlockedScope() {
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

StopSignals::BlockedScope::~BlockedScope() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void StopSignals::start() {
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        pthread_setname_np(pthread_self(), "stop-signals");
        while (true) {
            int received = 0;
            if (sigwait(&set, &received) != 0) continue;
            if (state.load() == loading) dieBySignal(received);
            while (state.load() != serving) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            stopHandler();
        }
    }).detach();
}

void StopSignals::serve(const std::function<void()>& announce, std::function<void()> handler) {
    state.store(announcing);
    announce();
    stopHandler = std::move(handler);
    state.store(serving);
}

}  // namespace vesk
