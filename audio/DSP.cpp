/*
 * Builds float32 windows and triangular mel filter banks on the host, and runs the short-time
 * Fourier transform, dB conversion and log-mel scaling as MLX array operations.
 * computeMelSpectrogram chains the others. A Hann window from hanningWindow feeds stft with
 * reflect padding. The squared magnitudes are multiplied by the bins-by-bands matrix from
 * melFilters, then log-compressed and rescaled. Host-built tables reach MLX through floatVector,
 * and MelConversion holds the Hz/mel mapping that melFilters uses to place its band edges.
 */
#include "audio/DSP.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vesk {

namespace mx = mlx::core;

namespace {

// The host loops below are written operation by operation in float so results match across platforms bit for bit;
// do not fold or reorder them.
constexpr float kTwoPi = 6.2831855f;
constexpr float kSlaneyHzPerMel = 66.666664f;
constexpr float kSlaneyBreakHz = 1000.0f;
constexpr float kSlaneyLogStep = 0.068751775f;

// An empty vector gets an explicit zero-length array instead of one built from the vector's data
// pointer, which may be null when the vector is empty.
mx::array floatVector(const std::vector<float>& values) {
    if (values.empty()) return mx::zeros({0}, mx::float32);
    return mx::array(values.data(), mx::Shape{static_cast<int>(values.size())}, mx::float32);
}

// Hz/mel mapping for one filter bank. For Slaney, minLogMel is the mel value at kSlaneyBreakHz, so
// the linear and logarithmic pieces meet there, and fMin shifts the linear piece so that fMin maps
// to mel 0. HTK uses neither field.
struct MelConversion {
    MelScale scale;
    float fMin;
    float minLogMel;

    float toMel(float hz) const {
        if (scale == MelScale::htk) return 2595.0f * std::log10(1.0f + hz / 700.0f);
        if (hz < kSlaneyBreakHz) return (hz - fMin) / kSlaneyHzPerMel;
        return minLogMel + std::log(hz / kSlaneyBreakHz) / kSlaneyLogStep;
    }

    float toHz(float mel) const {
        if (scale == MelScale::htk) return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
        // Inverse of toMel piece by piece: a mel value below minLogMel must have come from the
        // linear piece.
        if (mel < minLogMel) return kSlaneyHzPerMel * mel + fMin;
        return kSlaneyBreakHz * std::exp((mel - minLogMel) * kSlaneyLogStep);
    }
};

// Reversal along axis 0 by gathering with a descending index.
mx::array reverseArray(const mx::array& x) {
    const int n = x.shape(0);
    // An empty axis is returned unchanged, so take is never given a zero-length index.
    if (n == 0) return x;
    std::vector<std::int32_t> order(n);
    for (int i = 0; i < n; ++i) order[i] = n - 1 - i;
    return mx::take(x, mx::array(order.data(), mx::Shape{n}, mx::int32), 0);
}

// x[first … last] inclusive, reversed; empty when last < first.
std::optional<mx::array> reversedRange(const mx::array& x, int first, int last) {
    // Callers pass inclusive ends, so last = first − 1 is the ordinary empty range. For example,
    // the front padding of a one-sample signal is the range 1…0.
    if (last < first) return std::nullopt;
    return reverseArray(mx::slice(x, {first}, {last + 1}));
}

}  // namespace

mx::array hanningWindow(int size) {
    // Size 1 is handled apart because the size − 1 denominator below would be zero.
    if (size <= 0) return floatVector({});
    if (size == 1) return floatVector({1.0f});
    std::vector<float> w(size);
    const float denominator = static_cast<float>(size - 1);
    for (int n = 0; n < size; ++n) {
        w[n] = (1.0f - std::cos((static_cast<float>(n) * kTwoPi) / denominator)) * 0.5f;
    }
    return floatVector(w);
}

mx::array hammingWindow(int size, bool periodic) {
    if (size <= 0) return floatVector({});
    if (size == 1) return floatVector({1.0f});
    // Computing over size + 1 points makes the denominator equal to size. For example, size 4
    // periodic gives about 0.08, 0.54, 1.0, 0.54.
    const int m = periodic ? size + 1 : size;
    const float denominator = static_cast<float>(m - 1);
    std::vector<float> w(size);
    for (int n = 0; n < size; ++n) {
        w[n] = std::cos((static_cast<float>(n) * kTwoPi) / denominator) * -0.46f + 0.54f;
    }
    return floatVector(w);
}

mx::array melFilters(int sampleRate, int nFft, int nMels, float fMin, std::optional<float> fMax,
                     std::optional<std::string> norm, MelScale melScale) {
    const float fMaxEff = fMax ? *fMax : static_cast<float>(sampleRate) / 2.0f;
    // One row per real-FFT bin, with bin k at k·sampleRate/nFft Hz. For example, sampleRate 16000
    // and nFft 400 give 201 bins spaced 40 Hz apart.
    const int nFreqs = nFft / 2 + 1;
    std::vector<float> binHz(nFreqs);
    for (int k = 0; k < nFreqs; ++k) {
        binHz[k] = (static_cast<float>(sampleRate) * static_cast<float>(k)) / static_cast<float>(nFft);
    }

    const MelConversion mel{melScale, fMin, (kSlaneyBreakHz - fMin) / kSlaneyHzPerMel};
    const float melMin = mel.toMel(fMin);
    const float melMax = mel.toMel(fMaxEff);
    std::vector<float> edgeHz(nMels + 2);
    for (int i = 0; i < nMels + 2; ++i) {
        // nMels + 2 edges are spaced evenly in mel between the two limits. Band j uses edges j, j
        // + 1 and j + 2 as its lower foot, peak and upper foot, so neighbouring bands overlap.
        const float m = melMin + (static_cast<float>(i) * (melMax - melMin)) / static_cast<float>(nMels + 1);
        edgeHz[i] = mel.toHz(m);
    }

    const bool slaneyNorm = norm && *norm == "slaney";
    std::vector<float> weights(static_cast<std::size_t>(nFreqs) * nMels, 0.0f);
    for (int j = 0; j < nMels; ++j) {
        const float lo = edgeHz[j];
        const float c = edgeHz[j + 1];
        const float hi = edgeHz[j + 2];
        // A triangle of height 1 over (hi − lo) Hz has area (hi − lo)/2, so this factor gives each
        // band unit area and keeps wide high bands from outweighing narrow ones.
        const float area = slaneyNorm ? 2.0f / (hi - lo) : 1.0f;
        for (int k = 0; k < nFreqs; ++k) {
            const float f = binHz[k];
            float w = 0.0f;
            // The rising side includes lo and excludes the peak; the falling side includes both c
            // and hi. A bin exactly at the peak therefore gets weight 1 from the falling formula.
            if (lo <= f && f < c) {
                w = (f - lo) / (c - lo);
            } else if (c <= f && f <= hi) {
                w = (hi - f) / (hi - c);
            }
            if (slaneyNorm) w = w * area;
            // Row-major [bin][band], matching the [nFreqs, nMels] shape used below.
            weights[static_cast<std::size_t>(k) * nMels + j] = w;
        }
    }
    // With no weights to copy (for example nMels 0), a zero array of the requested shape is made
    // instead.
    if (weights.empty()) return mx::zeros({nFreqs, nMels}, mx::float32);
    return mx::array(weights.data(), mx::Shape{nFreqs, nMels}, mx::float32);
}

mx::array stft(const mx::array& audio, const mx::array& window, int nFft, int hopLength, PadMode padMode) {
    const int n = audio.shape(0);
    // p = nFft/2 samples of padding on each side put the centre of frame i on original sample
    // i·hopLength.
    const int p = nFft / 2;
    std::vector<mx::array> pieces;
    if (padMode == PadMode::constant) {
        pieces = {mx::zeros({p}, mx::float32), audio, mx::zeros({p}, mx::float32)};
    } else {
        // Reflect padding mirrors without repeating the edge sample. With p = 2 and samples a0…a9,
        // the front is a2 a1 and the back is a8 a7. A short signal gets shorter pieces, limited to
        // the samples that exist.
        auto front = reversedRange(audio, 1, std::min(n, p + 1) - 1);
        auto back = reversedRange(audio, std::max(0, n - p - 1), std::max(n - 1, 1) - 1);
        if (front) pieces.push_back(*front);
        pieces.push_back(audio);
        // For an empty signal the back range is 0…0 rather than empty, so the n > 0 test keeps it
        // out.
        if (back && n > 0) pieces.push_back(*back);
    }
    mx::array padded = mx::concatenate(pieces, 0);

    const int length = padded.shape(0);
    const int bins = nFft / 2 + 1;
    // The check comes after padding because frames are counted on the padded length. Non-positive
    // sizes give the same empty result.
    if (length < nFft || nFft <= 0 || hopLength <= 0) return mx::zeros({0, bins}, mx::complex64);
    // Whole frames only. For example, 16000 samples with nFft 400 and hop 160 pad to 16400 and
    // give (16400 − 400)/160 + 1 = 101 frames.
    const int frames = (length - nFft) / hopLength + 1;
    mx::array framed = mx::as_strided(padded, {frames, nFft}, {hopLength, 1}, 0);
    // The window is broadcast along each frame row, so it needs nFft values.
    return mx::fft::rfft(mx::multiply(framed, window), nFft, -1);
}

mx::array powerToDB(const mx::array& S, float amin, std::optional<float> topDB) {
    // amin floors the power before the log. For example, S = 0 with amin 1e-10 gives −100 dB
    // instead of minus infinity.
    mx::array db = mx::multiply(mx::array(10.0f), mx::log10(mx::maximum(S, mx::array(amin))));
    if (!topDB) return db;
    // The floor comes from the maximum over the whole array. With a peak of 20 dB and topDB 80,
    // nothing stays below −60.
    return mx::maximum(db, mx::subtract(mx::max(db), mx::array(*topDB)));
}

mx::array computeMelSpectrogram(const mx::array& audio, int sampleRate, int nFft, int hopLength, int nMels) {
    if (audio.ndim() != 1) return audio;
    mx::array spectrum = stft(audio, hanningWindow(nFft), nFft, hopLength, PadMode::reflect);
    mx::array power = mx::square(mx::abs(spectrum));
    // eval forces MLX's lazily built graph to run here and again after the matmul, so the work is
    // evaluated in two stages.
    mx::eval(power);
    mx::array filters = melFilters(sampleRate, nFft, nMels, 0.0f, std::nullopt, "slaney", MelScale::htk);
    mx::array mel = mx::matmul(power, filters);
    mx::eval(mel);
    // An empty result returns before max, which would have nothing to reduce.
    if (mel.size() == 0) return mel;
    mx::array logMel = mx::log10(mx::maximum(mel, mx::array(1e-10f)));
    // 8 in log10 units is 80 dB below the peak. For example, a peak of 2 gives a floor of −6, and
    // the last step maps 2 to 1.5 and −6 to −0.5.
    logMel = mx::maximum(logMel, mx::subtract(mx::max(logMel), mx::array(8.0f)));
    return mx::divide(mx::add(logMel, mx::array(4.0f)), mx::array(4.0f));
}

}  // namespace vesk
