#pragma once
// Single-precision matrix products over OpenBLAS.
//
// Threading policy: OpenBLAS runs single-threaded, always. A product is cut into tiles of C, and the array
// layer's one pool computes the tiles, each with its own sgemm call. Column tiles depend only on the shape and
// row tiles start on rows where a split gives the bits of one call, so the machine is never oversubscribed, no
// op has a threading of its own, and results do not depend on the number of threads (OpenBLAS's own threading
// changes the rounding with the thread count). Inside a pool job the tiles run inline.
#include <cstdint>
#include <functional>

namespace mlx::core::kernels {

// A row-major matrix, or (transposed) the transpose of the row-major matrix stored at `data`.
// `ld` is the distance in elements between consecutive stored rows.
struct MatrixOperand {
  const float* data;
  int64_t ld;
  bool transposed;
};

// Whether a split between columns gives the bits of one call on the kernel OpenBLAS runs: the x86-64 kernels the
// tile test has passed on (the AVX-512, AVX and SSE ones), not the AVX2 ones, which round some columns by their
// position in the call, nor any it could not run (the Bulldozer family, Opteron) or that is not x86-64. Elsewhere
// columns are cut on the shape alone, and products wider than a column tile differ from one call in the last bits.
bool columnSplitsMatch();

// c[M, N] (row stride ldc) = alpha * op(a)[M, K] · op(b)[K, N] + beta * c. With beta == 0, c need not be
// initialised. Rows of one are computed as matrix-vector products.
void gemm(int64_t M, int64_t N, int64_t K, float alpha, MatrixOperand a, MatrixOperand b, float beta, float* c,
          int64_t ldc);

// `batch` products; product i reads a.data + aOffsets[i], b.data + bOffsets[i] and writes c + i * cStride.
void gemmBatched(int64_t batch, int64_t M, int64_t N, int64_t K, float alpha, MatrixOperand a, const int64_t* aOffsets,
                 MatrixOperand b, const int64_t* bOffsets, float beta, float* c, int64_t ldc, int64_t cStride);

// make(j0, j1, rows) writes rows [j0, j1) of an N x K matrix, K elements each, to `rows`.
using RowMaker = std::function<void(int64_t j0, int64_t j1, float* rows)>;

// c[M, N] = a[M, K] · bᵀ with the gemm's bits, b the N x K matrix whose rows `make` writes (a quantized matrix
// dequantized): each tile makes the rows it multiplies into a buffer of its thread's own. Rows made by some
// cores and read by others (a shared buffer of the whole matrix) were written and read at a fraction of the
// speed of a core's own. False, with nothing computed, where that would not pay: a tile's rows would need more
// than 2 MiB, or the product has so many row tiles that the rows would be made too many times over.
bool gemmMadeRows(int64_t M, int64_t N, int64_t K, MatrixOperand a, const RowMaker& make, float* c, int64_t ldc);

}  // namespace mlx::core::kernels
