/*
 * Layer and RMS normalisation over the last axis, row by row on the thread pool. Rows are
 * independent, so each chunk writes only its own output rows. Row statistics come from the
 * reduction helpers.
 */
#include "kernels/Normalization.h"

#include <algorithm>
#include <cmath>

#include "Internal.h"
#include "kernels/Reduce.h"

namespace mlx::core::kernels {

namespace {

// Rows per pool chunk, aiming at about 8192 elements a chunk: dim 512 gives 16 rows, and any dim
// above 8192 gives 1.
size_t rowGrain(int64_t dim) { return size_t(std::max<int64_t>(1, 8192 / std::max<int64_t>(dim, 1))); }

}  // namespace

void layerNorm(const float* x, int64_t rows, int64_t dim, const float* weight, const float* bias, float eps,
               float* out) {
  detail::parallelFor(int64_t(rows), rowGrain(dim), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const float* xr = x + int64_t(r) * dim;
      float* o = out + int64_t(r) * dim;
      const float mean = sumOf(xr, dim) / float(dim);
      // The variance is taken about the mean already computed, in a second pass over the row.
      const float var = sumSquaredDeviation(xr, mean, dim) / float(dim);
      const float inv = 1.f / std::sqrt(var + eps);
      for (int64_t i = 0; i < dim; ++i) o[i] = (xr[i] - mean) * inv;
      if (weight)
        for (int64_t i = 0; i < dim; ++i) o[i] *= weight[i];
      if (bias)
        for (int64_t i = 0; i < dim; ++i) o[i] += bias[i];
    }
  });
}

void rmsNorm(const float* x, int64_t rows, int64_t dim, const float* weight, float eps, float* out) {
  detail::parallelFor(int64_t(rows), rowGrain(dim), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const float* xr = x + int64_t(r) * dim;
      float* o = out + int64_t(r) * dim;
      // The row's dot product with itself is its sum of squares.
      const float inv = 1.f / std::sqrt(dotProduct(xr, xr, dim) / float(dim) + eps);
      for (int64_t i = 0; i < dim; ++i) o[i] = xr[i] * inv * (weight ? weight[i] : 1.f);
    }
  });
}

}  // namespace mlx::core::kernels
