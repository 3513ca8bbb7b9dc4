#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <pthread.h>
#include <string>

namespace vesk {

// A named thread with a chosen stack size whose running state can be asked. Started with the stop signals
// blocked.
class InferenceThread {
public:
    InferenceThread(std::string name, size_t stackBytes, std::function<void()> body);
    ~InferenceThread();  // joins

    InferenceThread(const InferenceThread&) = delete;
    InferenceThread& operator=(const InferenceThread&) = delete;

    bool isRunning() const { return state_->running.load(); }

private:
    struct State {
        std::string name;
        std::function<void()> body;
        std::atomic<bool> running{true};
    };
    static void* entry(void* state);

    std::shared_ptr<State> state_;
    pthread_t thread_{};
    bool started_ = false;
};

}  // namespace vesk
