#pragma once
#include <complex>

namespace mlx::core {

// Two float32 values (real, imaginary), laid out as std::complex<float>.
struct complex64_t : std::complex<float> {
  complex64_t() = default;
  complex64_t(float re, float im = 0.f) : std::complex<float>(re, im) {}
  complex64_t(const std::complex<float>& c) : std::complex<float>(c) {}
};

}  // namespace mlx::core
