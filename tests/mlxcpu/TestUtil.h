#pragma once
// Small helpers for the array-layer tests: read any array back as a std::vector in logical order, compare with a
// double-precision reference.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <string>
#include <vector>

namespace mx = mlx::core;

// True on the bundled mlxcpu layer, false against an installed mlx. Where mlxcpu differs from mlx on purpose
// (listed in mlx/mlx.h: accumulation in double, checked indices, a validating safetensors reader, ...) and for
// its own error texts, the checks run only on mlxcpu.
inline constexpr bool onMlxcpu = VESK_MLXCPU;

// The array after evaluation, which a lazy library needs before data<T>(), strides() or flags() mean anything.
inline mx::array evaluated(mx::array a) {
  a.eval();
  return a;
}

template <typename T>
std::vector<T> values(const mx::array& a) {
  const mx::array c = evaluated(mx::contiguous(a));
  const T* p = c.data<T>();
  return std::vector<T>(p, p + c.size());
}

inline std::vector<float> floats(const mx::array& a) { return values<float>(mx::astype(a, mx::float32)); }

inline mx::array farr(const std::vector<float>& v, mx::Shape shape) { return mx::array(v.data(), shape, mx::float32); }

// Deterministic values in [-1, 1).
inline std::vector<float> ramp(size_t n, unsigned seed = 1) {
  std::vector<float> v(n);
  uint32_t s = seed * 2654435761u + 1;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = float(s >> 8) / float(1 << 24) * 2.f - 1.f;
  }
  return v;
}

// Each value within tol relative to (1 + |want|).
inline void expectNear(const std::vector<float>& got, const std::vector<double>& want, double tol,
                       const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << what << " at " << i;
}
