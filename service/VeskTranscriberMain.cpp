/*
 * Runs the worker process: reads the command line, loads and warms up the recognizer, starts the
 * pipeline and the stop-signal thread, then reads frames until input ends. Control frames start
 * sessions, flush or drain the open segment, or stop it. Audio frames pass through the session's
 * Segmenter, and its finished segments and periodic snapshots go to the Pipeline. Every path ends
 * in _exit with its own code. The main thread and the signal thread share the Worker, and
 * stopping_ picks which of them writes the final event.
 */
#include "service/VeskTranscriberMain.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "service/Emitter.h"
#include "service/Engine.h"
#include "service/FrameReader.h"
#include "service/LanguageDetector.h"
#include "service/Pipeline.h"
#include "service/Protocol.h"
#include "service/ProtocolError.h"
#include "service/RandomUuid.h"
#include "service/Segmenter.h"
#include "service/StopSignals.h"

namespace vesk {

namespace {

// Process exit codes, one for each ending: success, bad arguments, a recognizer that fails to load
// or warm up, and a malformed frame or control message.
constexpr int exitOk = 0;
constexpr int exitBadArgs = 64;
constexpr int exitModelLoadFailed = 65;
constexpr int exitProtocolError = 70;
// Seconds of new audio an open segment must gain before another partial is pushed.
constexpr double partialIntervalSec = 4.0;
// Used when a start command gives no silence level, or one outside (0, 1); it equals the
// Segmenter's own default.
constexpr float defaultSilenceRms = 0.008f;

class Worker {
public:
    explicit Worker(const ModelFactories& factories) : factories_(factories) {}

    [[noreturn]] void run(int argc, char** argv) {
        std::optional<std::string> modelDir;
        bool warmupOnly = false;
        // A --model-dir with no value after it is skipped, so modelDir stays empty unless an
        // earlier one set it; a later --model-dir replaces an earlier one.
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i];
            if (arg == "--model-dir") {
                if (i + 1 < argc) modelDir = argv[++i];
            } else if (arg == "--warmup") {
                warmupOnly = true;
            } else {
                emitter_->log("ignoring unknown argument " + std::string(arg));
            }
        }
        if (!modelDir) {
            emitter_->emit(event::Error{"BAD_ARGS", "--model-dir is required", true});
            _exit(exitBadArgs);
        }

        // loadMs, reported in ready, covers both the load and the warm-up.
        const auto t0 = std::chrono::steady_clock::now();
        try {
            engine_ = std::make_shared<Engine>(std::filesystem::path(*modelDir), factories_.loadRecognizer);
        } catch (const std::exception& e) {
            emitter_->emit(event::Error{"MODEL_LOAD_FAILED", e.what(), true});
            _exit(exitModelLoadFailed);
        } catch (...) {
            emitter_->emit(event::Error{"MODEL_LOAD_FAILED", "unknown error while loading the recognizer", true});
            _exit(exitModelLoadFailed);
        }
        try {
            engine_->warmUp();
        } catch (const std::exception& e) {
            // A recognizer that cannot run one second of silence cannot serve; report it as a failed load.
            emitter_->emit(event::Error{"MODEL_LOAD_FAILED", e.what(), true});
            _exit(exitModelLoadFailed);
        }
        const int64_t loadMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        // --warmup ends here with exit 0, with no pipeline, no signal handlers and no ready event.
        if (warmupOnly) {
            emitter_->log("warmup complete in " + std::to_string(loadMs) + " ms");
            _exit(exitOk);
        }

        // detector may be null; ready then reports that language identification is absent.
        auto detector = LanguageDetector::create(*modelDir, "en", factories_.loadIdentifier);
        if (detector) emitter_->log("language identification available");
        pipeline_ = std::make_shared<Pipeline>(engine_, emitter_, detector);
        pipeline_->start();
        // The handlers go in just before `ready`, so a host that stops the worker as soon as it reads `ready` gets
        // `stopped`, never a process killed by the signal's default action.
        StopSignals::serve([&] { emitter_->emit(event::Ready{engine_->modelVersion(), loadMs, detector != nullptr}); },
                           [this] { stop(StopKind::signal); });

        // Until a start command replaces it, the segmenter has the default configuration.
        segmenter_ = Segmenter();
        frameLoop();
    }

private:
    enum class StopKind { withEvent, signal, shutdown };

    [[noreturn]] void frameLoop() {
        const FrameReader reader{0};
        while (true) {
            std::optional<Frame> frame;
            try {
                frame = reader.readFrame();
            } catch (const ProtocolError& e) {
                fatal(e.what());
            }
            // End of input flushes and stops like a stop command; stop never returns, so frame is
            // present below.
            if (!frame) {
                flushOpenSegment();
                stop(StopKind::withEvent);
            }
            if (frame->type == FrameType::control) {
                ControlMessage message;
                try {
                    message = decodeControlMessage(
                        std::string_view(reinterpret_cast<const char*>(frame->payload.data()), frame->payload.size()));
                } catch (const ControlDecodeError& e) {
                    fatal(e.what());
                }
                handle(message);
            } else if (!pipeline_->currentSessionId().empty()) {
                for (auto& segment : segmenter_.feed(audioSamples(frame->payload))) pipeline_->push(std::move(segment));
                maybeEmitPartial();
            }
        }
    }

    void handle(const ControlMessage& control) {
        switch (control.cmd.kind) {
            case Command::Kind::start: {
                const std::string sessionId = control.sessionId ? *control.sessionId : randomUuid();
                pipeline_->startSession(sessionId, control.language);
                Segmenter::Config config;
                // Only a threshold strictly between 0 and 1 is used: 0.02 is kept, while 0, 1.5 or
                // none gives 0.008.
                const bool usable = control.silenceRms && *control.silenceRms > 0.0f && *control.silenceRms < 1.0f;
                config.silenceRms = usable ? *control.silenceRms : defaultSilenceRms;
                segmenter_ = Segmenter(config);
                break;
            }
            case Command::Kind::stop:
                flushOpenSegment();
                stop(StopKind::withEvent);
            case Command::Kind::flush:
                flushOpenSegment();
                break;
            case Command::Kind::drain:
                flushOpenSegment();
                // The marker goes in after the flushed segment and carries the command's session
                // id, if it has one.
                pipeline_->pushDrainMarker(control.sessionId);
                break;
            case Command::Kind::shutdown:
                // shutdown exits with no stopped event; like stop, it never returns, so the next
                // case is never reached.
                stop(StopKind::shutdown);
            case Command::Kind::unknown:
                emitter_->log("ignoring unknown control command '" + control.cmd.text() + "'");
                break;
        }
    }

    void flushOpenSegment() {
        if (auto segment = segmenter_.flush()) pipeline_->push(std::move(*segment));
    }

    void maybeEmitPartial() {
        // A partial is taken only while the pipeline is idle, and only once the open segment holds
        // enough speech.
        if (pipeline_->isBusy()) return;
        auto snapshot = segmenter_.openSnapshot();
        if (!snapshot) return;
        // Growth is measured from the last partial of the same segment, or from its start for a
        // new one. Example: a segment from 10 s reaching 14 s is pushed and remembered at 14, and
        // the next one goes at 18.
        const double reference = snapshot->id == lastPartialSegmentId_ ? lastPartialT1_ : snapshot->t0;
        if (snapshot->t1 - reference >= partialIntervalSec) {
            lastPartialSegmentId_ = snapshot->id;
            lastPartialT1_ = snapshot->t1;
            pipeline_->pushPartial(std::move(*snapshot));
        }
    }

    [[noreturn]] void fatal(const std::string& message) {
        // Claiming first keeps a stop on the signal thread from writing its own event as well.
        claimStop();
        emitter_->emit(event::Error{"PROTOCOL_ERROR", message, true});
        pipeline_->cancelHeartbeat();
        pipeline_->close();
        pipeline_->waitForConsumer();
        _exit(exitProtocolError);
    }

    [[noreturn]] void stop(StopKind kind) {
        claimStop();
        pipeline_->cancelHeartbeat();
        pipeline_->close();
        pipeline_->waitForConsumer();
        // stopped is written only after waitForConsumer returns; a shutdown exits without it.
        if (kind != StopKind::shutdown) emitter_->emit(event::Stopped{pipeline_->currentSessionId()});
        _exit(exitOk);
    }

    // The signal thread and the main thread may both start a stop path; only the first one writes its final
    // event and exits, the other waits for the exit.
    void claimStop() {
        // exchange returns the earlier value, so only the first caller sees false; any later
        // caller sleeps until the first one's _exit ends the process.
        if (stopping_.exchange(true))
            while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }

    const ModelFactories& factories_;
    std::shared_ptr<Emitter> emitter_ = std::make_shared<Emitter>();
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<Pipeline> pipeline_;
    Segmenter segmenter_;
    // 0 matches no segment, because the Segmenter numbers them from 1, so the first snapshot is
    // measured from its own start.
    int64_t lastPartialSegmentId_ = 0;
    double lastPartialT1_ = 0;
    std::atomic<bool> stopping_{false};
};

}  // namespace

void VeskTranscriberMain::main(int argc, char** argv, const ModelFactories& factories) {
    // The worker object lives until the process exits: the signal thread refers to it.
    static Worker worker(factories);
    worker.run(argc, argv);
}

}  // namespace vesk
