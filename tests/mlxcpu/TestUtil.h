#pragma once
// Small helpers for the array-layer tests: read any array back as a std::vector in logical order.
#include <mlx/mlx.h>

#include <vector>

namespace mx = mlx::core;

template <typename T>
std::vector<T> values(const mx::array& a) {
  mx::array c = mx::contiguous(a);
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
