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
  const auto a = farr(ramp(300 * 256, 60), {300, 256});
  const auto w = farr(ramp(512 * 256, 61), {512, 256});
  const auto x1 = farr(ramp(256, 62), {1, 256});
  const auto many = floats(mx::matmul(a, mx::transpose(w)));
  const auto one = singleThreaded([&] { return floats(mx::matmul(a, mx::transpose(w))); });
  EXPECT_EQ(many, one);
  EXPECT_EQ(floats(mx::matmul(x1, mx::transpose(w))),
            singleThreaded([&] { return floats(mx::matmul(x1, mx::transpose(w))); }));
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
