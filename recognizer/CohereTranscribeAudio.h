#pragma once

#include <mlx/mlx.h>

namespace vesk {

// The recognizer's log-mel front end: pre-emphasis, a centred Hann window in each FFT frame, power spectrum, mel
// projection, natural log and per-band normalisation over time. Stateless; never instantiated.
class CohereTranscribeAudio {
public:
    CohereTranscribeAudio() = delete;

    // audio: samples of any element type and rank >= 1 (flattened row-major); melFilters: [nFft/2 + 1, nMels].
    // Returns float32 [1, nMels, n / hopLength + 1], each band at zero mean and (nearly) unit deviation over time.
    // The result is lazy.
    static mlx::core::array computeFeatures(const mlx::core::array& audio, const mlx::core::array& melFilters,
                                            int nFft, int winLength, int hopLength);

private:
    // y[0] = x[0], y[i] = x[i] - factor * x[i - 1].
    static mlx::core::array preEmphasis(const mlx::core::array& x, float factor);
    // A winLength Hann window centred in nFft values (zeros either side).
    static mlx::core::array centeredWindow(int nFft, int winLength);
};

}  // namespace vesk
