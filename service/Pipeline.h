#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <variant>

#include "service/Emitter.h"
#include "service/Engine.h"
#include "service/HeartbeatTimer.h"
#include "service/InferenceThread.h"
#include "service/LanguageDetector.h"
#include "service/Segmenter.h"

namespace vesk {

struct QueuedSegment {
    Segment segment;
    std::string sessionId;
    std::string language;
    bool isPartial = false;
};

struct DrainMarker {
    std::string sessionId;
};

using QueuedItem = std::variant<QueuedSegment, DrainMarker>;

// The pipeline's intervals; tests shorten them.
struct PipelineTiming {
    std::chrono::steady_clock::duration heartbeatInterval = std::chrono::seconds(5);
    std::chrono::steady_clock::duration consumerWaitLimit = std::chrono::seconds(10);
    std::chrono::steady_clock::duration consumerPollInterval = std::chrono::milliseconds(50);
};

// The hand-over between the main thread, which queues segments, and the one inference thread, which
// transcribes them in order. Caps the speech queued since the last drain marker, reporting dropped speech as
// `gap`, and sends a heartbeat at a fixed interval.
class Pipeline {
public:
    static constexpr double backlogCapSec = 30.0;
    static constexpr size_t inferenceStackBytes = 4 * 1024 * 1024;

    Pipeline(std::shared_ptr<Engine> engine, std::shared_ptr<Emitter> emitter,
             std::shared_ptr<LanguageDetector> detector, PipelineTiming timing = {});
    ~Pipeline();  // closes and joins the inference thread (tests); the worker exits without destroying it

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    void start();
    void startSession(const std::string& sessionId, const std::optional<std::string>& language);
    void push(Segment segment);
    void pushPartial(Segment segment);
    void pushDrainMarker(const std::optional<std::string>& sessionId);
    std::string currentSessionId() const;
    bool isBusy() const;
    void cancelHeartbeat();
    void close();
    void waitForConsumer();

    double queuedSec() const;

private:
    std::optional<QueuedItem> pop();
    void consume();
    void process(QueuedSegment item);
    void sendHeartbeat();

    std::shared_ptr<Engine> engine_;
    std::shared_ptr<Emitter> emitter_;
    std::shared_ptr<LanguageDetector> detector_;
    PipelineTiming timing_;
    mutable std::mutex lock_;
    std::counting_semaphore<> available_{0};
    std::deque<QueuedItem> queue_;
    bool closed_ = false;
    bool inFlight_ = false;
    std::string sessionId_;
    std::string language_ = "en";
    std::unique_ptr<InferenceThread> consumer_;
    std::unique_ptr<HeartbeatTimer> heartbeat_;
};

}  // namespace vesk
