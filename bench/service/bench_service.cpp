// Frames per second through the main thread's path: read -> convert -> segment -> queue, with a recognizer that
// answers at once (so the figure is the service's own cost), reported also as multiples of real time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "service/FrameReader.h"
#include "service/Pipeline.h"
#include "service/Protocol.h"

namespace {

using namespace vesk;

class IdleRecognizer : public SpeechRecognizer {
public:
    STTOutput generate(const mlx::core::array&, const STTGenerateParameters&) override {
        return STTOutput{"", std::nullopt, std::nullopt, 0, 0, 0, 0, 0, 0, 0};
    }
};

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
    appendFrame(stream, 2, std::vector<uint8_t>(start.begin(), start.end()));
    audioFrames = 600;
    size_t sample = 0;
    for (size_t f = 0; f < audioFrames; ++f) {
        std::vector<uint8_t> payload(3200);
        const bool speech = (f % 40) < 30;
        for (size_t i = 0; i < 1600; ++i, ++sample) {
            const auto v = speech ? static_cast<int16_t>(3000 * std::sin(0.17 * static_cast<double>(sample))) : 0;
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
    const int fd = memfd_create("frames", 0);
    if (fd < 0 || write(fd, stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) {
        state.SkipWithError("memfd");
        return;
    }
    const int devNull = open("/dev/null", O_WRONLY);
    auto engine = std::make_shared<Engine>("/bench/model", [](const auto&) { return std::make_shared<IdleRecognizer>(); });
    auto emitter = std::make_shared<Emitter>(devNull, devNull);
    PipelineTiming timing;
    timing.heartbeatInterval = std::chrono::hours(1);
    Pipeline pipeline(engine, emitter, nullptr, timing);
    pipeline.start();

    for (auto _ : state) {
        lseek(fd, 0, SEEK_SET);
        const FrameReader reader{fd};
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
        if (auto last = segmenter.flush()) pipeline.push(std::move(*last));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * audioFrames));
    state.counters["xRealtime"] = benchmark::Counter(static_cast<double>(state.iterations() * audioFrames) * 0.1,
                                                     benchmark::Counter::kIsRate);
    pipeline.close();
    pipeline.waitForConsumer();
    close(fd);
    close(devNull);
}
BENCHMARK(BM_ReadConvertSegmentQueue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
