#include "recognizer/CohereTranscribeAudio.h"

#include "audio/DSP.h"

namespace mx = mlx::core;

namespace vesk {

namespace {

constexpr float kPreEmphasis = 0.97f;
constexpr float kLogGuard = 5.9604645e-8f;  // 2^-24: keeps log finite on silent bands without acting as a floor
constexpr float kNormEpsilon = 1e-5f;

}  // namespace

mx::array CohereTranscribeAudio::preEmphasis(const mx::array& x, float factor) {
    const int n = x.shape(0);
    if (n < 2) return x;
    auto head = mx::slice(x, {0}, {1});
    auto rest = mx::subtract(mx::slice(x, {1}, {n}), mx::multiply(mx::array(factor), mx::slice(x, {0}, {n - 1})));
    return mx::concatenate({head, rest}, 0);
}

mx::array CohereTranscribeAudio::centeredWindow(int nFft, int winLength) {
    if (nFft < winLength) return hanningWindow(nFft);
    const int left = (nFft - winLength) / 2;
    const int right = nFft - winLength - left;
    return mx::concatenate({mx::zeros({left}, mx::float32), hanningWindow(winLength), mx::zeros({right}, mx::float32)},
                           0);
}

mx::array CohereTranscribeAudio::computeFeatures(const mx::array& audio, const mx::array& melFilters, int nFft,
                                                 int winLength, int hopLength) {
    auto x = mx::astype(audio.ndim() == 1 ? audio : mx::flatten(audio), mx::float32);
    x = preEmphasis(x, kPreEmphasis);
    auto spectrum = stft(x, centeredWindow(nFft, winLength), nFft, hopLength, PadMode::constant);
    auto power = mx::square(mx::abs(spectrum));
    auto logMel = mx::log(mx::add(mx::matmul(power, melFilters), mx::array(kLogGuard)));
    auto bands = mx::expand_dims(mx::transpose(logMel), 0);
    auto mean = mx::mean(bands, -1, true);
    auto variance = mx::var(bands, -1, true);
    auto normalised = mx::divide(mx::subtract(bands, mean), mx::add(mx::sqrt(variance), mx::array(kNormEpsilon)));
    // A band that is constant over time (silence, a single frame) must come out as exact zeros. Its mean equals its
    // value only when the sum is accumulated in more than float32, and mlx sums float32 in float32, so such a band
    // is recognised by its extremes instead of by x − mean.
    auto constant = mx::equal(mx::max(bands, -1, true), mx::min(bands, -1, true));
    return mx::where(constant, mx::array(0.0f), normalised);
}

}  // namespace vesk
