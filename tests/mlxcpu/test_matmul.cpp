// Matrix products: the sgemm wrapper on raw buffers, then matmul/addmm with mlx's shape rules, operand views
// read in place or copied, half-precision operands, errors, and independence from the number of threads.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <functional>
#include <vector>

#include "Internal.h"
#include "kernels/Gemm.h"
#include "TestUtil.h"

namespace mx = mlx::core;

namespace {

mx::array fromValues(const std::vector<float>& v, mx::Shape s) { return mx::array(v.data(), s, mx::float32); }

// An empty shape gives 1, the element count of a 0-d array.
size_t elementCount(const mx::Shape& s) {
  size_t n = 1;
  for (auto d : s) n *= size_t(d);
  return n;
}

// Row-major [batch..., rows, cols] reference product with numpy broadcasting of the batch axes.
struct Dense {
  // Dense holds row-major values with their shape; at() maps an index in the output's batch axes
  // to this operand's element.
  std::vector<float> v;
  mx::Shape shape;
  float at(const std::vector<int>& batch, int r, int c) const {
    size_t nd = shape.size(), off = 0, stride = 1;
    // A 1-D operand is treated as a single row of cols elements.
    const int rows = nd >= 2 ? shape[nd - 2] : 1, cols = shape[nd - 1];
    off = size_t(r) * size_t(cols) + size_t(c);
    stride = size_t(rows) * size_t(cols);
    // pad is how many leading output batch axes this operand lacks: with output batch {2, 4} and
    // operand shape {4, 5, 6}, pad is 1 and its axis 0 reads batch[1].
    const size_t pad = batch.size() - (nd >= 2 ? nd - 2 : 0);
    // Walks the operand's batch axes from innermost outward, growing the stride by each axis size;
    // an axis of size 1 always reads index 0, which is numpy broadcasting.
    for (size_t d = nd >= 2 ? nd - 2 : 0; d-- > 0;) {
      const int i = shape[d] == 1 ? 0 : batch[pad + d];
      off += size_t(i) * stride;
      stride *= size_t(shape[d]);
    }
    return v[off];
  }
};

void expectNear(const std::vector<float>& got, const std::vector<double>& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  // Tolerance is relative, tol·(1 + |want|), as in the FFT tests.
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << what << " at " << i;
}

// ---------------------------------------------------------------- raw sgemm wrapper

struct GemmCase {
  int M, N, K;
  // ta means a is stored K×M and read transposed, tb that b is stored N×K.
  bool ta, tb;
  int padA, padB, padC;  // extra elements per stored row
  float alpha, beta;
};

TEST(GemmKernel, TransposedPaddedAndDegenerateShapes) {
  const std::vector<GemmCase> cases = {
      {5, 7, 3, false, false, 0, 0, 0, 1.f, 0.f},
      {5, 7, 3, true, false, 2, 0, 1, 1.f, 0.f},
      {5, 7, 3, false, true, 0, 3, 0, 2.f, 0.5f},
      {5, 7, 3, true, true, 1, 1, 2, -1.f, 1.f},
      {1, 9, 4, false, true, 0, 2, 0, 1.f, 0.f},   // one row: matrix-vector
      {1, 9, 4, true, false, 3, 0, 0, 1.f, 1.f},   // one row read down a column of a
      {6, 1, 4, false, false, 1, 2, 3, 1.f, 0.f},  // one column
      {6, 1, 4, true, true, 0, 0, 0, 0.5f, 2.f},
      {3, 4, 0, false, false, 0, 0, 0, 1.f, 3.f},  // no inner dimension: c = beta * c
  };
  for (const auto& c : cases) {
    // The stored shape follows the flag, and each stored row is padded by padA floats, so lda
    // exceeds the row length.
    const int aRows = c.ta ? c.K : c.M, aCols = c.ta ? c.M : c.K, lda = aCols + c.padA;
    const int bRows = c.tb ? c.N : c.K, bCols = c.tb ? c.K : c.N, ldb = bCols + c.padB;
    const int ldc = c.N + c.padC;
    // The extra element means that with K 0 and lda 0 each buffer still holds one element.
    const auto a = ramp(size_t(aRows * lda + 1), 1), b = ramp(size_t(bRows * ldb + 1), 2);
    auto cv = ramp(size_t(c.M * ldc + 1), 3);
    // want starts as a copy of C, so the padding entries, which gemm must leave alone, are
    // compared against their old values.
    std::vector<double> want(cv.begin(), cv.end());
    for (int i = 0; i < c.M; ++i)
      for (int j = 0; j < c.N; ++j) {
        double s = 0;
        for (int k = 0; k < c.K; ++k)
          s += double(c.ta ? a[size_t(k * lda + i)] : a[size_t(i * lda + k)]) *
               (c.tb ? b[size_t(j * ldb + k)] : b[size_t(k * ldb + j)]);
        // C = alpha·op(A)·op(B) + beta·C; in the K 0 case s stays 0, so with beta 3 every entry of
        // C is just tripled.
        want[size_t(i * ldc + j)] = c.alpha * s + c.beta * cv[size_t(i * ldc + j)];
      }
    // Each operand is passed as {pointer, leading dimension, transposed}.
    mx::kernels::gemm(c.M, c.N, c.K, c.alpha, {a.data(), lda, c.ta}, {b.data(), ldb, c.tb}, c.beta, cv.data(), ldc);
    expectNear(cv, want, 1e-5, "M" + std::to_string(c.M) + " N" + std::to_string(c.N) + " K" + std::to_string(c.K));
  }
}

// ---------------------------------------------------------------- matmul

struct MatmulCase {
  std::string name;
  mx::Shape a, b;
};

// Reference product for numpy shapes: a 1-D a is one row, and a 1-D b is a column read straight
// from b.v.
std::vector<double> reference(const Dense& a, const Dense& b, const mx::Shape& outShape) {
  const int K = a.shape.back();
  const bool aVec = a.shape.size() == 1, bVec = b.shape.size() == 1;
  const int M = aVec ? 1 : a.shape[a.shape.size() - 2], N = bVec ? 1 : b.shape.back();
  // Batch axes are the output axes left after the matrix axes: for a {5} and b {3, 5, 2}, the
  // output is {3, 2}, batchDims is 2 − 0 − 1 = 1 and there are 3 batches.
  const size_t batchDims = outShape.size() - (aVec ? 0 : 1) - (bVec ? 0 : 1);
  size_t batches = 1;
  for (size_t d = 0; d < batchDims; ++d) batches *= size_t(outShape[d]);
  std::vector<double> out;
  for (size_t bi = 0; bi < batches; ++bi) {
    std::vector<int> idx(batchDims);
    size_t rem = bi;
    // Decodes bi into per-axis indices in row-major order, last axis fastest, matching the
    // output's flat layout.
    for (size_t d = batchDims; d-- > 0;) {
      idx[d] = int(rem % size_t(outShape[d]));
      rem /= size_t(outShape[d]);
    }
    for (int i = 0; i < M; ++i)
      for (int j = 0; j < N; ++j) {
        double s = 0;
        for (int k = 0; k < K; ++k) s += double(a.at(idx, aVec ? 0 : i, k)) * (bVec ? b.v[size_t(k)] : b.at(idx, k, j));
        out.push_back(s);
      }
  }
  return out;
}

TEST(Matmul, ShapesFollowNumpyRules) {
  const std::vector<MatmulCase> cases = {
      {"2-D", {7, 5}, {5, 3}},
      {"vector times matrix", {5}, {5, 3}},
      {"matrix times vector", {7, 5}, {5}},
      {"vector dot vector", {5}, {5}},
      {"batch times shared matrix", {4, 7, 5}, {5, 3}},
      {"shared matrix times batch", {7, 5}, {2, 5, 3}},
      {"broadcast batch axes", {2, 1, 3, 5}, {4, 5, 6}},
      {"vector times batch", {5}, {3, 5, 2}},
      {"one row per batch", {3, 1, 8}, {3, 8, 4}},
  };
  unsigned seed = 10;
  for (const auto& c : cases) {
    Dense a{ramp(elementCount(c.a), seed++), c.a};
    Dense b{ramp(elementCount(c.b), seed++), c.b};
    auto out = mx::matmul(fromValues(a.v, c.a), fromValues(b.v, c.b));
    EXPECT_EQ(out.dtype(), mx::float32) << c.name;
    expectNear(floats(out), reference(a, b, out.shape()), 1e-5, c.name);
  }
  // numpy drops the axis added to a 1-D operand: {5}·{5, 3} is {3}, and two vectors give a 0-d
  // result.
  EXPECT_EQ(mx::matmul(mx::zeros({5}), mx::zeros({5, 3})).shape(), (mx::Shape{3}));
  EXPECT_EQ(mx::matmul(mx::zeros({7, 5}), mx::zeros({5})).shape(), (mx::Shape{7}));
  EXPECT_EQ(mx::matmul(mx::zeros({5}), mx::zeros({5})).shape(), (mx::Shape{}));
  // The batch axes {2, 1} and {4} broadcast to {2, 4}.
  EXPECT_EQ(mx::matmul(mx::zeros({2, 1, 3, 5}), mx::zeros({4, 5, 6})).shape(), (mx::Shape{2, 4, 3, 6}));
}

TEST(Matmul, ViewsAreReadWhereTheyLie) {
  const int M = 6, K = 9, N = 4;
  const auto av = ramp(size_t(M * K), 20), wv = ramp(size_t(N * K), 21);
  // w is stored [N, K], so transpose(w) is a K×N view over the same data.
  const auto a = fromValues(av, {M, K}), w = fromValues(wv, {N, K});
  std::vector<double> want(size_t(M * N), 0);
  for (int i = 0; i < M; ++i)
    for (int j = 0; j < N; ++j)
      for (int k = 0; k < K; ++k) want[size_t(i * N + j)] += double(av[size_t(i * K + k)]) * wv[size_t(j * K + k)];
  // a Linear weight [out, in] used as transpose(W)
  expectNear(floats(mx::matmul(a, mx::transpose(w))), want, 1e-5, "transposed weight");
  // both operands transposed views of transposed data
  expectNear(floats(mx::matmul(mx::transpose(mx::contiguous(mx::transpose(a))), mx::transpose(w))), want, 1e-5,
             "transposed left operand");
  // a strided slice (every other column) cannot be handed to BLAS and is packed first
  const auto wide = fromValues(ramp(size_t(M * 2 * K), 22), {M, 2 * K});
  // Stride 2 along the columns picks K columns, each two floats apart.
  const auto everyOther = mx::slice(wide, mx::Shape{0, 0}, mx::Shape{M, 2 * K}, mx::Shape{1, 2});
  const auto packed = mx::contiguous(everyOther);
  // The view must give exactly the same floats as its packed copy.
  EXPECT_EQ(floats(mx::matmul(everyOther, mx::transpose(w))), floats(mx::matmul(packed, mx::transpose(w))));
  // a broadcast operand (row stride 0)
  const auto row = fromValues(ramp(size_t(K), 23), {1, K});
  // Every row of this view reads the same K values.
  const auto rows = mx::broadcast_to(row, {M, K});
  EXPECT_EQ(floats(mx::matmul(rows, mx::transpose(w))), floats(mx::matmul(mx::contiguous(rows), mx::transpose(w))));
  // the batch axes of q·kᵀ-style operands taken through a transpose of [B, L, H, D]
  const auto x = fromValues(ramp(size_t(2 * 5 * 3 * 4), 24), {2, 5, 3, 4});
  // heads is a [2, 3, 5, 4] view whose batch axes are not contiguous in memory; scores is [2, 3,
  // 5, 5].
  const auto heads = mx::transpose(x, {0, 2, 1, 3});
  const auto scores = mx::matmul(heads, mx::transpose(heads, {0, 1, 3, 2}));
  EXPECT_EQ(floats(scores),
            floats(mx::matmul(mx::contiguous(heads), mx::contiguous(mx::transpose(heads, {0, 1, 3, 2})))));
}

TEST(Matmul, HalfPrecisionOperandsComputeInFloat32) {
  const int M = 4, K = 16, N = 5;
  const auto av = ramp(size_t(M * K), 30), bv = ramp(size_t(K * N), 31);
  struct DtypeCase {
    mx::Dtype a, b, out;
  };
  // Two operands of the same half type keep it, while mixed types give float32.
  for (const auto& c : std::vector<DtypeCase>{{mx::bfloat16, mx::bfloat16, mx::bfloat16},
                                              {mx::float16, mx::float16, mx::float16},
                                              {mx::float32, mx::bfloat16, mx::float32},
                                              {mx::float16, mx::bfloat16, mx::float32}}) {
    const auto a = mx::astype(fromValues(av, {M, K}), c.a), b = mx::astype(fromValues(bv, {K, N}), c.b);
    const auto out = mx::matmul(a, b);
    EXPECT_EQ(out.dtype(), c.out);
    // the reference uses the rounded operands, so only the final rounding differs
    const auto ar = floats(a), br = floats(b);
    std::vector<double> want(size_t(M * N), 0);
    for (int i = 0; i < M; ++i)
      for (int j = 0; j < N; ++j)
        for (int k = 0; k < K; ++k) want[size_t(i * N + j)] += double(ar[size_t(i * K + k)]) * br[size_t(k * N + j)];
    // The tolerance follows the output dtype's precision.
    expectNear(floats(out), want, c.out == mx::bfloat16 ? 8e-3 : (c.out == mx::float16 ? 1e-3 : 1e-5), "dtype case");
  }
}

TEST(Matmul, ConvertsAHalfPrecisionWeightOnlyOnce) {
  const auto w = mx::astype(fromValues(ramp(64 * 32, 40), {64, 32}), mx::bfloat16);
  const auto x = fromValues(ramp(32, 41), {1, 32});
  mx::matmul(x, mx::transpose(w));
  // asFloat32 is called on w only after the first product, and must then return the same buffer as
  // after the second, so the converted weight is kept between calls.
  const auto first = mx::detail::asFloat32(w);
  mx::matmul(x, mx::transpose(w));
  EXPECT_EQ(mx::detail::asFloat32(w).data<float>(), first.data<float>());
}

TEST(Addmm, ScalesAndBroadcastsTheAddend) {
  const int M = 5, K = 6, N = 3;
  const auto av = ramp(size_t(M * K), 50), bv = ramp(size_t(K * N), 51);
  const auto full = ramp(size_t(M * N), 52), row = ramp(size_t(N), 53);
  struct AddCase {
    std::string name;
    std::vector<float> c;
    mx::Shape shape;
    float alpha, beta;
  };
  for (const auto& c :
       std::vector<AddCase>{{"bias row", row, {N}, 1.f, 1.f},
                            {"full addend", full, {M, N}, 1.f, 1.f},
                            {"alpha and beta", full, {M, N}, 0.5f, -2.f},
                            {"column addend", std::vector<float>(row.begin(), row.begin() + 1), {1}, 2.f, 3.f},
                            {"beta zero", full, {M, N}, 1.5f, 0.f}}) {
    std::vector<double> want(size_t(M * N));
    for (int i = 0; i < M; ++i)
      for (int j = 0; j < N; ++j) {
        double s = 0;
        for (int k = 0; k < K; ++k) s += double(av[size_t(i * K + k)]) * bv[size_t(k * N + j)];
        // The addend broadcasts: a 2-D addend is read at (i, j), an {N} row at j, and a {1} addend
        // gives its one value everywhere.
        const float cv = c.shape.size() == 2 ? c.c[size_t(i * N + j)] : c.c[c.c.size() == 1 ? 0 : size_t(j)];
        want[size_t(i * N + j)] = c.alpha * s + c.beta * cv;
      }
    const auto out =
        mx::addmm(fromValues(c.c, c.shape), fromValues(av, {M, K}), fromValues(bv, {K, N}), c.alpha, c.beta);
    expectNear(floats(out), want, 1e-5, c.name);
  }
  // With all bfloat16 inputs the result stays bfloat16.
  EXPECT_EQ(
      mx::addmm(mx::zeros({3}, mx::bfloat16), mx::zeros({2, 4}, mx::bfloat16), mx::zeros({4, 3}, mx::bfloat16)).dtype(),
      mx::bfloat16);
}

TEST(Matmul, RejectsBadArgumentsNamingTheShapes) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"inner mismatch",
       [] {
         mx::matmul(mx::zeros({2, 3}), mx::zeros({4, 5}));
       }},
      {"0-d operand",
       [] {
         mx::matmul(mx::array(1.f), mx::zeros({1, 1}));
       }},
      {"integer operands",
       [] {
         mx::matmul(mx::zeros({2, 2}, mx::int32), mx::zeros({2, 2}, mx::int32));
       }},
      {"batch mismatch",
       [] {
         mx::matmul(mx::zeros({2, 3, 4}), mx::zeros({3, 4, 5}));
       }},
      {"addend mismatch",
       [] {
         mx::addmm(mx::zeros({4}), mx::zeros({2, 3}), mx::zeros({3, 5}));
       }},
  };
  // Each bad call must throw invalid_argument specifically.
  for (const auto& [name, call] : cases) EXPECT_THROW(call(), std::invalid_argument) << name;
  try {
    mx::matmul(mx::zeros({2, 3}), mx::zeros({4, 5}));
  } catch (const std::invalid_argument& e) {
    // The message must print both shapes, as "(2,3)" and "(4,5)".
    EXPECT_NE(std::string(e.what()).find("(2,3)"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("(4,5)"), std::string::npos) << e.what();
  }
}

// Runs `f` inside a pool job, where every nested parallelFor runs inline on one thread.
template <class F>
auto singleThreaded(F f) {
  // result is default-constructed first, so f's return type must allow that.
  decltype(f()) result;
  mx::detail::parallelFor(2, 1, [&](int64_t begin, int64_t) {
    // Only the chunk that begins at 0 calls f.
    if (begin == 0) result = f();
  });
  return result;
}

TEST(Matmul, ResultsDoNotDependOnTheNumberOfThreads) {
  // One shape for each way a product is split: row tiles of a tall product, the finer row split of a product
  // over few rows, and the slices of matrix-vector products either way round. Repeated, since products
  // running on several threads at once could also disturb each other.
  struct Case {
    int M, K, N;
  };
  const Case cases[] = {{300, 256, 512}, {129, 512, 512}, {1, 256, 512}, {1, 1536, 384}, {384, 1536, 1}};
  for (const auto& c : cases) {
    const auto a = fromValues(ramp(c.M * c.K, 60), {c.M, c.K});
    const auto w = fromValues(ramp(c.N * c.K, 61), {c.N, c.K});
    // The single-threaded result is the reference; three later runs with the usual threading must
    // match it bit for bit.
    const auto one = singleThreaded([&] { return floats(mx::matmul(a, mx::transpose(w))); });
    for (int run = 0; run < 3; ++run)
      EXPECT_EQ(floats(mx::matmul(a, mx::transpose(w))), one) << c.M << "x" << c.K << "x" << c.N;
  }
}

}  // namespace
