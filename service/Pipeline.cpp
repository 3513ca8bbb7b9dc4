/*
 * Carries segments, partial snapshots and drain markers from the caller's thread to one inference
 * thread, which takes them in order, picks the language when it is "auto", transcribes the audio,
 * and emits partial, final and drained events. Gap events come from the caller's thread when the
 * backlog cap drops speech. The semaphore gets one signal for each queued item and one for close.
 * The mutex guards the queue, the session fields and the in-flight flag. Each item carries the
 * session id and language current when it was pushed, so a later startSession does not change
 * items already queued.
 */
#include "service/Pipeline.h"

#include <map>
#include <thread>

#include "service/MemoryFootprint.h"

namespace vesk {

namespace {

// Segments are taken as 16 kHz mono, so 32 000 samples count as 2 s.
constexpr double sampleRate = 16000.0;

double seconds(const Segment& segment) { return static_cast<double>(segment.samples.size()) / sampleRate; }

}  // namespace

Pipeline::Pipeline(std::shared_ptr<Engine> engine, std::shared_ptr<Emitter> emitter,
                   std::shared_ptr<LanguageDetector> detector, PipelineTiming timing)
    : engine_(std::move(engine)), emitter_(std::move(emitter)), detector_(std::move(detector)), timing_(timing) {}

// The heartbeat is stopped first so its callback no longer runs during teardown. After close, pop
// still hands out every queued item and returns nullopt only once the queue is empty.
Pipeline::~Pipeline() {
    heartbeat_.reset();
    close();
    consumer_.reset();
}

void Pipeline::start() {
    consumer_ = std::make_unique<InferenceThread>("inference", inferenceStackBytes, [this] { consume(); });
    heartbeat_ = std::make_unique<HeartbeatTimer>(timing_.heartbeatInterval, [this] { sendHeartbeat(); });
}

// An explicit "auto" restarts detection from "en". With no language the previous one is kept, and
// if that is "auto" only the per-segment cache is cleared. Any other explicit language leaves the
// detector as it is.
void Pipeline::startSession(const std::string& sessionId, const std::optional<std::string>& language) {
    bool continuesAuto = false;
    {
        std::lock_guard guard(lock_);
        sessionId_ = sessionId;
        if (language) language_ = *language;
        continuesAuto = !language && language_ == "auto";
    }
    if (detector_) {
        if (language && *language == "auto") detector_->reset("en");
        // Segment ids start again at 1; decisions cached for the previous session's ids must not answer for them.
        else if (continuesAuto) detector_->forgetSegments();
    }
    emitter_->log("session " + sessionId + " started (language " + language.value_or("en") + ")");
}

void Pipeline::push(Segment segment) {
    std::map<std::string, double> dropped;
    {
        std::lock_guard guard(lock_);
        queue_.push_back(QueuedSegment{std::move(segment), sessionId_, language_, false});
        // The run is everything after the last drain marker; what lies before a marker is never dropped.
        auto runBegin = queue_.end();
        while (runBegin != queue_.begin() && std::holds_alternative<QueuedSegment>(*std::prev(runBegin))) --runBegin;
        // Example: with 28 s queued after the last marker, pushing a 5 s segment gives 33 s, which
        // is over 30 s, so the oldest segment is erased. If that segment was 4 s, 29 s remain and
        // the loop stops. The newest item always stays, even when it alone is over the cap.
        while (std::distance(runBegin, queue_.end()) > 1) {
            double sum = 0;
            for (auto it = runBegin; it != queue_.end(); ++it) sum += seconds(std::get<QueuedSegment>(*it).segment);
            if (sum <= backlogCapSec) break;
            const auto& oldest = std::get<QueuedSegment>(*runBegin);
            // Dropped partials go without a report. Dropped final speech is summed per session, so
            // each session gets one gap event per push.
            if (!oldest.isPartial) dropped[oldest.sessionId] += seconds(oldest.segment);
            runBegin = queue_.erase(runBegin);
        }
    }
    // Items erased by the cap keep their signals; pop tolerates the surplus wake-ups.
    available_.release();
    for (const auto& [sessionId, droppedSec] : dropped) emitter_->emit(event::Gap{sessionId, droppedSec});
}

void Pipeline::pushPartial(Segment segment) {
    {
        std::lock_guard guard(lock_);
        queue_.push_back(QueuedSegment{std::move(segment), sessionId_, language_, true});
    }
    available_.release();
}

void Pipeline::pushDrainMarker(const std::optional<std::string>& sessionId) {
    {
        std::lock_guard guard(lock_);
        queue_.push_back(DrainMarker{sessionId.value_or(sessionId_)});
    }
    available_.release();
}

std::string Pipeline::currentSessionId() const {
    std::lock_guard guard(lock_);
    return sessionId_;
}

// inFlight_ covers a segment that has been popped but not finished, so the pipeline reads as busy
// while the queue is empty and inference runs. Drain markers never set it.
bool Pipeline::isBusy() const {
    std::lock_guard guard(lock_);
    return !queue_.empty() || inFlight_;
}

void Pipeline::cancelHeartbeat() {
    if (heartbeat_) heartbeat_->cancel();
}

void Pipeline::close() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    available_.release();
}

// Polls until the consumer stops or consumerWaitLimit passes, which is up to 200 polls at the
// default 50 ms over 10 s. A timeout is not reported.
void Pipeline::waitForConsumer() {
    const auto deadline = std::chrono::steady_clock::now() + timing_.consumerWaitLimit;
    while (consumer_ && consumer_->isRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(timing_.consumerPollInterval);
}

// Counts every queued segment, partial ones included, across all runs; markers add nothing.
double Pipeline::queuedSec() const {
    std::lock_guard guard(lock_);
    double sum = 0;
    for (const auto& item : queue_)
        if (const auto* queued = std::get_if<QueuedSegment>(&item)) sum += seconds(queued->segment);
    return sum;
}

std::optional<QueuedItem> Pipeline::pop() {
    while (true) {
        // The cap removes items without taking back their signals, so a wake-up may find the queue empty.
        available_.acquire();
        std::lock_guard guard(lock_);
        if (!queue_.empty()) {
            QueuedItem item = std::move(queue_.front());
            queue_.pop_front();
            if (std::holds_alternative<QueuedSegment>(item)) inFlight_ = true;
            return item;
        }
        if (closed_) return std::nullopt;
    }
}

void Pipeline::consume() {
    while (auto item = pop()) {
        if (auto* marker = std::get_if<DrainMarker>(&*item)) {
            emitter_->emit(event::Drained{marker->sessionId});
        } else {
            process(std::move(std::get<QueuedSegment>(*item)));
        }
    }
}

// An exception or empty text emits nothing. The event names the detected language, which is the
// one the engine was asked to use.
void Pipeline::process(QueuedSegment item) {
    std::string language = item.language;
    std::string text;
    try {
        if (language == "auto")
            language = detector_ ? detector_->language(item.segment.id, item.segment.samples) : "en";
        text = engine_->transcribe(item.segment.samples, language);
    } catch (const std::exception& e) {
        // The models are not meant to fail here; if one does, the segment is lost, said so on the log, and the
        // thread goes on with the rest of the queue instead of taking the process down.
        emitter_->log("segment " + std::to_string(item.segment.id) + " of session " + item.sessionId +
                      " not transcribed: " + e.what());
    }
    {
        std::lock_guard guard(lock_);
        // Cleared before the event is emitted, so isBusy can read false while the event is still
        // being written.
        inFlight_ = false;
    }
    if (text.empty()) return;
    const event::Transcript fields{item.sessionId, item.segment.id, item.segment.t0, item.segment.t1, text, language};
    if (item.isPartial)
        emitter_->emit(event::Partial{fields});
    else
        emitter_->emit(event::Final{fields});
}

// Runs on the timer's thread; queuedSec takes the lock for its snapshot.
void Pipeline::sendHeartbeat() {
    const double rtf = engine_->lastRtf();
    const double queued = queuedSec();
    emitter_->emit(event::Heartbeat{rtf, queued, memoryFootprintMB()});
}

}  // namespace vesk
