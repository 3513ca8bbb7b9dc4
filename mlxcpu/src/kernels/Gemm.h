#pragma once
// Single-precision matrix products over OpenBLAS.
//
// Threading policy: OpenBLAS runs single-threaded, always. A product is cut into tiles of C, and the array
// layer's one pool computes the tiles, each with its own sgemm call. Column tiles depend only on the shape and
// row tiles start on rows where a split gives the bits of one call, so the machine is never oversubscribed, no
// op has a threading of its own, and results do not depend on the number of threads (OpenBLAS's own threading
// changes the rounding with the thread count). Inside a pool job the tiles run inline.
#include <cstdint>

namespace mlx::core::kernels {

// A row-major matrix, or (transposed) the transpose of the row-major matrix stored at `data`.
// `ld` is the distance in elements between consecutive stored rows.
struct MatrixOperand {
  const float* data;
  int64_t ld;
  bool transposed;
};

// c[M, N] (row stride ldc) = alpha * op(a)[M, K] · op(b)[K, N] + beta * c. With beta == 0, c need not be
// initialised. Rows of one are computed as matrix-vector products.
void gemm(int64_t M, int64_t N, int64_t K, float alpha, MatrixOperand a, MatrixOperand b, float beta, float* c,
          int64_t ldc);

// `batch` products; product i reads a.data + aOffsets[i], b.data + bOffsets[i] and writes c + i * cStride.
void gemmBatched(int64_t batch, int64_t M, int64_t N, int64_t K, float alpha, MatrixOperand a, const int64_t* aOffsets,
                 MatrixOperand b, const int64_t* bOffsets, float beta, float* c, int64_t ldc, int64_t cStride);

}  // namespace mlx::core::kernels
