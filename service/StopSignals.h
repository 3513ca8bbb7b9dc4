#pragma once

#include <functional>

namespace vesk {

// SIGTERM and SIGINT handed to a thread of our own, so the stop path runs as ordinary code (locks, waiting,
// writing) instead of in an asynchronous signal context. The process-wide handler only wakes that thread, so it
// does not matter which thread the kernel picks: linked libraries start threads of their own, some before main,
// and none of them blocks the signals, not even when the host started the process with them blocked (they are
// unblocked before any library initialiser runs).
class StopSignals {
public:
    // Installs the handler, runs `announce`, and from then on runs `handler` on the stop thread for the first stop
    // signal. Until this call both signals keep their default action, so one that arrives while the models load
    // ends the process at once. A signal that arrives during `announce` is handled once it has finished, so none
    // is lost and none kills the process.
    static void serve(const std::function<void()>& announce, std::function<void()> handler);
};

}  // namespace vesk
