/*
 * Runs batched one-dimensional FFTs with KissFFT. Each row is found through rowOffsets and a
 * stride, gathered into a contiguous buffer, truncated or zero-padded to length n, transformed,
 * and written contiguously in the output. Plans are cached per thread and per length, and rows are
 * split across the pool. Real transforms use KissFFT's real routines for even n and a complex
 * transform of length n for odd n.
 */
#include "kernels/Fft.h"

#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "Internal.h"

namespace mlx::core::kernels {

namespace {

// The reinterpret casts in asKiss rely on the two complex types having the same layout.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>), "KissFFT must be built for float");

// Holds the forward and inverse configurations for one length; both are freed together when the
// owning thread's cache is destroyed.
struct RealPlan {
  kiss_fftr_cfg forward = nullptr, inverse = nullptr;
  ~RealPlan() {
    kiss_fftr_free(forward);
    kiss_fftr_free(inverse);
  }
};

struct ComplexPlan {
  kiss_fft_cfg forward = nullptr, inverse = nullptr;
  ~ComplexPlan() {
    kiss_fft_free(forward);
    kiss_fft_free(inverse);
  }
};

// One cache per thread: a plan's scratch buffer must not be shared by concurrent transforms.
kiss_fftr_cfg realPlan(int n, bool inverse) {
  // Keyed by length; each direction's configuration is allocated on its first use and kept until
  // the thread exits.
  thread_local std::map<int, std::unique_ptr<RealPlan>> plans;
  auto& p = plans[n];
  if (!p) p = std::make_unique<RealPlan>();
  kiss_fftr_cfg& cfg = inverse ? p->inverse : p->forward;
  if (!cfg) cfg = kiss_fftr_alloc(n, inverse ? 1 : 0, nullptr, nullptr);
  return cfg;
}

kiss_fft_cfg complexPlan(int n, bool inverse) {
  thread_local std::map<int, std::unique_ptr<ComplexPlan>> plans;
  auto& p = plans[n];
  if (!p) p = std::make_unique<ComplexPlan>();
  kiss_fft_cfg& cfg = inverse ? p->inverse : p->forward;
  if (!cfg) cfg = kiss_fft_alloc(n, inverse ? 1 : 0, nullptr, nullptr);
  return cfg;
}

template <class T>
void gatherRow(const T* src, int64_t inLength, int64_t inStride, int64_t n, T* dst) {
  // Copies min(inLength, n) samples and zero-fills the rest: with inLength 3 and n 5 the last two
  // entries are 0, and with inLength 8 only the first 5 samples are used.
  const int64_t m = std::min(inLength, n);
  for (int64_t i = 0; i < m; ++i) dst[i] = src[i * inStride];
  std::fill(dst + m, dst + n, T{});
}

kiss_fft_cpx* asKiss(std::complex<float>* p) { return reinterpret_cast<kiss_fft_cpx*>(p); }

// Aims for roughly 16384 samples per task: n = 1024 gives 16 rows, and any n of 16384 or more
// gives 1.
size_t grainFor(int n) { return size_t(std::max(1, 16384 / std::max(n, 1))); }

}  // namespace

void rfftRows(const float* in, const int64_t* rowOffsets, int64_t rows, int64_t inLength, int64_t inStride, int n,
              std::complex<float>* out) {
  // A real input of length n yields n / 2 + 1 bins: 5 for n = 8 and 4 for n = 7.
  const int64_t bins = n / 2 + 1;
  detail::parallelFor(int64_t(rows), grainFor(n), [&](int64_t r0, int64_t r1) {
    std::vector<float> buffer(static_cast<size_t>(n));
    std::vector<std::complex<float>> full;
    for (int64_t r = r0; r < r1; ++r) {
      const float* src = in + rowOffsets[r];
      float* row = buffer.data();
      // A contiguous row at least n long is transformed where it lies, with no copy.
      if (inStride == 1 && inLength >= n)
        row = const_cast<float*>(src);  // KissFFT does not write its input
      else
        gatherRow(src, inLength, inStride, n, buffer.data());
      std::complex<float>* dst = out + int64_t(r) * bins;
      if (n % 2 == 0) {
        kiss_fftr(realPlan(n, false), row, asKiss(dst));
      } else {
        // For odd n the input fills the first n entries of full as complex numbers with zero
        // imaginary parts, the transform writes the second n, and only the first bins values are
        // kept.
        full.resize(size_t(2 * n));
        for (int i = 0; i < n; ++i) full[size_t(i)] = row[i];
        kiss_fft(complexPlan(n, false), asKiss(full.data()), asKiss(full.data() + n));
        std::copy(full.begin() + n, full.begin() + n + bins, dst);
      }
    }
  });
}

void fftRows(const std::complex<float>* in, const int64_t* rowOffsets, int64_t rows, int64_t inLength, int64_t inStride,
             int n, bool inverse, std::complex<float>* out) {
  detail::parallelFor(int64_t(rows), grainFor(n), [&](int64_t r0, int64_t r1) {
    std::vector<std::complex<float>> buffer(static_cast<size_t>(n));
    for (int64_t r = r0; r < r1; ++r) {
      gatherRow(in + rowOffsets[r], inLength, inStride, n, buffer.data());
      kiss_fft(complexPlan(n, inverse), asKiss(buffer.data()), asKiss(out + int64_t(r) * n));
    }
  });
}

void irfftRows(const std::complex<float>* in, const int64_t* rowOffsets, int64_t rows, int64_t inLength,
               int64_t inStride, int n, float* out) {
  const int64_t bins = n / 2 + 1;
  detail::parallelFor(int64_t(rows), grainFor(n), [&](int64_t r0, int64_t r1) {
    // Sized to hold n entries, although only the first bins entries are gathered into it.
    std::vector<std::complex<float>> spectrum(size_t(std::max<int64_t>(bins, n))), full;
    for (int64_t r = r0; r < r1; ++r) {
      gatherRow(in + rowOffsets[r], inLength, inStride, bins, spectrum.data());
      float* dst = out + int64_t(r) * n;
      if (n % 2 == 0) {
        kiss_fftri(realPlan(n, true), asKiss(spectrum.data()), dst);
      } else {
        // Rebuild the Hermitian-symmetric spectrum and take the real part of the complex inverse.
        full.resize(size_t(2 * n));
        for (int64_t k = 0; k < n; ++k)
          full[size_t(k)] = k < bins ? spectrum[size_t(k)] : std::conj(spectrum[size_t(n - k)]);
        kiss_fft(complexPlan(n, true), asKiss(full.data()), asKiss(full.data() + n));
        // Only the real part of the inverse is kept as the output sample.
        for (int i = 0; i < n; ++i) dst[i] = full[size_t(n + i)].real();
      }
    }
  });
}

}  // namespace mlx::core::kernels
