// Speed of the recognizer on the generated "large" checkpoint, in float32 and with 4-bit weights:
//  - BM_Encoder/BITS/S: front end and encoder on S seconds of speech (ms per pass, rtf);
//  - BM_DecoderStep/BITS/L: one decoding step whose self-attention sees L positions (embedding, the layer stack,
//    output head and argmax), with the cache of L - 1 positions made beforehand and untimed;
//  - BM_DecoderSteps/BITS/L: the same, 32 steps in a row on one cache (ms per step);
//  - BM_DecoderStepBuild: building that step's graph (4-bit, cache 256) without evaluating it;
//  - BM_StepWeightsRead/THREADS: THREADS threads reading the weights a float32 step reads, nothing else: the
//    bound of BM_DecoderStep/32 at that many threads (VESK_THREADS), as bytes per second;
//  - BM_Generate/BITS: a whole 10 s segment as the worker asks for it (token budget 8192, so the positional table
//    ends it: 439 tokens), as rtf and ms per token;
//  - BM_Ready/BITS: loading the directory and the worker's warm-up (one second of silence).
// Threads: the array library's default, or VESK_THREADS. The worker-level figures are in bench_service.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/DSP.h"
#include "bench/BenchSupport.h"
#include "nn/Mask.h"
#include "recognizer/CohereTranscribe.h"
#include "recognizer/CohereTranscribeAudio.h"
#include "recognizer/CohereTranscribeDecoder.h"
#include "recognizer/CohereTranscribeEncoder.h"
#include "recognizer/STTGenerateParameters.h"
#include "recognizer/STTOutput.h"

namespace mx = mlx::core;
using vesk::CohereTranscribeModel;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 16000;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::shared_ptr<CohereTranscribeModel> model(int bits) {
    static std::map<int, std::shared_ptr<CohereTranscribeModel>> loaded;
    auto& slot = loaded[bits];
    if (!slot) slot = CohereTranscribeModel::fromDirectory(vesk::bench::largeModelDir(bits));
    return slot;
}

mx::array audio(double seconds) {
    const auto samples = vesk::bench::speech(seconds);
    return mx::array(samples.data(), mx::Shape{static_cast<int>(samples.size())}, mx::float32);
}

vesk::STTGenerateParameters parameters(int64_t maxTokens) {
    return vesk::STTGenerateParameters{maxTokens, 0.0f, 1.0f, 0, false, "en", 1200.0f, 1.0f, 1.0f, 32,
                                       std::nullopt, 64, 0};
}

mx::array encoded(const CohereTranscribeModel& m, const mx::array& samples) {
    const auto filters = vesk::melFilters(kRate, 512, static_cast<int>(m.config().encoder.featIn), 0.0f,
                                          kRate / 2.0f, std::string("slaney"), vesk::MelScale::slaney);
    return (*m.encoder())(vesk::CohereTranscribeAudio::computeFeatures(samples, filters, 512, 400, 160)).first;
}

bool skipWithoutSpeech(benchmark::State& state) {
    if (!vesk::bench::utterance().empty()) return false;
    state.SkipWithError("espeak-ng or sox not available");
    return true;
}

void BM_Encoder(benchmark::State& state) {
    if (skipWithoutSpeech(state)) return;
    auto m = model(static_cast<int>(state.range(0)));
    const auto seconds = static_cast<double>(state.range(1));
    const auto samples = audio(seconds);
    mx::eval(encoded(*m, samples));  // buffers and the position table in place
    double busy = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        mx::eval(encoded(*m, samples));
        busy += since(start);
    }
    state.counters["rtf"] = seconds * static_cast<double>(state.iterations()) / busy;
}
BENCHMARK(BM_Encoder)
    ->ArgNames({"bits", "seconds"})
    ->Args({32, 10})
    ->Args({32, 30})
    ->Args({4, 10})
    ->Args({4, 30})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Encoder states of 10 s of speech and the decoder's cache after a prompt of `prefix` tokens, evaluated.
struct Prefilled {
    mx::array states;
    vesk::CohereTranscribeDecoderKVCache cache;
};

Prefilled prefilled(const CohereTranscribeModel& m, int prefix) {
    const auto& decoder = *m.decoder();
    auto states = encoded(m, audio(10));
    if (m.bridgeProj()) states = (*m.bridgeProj())(states);
    mx::eval(states);
    std::vector<int32_t> ids(static_cast<size_t>(prefix)), positions(ids.size());
    for (int i = 0; i < prefix; ++i) {
        ids[i] = 400 + (i * 37) % 10000;
        positions[i] = i;
    }
    auto cache = decoder.core()(decoder.embedding()(mx::array(ids.data(), mx::Shape{1, prefix}, mx::int32),
                                                    mx::array(positions.data(), mx::Shape{1, prefix}, mx::int32)),
                                states, vesk::nn::additiveCausalMask(prefix), std::nullopt, std::nullopt)
                     .second;
    std::vector<mx::array> arrays{states};
    for (const auto& layer : cache.layers)
        for (const auto& a : {layer.selfKeys, layer.selfValues, layer.crossKeys, layer.crossValues})
            if (a) arrays.push_back(*a);
    mx::eval(arrays);
    return {states, std::move(cache)};
}

// One decoding step's graph, unevaluated: the next token's argmax after `token` at `position`, and the cache
// the step leaves.
std::pair<mx::array, vesk::CohereTranscribeDecoderKVCache> step(const CohereTranscribeModel& m,
                                                                 const mx::array& states,
                                                                 vesk::CohereTranscribeDecoderKVCache cache,
                                                                 int32_t token, int32_t position) {
    const auto& decoder = *m.decoder();
    auto x = decoder.embedding()(mx::array(&token, mx::Shape{1, 1}, mx::int32),
                                 mx::array(&position, mx::Shape{1, 1}, mx::int32));
    auto [h, next] = decoder.core()(x, states, std::nullopt, std::nullopt, std::move(cache));
    return {mx::argmax((*m.lmHead())(mx::reshape(h, {states.shape(2)})), -1), std::move(next)};
}

// A copy of the prefilled cache whose self-attention buffers nothing else holds, so a step may write into the
// cache it is handed, as it does while decoding.
vesk::CohereTranscribeDecoderKVCache ownCopy(const vesk::CohereTranscribeDecoderKVCache& cache) {
    auto copied = cache;
    std::vector<mx::array> fresh;
    for (auto& layer : copied.layers) {
        layer.selfKeys = mx::copy(*layer.selfKeys);
        layer.selfValues = mx::copy(*layer.selfValues);
        fresh.insert(fresh.end(), {*layer.selfKeys, *layer.selfValues});
    }
    mx::eval(fresh);
    return copied;
}

// `steps` consecutive decoding steps on one cache, each fed the last one's token, the first seeing the positions
// of the benchmark's second argument; time per step. Each run starts from its own copy of the prefilled cache.
void decoderSteps(benchmark::State& state, int steps) {
    if (skipWithoutSpeech(state)) return;
    auto m = model(static_cast<int>(state.range(0)));
    const int prefix = static_cast<int>(state.range(1)) - 1;
    const auto [states, cache] = prefilled(*m, prefix);
    for (auto _ : state) {
        auto current = ownCopy(cache);
        int32_t token = 4242;
        const auto start = Clock::now();
        for (int i = 0; i < steps; ++i) {
            auto [argmax, next] = step(*m, states, std::move(current), token, prefix + i);
            token = static_cast<int32_t>(argmax.item<uint32_t>());
            current = std::move(next);
        }
        state.SetIterationTime(since(start) / steps);
    }
}

void BM_DecoderStep(benchmark::State& state) { decoderSteps(state, 1); }
BENCHMARK(BM_DecoderStep)
    ->ArgNames({"bits", "cache"})
    ->ArgsProduct({{32, 4}, {16, 256, 448}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// 32 steps in a row, as the decoding loop runs them: the copy a lone step starts from is the last thing the
// threads touched, while here each step finds what the one before left in the threads' caches.
void BM_DecoderSteps(benchmark::State& state) { decoderSteps(state, 32); }
BENCHMARK(BM_DecoderSteps)
    ->ArgNames({"bits", "cache"})
    ->ArgsProduct({{32, 4}, {16, 256}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Building one decoding step's graph (cache of 255 positions, 4-bit), evaluating nothing: the part of a step the
// calling thread spends in the model code and the array layer's node construction.
void BM_DecoderStepBuild(benchmark::State& state) {
    if (skipWithoutSpeech(state)) return;
    auto m = model(4);
    const auto [states, cache] = prefilled(*m, 255);
    for (auto _ : state) benchmark::DoNotOptimize(step(*m, states, cache, 4242, 255).first);
}
BENCHMARK(BM_DecoderStepBuild)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The parts of the float32 weights one step reads: every decoder layer's but the cross-attention's key and value
// rows (made once a segment, from the encoder states), and the output head's. The embedding table gives one row.
std::vector<std::pair<const char*, size_t>> stepWeights(const CohereTranscribeModel& m) {
    std::vector<std::pair<const char*, size_t>> parts;
    auto add = [&](const std::string& name, const mx::array& a) {
        mx::eval(a);
        const bool crossProjection = name.find("second_sub_layer.qkv_proj.") != std::string::npos;
        parts.emplace_back(a.data<char>(), crossProjection ? a.nbytes() / 3 : a.nbytes());
    };
    for (const auto& [name, a] : m.decoder()->core().parameters()) add(name, a);
    for (const auto& [name, a] : m.lmHead()->parameters()) add(name, a);
    return parts;
}

// Reads [begin, end) of `data` as 16 interleaved streams (as a matrix-vector product reads rows side by side): the
// hardware prefetchers follow each stream, and one sequential stream reads at two thirds of that rate here.
void readStreams(const char* data, size_t begin, size_t end) {
    using Lanes = uint32_t __attribute__((vector_size(16)));
    constexpr size_t kStreams = 16, kLine = 64;
    Lanes acc[kLine / sizeof(Lanes)] = {};
    auto readLine = [&](const char* line) {
        for (size_t k = 0; k < kLine / sizeof(Lanes); ++k) {
            Lanes v;
            std::memcpy(&v, line + k * sizeof(Lanes), sizeof v);
            acc[k] |= v;
        }
    };
    const size_t stream = (end - begin) / kStreams / kLine * kLine;
    for (size_t i = 0; i < stream; i += kLine)
        for (size_t s = 0; s < kStreams; ++s) readLine(data + begin + s * stream + i);
    for (size_t i = begin + kStreams * stream; i + kLine <= end; i += kLine) readLine(data + i);
    benchmark::DoNotOptimize(acc);
}

// THREADS threads (the caller and a team that polls for each round) each read their share of every part.
void BM_StepWeightsRead(benchmark::State& state) {
    const auto parts = stepWeights(*model(32));
    const auto threads = static_cast<size_t>(state.range(0));
    auto share = [&](size_t t) {
        for (const auto& [data, n] : parts) readStreams(data, n * t / threads, n * (t + 1) / threads);
    };
    std::atomic<uint64_t> round{0}, finished{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> team;
    for (size_t t = 1; t < threads; ++t)
        team.emplace_back([&, t] {
            for (uint64_t seen = 0;;) {
                uint64_t r;
                while ((r = round.load()) == seen && !stop.load()) {
                }
                if (stop.load()) return;
                seen = r;
                share(t);
                finished.fetch_add(1);
            }
        });
    for (auto _ : state) {
        finished.store(0);
        round.fetch_add(1);
        share(0);
        while (finished.load() != threads - 1) {
        }
    }
    stop.store(true);
    for (auto& t : team) t.join();
    size_t stepBytes = 0;
    for (const auto& part : parts) stepBytes += part.second;
    state.SetBytesProcessed(static_cast<int64_t>(stepBytes) * state.iterations());
    state.counters["MB_per_step"] = static_cast<double>(stepBytes) / 1e6;
}
BENCHMARK(BM_StepWeightsRead)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Generate(benchmark::State& state) {
    if (skipWithoutSpeech(state)) return;
    auto m = model(static_cast<int>(state.range(0)));
    const auto samples = audio(10);
    m->generate(samples, parameters(8192));
    double busy = 0;
    int64_t tokens = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        tokens += m->generate(samples, parameters(8192)).generationTokens;
        busy += since(start);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["rtf"] = 10.0 * n / busy;
    state.counters["tokens"] = static_cast<double>(tokens) / n;
    state.counters["ms_per_token"] = 1000.0 * busy / static_cast<double>(tokens);
}
BENCHMARK(BM_Generate)->ArgName("bits")->Arg(32)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ready(benchmark::State& state) {
    const auto dir = vesk::bench::largeModelDir(static_cast<int>(state.range(0)));
    const std::vector<float> silence(kRate, 0.0f);
    for (auto _ : state) {
        auto loaded = CohereTranscribeModel::fromDirectory(dir);
        loaded->generate(mx::array(silence.data(), mx::Shape{kRate}, mx::float32), parameters(8192));
    }
}
BENCHMARK(BM_Ready)->ArgName("bits")->Arg(32)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
