#pragma once
// Normalisation over the last axis of contiguous float32 rows, statistics in float32 (two passes).
#include <cstdint>

namespace mlx::core::kernels {

// (x - mean) / sqrt(var + eps) * weight + bias; weight and bias may be null.
void layerNorm(const float* x, int64_t rows, int64_t dim, const float* weight, const float* bias, float eps,
               float* out);

// x / sqrt(mean(x²) + eps) * weight; weight may be null.
void rmsNorm(const float* x, int64_t rows, int64_t dim, const float* weight, float eps, float* out);

}  // namespace mlx::core::kernels
