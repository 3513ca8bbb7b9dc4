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
    // A host that started us with the signals blocked still reaches us, at least on this thread.
    sigset_t stopSet;
    sigemptyset(&stopSet);
    sigaddset(&stopSet, SIGTERM);
    sigaddset(&stopSet, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &stopSet, nullptr);

    announce();
    std::thread([handler = std::move(handler)] {
        pthread_setname_np(pthread_self(), "stop-signals");
        // Only an interruption by another signal makes the wait fail; the first stop signal is enough.
        while (sem_wait(&stopRequested) != 0) continue;
        handler();
    }).detach();
}

}  // namespace vesk
