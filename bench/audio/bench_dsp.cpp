// Log-mel front-end cost on 30 s of audio: the recognizer's recipe (400-sample Hann window centred in a 512-point
// frame, hop 160, 128 Slaney bands) built from the signal-processing helpers.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio/DSP.h"

namespace {

namespace mx = mlx::core;

// 30 s at 16 kHz is 480,000 samples. With hop 160 this gives roughly 3,000 frames for the log-mel
// pipeline.
constexpr int kSampleRate = 16000;
constexpr int kSeconds = 30;
constexpr int kFft = 512;
constexpr int kWindow = 400;
constexpr int kHop = 160;
constexpr int kMels = 128;

// Voiced-sounding test signal: a few harmonics with a slow pitch drift plus noise, seeded.
mx::array speechLikeAudio() {
    // The fixed seed makes every run measure the same signal.
    std::mt19937 generator(5);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> samples(kSampleRate * kSeconds);
    double phase = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / kSampleRate;
        // The phase is accumulated rather than computed as sin(2πft), because the pitch moves
        // between 90 and 150 Hz over a 2 s cycle; integrating keeps the waveform continuous while
        // the frequency changes.
        phase += 2 * M_PI * (120 + 30 * std::sin(2 * M_PI * 0.5 * t)) / kSampleRate;
        float v = 0;
        // Eight harmonics with amplitude 1/h sum to at most about 2.72. Scaled by 0.2 this peaks
        // near 0.54 before noise, well inside [-1, 1].
        for (int h = 1; h <= 8; ++h) v += float(std::sin(h * phase) / h);
        samples[i] = 0.2f * v + noise(generator);
    }
    return mx::array(samples.data(), mx::Shape{static_cast<int>(samples.size())}, mx::float32);
}

mx::array centredWindow() {
    // left = (512 - 400) / 2 = 56. The right pad is taken as the remainder, so the window is
    // always exactly kFft long even if the difference were odd.
    const int left = (kFft - kWindow) / 2;
    return mx::concatenate({mx::zeros({left}), vesk::hanningWindow(kWindow), mx::zeros({kFft - kWindow - left})}, 0);
}

mx::array recognizerFilters() {
    return vesk::melFilters(kSampleRate, kFft, kMels, 0.0f, kSampleRate / 2.0f, "slaney", vesk::MelScale::slaney);
}

mx::array logMel(const mx::array& audio, const mx::array& window, const mx::array& filters) {
    mx::array spectrum = vesk::stft(audio, window, kFft, kHop, vesk::PadMode::constant);
    mx::array mel = mx::matmul(mx::square(mx::abs(spectrum)), filters);
    // Adds a small floor before the log so that silent bands give a large negative value instead
    // of log(0) = -inf.
    return mx::log(mx::add(mel, mx::array(5.9604645e-8f)));
}

void setAudioRate(benchmark::State& state) {
    // kIsRate divides by elapsed time, so this counter reads as seconds of audio per second of
    // wall time. For example, 10 iterations in 0.5 s give 600.
    state.counters["audio_s_per_s"] =
        benchmark::Counter(double(kSeconds) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_LogMelStft30s(benchmark::State& state) {
    const mx::array audio = speechLikeAudio();
    const mx::array window = centredWindow();
    const mx::array filters = recognizerFilters();
    // The arrays are lazy, so evaluating the inputs here keeps their construction out of the timed
    // loop.
    mx::eval(audio, window, filters);
    for (auto _ : state) {
        mx::array features = logMel(audio, window, filters);
        // Without this eval the lazy graph would be built but never computed, and the loop would
        // time almost nothing.
        mx::eval(features);
        benchmark::DoNotOptimize(features);
    }
    setAudioRate(state);
}
BENCHMARK(BM_LogMelStft30s)->Unit(benchmark::kMillisecond)->UseRealTime();

// As the decoding loop runs it: window and filter bank rebuilt for every chunk.
void BM_LogMelStft30sWithFilterBank(benchmark::State& state) {
    const mx::array audio = speechLikeAudio();
    mx::eval(audio);
    for (auto _ : state) {
        // Window and filters are rebuilt each iteration. Comparing against BM_LogMelStft30s
        // isolates what that rebuilding costs.
        mx::array features = logMel(audio, centredWindow(), recognizerFilters());
        mx::eval(features);
        benchmark::DoNotOptimize(features);
    }
    setAudioRate(state);
}
BENCHMARK(BM_LogMelStft30sWithFilterBank)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stft30s(benchmark::State& state) {
    const mx::array audio = speechLikeAudio();
    const mx::array window = centredWindow();
    mx::eval(audio, window);
    for (auto _ : state) {
        mx::array spectrum = vesk::stft(audio, window, kFft, kHop, vesk::PadMode::constant);
        mx::eval(spectrum);
        benchmark::DoNotOptimize(spectrum);
    }
    setAudioRate(state);
}
BENCHMARK(BM_Stft30s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MelFilters128(benchmark::State& state) {
    for (auto _ : state) {
        mx::array filters = recognizerFilters();
        mx::eval(filters);
        benchmark::DoNotOptimize(filters);
    }
}
// Unlike the others this uses CPU time, not UseRealTime, so any work on other threads is not
// counted.
BENCHMARK(BM_MelFilters128)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
