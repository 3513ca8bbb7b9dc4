#include "kernels/Gemm.h"

#include <cblas.h>

#include <algorithm>
#include <mutex>

#include "Internal.h"

namespace mlx::core::kernels {

namespace {

// Tile sizes: large enough that packing the operands is a small share of a tile's work, small enough that a
// model-sized product gives every core several tiles.
constexpr int64_t kTileRows = 256, kTileCols = 512;
// Products below this many multiply-adds are one tile: splitting them costs more than it saves.
constexpr int64_t kSmallProduct = int64_t(1) << 18;

void useSingleThreadedBlas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

// BLAS insists that a leading dimension covers a stored row even when there is only one row to step over.
MatrixOperand normalised(MatrixOperand m, int64_t rows, int64_t cols) {
  const int64_t storedRows = m.transposed ? cols : rows, storedCols = m.transposed ? rows : cols;
  if (storedRows <= 1) m.ld = std::max<int64_t>({m.ld, storedCols, 1});
  return m;
}

void tile(int64_t M, int64_t N, int64_t K, float alpha, MatrixOperand a, MatrixOperand b, float beta, float* c,
          int64_t ldc) {
  if (K == 0) {
    for (int64_t i = 0; i < M; ++i)
      for (int64_t j = 0; j < N; ++j) c[i * ldc + j] = beta == 0.f ? 0.f : beta * c[i * ldc + j];
    return;
  }
  a = normalised(a, M, K);
  b = normalised(b, K, N);
  if (M == 1) {
    ldc = std::max(ldc, N);
    const int64_t incx = a.transposed ? a.ld : 1;
    if (b.transposed)
      cblas_sgemv(CblasRowMajor, CblasNoTrans, int(N), int(K), alpha, b.data, int(b.ld), a.data, int(incx), beta, c, 1);
    else
      cblas_sgemv(CblasRowMajor, CblasTrans, int(K), int(N), alpha, b.data, int(b.ld), a.data, int(incx), beta, c, 1);
    return;
  }
  if (N == 1) {
    const int64_t incx = b.transposed ? 1 : b.ld;
    if (a.transposed)
      cblas_sgemv(CblasRowMajor, CblasTrans, int(K), int(M), alpha, a.data, int(a.ld), b.data, int(incx), beta, c,
                  int(ldc));
    else
      cblas_sgemv(CblasRowMajor, CblasNoTrans, int(M), int(K), alpha, a.data, int(a.ld), b.data, int(incx), beta, c,
                  int(ldc));
    return;
  }
  cblas_sgemm(CblasRowMajor, a.transposed ? CblasTrans : CblasNoTrans, b.transposed ? CblasTrans : CblasNoTrans, int(M),
              int(N), int(K), alpha, a.data, int(a.ld), b.data, int(b.ld), beta, c, int(ldc));
}

// The operand from row r0 (or column c0) of op(m) on.
MatrixOperand rowsFrom(MatrixOperand m, int64_t r0) {
  m.data += m.transposed ? r0 : r0 * m.ld;
  return m;
}
MatrixOperand colsFrom(MatrixOperand m, int64_t c0) {
  m.data += m.transposed ? c0 * m.ld : c0;
  return m;
}

}  // namespace

void gemm(int64_t M, int64_t N, int64_t K, float alpha, MatrixOperand a, MatrixOperand b, float beta, float* c,
          int64_t ldc) {
  const int64_t zero = 0;
  gemmBatched(1, M, N, K, alpha, a, &zero, b, &zero, beta, c, ldc, 0);
}

void gemmBatched(int64_t batch, int64_t M, int64_t N, int64_t K, float alpha, MatrixOperand a, const int64_t* aOffsets,
                 MatrixOperand b, const int64_t* bOffsets, float beta, float* c, int64_t ldc, int64_t cStride) {
  if (batch == 0 || M == 0 || N == 0) return;
  useSingleThreadedBlas();
  const bool small = M * N * std::max<int64_t>(K, 1) < kSmallProduct;
  const int64_t tm = small ? M : std::min(M, kTileRows), tn = small ? N : std::min(N, kTileCols);
  const int64_t rowTiles = (M + tm - 1) / tm, colTiles = (N + tn - 1) / tn, perBatch = rowTiles * colTiles;
  detail::parallelFor(batch * perBatch, 1, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t i = t / perBatch, r = (t % perBatch) / colTiles, q = t % colTiles;
      const int64_t i0 = r * tm, j0 = q * tn;
      MatrixOperand ai = a, bi = b;
      ai.data += aOffsets[i];
      bi.data += bOffsets[i];
      tile(std::min(tm, M - i0), std::min(tn, N - j0), K, alpha, rowsFrom(ai, i0), colsFrom(bi, j0), beta,
           c + i * cStride + i0 * ldc + j0, ldc);
    }
  });
}

}  // namespace mlx::core::kernels
