#pragma once

#include <optional>
#include <string>

#include <mlx/mlx.h>

namespace vesk {

enum class MelScale { htk, slaney };

enum class PadMode { reflect, constant };

// Symmetric Hann window, float32 [size]: w[0] = w[size − 1] = 0. Size 0 is empty; size 1 is [1].
mlx::core::array hanningWindow(int size);

// Hamming window 0.54 − 0.46·cos(2πn/(M − 1)), float32 [size]; M = size + 1 when periodic (the last value dropped).
// Size ≤ 0 is empty; size 1 is [1] either way.
mlx::core::array hammingWindow(int size, bool periodic);

// Triangular filters, float32 [nFft/2 + 1, nMels] (bin by band), between fMin and fMax (half the sample rate when
// absent). Only a norm of exactly "slaney" scales band j by 2 / (its upper edge − its lower edge).
mlx::core::array melFilters(int sampleRate, int nFft, int nMels, float fMin, std::optional<float> fMax,
                            std::optional<std::string> norm, MelScale melScale);

// Complex [frames, nFft/2 + 1] of a one-dimensional signal padded by nFft/2 on each side, framed every hopLength
// samples as a strided view, windowed and transformed by one batched real FFT. A padded signal shorter than nFft
// (reflect padding of a very short or empty signal, or an odd nFft) gives no frames: [0, nFft/2 + 1].
mlx::core::array stft(const mlx::core::array& audio, const mlx::core::array& window, int nFft, int hopLength,
                      PadMode padMode);

// 10·log10(max(S, amin)); with topDB, raised to at least (largest value − topDB).
mlx::core::array powerToDB(const mlx::core::array& S, float amin, std::optional<float> topDB);

// Log-mel spectrogram of a one-dimensional signal, float32 [frames, nMels]: Hann window, reflect padding, Slaney-
// normalised HTK filters, log10 floored at 1e-10, clamped to 8 below the maximum, then (L + 4)/4.
// Any other rank is returned unchanged.
mlx::core::array computeMelSpectrogram(const mlx::core::array& audio, int sampleRate, int nFft, int hopLength,
                                       int nMels);

}  // namespace vesk
