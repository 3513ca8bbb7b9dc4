// Evaluation: ops build a graph and eval computes it, as in mlx.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "TestUtil.h"

TEST(Evaluation, ResultsAreComputedOnlyWhenForced) {
  mx::array a = mx::array({1.f, 2.f, 3.f});
  mx::array b = mx::exp(a) + mx::array(1.f);
  EXPECT_FALSE(b.is_available());
  EXPECT_EQ(b.shape(), mx::Shape{3});  // shape and dtype are known before evaluation
  EXPECT_EQ(b.dtype(), mx::float32);
  mx::eval(b);
  EXPECT_TRUE(b.is_available());
  EXPECT_FLOAT_EQ(values<float>(b)[2], std::exp(3.f) + 1.f);

  mx::array c = mx::sum(b * mx::array(0.f));
  EXPECT_FALSE(c.is_available());
  EXPECT_EQ(c.item<float>(), 0.f);  // item evaluates
  EXPECT_TRUE(c.is_available());
}

TEST(Evaluation, ShapeAndTypeErrorsComeWhenTheOpIsBuilt) {
  const mx::array a = mx::zeros({2, 3}), b = mx::zeros({4});
  EXPECT_THROW(mx::add(a, b), std::invalid_argument);
  EXPECT_THROW(mx::matmul(a, a), std::invalid_argument);
  EXPECT_THROW(mx::reshape(a, {5}), std::invalid_argument);
  EXPECT_ANY_THROW(mx::sum(a, 2));  // the exception types of these two differ between the libraries
  EXPECT_ANY_THROW(mx::bitwise_and(a, a));
}

TEST(Evaluation, ReadingAnUnevaluatedArrayIsRefused) {
  if (!onMlxcpu) GTEST_SKIP() << "mlx returns whatever the unallocated buffer holds";
  mx::array b = mx::array({1.f, 2.f}) * mx::array(2.f);
  EXPECT_THROW(b.data<float>(), std::runtime_error);
  b.eval();
  EXPECT_EQ(b.data<float>()[1], 4.f);
}

TEST(Evaluation, SharedInputsAreComputedOnceAndOutputsTogether) {
  mx::array x = mx::arange(6.f);
  mx::array shared = mx::square(x);
  mx::array p = shared + mx::array(1.f), q = shared * mx::array(2.f);
  mx::eval({p, q});
  EXPECT_TRUE(shared.is_available());
  EXPECT_EQ(values<float>(p), (std::vector<float>{1, 2, 5, 10, 17, 26}));
  EXPECT_EQ(values<float>(q), (std::vector<float>{0, 2, 8, 18, 32, 50}));
}

TEST(Evaluation, LongChainsAreEvaluatedAndReleasedWithoutDeepRecursion) {
  // A graph this deep would exhaust the stack if either evaluation or destruction recursed per node.
  constexpr int kDepth = 100000;
  mx::array x = mx::array(0.f);
  for (int i = 0; i < kDepth; ++i) x = x + mx::array(1.f);
  EXPECT_EQ(x.item<float>(), float(kDepth));

  mx::array never = mx::array(0.f);
  for (int i = 0; i < kDepth; ++i) never = never * mx::array(1.f);
}

TEST(Evaluation, IntermediatesAreFreedOnceTheirLastReaderHasRun) {
  constexpr int kElements = 1 << 20;  // 4 MiB each in float32
  mx::array x = mx::ones({kElements});
  mx::eval(x);
  const size_t base = mx::get_active_memory();
  mx::array y = x;
  for (int i = 0; i < 16; ++i) y = mx::exp(y) * mx::array(0.5f);
  mx::eval(y);
  // 32 intermediates of 4 MiB were computed; what is left is x and y.
  EXPECT_LE(mx::get_active_memory(), base + 2 * sizeof(float) * kElements);
}

// Chains of element-wise ops evaluated at once must give, bit for bit, what evaluating each op on its own
// gives: broadcast and transposed operands, a conversion, a comparison feeding where, half precision, and an
// intermediate the caller keeps (which must then be available and hold its own values).
TEST(Evaluation, ElementwiseChainsGiveTheValuesOfTheirOpsOneByOne) {
  const mx::array x = farr(ramp(3 * 1000, 7), {3, 1000}), row = farr(ramp(1000, 8), {1000}),
                  t = mx::transpose(farr(ramp(3 * 1000, 9), {1000, 3})), counts = mx::reshape(mx::arange(3000), {3, 1000});
  mx::eval({x, row, t, counts});
  struct Case {
    const char* name;
    std::function<mx::array(mx::array (*)(mx::array))> build;  // each op's result goes through the hook
  };
  const std::vector<Case> cases = {
      {"swish and residual", [&](auto h) { return h(h(x * h(mx::sigmoid(x))) * mx::array(0.5f) + row); }},
      {"transposed and broadcast",
       [&](auto h) { return h(h(mx::exp(h(t - row))) / h(mx::abs(t) + mx::array(1.f))); }},
      {"integers converted", [&](auto h) { return h(mx::sqrt(h(mx::astype(counts, mx::float32))) + x); }},
      {"comparison into where", [&](auto h) { return h(mx::where(h(x > row), h(mx::tanh(x)), h(-t))); }},
      {"half precision",
       [&](auto h) {
         const mx::array half = h(mx::astype(x, mx::float16));
         return h(h(half * half) + h(mx::astype(row, mx::float16)));
       }},
  };
  for (const auto& c : cases) {
    const mx::array together = c.build([](mx::array a) { return a; });
    const mx::array alone = c.build([](mx::array a) { return evaluated(a); });
    mx::eval(together);
    EXPECT_EQ(floats(together), floats(alone)) << c.name;
  }
  mx::array kept = mx::exp(x);
  mx::array y = (kept + mx::array(1.f)) * mx::array(2.f);
  mx::eval(y);
  EXPECT_TRUE(kept.is_available());
  EXPECT_EQ(floats(kept), floats(evaluated(mx::exp(x))));
  EXPECT_EQ(floats(y), floats(evaluated(evaluated(evaluated(mx::exp(x)) + mx::array(1.f)) * mx::array(2.f))));
}
