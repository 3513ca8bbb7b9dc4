// The service's own cost and the shipped worker's speed:
//  - BM_ReadConvertSegmentQueue: frames per second through the main thread's path (read -> convert -> segment ->
//    queue) with a recognizer that answers at once, also as multiples of real time;
//  - BM_Worker/BITS/THREADS: the vesk-transcriber process on the generated "large" checkpoint (bench/BenchSupport.h)
//    with VESK_THREADS = THREADS (0: unset, the worker's default). It reports the time to `ready` (load and
//    warm-up), resident memory against the weight bytes after loading and while transcribing, and the real-time
//    factor of one 10 s utterance (the heartbeat's figure for the segment's `final`), median of the iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench/BenchSupport.h"
#include "service/FrameReader.h"
#include "service/Pipeline.h"
#include "service/Protocol.h"
#include "tests/service/FrameBytes.h"
#include "tests/service/WorkerProcess.h"

namespace {

using namespace vesk;

// Answers every segment at once with empty text and zero counts, so the pipeline's consumer never
// holds up the queue and only the read, convert, segment and queue path is timed.
class IdleRecognizer : public SpeechRecognizer {
public:
    STTOutput generate(const mlx::core::array&, const STTGenerateParameters&) override {
        return STTOutput{"", std::nullopt, std::nullopt, 0, 0, 0, 0, 0, 0, 0};
    }
};

// A frame is one type byte, the payload length as four little-endian bytes, then the payload: a
// 3200-byte payload gets the length bytes 0x80, 0x0C, 0, 0.
void appendFrame(std::vector<uint8_t>& out, uint8_t type, const std::vector<uint8_t>& payload) {
    const auto n = static_cast<uint32_t>(payload.size());
    out.insert(out.end(), {type, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 24)});
    out.insert(out.end(), payload.begin(), payload.end());
}

// 60 s of audio in 100 ms frames: 3 s of tone, 1 s of silence, repeated.
std::vector<uint8_t> sessionStream(size_t& audioFrames) {
    std::vector<uint8_t> stream;
    const std::string start = R"({"cmd":"start","sessionId":"bench"})";
    // The stream opens with a start command as frame type 2, which the benchmark loop hands to
    // startSession before any audio arrives.
    appendFrame(stream, 2, std::vector<uint8_t>(start.begin(), start.end()));
    // 600 frames of 100 ms make the 60 s.
    audioFrames = 600;
    size_t sample = 0;
    for (size_t f = 0; f < audioFrames; ++f) {
        // 1600 16-bit samples per frame, 3200 bytes, so 100 ms at 16 kHz.
        std::vector<uint8_t> payload(3200);
        // Of every 40 frames the first 30 (3 s) carry the tone and the last 10 (1 s) are silent,
        // giving the segmenter a break to close a segment on.
        const bool speech = (f % 40) < 30;
        for (size_t i = 0; i < 1600; ++i, ++sample) {
            // `sample` runs on across frames, so the sine has no jump at frame edges.
            const auto v = speech ? static_cast<int16_t>(3000 * std::sin(0.17 * static_cast<double>(sample))) : 0;
            // Low byte first, matching the little-endian samples the reader converts.
            payload[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(v));
            payload[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
        }
        appendFrame(stream, 1, payload);
    }
    return stream;
}

void BM_ReadConvertSegmentQueue(benchmark::State& state) {
    size_t audioFrames = 0;
    const auto stream = sessionStream(audioFrames);
    // The stream lives in memory and is rewound each iteration, so no disk read enters the timing.
    const int fd = memfd_create("frames", 0);
    if (fd < 0 || write(fd, stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) {
        state.SkipWithError("memfd");
        return;
    }
    // Both emitter outputs go to /dev/null: events are still written, but nothing reads them.
    const int devNull = open("/dev/null", O_WRONLY);
    auto engine = std::make_shared<Engine>("/bench/model", [](const auto&) { return std::make_shared<IdleRecognizer>(); });
    auto emitter = std::make_shared<Emitter>(devNull, devNull);
    PipelineTiming timing;
    // An hour between heartbeats keeps them from firing during the run.
    timing.heartbeatInterval = std::chrono::hours(1);
    Pipeline pipeline(engine, emitter, nullptr, timing);
    pipeline.start();

    for (auto _ : state) {
        lseek(fd, 0, SEEK_SET);
        const FrameReader reader{fd};
        // A fresh segmenter each pass, so no partial segment carries over from the previous
        // iteration.
        Segmenter segmenter;
        while (auto frame = reader.readFrame()) {
            if (frame->type == FrameType::control) {
                const auto message = decodeControlMessage(
                    std::string_view(reinterpret_cast<const char*>(frame->payload.data()), frame->payload.size()));
                pipeline.startSession(message.sessionId.value_or(""), message.language);
                continue;
            }
            for (auto& segment : segmenter.feed(audioSamples(frame->payload))) pipeline.push(std::move(segment));
        }
        // Pushes the trailing speech still held when the stream ends.
        if (auto last = segmenter.flush()) pipeline.push(std::move(*last));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * audioFrames));
    // Each frame is 0.1 s of audio; kIsRate divides by elapsed time, so the counter reads as
    // seconds of audio per second, multiples of real time.
    state.counters["xRealtime"] = benchmark::Counter(static_cast<double>(state.iterations() * audioFrames) * 0.1,
                                                     benchmark::Counter::kIsRate);
    // Closing and waiting for the consumer comes after the counters, so draining the queue is
    // outside the measured figures, and it finishes before the descriptors it writes to are
    // closed.
    pipeline.close();
    pipeline.waitForConsumer();
    close(fd);
    close(devNull);
}
BENCHMARK(BM_ReadConvertSegmentQueue)->Unit(benchmark::kMillisecond);

// The next event of `type`, skipping others; null when the worker says nothing more within `timeout`.
nlohmann::json nextEvent(testing::WorkerProcess& worker, const std::string& type,
                         std::chrono::seconds timeout = std::chrono::seconds(300)) {
    // The loop ends when nextLine returns nothing within the timeout.
    while (auto line = worker.nextLine(timeout)) {
        // Parsing without exceptions: a malformed line yields a non-object and is skipped.
        auto event = nlohmann::json::parse(*line, nullptr, false);
        if (event.is_object() && event.value("type", "") == type) return event;
    }
    return nullptr;
}

// The utterance in 100 ms frames, then 1.5 s of silence, which closes the segment.
std::vector<uint8_t> utteranceFrames() {
    auto samples = bench::utterance();
    // 24000 zero samples are 1.5 s at 16 kHz.
    samples.resize(samples.size() + 24000, 0.0f);
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at < samples.size(); at += 1600) {
        std::vector<int16_t> pcm;
        for (size_t i = at; i < std::min(samples.size(), at + 1600); ++i)
            pcm.push_back(static_cast<int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f)));
        testing::append(bytes, testing::audioFrame(pcm));
    }
    return bytes;
}

void BM_Worker(benchmark::State& state) {
    if (bench::utterance().empty()) {
        state.SkipWithError("espeak-ng or sox not available");
        return;
    }
    const auto dir = bench::largeModelDir(static_cast<int>(state.range(0)));
    const auto threads = state.range(1);
    // Set before the process is spawned so the worker inherits it, and unset right after so later
    // runs see none.
    if (threads > 0)
        setenv("VESK_THREADS", std::to_string(threads).c_str(), 1);
    else
        unsetenv("VESK_THREADS");
    // Taken before the spawn, so ready_s includes process start as well as load and warm-up.
    const auto started = std::chrono::steady_clock::now();
    testing::WorkerProcess worker({"--model-dir", dir.string()});
    unsetenv("VESK_THREADS");
    const auto ready = nextEvent(worker, "ready");
    if (ready.is_null()) {
        state.SkipWithError("the worker never became ready");
        return;
    }
    const double readySec = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto pid = std::to_string(worker.pid());
    const auto weights = static_cast<double>(bench::weightBytes(dir));
    // Peak resident size after loading; the reset makes the later reading reflect transcription
    // alone.
    const double loadedPeak = static_cast<double>(bench::statusBytes("VmHWM", pid));
    bench::resetPeakResident(pid);

    // One session for all iterations; each iteration sends the same frames into it.
    worker.send(testing::controlFrame(R"({"cmd":"start","sessionId":"bench","language":"en"})"));
    const auto frames = utteranceFrames();
    // Duration of the utterance alone, without the added silence.
    const double audioSec = static_cast<double>(bench::utterance().size()) / 16000.0;
    std::vector<double> rtfs;
    for (auto _ : state) {
        worker.send(frames);
        if (nextEvent(worker, "final").is_null()) {
            state.SkipWithError("no final event");
            break;
        }
        // Heartbeats report the speed of the latest transcription, which is now the final's.
        const auto heartbeat = nextEvent(worker, "heartbeat");
        // rtf is audio seconds per processing second, so the iteration time is audioSec / rtf: 10
        // s at rtf 20 gives 0.5 s. No heartbeat records 0.
        const double rtf = heartbeat.is_null() ? 0.0 : heartbeat.value("rtf", 0.0);
        rtfs.push_back(rtf);
        state.SetIterationTime(rtf > 0 ? audioSec / rtf : 0.0);
    }
    const double transcribingPeak = static_cast<double>(bench::statusBytes("VmHWM", pid));
    worker.send(testing::controlFrame(R"({"cmd":"shutdown"})"));
    worker.waitExit();

    std::sort(rtfs.begin(), rtfs.end());
    // Element size / 2 of the sorted list: with 5 iterations, index 2, the true median; with an
    // even count, the upper middle.
    state.counters["rtf_median"] = rtfs.empty() ? 0.0 : rtfs[rtfs.size() / 2];
    state.counters["ready_s"] = readySec;
    state.counters["loadMs"] = ready.value("loadMs", 0.0);
    state.counters["weights_MB"] = weights / 1e6;
    // Peak resident bytes as a multiple of the weight files' size.
    state.counters["rss_loaded_x"] = loadedPeak / weights;
    state.counters["rss_transcribing_x"] = transcribingPeak / weights;
}
BENCHMARK(BM_Worker)
    ->ArgNames({"bits", "threads"})
    ->ArgsProduct({{32, 4}, {0, 1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
