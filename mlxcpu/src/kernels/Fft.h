#pragma once
// Discrete Fourier transforms of many rows over KissFFT, unnormalised in both directions (callers scale
// inverse transforms). Plans are cached per size and per thread, since a KissFFT plan carries scratch space.
#include <complex>
#include <cstdint>

namespace mlx::core::kernels {

// Row r of the input starts at in + rowOffsets[r] and has `inLength` elements `inStride` apart; it is cut or
// zero-padded to n. Writes rows × (n/2 + 1) bins. Any n >= 1 (odd sizes go through the complex transform).
void rfftRows(const float* in, const int64_t* rowOffsets, int64_t rows, int64_t inLength, int64_t inStride, int n,
              std::complex<float>* out);

// Complex transform, same addressing; writes rows × n values.
void fftRows(const std::complex<float>* in, const int64_t* rowOffsets, int64_t rows, int64_t inLength, int64_t inStride,
             int n, bool inverse, std::complex<float>* out);

// Inverse of rfftRows: each input row holds `inLength` bins, cut or zero-padded to n/2 + 1; writes rows × n
// real samples.
void irfftRows(const std::complex<float>* in, const int64_t* rowOffsets, int64_t rows, int64_t inLength,
               int64_t inStride, int n, float* out);

}  // namespace mlx::core::kernels
