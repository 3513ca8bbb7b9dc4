#include "kernels/Gemm.h"

#include <cblas.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <string_view>
#include <vector>

#include "Internal.h"

namespace mlx::core::kernels {

bool columnSplitsMatch() {
  static const bool match = [] {
    static constexpr std::string_view kMatching[] = {"SkylakeX", "Cooperlake", "Sandybridge", "Nehalem", "Core2",
                                                     "Penryn", "Dunnington", "Prescott", "Atom", "Nano", "Barcelona"};
    const std::string_view core = openblas_get_corename();
    return std::find(std::begin(kMatching), std::end(kMatching), core) != std::end(kMatching);
  }();
  return match;
}

namespace {

// Every tile is computed by its own sgemm call, and what a call computes for an element of C depends on more
// than the element: OpenBLAS's kernels unroll rows in blocks whose remainders take other code (the AVX2 kernels
// round rows differently unless a split falls on a multiple of 12, the SSE kernels of 2; 24 serves all), and on
// AVX-512 products of at most 100^3 multiply-adds take other kernels with another summation order. So rows are
// split on multiples of kRowStep only and no tile falls below kMinTileWork: a product's row tiles then give
// the bits of one call on every kernel Debian's OpenBLAS picks. Column splits do so for the AVX-512, AVX and SSE
// kernels but not the AVX2 ones (Haswell, Zen), which round some columns by their position in the call; there
// columns are kTileCols wide whatever the pool, and a product wider than that differs from one call in the last
// bits, though still not with the number of threads. Splitting such products by rows only measured a third
// slower at 8 threads: model-sized products then have too few tiles to keep every thread busy. Where column
// splits keep one call's bits, columns are cut down to kNarrowestCols when that keeps more threads busy: the
// encoder's 126 frames make at most six row tiles, so a product into 512 outputs ran on six threads.
constexpr int64_t kRowStep = 24;
// Tiles of C: large enough that packing the operands is a small share of a tile's work, small enough that a
// tall product gives every core several tiles.
constexpr int64_t kTileRows = 10 * kRowStep, kTileCols = 512, kNarrowestCols = 128;
constexpr int64_t kMinTileWork = int64_t(1) << 20;
// Products below this many multiply-adds are one tile: splitting them costs more than it saves.
constexpr int64_t kSmallProduct = int64_t(1) << 18;
// A matrix-vector product reads its whole matrix for few operations: above this size (a 64 KiB matrix) its
// slices already pay for a dispatch, and a decoder layer's 384 x 384 products are not left to one thread.
constexpr int64_t kSmallVectorProduct = int64_t(1) << 14;
// Rows are split, on multiples of kRowStep, into the tiles whose rounds on the pool's threads cost least: a
// tile costs its multiply-adds and, kPackCost each, the elements of both operands it packs, since each row
// tile packs the right operand again. So a product over few rows (the encoder's 126 frames of 10 s) still
// keeps every thread busy. Row splits on multiples of kRowStep give the bits of one call, so this may follow
// the pool's size; columns, whose splits need not, depend on the shape alone.
constexpr int64_t kPackCost = 8;
// Matrix-vector products are memory-bound: they are cut into slices of this many outputs, and each chunk of
// the pool reads its consecutive slices in one call. Only where each output is one row's dot product with the
// vector (the matrix stored with the vector's length as its rows' length) does sgemv's result for an output not
// depend on the slices; the other layout sums columns into all outputs at once, and the outputs of a slice then
// differ in the last bits from those of one call, with the number of threads.
constexpr int64_t kVectorSlice = 64;

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
int64_t roundUp(int64_t a, int64_t b) { return ceilDiv(a, b) * b; }

// `rowTiles` x `colTiles` tiles of `rows` x `cols` elements; the last row and the last column of tiles extend to
// the end of C, so they may be larger (never smaller than kMinTileWork, nor one row or column: that would be
// a matrix-vector product).
struct Tiling {
  int64_t rows, cols, rowTiles, colTiles;
};

// Rows fall on multiples of kRowStep, and columns depend on the shape only where their splits do not give one
// call's bits, so every element gets the bits it gets on any number of threads.
// `dotProducts`: a matrix-vector product in the dot-product form, whose outputs may be sliced (above).
Tiling tilingFor(int64_t batch, int64_t M, int64_t N, int64_t K, int64_t threads, bool dotProducts) {
  K = std::max<int64_t>(K, 1);
  const bool vector = M == 1 || N == 1;
  if (M * N * K < (vector ? kSmallVectorProduct : kSmallProduct) || (vector && !dotProducts)) return {M, N, 1, 1};
  if (M == 1) return {1, std::min(N, kVectorSlice), 1, ceilDiv(N, kVectorSlice)};
  if (N == 1) return {std::min(M, kVectorSlice), 1, ceilDiv(M, kVectorSlice), 1};
  const auto cost = [&](int64_t rows, int64_t cols) {
    const int64_t rounds = ceilDiv(batch * ceilDiv(M, rows) * ceilDiv(N, cols), threads);
    return rounds * (rows * cols * K + kPackCost * (rows * K + K * cols));
  };
  // The cheapest rows for tiles `cols` wide.
  const auto rowsFor = [&](int64_t cols) {
    // Tiles taller than kTileRows only where they keep every thread busy.
    const int64_t tallest = std::max(kTileRows, roundUp(ceilDiv(batch * M * ceilDiv(N, cols), threads), kRowStep));
    // No tile below kMinTileWork, which also keeps such products' bits those of one call.
    int64_t best = std::min(M, std::max(tallest, roundUp(ceilDiv(kMinTileWork, cols * K), kRowStep)));
    for (int64_t rows = std::min(roundUp(M, kRowStep), tallest) - kRowStep; rows >= kRowStep; rows -= kRowStep)
      if (rows * cols * K >= kMinTileWork && cost(rows, cols) < cost(best, cols)) best = rows;
    return best;
  };
  Tiling t{rowsFor(std::min(N, kTileCols)), std::min(N, kTileCols), 0, 0};
  if (columnSplitsMatch())
    for (int64_t cols = t.cols / 2; cols >= kNarrowestCols; cols /= 2) {
      const int64_t rows = rowsFor(cols);
      if (rows * cols * K >= kMinTileWork && cost(rows, cols) < cost(t.rows, t.cols)) t.rows = rows, t.cols = cols;
    }
  t.rowTiles = ceilDiv(M, t.rows);
  t.colTiles = ceilDiv(N, t.cols);
  const auto last = [](int64_t length, int64_t size, int64_t tiles) { return length - (tiles - 1) * size; };
  for (;;) {
    const int64_t lastRows = last(M, t.rows, t.rowTiles), lastCols = last(N, t.cols, t.colTiles);
    const int64_t minRows = std::min(lastRows, t.rows), minCols = std::min(lastCols, t.cols);
    if (minRows * minCols * K >= kMinTileWork && minRows > 1 && minCols > 1) break;
    // The shorter remainder joins the tiles before it.
    if (t.rowTiles > 1 && (t.colTiles == 1 || lastRows * t.cols <= lastCols * t.rows))
      --t.rowTiles;
    else if (t.colTiles > 1)
      --t.colTiles;
    else
      break;
  }
  return t;
}

// The threaded OpenBLAS build, set to one thread: Debian's serial build has no locking around its buffers, and
// products issued by several pool threads at once then corrupt each other's results.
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

namespace {

// A made right operand's tile needs at most this many floats (2 MiB): beyond it, every pool thread would keep a
// buffer of that size, and the rows no longer stay in its core's cache beside the product's own buffers.
constexpr int64_t kMaxMadeFloats = int64_t(1) << 19;
// Each row tile makes its columns' rows again, so a product of more row tiles makes its matrix that many times.
// One shared copy, made by every thread and read by others, measured five to ten times slower to make than a
// core's own; beyond this many row tiles it is the cheaper (the encoder's 251-frame and 4096-input products).
constexpr int64_t kMaxMadeRepeats = 4;

// The tiles of `t`, run on the pool. With `make`, b is the transposed N x K matrix whose rows each tile makes
// for itself into its thread's buffer.
void runTiles(const Tiling& t, int64_t batch, int64_t M, int64_t N, int64_t K, float alpha, MatrixOperand a,
              const int64_t* aOffsets, MatrixOperand b, const int64_t* bOffsets, float beta, float* c, int64_t ldc,
              int64_t cStride, const RowMaker* make) {
  const int64_t perBatch = t.rowTiles * t.colTiles;
  // Consecutive slices of a matrix-vector product (tiles one row tall or one column wide) are one call.
  const bool rowVector = t.rows == 1, columnVector = !rowVector && t.cols == 1;
  // The pool's chunks (a few per thread) balance the load when a thread is held up, which on a shared machine
  // costs more than the extra calls: one run of slices per thread measured slower.
  detail::parallelFor(batch * perBatch, 1, [&](int64_t t0, int64_t t1) {
    thread_local std::vector<float> made;
    while (t0 < t1) {
      const int64_t i = t0 / perBatch, r = (t0 % perBatch) / t.colTiles, q = t0 % t.colTiles;
      const int64_t span = rowVector      ? std::min(t1 - t0, t.colTiles - q)
                           : columnVector ? std::min(t1 - t0, t.rowTiles - r)
                                          : 1;
      const int64_t rowSpan = columnVector ? span : 1, colSpan = rowVector ? span : 1;
      const int64_t i0 = r * t.rows, j0 = q * t.cols;
      const int64_t rowEnd = r + rowSpan == t.rowTiles ? M : i0 + rowSpan * t.rows;
      const int64_t colEnd = q + colSpan == t.colTiles ? N : j0 + colSpan * t.cols;
      MatrixOperand ai = a, bi = b;
      ai.data += aOffsets[i];
      if (make) {
        made.resize(size_t((colEnd - j0) * K));
        (*make)(j0, colEnd, made.data());
        bi = {made.data(), K, true};
      } else {
        bi.data += bOffsets[i];
        bi = colsFrom(bi, j0);
      }
      tile(rowEnd - i0, colEnd - j0, K, alpha, rowsFrom(ai, i0), bi, beta, c + i * cStride + i0 * ldc + j0, ldc);
      t0 += span;
    }
  });
}

// OpenBLAS set to one thread (once), and the tiles of `batch` products op(a) . op(b) on this pool.
Tiling poolTiling(int64_t batch, int64_t M, int64_t N, int64_t K, const MatrixOperand& a, const MatrixOperand& b) {
  useSingleThreadedBlas();
  const bool dotProducts = M == 1 ? b.transposed : !a.transposed;
  return tilingFor(batch, M, N, K, detail::ThreadPool::instance().size(), dotProducts);
}

}  // namespace

void gemmBatched(int64_t batch, int64_t M, int64_t N, int64_t K, float alpha, MatrixOperand a, const int64_t* aOffsets,
                 MatrixOperand b, const int64_t* bOffsets, float beta, float* c, int64_t ldc, int64_t cStride) {
  if (batch == 0 || M == 0 || N == 0) return;
  runTiles(poolTiling(batch, M, N, K, a, b), batch, M, N, K, alpha, a, aOffsets, b, bOffsets, beta, c, ldc, cStride,
           nullptr);
}

bool gemmMadeRows(int64_t M, int64_t N, int64_t K, MatrixOperand a, const RowMaker& make, float* c, int64_t ldc) {
  if (M == 0 || N == 0) return true;
  const MatrixOperand made{nullptr, K, true};
  const Tiling t = poolTiling(1, M, N, K, a, made);
  const int64_t widest = t.rows == 1 ? N : std::max(t.cols, N - (t.colTiles - 1) * t.cols);
  if (widest * K > kMaxMadeFloats || t.rowTiles > kMaxMadeRepeats) return false;
  const int64_t zero = 0;
  runTiles(t, 1, M, N, K, 1.f, a, &zero, made, nullptr, 0.f, c, ldc, 0, &make);
  return true;
}

}  // namespace mlx::core::kernels

// OpenBLAS takes the work buffer of every sgemm call, and of every sgemv call whose vectors are too long for its
// stack, from one table under one pthread mutex. The pool's threads start their slices of a product together,
// so they meet on that mutex, and a thread that finds it held sleeps in the kernel: a 1536 x 384 matrix-vector
// product took 105 us at 15 threads against 60 us at one. Here the callers take turns on a spinning lock around
// OpenBLAS's own functions (which its calls reach through the dynamic linker), so the mutex is never contended
// and the lock is held for the few hundred nanoseconds of a table look-up.
namespace {

std::atomic_flag blasBufferTurn = ATOMIC_FLAG_INIT;

struct BlasBufferTurn {
  BlasBufferTurn() {
    while (blasBufferTurn.test_and_set(std::memory_order_acquire))
      while (blasBufferTurn.test(std::memory_order_relaxed)) mlx::core::detail::cpuRelax();
  }
  ~BlasBufferTurn() { blasBufferTurn.clear(std::memory_order_release); }
};

template <typename Fn>
Fn openBlasFunction(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" void* blas_memory_alloc(int procpos) {
  static const auto next = openBlasFunction<void* (*)(int)>("blas_memory_alloc");
  BlasBufferTurn turn;
  return next(procpos);
}

extern "C" void blas_memory_free(void* buffer) {
  static const auto next = openBlasFunction<void (*)(void*)>("blas_memory_free");
  BlasBufferTurn turn;
  next(buffer);
}
