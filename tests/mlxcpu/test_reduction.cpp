// Reductions against naive double loops, exactness for constant data, NaN and infinity handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "TestUtil.h"

namespace {

const float kInf = std::numeric_limits<float>::infinity();

// Naive reduction over `axes` of a row-major [d0, d1, d2] array; returns per-output double vectors of the
// reduced values, in the order the outputs are laid out.
std::vector<std::vector<double>> groups(const std::vector<float>& v, const mx::Shape& s, const std::vector<int>& axes) {
  auto reduced = [&](int d) { return std::find(axes.begin(), axes.end(), d) != axes.end(); };
  int outN = 1;
  for (int d = 0; d < 3; ++d)
    if (!reduced(d)) outN *= s[d];
  std::vector<std::vector<double>> out(static_cast<size_t>(outN));
  for (int i = 0; i < s[0]; ++i)
    for (int j = 0; j < s[1]; ++j)
      for (int k = 0; k < s[2]; ++k) {
        int idx[3] = {i, j, k}, o = 0;
        for (int d = 0; d < 3; ++d)
          if (!reduced(d)) o = o * s[d] + idx[d];
        out[size_t(o)].push_back(v[size_t((i * s[1] + j) * s[2] + k)]);
      }
  return out;
}

TEST(Reduce, AxisCombinationsMatchNaiveLoops) {
  const mx::Shape shape{3, 4, 5};
  std::vector<float> v = ramp(60, 9);
  mx::array x = farr(v, shape);
  const std::vector<std::vector<int>> axesCases = {{0}, {1}, {2}, {-1}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const auto& axes0 : axesCases) {
    std::vector<int> axes;
    for (int a : axes0) axes.push_back(a < 0 ? a + 3 : a);
    auto g = groups(v, shape, axes);
    for (bool keep : {false, true}) {
      // Through a transposed view too: same values, different strides.
      for (bool viaTranspose : {false, true}) {
        mx::array in = viaTranspose ? mx::transpose(mx::transpose(x, {2, 0, 1}), {1, 2, 0}) : x;
        auto s = floats(mx::sum(in, axes0, keep)), m = floats(mx::mean(in, axes0, keep));
        auto va = floats(mx::var(in, axes0, keep)), hi = floats(mx::max(in, axes0, keep));
        auto lo = floats(mx::min(in, axes0, keep)), pr = floats(mx::prod(in, axes0, keep));
        auto sd = floats(mx::std(in, axes0, keep, 1));
        ASSERT_EQ(s.size(), g.size());
        if (keep) {
          EXPECT_EQ(mx::sum(in, axes0, true).ndim(), 3u);
        }
        const double rounding = onMlxcpu ? 0 : 1e-6;  // float32 accumulation rounds at each step
        for (size_t o = 0; o < g.size(); ++o) {
          double sum = 0, prod = 1, mxv = -1e300, mnv = 1e300;
          for (double e : g[o]) sum += e, prod *= e, mxv = std::max(mxv, e), mnv = std::min(mnv, e);
          double mean = sum / double(g[o].size()), ss = 0;
          for (double e : g[o]) ss += (e - mean) * (e - mean);
          ASSERT_NEAR(s[o], float(sum), rounding);
          ASSERT_NEAR(m[o], float(mean), rounding);
          ASSERT_NEAR(va[o], ss / double(g[o].size()), 1e-6);
          ASSERT_NEAR(sd[o], std::sqrt(ss / double(g[o].size() - 1)), 1e-6);
          ASSERT_EQ(hi[o], float(mxv));
          ASSERT_EQ(lo[o], float(mnv));
          ASSERT_NEAR(pr[o], prod, 1e-6 * std::max(1.0, std::fabs(prod)));
        }
      }
    }
  }
}

TEST(Reduce, ConstantDataIsExact) {
  if (!onMlxcpu) GTEST_SKIP() << "mlx accumulates float32 in float32";
  // Digital silence and DC offsets must normalise without drift: the mean of n equal values is that value.
  for (float value : {0.1f, -3.3f, 0.f, 1e-7f}) {
    for (int n : {1, 3, 1000, 480000}) {
      mx::array x = mx::full({n}, value);
      EXPECT_EQ(mx::mean(x).item<float>(), value) << value << " x" << n;
      EXPECT_EQ(mx::var(x).item<float>(), 0.f) << value << " x" << n;
    }
  }
  mx::array frames = mx::full({200, 80}, 0.25f);
  auto m = floats(mx::mean(frames, 0, true)), v = floats(mx::var(frames, 0, true));
  for (size_t i = 0; i < m.size(); ++i) ASSERT_TRUE(m[i] == 0.25f && v[i] == 0.f);
}

TEST(Reduce, LargeSumsAreAccumulatedInDouble) {
  if (!onMlxcpu) GTEST_SKIP() << "mlx accumulates float32 in float32";
  // float accumulation of 1e6 values of 0.1 drifts by ~1e3 ulps; double does not.
  int n = 1000000;
  mx::array x = mx::full({n}, 0.1f);
  EXPECT_EQ(mx::sum(x).item<float>(), float(double(0.1f) * n));
  mx::array h = mx::astype(mx::full({4096}, 1.f), mx::bfloat16);
  EXPECT_EQ(float(mx::sum(h).item<mx::bfloat16_t>()), 4096.f);
}

TEST(Reduce, DtypesEdgesAndErrors) {
  EXPECT_EQ(mx::sum(mx::array({true, true, false})).item<int32_t>(), 2);
  EXPECT_EQ(mx::sum(mx::astype(mx::array({200, 100}), mx::uint8)).item<uint32_t>(), 300u);
  EXPECT_EQ(mx::prod(mx::array({2, 3, 4})).item<int32_t>(), 24);
  EXPECT_EQ(mx::sum(mx::zeros({0})).item<float>(), 0.f);
  EXPECT_EQ(mx::sum(mx::zeros({0, 3}), 0).shape(), (mx::Shape{3}));
  EXPECT_THROW(mx::max(mx::zeros({0})), std::invalid_argument);
  EXPECT_THROW(mx::sum(mx::zeros({2, 2}), {0, -2}), std::invalid_argument);
  // An axis outside the array is out of range for most reductions and the axis swaps, as in mlx; for mean, var
  // and the other ops it is an invalid argument.
  for (const auto& op : std::vector<std::function<mx::array(const mx::array&)>>{
           [](const mx::array& x) { return mx::sum(x, 2); },
           [](const mx::array& x) { return mx::max(x, std::vector<int>{0, -3}); },
           [](const mx::array& x) { return mx::argmax(x, 2); },
           [](const mx::array& x) { return mx::softmax(x, 2); },
           [](const mx::array& x) { return mx::logsumexp(x, 2); },
           [](const mx::array& x) { return mx::swapaxes(x, 0, 2); },
           [](const mx::array& x) { return mx::moveaxis(x, -3, 0); }})
    EXPECT_THROW(op(mx::zeros({2, 2})), std::out_of_range);
  EXPECT_THROW(mx::mean(mx::zeros({2, 2}), 2), std::invalid_argument);
  EXPECT_THROW(mx::var(mx::zeros({2, 2}), std::vector<int>{-3}), std::invalid_argument);
  EXPECT_THROW(mx::cumsum(mx::zeros({2, 2}), 2), std::invalid_argument);
  EXPECT_EQ(mx::sum(mx::zeros({2, 2}), std::vector<int>{}).shape(), (mx::Shape{2, 2}));
  EXPECT_TRUE(mx::all(mx::array({1, 2})).item<bool>());
  EXPECT_FALSE(mx::all(mx::array({1, 0})).item<bool>());
  EXPECT_TRUE(mx::any(mx::array({0.f, 0.5f})).item<bool>());
  EXPECT_EQ(floats(mx::var(mx::array({1.f, 2.f}), false, 2)), (std::vector<float>{kInf}));
  auto nanMax = floats(mx::max(mx::array({1.f, std::nanf(""), 3.f})));
  EXPECT_TRUE(std::isnan(nanMax[0]));
}

TEST(ArgReduce, FirstOccurrenceAndAxes) {
  mx::array x = mx::array({1.f, 5.f, 5.f, -2.f, 0.f, -2.f}, {2, 3});
  EXPECT_EQ(mx::argmax(x).item<uint32_t>(), 1u);
  EXPECT_EQ(mx::argmin(x).item<uint32_t>(), 3u);
  EXPECT_EQ(values<uint32_t>(mx::argmax(x, 1)), (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(values<uint32_t>(mx::argmin(x, 1)), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(values<uint32_t>(mx::argmax(x, 0)), (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(mx::argmax(x, 0, true).shape(), (mx::Shape{1, 3}));
  EXPECT_EQ(mx::argmax(x, true).shape(), (mx::Shape{1, 1}));
  EXPECT_EQ(values<uint32_t>(mx::argmax(mx::transpose(x), 0)), (std::vector<uint32_t>{1, 1}));
  EXPECT_THROW(mx::argmax(mx::zeros({0})), std::invalid_argument);
  // A long row split nowhere: the position is the global first maximum.
  std::vector<float> big(100000, 0.f);
  big[77777] = 1.f, big[88888] = 1.f;
  EXPECT_EQ(mx::argmax(farr(big, {100000})).item<uint32_t>(), 77777u);
}

// Rows as long as a vocabulary's scores: the best value in a late stretch, ties far apart (the first wins, signed
// zeros tie), the smallest for argmin, and a strided view of the same values.
TEST(ArgReduce, LongRowsFindTheFirstBest) {
  std::vector<float> v(20000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = float((i * 7919) % 1000) / 1000.f;
  v[13] = 5.f, v[12345] = 5.f, v[19999] = 5.f;
  v[4097] = -3.f, v[17000] = -3.f;
  const auto x = farr(v, {20000});
  EXPECT_EQ(mx::argmax(x).item<uint32_t>(), 13u);
  EXPECT_EQ(mx::argmax(x, 0).item<uint32_t>(), 13u);
  EXPECT_EQ(mx::argmin(x).item<uint32_t>(), 4097u);
  v[13] = 1.f;
  EXPECT_EQ(mx::argmax(farr(v, {20000})).item<uint32_t>(), 12345u);
  EXPECT_EQ(values<uint32_t>(mx::argmax(farr(v, {2, 10000}), 1)), (std::vector<uint32_t>{13, 2345}));
  EXPECT_EQ(mx::argmax(mx::transpose(farr(v, {100, 200}))).item<uint32_t>(), 12345u % 200 * 100 + 12345u / 200);
  std::vector<float> zeros(20000, -1.f);
  zeros[9000] = -0.f, zeros[3000] = 0.f;
  EXPECT_EQ(mx::argmax(farr(zeros, {20000})).item<uint32_t>(), 3000u);
}

// Long rows scanned in vector lanes give the index the scan in order gives: NaN never wins unless it is the
// first element, a row of only the worst value finds its first element, and the best may sit in the last
// elements past the lanes or in another lane than the first of its equals.
TEST(ArgReduce, LongRowsSkipNaNAndKeepTheFirstOfEquals) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    int64_t n;
    std::vector<std::pair<int64_t, float>> set;  // on a row of zeros
    bool isMax;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {"NaN before and after the best", 5000, {{7, nan}, {4000, 2.f}, {4001, nan}, {4500, 2.f}}, true, 4000},
      {"a first NaN wins", 5000, {{0, nan}, {10, 3.f}}, true, 0},
      {"a NaN after the best in its lane", 5000, {{16, 3.f}, {32, nan}}, true, 16},
      {"best in the tail past the lanes", 5003, {{5002, 1.f}}, true, 5002},
      {"equals in different lanes", 5000, {{1037, -1.f}, {1030, -1.f}}, false, 1030},
      {"only the worst value", 3000, {}, false, 0},
      {"infinities", 4096, {{100, -kInf}, {200, kInf}, {300, kInf}}, true, 200},
      {"NaN in every lane but one", 1024, {{1, nan}, {2, nan}, {3, nan}, {17, -5.f}}, false, 17},
      {"a second chunk", 40000, {{39999, 9.f}, {20000, 8.f}}, true, 39999},
  };
  for (const auto& c : cases) {
    std::vector<float> v(size_t(c.n), 0.f);
    for (const auto& [i, x] : c.set) v[size_t(i)] = x;
    const auto x = farr(v, {int(c.n)});
    EXPECT_EQ((c.isMax ? mx::argmax(x) : mx::argmin(x)).item<uint32_t>(), c.want) << c.name;
    // Half precision and integers take the portable lanes.
    if (std::none_of(v.begin(), v.end(), [](float f) { return std::isnan(f) || std::isinf(f); })) {
      for (const auto dtype : {mx::float16, mx::int32})
        EXPECT_EQ((c.isMax ? mx::argmax(mx::astype(x, dtype)) : mx::argmin(mx::astype(x, dtype))).item<uint32_t>(),
                  c.want)
            << c.name << " " << dtype;
    }
  }
}

TEST(LogSumExp, StableAndInfinityAware) {
  mx::array x = mx::array({1000.f, 1000.f, -kInf, -kInf, kInf, 0.f}, {3, 2});
  auto r = floats(mx::logsumexp(x, 1));
  EXPECT_NEAR(r[0], 1000.0 + std::log(2.0), 1e-4);
  EXPECT_EQ(r[1], -kInf);
  EXPECT_EQ(r[2], kInf);
  EXPECT_EQ(mx::logsumexp(x, 1, true).shape(), (mx::Shape{3, 1}));
  EXPECT_NEAR(mx::logsumexp(mx::array({0.f, 0.f, 0.f, 0.f})).item<float>(), std::log(4.0), 1e-6);
}

TEST(Softmax, RowsSumToOneOnAnyAxis) {
  std::vector<float> v = ramp(24, 4);
  mx::array x = farr(v, {2, 3, 4});
  for (int axis : {-1, 1, 0}) {
    mx::array s = mx::softmax(x, axis, true);
    EXPECT_EQ(s.shape(), x.shape());
    auto sums = floats(mx::sum(s, axis));
    for (float t : sums) EXPECT_NEAR(t, 1.f, 1e-6);
    // against exp(x - logsumexp)
    auto want = floats(mx::exp(x - mx::logsumexp(x, axis, true)));
    auto got = floats(s);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6);
  }
  auto multi = floats(mx::sum(mx::softmax(x, std::vector<int>{1, 2}), std::vector<int>{1, 2}));
  for (float t : multi) EXPECT_NEAR(t, 1.f, 1e-6);
  // Masked positions (-inf) get exactly zero.
  auto masked = floats(mx::softmax(mx::array({0.f, -kInf, 0.f})));
  EXPECT_EQ(masked, (std::vector<float>{0.5f, 0.f, 0.5f}));
  mx::array h = mx::astype(x, mx::float16);
  EXPECT_EQ(mx::softmax(h, -1).dtype(), mx::float16);
}

TEST(Cumsum, ForwardReverseExclusive) {
  mx::array x = mx::array({1, 2, 3, 4}, {2, 2});
  EXPECT_EQ(values<int32_t>(mx::cumsum(x, 1)), (std::vector<int32_t>{1, 3, 3, 7}));
  EXPECT_EQ(values<int32_t>(mx::cumsum(x, 0)), (std::vector<int32_t>{1, 2, 4, 6}));
  EXPECT_EQ(values<int32_t>(mx::cumsum(x, 1, true)), (std::vector<int32_t>{3, 2, 7, 4}));
  EXPECT_EQ(values<int32_t>(mx::cumsum(x, 1, false, false)), (std::vector<int32_t>{0, 1, 0, 3}));
  // Sums keep the input's type, wrapping around in a narrow one; bools count in int32.
  mx::array narrow = mx::cumsum(mx::astype(mx::array({100, 100}), mx::int8));
  EXPECT_EQ(narrow.dtype(), mx::int8);
  EXPECT_EQ(values<int8_t>(narrow), (std::vector<int8_t>{100, -56}));
  mx::array counted = mx::cumsum(mx::array({true, true, false}));
  EXPECT_EQ(counted.dtype(), mx::int32);
  EXPECT_EQ(values<int32_t>(counted), (std::vector<int32_t>{1, 2, 2}));
}

// Each op is a node of the graph: building it reads neither its input nor anything else, and once forced it
// gives what it gives for an input that was already evaluated.
TEST(Reduce, ResultsAreComputedWhenEvaluated) {
  const std::vector<float> v = ramp(24, 5);
  const std::vector<std::pair<std::string, std::function<mx::array(const mx::array&)>>> ops = {
      {"sum", [](const mx::array& x) { return mx::sum(x, 1); }},
      {"mean", [](const mx::array& x) { return mx::mean(x, {0, 2}, true); }},
      {"var", [](const mx::array& x) { return mx::var(x, 2, false, 1); }},
      {"prod", [](const mx::array& x) { return mx::prod(x); }},
      {"max", [](const mx::array& x) { return mx::max(x, -1); }},
      {"min", [](const mx::array& x) { return mx::min(x, 0); }},
      {"any", [](const mx::array& x) { return mx::any(x, 1); }},
      {"argmax", [](const mx::array& x) { return mx::argmax(x, 1); }},
      {"argmin of all", [](const mx::array& x) { return mx::argmin(x); }},
      {"softmax", [](const mx::array& x) { return mx::softmax(x, 1); }},
      {"softmax last", [](const mx::array& x) { return mx::softmax(x, -1); }},
      {"cumsum", [](const mx::array& x) { return mx::cumsum(x, 1, true); }},
  };
  for (const auto& [name, op] : ops) {
    const mx::array x = mx::multiply(farr(v, {2, 3, 4}), mx::array(2.f));
    const mx::array y = op(x);
    EXPECT_FALSE(y.is_available()) << name;
    EXPECT_FALSE(x.is_available()) << name;
    const mx::array want = op(evaluated(mx::multiply(farr(v, {2, 3, 4}), mx::array(2.f))));
    EXPECT_EQ(y.shape(), want.shape()) << name;
    EXPECT_EQ(y.dtype(), want.dtype()) << name;
    EXPECT_EQ(floats(y), floats(want)) << name;
  }
}

}  // namespace
