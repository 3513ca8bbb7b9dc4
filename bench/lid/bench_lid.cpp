// Language identification at the published checkpoint's size: milliseconds per prediction for the 10 s of audio
// the worker passes at most, plus the front end alone and the loading time.
//
// Writes a full-size identifier folder (random weights, 107 classes) to a temporary directory on first use.

#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "lid/EcapaMelSpectrogram.h"
#include "lid/EcapaTdnnLID.h"

namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;

const fs::path& fullFolder() {
    // The static lambda runs once per process. The folder is only generated when config.json is
    // absent, so later runs reuse it from the fixed temporary path.
    static const fs::path dir = [] {
        const fs::path path = fs::temp_directory_path() / "vesk-bench-lid-full";
        if (!fs::exists(path / "config.json")) {
            // VESK_SOURCE_DIR is spliced by literal concatenation, so it must expand to a string
            // literal.
            const std::string command = std::string(VESK_PYTHON) +
                                        " -c \"import sys; sys.path.insert(0, '" VESK_SOURCE_DIR
                                        "/tools'); from make_lid_dir import write_lid_dir; write_lid_dir('" +
                                        path.string() + "', size='full')\"";
            // Every benchmark here needs this folder, so a failed generation aborts the run.
            if (std::system(command.c_str()) != 0) std::abort();
        }
        return path;
    }();
    return dir;
}

const std::shared_ptr<vesk::EcapaTdnn>& fullModel() {
    // The model is loaded once and shared by the prediction benchmark, so loading stays out of its
    // timing.
    static const auto model = vesk::EcapaTdnn::fromModelDirectory(fullFolder());
    return model;
}

mx::array speechLikeAudio(int samples) {
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 0.05f);
    std::vector<float> x(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        // A 3 Hz envelope between 0 and 1 modulates a 180 Hz tone plus noise, seeded so each run
        // sees the same input.
        const float envelope = 0.5f + 0.5f * std::sin(2.0f * 3.14159265f * 3.0f * i / 16000.0f);
        x[static_cast<std::size_t>(i)] =
            envelope * (0.3f * std::sin(2.0f * 3.14159265f * 180.0f * i / 16000.0f) + dist(rng));
    }
    return mx::array(x.begin(), mx::Shape{samples});
}

void BM_PredictFullSize(benchmark::State& state) {
    const auto& model = fullModel();
    // The argument is seconds at 16 kHz: Arg(10) gives 160,000 samples.
    const int samples = static_cast<int>(state.range(0)) * 16000;
    const mx::array audio = speechLikeAudio(samples);
    for (auto _ : state) {
        const auto out = model->predict(audio, 1);
        benchmark::DoNotOptimize(out.confidence);
    }
    state.counters["audio_s"] = static_cast<double>(state.range(0));
    // This is a rate of audio seconds per wall second. For example, 10 s predicted in 50 ms reads
    // as 200.
    state.counters["rtf"] =
        benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PredictFullSize)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrontEnd(benchmark::State& state) {
    // 160,000 samples is 10 s, the longest clip the prediction benchmark uses.
    const mx::array audio = speechLikeAudio(160000);
    for (auto _ : state) {
        mx::array features = vesk::EcapaMelSpectrogram::compute(audio);
        mx::eval(features);
    }
}
BENCHMARK(BM_FrontEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadFullSize(benchmark::State& state) {
    // Generating the folder here keeps that one-time work out of the loop, which then times
    // loading alone.
    fullFolder();
    for (auto _ : state) {
        auto model = vesk::EcapaTdnn::fromModelDirectory(fullFolder());
        benchmark::DoNotOptimize(model.get());
    }
}
BENCHMARK(BM_LoadFullSize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
