#pragma once

#include <mlx/mlx.h>

// The identifier's front end: 25 ms Hamming-windowed frames every 10 ms at 16 kHz, 60 HTK mel bands, decibels with an
// 80 dB dynamic range. Fixed to these sizes; it does not read the identifier's configuration.
namespace vesk::EcapaMelSpectrogram {

constexpr int kSampleRate = 16000;
constexpr int kFftSize = 400;
constexpr int kHopLength = 160;
constexpr int kMelBands = 60;

// Samples [n] -> decibels [1, n / 160 + 1, 60]. Lazy; any length, 0 included.
mlx::core::array compute(const mlx::core::array& audio);

// Built once per process on first use and shared by every call.
const mlx::core::array& hammingWindow();
const mlx::core::array& melFilterbank();

}  // namespace vesk::EcapaMelSpectrogram
