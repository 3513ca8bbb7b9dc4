/*
 * Starts a pthread with a chosen stack size and name, passing it a raw pointer to shared state
 * whose running flag the owner polls. The destructor joins, so the state outlives the thread.
 */
#include "service/InferenceThread.h"

#include <stdexcept>

namespace vesk {

InferenceThread::InferenceThread(std::string name, size_t stackBytes, std::function<void()> body)
    : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->body = std::move(body);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackBytes);
    const int rc = pthread_create(&thread_, &attributes, &InferenceThread::entry, state_.get());
    pthread_attr_destroy(&attributes);
    // Throws before started_ is set, so no join is attempted for a thread that never started.
    if (rc != 0) throw std::runtime_error("cannot start thread " + state_->name);
    started_ = true;
}

InferenceThread::~InferenceThread() {
    if (started_) pthread_join(thread_, nullptr);
}

void* InferenceThread::entry(void* raw) {
    auto* state = static_cast<State*>(raw);
    // Linux limits thread names to 15 characters.
    pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
    state->body();
    // Set only after body returns normally.
    state->running.store(false);
    return nullptr;
}

}  // namespace vesk
