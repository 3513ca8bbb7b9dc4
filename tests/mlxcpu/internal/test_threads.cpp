// The parallel kernels give the same bits whether they run on the pool or on one thread.
#include <gtest/gtest.h>

#include <utility>

#include "Internal.h"
#include "TestUtil.h"

namespace {

// Runs `f` inside a pool job, where every nested parallelFor runs inline on one thread.
template <class F>
auto singleThreaded(F f) {
  decltype(f()) result;
  mx::detail::parallelFor(2, 1, [&](int64_t begin, int64_t) {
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
    const auto a = farr(ramp(c.M * c.K, 60), {c.M, c.K});
    const auto w = farr(ramp(c.N * c.K, 61), {c.N, c.K});
    const auto one = singleThreaded([&] { return floats(mx::matmul(a, mx::transpose(w))); });
    for (int run = 0; run < 3; ++run)
      EXPECT_EQ(floats(mx::matmul(a, mx::transpose(w))), one) << c.M << "x" << c.K << "x" << c.N;
  }
}

TEST(Convolution, ResultsDoNotDependOnTheNumberOfThreads) {
  const auto x = mx::array(ramp(1 * 200 * 64, 60).data(), {1, 200, 64});
  const auto depthwise = mx::array(ramp(64 * 9, 61).data(), {64, 9, 1});
  const auto dense = mx::array(ramp(32 * 3 * 64, 62).data(), {32, 3, 64});
  const auto compute = [&] {
    return std::make_pair(floats(mx::conv1d(x, depthwise, 1, 4, 1, 64)), floats(mx::conv1d(x, dense, 2, 1)));
  };
  const auto many = compute();
  const auto one = singleThreaded(compute);
  EXPECT_EQ(many.first, one.first);
  EXPECT_EQ(many.second, one.second);
}

}  // namespace
