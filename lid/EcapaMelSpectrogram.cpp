/*
 * Turns samples into log-mel frames: a short-time Fourier transform with a Hamming window, then
 * squared magnitude, projection onto a mel filterbank, conversion to decibels, and a leading batch
 * axis of 1. The window and filterbank are built and evaluated once inside function-local statics,
 * and every later call shares them.
 */
#include "lid/EcapaMelSpectrogram.h"

#include <optional>
#include <string>

#include "audio/DSP.h"

namespace vesk::EcapaMelSpectrogram {

namespace mx = mlx::core;

const mx::array& hammingWindow() {
    static const mx::array window = [] {
        mx::array w = vesk::hammingWindow(kFftSize, true);
        mx::eval(w);
        return w;
    }();
    return window;
}

const mx::array& melFilterbank() {
    static const mx::array filters = [] {
        mx::array f =
            vesk::melFilters(kSampleRate, kFftSize, kMelBands, 0.0f, std::nullopt, std::nullopt, MelScale::htk);
        mx::eval(f);
        return f;
    }();
    return filters;
}

mx::array compute(const mx::array& audio) {
    const mx::array spectrum = vesk::stft(audio, hammingWindow(), kFftSize, kHopLength, PadMode::constant);
    const mx::array power = mx::square(mx::abs(spectrum));
    const mx::array mel = mx::matmul(power, melFilterbank());
    const mx::array decibels = vesk::powerToDB(mel, 1e-10f, 80.0f);
    return mx::reshape(decibels, {1, decibels.shape(0), kMelBands});
}

}  // namespace vesk::EcapaMelSpectrogram
