#include "service/StopSignals.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <semaphore.h>
#include <thread>

namespace vesk {

namespace {

sem_t stopRequested;

// Runs on whichever thread the kernel picked, inside any code: only async-signal-safe calls here.
void onStopSignal(int) {
    const int saved = errno;
    sem_post(&stopRequested);
    errno = saved;
}

// Threads inherit the signal mask of the thread that starts them, and linked libraries (the BLAS) start theirs
// before main. A host that started us with the stop signals blocked would leave them blocked there, and a signal
// directed at such a thread would stay pending for ever. Functions in the executable's preinit array run before any
// library's initialiser, so every thread of the process starts with the signals unblocked.
void unblockStopSignals(int, char**, char**) {
    sigset_t stopSet;
    sigemptyset(&stopSet);
    sigaddset(&stopSet, SIGTERM);
    sigaddset(&stopSet, SIGINT);
    sigprocmask(SIG_UNBLOCK, &stopSet, nullptr);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*unblockAtStart)(int, char**, char**) = unblockStopSignals;

}  // namespace

void StopSignals::serve(const std::function<void()>& announce, std::function<void()> handler) {
    sem_init(&stopRequested, 0, 0);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and waits elsewhere in the process carry on as if nothing happened.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    announce();
    std::thread([handler = std::move(handler)] {
        pthread_setname_np(pthread_self(), "stop-signals");
        // Only an interruption by another signal makes the wait fail; the first stop signal is enough.
        while (sem_wait(&stopRequested) != 0) continue;
        handler();
    }).detach();
}

}  // namespace vesk
