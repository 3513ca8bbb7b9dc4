// Speed of the recognizer on the generated "medium" checkpoint: real-time factor of the encoder (front end
// included) and of a whole generate call on 10 s and 30 s of speech-like audio, decoder milliseconds per token at
// short and long caches, and the array library's peak memory.
//
// Random weights may never emit end-of-text, so generate runs with a fixed token budget.

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/DSP.h"
#include "nn/Mask.h"
#include "recognizer/CohereTranscribe.h"
#include "recognizer/CohereTranscribeAudio.h"
#include "recognizer/CohereTranscribeDecoder.h"
#include "recognizer/CohereTranscribeEncoder.h"
#include "recognizer/CohereTranscribeTokenizer.h"
#include "recognizer/STTGenerateParameters.h"
#include "recognizer/STTOutput.h"

namespace fs = std::filesystem;
namespace mx = mlx::core;
using vesk::CohereTranscribeModel;

namespace {

constexpr int kRate = 16000;
constexpr int64_t kGenerateTokens = 32;

fs::path workDir() {
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() / ("vesk-bench-recognizer-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

std::shared_ptr<CohereTranscribeModel> model() {
    static const auto loaded = [] {
        const auto dir = workDir() / "medium";
        const std::string command =
            std::string(VESK_PYTHON) + " " + VESK_MAKE_MODEL_DIR + " " + dir.string() + " --size medium --seed 1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("model generator failed");
        return CohereTranscribeModel::fromDirectory(dir);
    }();
    return loaded;
}

// Spoken English from espeak-ng, repeated to the length asked; a voiced synthetic signal when it is missing.
mx::array speech(int seconds) {
    std::vector<float> once;
    const auto wav = workDir() / "speech.wav", raw = workDir() / "speech.raw";
    const std::string command = "espeak-ng -w " + wav.string() +
                                " 'the quick brown fox jumps over the lazy dog, and then it runs far away' "
                                "2>/dev/null && sox " + wav.string() +
                                " -r 16000 -c 1 -b 16 -e signed-integer -t raw " + raw.string();
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(raw, std::ios::binary);
        int16_t s = 0;
        while (in.read(reinterpret_cast<char*>(&s), sizeof s)) once.push_back(static_cast<float>(s) / 32768.0f);
    }
    if (once.empty()) {
        once.resize(3 * kRate);
        for (size_t i = 0; i < once.size(); ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
            once[i] = static_cast<float>(0.2 * envelope * (std::sin(2 * M_PI * 140 * t) + 0.5 * std::sin(2 * M_PI * 280 * t)));
        }
    }
    std::vector<float> out(static_cast<size_t>(seconds) * kRate);
    for (size_t i = 0; i < out.size(); ++i) out[i] = once[i % once.size()];
    return mx::array(out.data(), mx::Shape{static_cast<int>(out.size())}, mx::float32);
}

vesk::STTGenerateParameters parameters(int64_t maxTokens) {
    return vesk::STTGenerateParameters{maxTokens, 0.0f, 1.0f, 0, false, "en", 1200.0f, 1.0f, 1.0f, 32,
                                       std::nullopt, 64, 0};
}

void reportMemory(benchmark::State& state) {
    state.counters["peak_MB"] = static_cast<double>(mx::get_peak_memory()) / 1e6;
}

void BM_Encoder(benchmark::State& state) {
    auto m = model();
    const int seconds = static_cast<int>(state.range(0));
    auto audio = speech(seconds);
    mx::eval(audio);
    auto filters = vesk::melFilters(kRate, 512, static_cast<int>(m->config().encoder.featIn), 0.0f, kRate / 2.0f,
                                    std::string("slaney"), vesk::MelScale::slaney);
    // One untimed pass first, so buffers and the position table are in place.
    mx::eval((*m->encoder())(vesk::CohereTranscribeAudio::computeFeatures(audio, filters, 512, 400, 160)).first);
    double busy = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto features = vesk::CohereTranscribeAudio::computeFeatures(audio, filters, 512, 400, 160);
        auto encoded = (*m->encoder())(features).first;
        mx::eval(encoded);
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["rtf"] = seconds * static_cast<double>(state.iterations()) / busy;
    reportMemory(state);
}
BENCHMARK(BM_Encoder)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Generate(benchmark::State& state) {
    auto m = model();
    const int seconds = static_cast<int>(state.range(0));
    auto audio = speech(seconds);
    mx::eval(audio);
    m->generate(audio, parameters(kGenerateTokens));
    double busy = 0;
    int64_t tokens = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto out = m->generate(audio, parameters(kGenerateTokens));
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        tokens += out.generationTokens;
    }
    state.counters["rtf"] = seconds * static_cast<double>(state.iterations()) / busy;
    state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
    reportMemory(state);
}
BENCHMARK(BM_Generate)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// One decoder step (embedding, layers over a cache of range(0) positions, output head) against 30 s of encoder
// states. The cost should grow with the cache only through attention, never by recomputing the prefix.
void BM_DecoderStep(benchmark::State& state) {
    auto m = model();
    const int cached = static_cast<int>(state.range(0));
    const auto& decoder = *m->decoder();
    auto encoded = (*m->encoder())(vesk::CohereTranscribeAudio::computeFeatures(
                                       speech(30),
                                       vesk::melFilters(kRate, 512, static_cast<int>(m->config().encoder.featIn), 0.0f,
                                                        kRate / 2.0f, std::string("slaney"), vesk::MelScale::slaney),
                                       512, 400, 160))
                       .first;
    auto states = m->bridgeProj() ? (*m->bridgeProj())(encoded) : encoded;
    mx::eval(states);

    std::vector<int32_t> ids(static_cast<size_t>(cached)), positions(ids.size());
    for (int i = 0; i < cached; ++i) {
        ids[i] = 30 + i % 100;
        positions[i] = i;
    }
    auto prefix = decoder.embedding()(mx::array(ids.data(), mx::Shape{1, cached}, mx::int32),
                                      mx::array(positions.data(), mx::Shape{1, cached}, mx::int32));
    auto prefilled = decoder.core()(prefix, states, vesk::nn::additiveCausalMask(cached), std::nullopt, std::nullopt);
    auto cache = prefilled.second;
    std::vector<mx::array> cacheArrays;
    for (const auto& layer : cache.layers)
        cacheArrays.insert(cacheArrays.end(), {*layer.selfKeys, *layer.selfValues, *layer.crossKeys, *layer.crossValues});
    mx::eval(cacheArrays);

    const int32_t token = 42, position = cached;
    double busy = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto x = decoder.embedding()(mx::array(&token, mx::Shape{1, 1}, mx::int32),
                                     mx::array(&position, mx::Shape{1, 1}, mx::int32));
        auto [h, next] = decoder.core()(x, states, std::nullopt, std::nullopt, cache);
        auto logits = (*m->lmHead())(mx::reshape(h, {h.shape(2)}));
        mx::eval(logits);
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(next);
    }
    state.counters["ms_per_token"] = 1000.0 * busy / static_cast<double>(state.iterations());
    reportMemory(state);
}
BENCHMARK(BM_DecoderStep)->Arg(16)->Arg(256)->Arg(900)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(workDir());
    return 0;
}
