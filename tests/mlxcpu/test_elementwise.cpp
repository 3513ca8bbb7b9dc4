// Element-wise ops against std:: references, over contiguous, strided and broadcast inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "TestUtil.h"

namespace {

// Quiet NaN and positive infinity, shared by the special-value and NaN-propagation tests.
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// One unary case: the op under test, a double-precision std:: reference, and whether inputs must
// first be moved to positive values.
struct Unary {
  const char* name;
  std::function<mx::array(const mx::array&)> op;
  std::function<double(double)> ref;
  // Set for sqrt, rsqrt, reciprocal and the logs, whose domains exclude zero or negatives.
  bool positiveOnly;
};

TEST(Unary, MatchesReferenceOnContiguousAndStridedInputs) {
  const Unary cases[] = {
      {"abs", [](auto& a) { return mx::abs(a); }, [](double x) { return std::fabs(x); }, false},
      {"negative", [](auto& a) { return mx::negative(a); }, [](double x) { return -x; }, false},
      {"sign", [](auto& a) { return mx::sign(a); }, [](double x) { return double((0 < x) - (x < 0)); }, false},
      {"square", [](auto& a) { return mx::square(a); }, [](double x) { return x * x; }, false},
      {"sqrt", [](auto& a) { return mx::sqrt(a); }, [](double x) { return std::sqrt(x); }, true},
      {"rsqrt", [](auto& a) { return mx::rsqrt(a); }, [](double x) { return 1 / std::sqrt(x); }, true},
      {"reciprocal", [](auto& a) { return mx::reciprocal(a); }, [](double x) { return 1 / x; }, true},
      {"exp", [](auto& a) { return mx::exp(a); }, [](double x) { return std::exp(x); }, false},
      {"expm1", [](auto& a) { return mx::expm1(a); }, [](double x) { return std::expm1(x); }, false},
      {"log", [](auto& a) { return mx::log(a); }, [](double x) { return std::log(x); }, true},
      {"log2", [](auto& a) { return mx::log2(a); }, [](double x) { return std::log2(x); }, true},
      {"log10", [](auto& a) { return mx::log10(a); }, [](double x) { return std::log10(x); }, true},
      {"log1p", [](auto& a) { return mx::log1p(a); }, [](double x) { return std::log1p(x); }, true},
      {"sin", [](auto& a) { return mx::sin(a); }, [](double x) { return std::sin(x); }, false},
      {"cos", [](auto& a) { return mx::cos(a); }, [](double x) { return std::cos(x); }, false},
      {"tanh", [](auto& a) { return mx::tanh(a); }, [](double x) { return std::tanh(x); }, false},
      {"arctan", [](auto& a) { return mx::arctan(a); }, [](double x) { return std::atan(x); }, false},
      {"sigmoid", [](auto& a) { return mx::sigmoid(a); }, [](double x) { return 1 / (1 + std::exp(-x)); }, false},
      {"erf", [](auto& a) { return mx::erf(a); }, [](double x) { return std::erf(x); }, false},
      {"floor", [](auto& a) { return mx::floor(a); }, [](double x) { return std::floor(x); }, false},
      {"ceil", [](auto& a) { return mx::ceil(a); }, [](double x) { return std::ceil(x); }, false},
      {"round", [](auto& a) { return mx::round(a); }, [](double x) { return std::nearbyint(x); }, false},
  };
  std::vector<float> base = ramp(6 * 7, 3);
  for (auto& v : base) v *= 3.f;
  // Under std::nearbyint in the default rounding mode these tie to even (0.5 to 0, -2.5 to -2, 1.5
  // to 2), so round must not send halves away from zero.
  base[0] = 0.5f, base[1] = -2.5f, base[2] = 1.5f;  // halfway points for round
  for (const auto& c : cases) {
    std::vector<float> in = base;
    // Mapping each value to |v| + 0.01 makes every input strictly positive, so sqrt, log and
    // reciprocal never see zero or a negative.
    if (c.positiveOnly)
      for (auto& v : in) v = std::fabs(v) + 0.01f;
    mx::array x = farr(in, {6, 7});
    for (int layout = 0; layout < 3; ++layout) {
      // 0: contiguous, 1: transposed view, 2: reversed-stride slice
      mx::array view = layout == 0 ? x : layout == 1 ? mx::transpose(x) : mx::slice(x, {5, 6}, {-7, -8}, {-1, -2});
      // The reference reads the view back through floats, so it compares against exactly the
      // elements the view holds, in logical order, for every layout.
      std::vector<float> src = floats(view);
      std::vector<float> got = floats(c.op(view));
      ASSERT_EQ(got.size(), src.size()) << c.name;
      for (size_t i = 0; i < src.size(); ++i) {
        double want = c.ref(double(src[i]));
        // The tolerance is absolute 1e-5 for results within ±1 and relative beyond that; for
        // example, a result of 10 allows 1e-4.
        ASSERT_NEAR(got[i], want, 1e-5 * std::max(1.0, std::fabs(want))) << c.name << " at " << src[i] << " layout " << layout;
      }
    }
  }
}

TEST(Unary, SpecialValues) {
  // Both signed zeros are included, so the predicates must treat -0 as finite and not infinite.
  mx::array x = mx::array({kNan, kInf, -kInf, 0.f, -0.f});
  EXPECT_EQ(values<bool>(mx::isnan(x)), (std::vector<bool>{true, false, false, false, false}));
  EXPECT_EQ(values<bool>(mx::isinf(x)), (std::vector<bool>{false, true, true, false, false}));
  EXPECT_EQ(values<bool>(mx::isposinf(x)), (std::vector<bool>{false, true, false, false, false}));
  EXPECT_EQ(values<bool>(mx::isfinite(x)), (std::vector<bool>{false, false, false, true, true}));
  // NaN becomes the given 7, and each infinity clamps to the largest finite float of the same
  // sign.
  EXPECT_EQ(floats(mx::nan_to_num(x, 7.f)), (std::vector<float>{7.f, std::numeric_limits<float>::max(),
                                                                -std::numeric_limits<float>::max(), 0.f, 0.f}));
  EXPECT_EQ(floats(mx::sigmoid(mx::array({-kInf, kInf}))), (std::vector<float>{0.f, 1.f}));
  EXPECT_EQ(floats(mx::log(mx::array({0.f})))[0], -kInf);
  // Negation of bool throws instead of converting.
  EXPECT_THROW(mx::negative(mx::array({true})), std::invalid_argument);
  if (onMlxcpu) {  // mlx builds these, and evaluating them aborts the process
    EXPECT_THROW(mx::erf(mx::astype(mx::array({1.f}), mx::complex64)), std::invalid_argument);
    EXPECT_THROW(mx::erfinv(mx::astype(mx::array({1.f}), mx::complex64)), std::invalid_argument);
  }
  // erfinv is checked by a round trip through std::erf, which needs no reference inverse; 0.999
  // probes the steep tail.
  std::vector<float> inv = floats(mx::erfinv(mx::array({-0.9f, 0.f, 0.3f, 0.999f})));
  EXPECT_NEAR(std::erf(inv[0]), -0.9, 1e-6);
  EXPECT_NEAR(std::erf(inv[2]), 0.3, 1e-6);
  EXPECT_NEAR(std::erf(inv[3]), 0.999, 1e-6);
  // abs of a complex scalar is its modulus: sqrt(9 + 16) = 5.
  EXPECT_EQ(floats(mx::abs(mx::array(std::complex<float>(3.f, -4.f))))[0], 5.f);
}

// Two operand shapes and the shape their broadcast must yield.
struct Broadcast {
  mx::Shape a, b, out;
};

TEST(Binary, BroadcastsAgainstNaiveIndexing) {
  const Broadcast cases[] = {
      {{2, 3}, {2, 3}, {2, 3}}, {{2, 3}, {3}, {2, 3}},       {{2, 1}, {1, 3}, {2, 3}},
      {{}, {4}, {4}},           {{3, 1, 2}, {4, 1}, {3, 4, 2}}, {{1}, {2, 2, 2}, {2, 2, 2}},
  };
  for (const auto& c : cases) {
    // Element count of a shape; the empty shape of a scalar gives 1.
    auto size = [](const mx::Shape& s) {
      int n = 1;
      for (int d : s) n *= d;
      return n;
    };
    std::vector<float> va = ramp(size_t(size(c.a)), 1), vb = ramp(size_t(size(c.b)), 2);
    for (auto& v : vb) v += 2.f;  // keep divisors away from zero
    mx::array a = farr(va, c.a), b = farr(vb, c.b);
    // All four ops are evaluated once and checked per element below, so each goes through the same
    // broadcast path.
    std::vector<float> sum = floats(a + b), quo = floats(a / b), mx_ = floats(mx::maximum(a, b));
    std::vector<bool> lt = values<bool>(a < b);
    ASSERT_EQ(mx::add(a, b).shape(), c.out);
    int nd = int(c.out.size()), n = size(c.out);
    for (int i = 0; i < n; ++i) {
      // multi-index of i, then the broadcast positions in a and b
      int rem = i, ia = 0, ib = 0, sa = 1, sb = 1;
      // Dimensions are peeled from the last, and each operand's axes are matched from the right.
      // Size-1 axes pin the index to 0, and the strides grow row-major. For {3,1,2} with {4,1} at
      // i = 13, the indices are (1,2,1), giving ia = 1 + 0 + 2 = 3 and ib = 0 + 2 = 2.
      for (int d = nd - 1; d >= 0; --d) {
        int idx = rem % c.out[d];
        rem /= c.out[d];
        int da = d - (nd - int(c.a.size())), db = d - (nd - int(c.b.size()));
        if (da >= 0) {
          ia += (c.a[da] == 1 ? 0 : idx) * sa;
          sa *= c.a[da];
        }
        if (db >= 0) {
          ib += (c.b[db] == 1 ? 0 : idx) * sb;
          sb *= c.b[db];
        }
      }
      // Exact equality holds because each output is a single float operation on the same two
      // inputs.
      ASSERT_EQ(sum[i], va[ia] + vb[ib]);
      ASSERT_EQ(quo[i], va[ia] / vb[ib]);
      ASSERT_EQ(mx_[i], std::max(va[ia], vb[ib]));
      ASSERT_EQ(lt[i], va[ia] < vb[ib]);
    }
  }
  // Incompatible shapes must throw invalid_argument, and the message must name both shapes.
  try {
    mx::add(mx::zeros({2, 3}), mx::zeros({4}));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("(2,3) and (4)"), std::string::npos) << e.what();
  }
}

TEST(Binary, IntegerSemantics) {
  mx::array a = mx::array({7, -7, 7, -7}), b = mx::array({2, 2, -2, -2});
  // The remainder follows the divisor's sign: 7 % 2 = 1, -7 % 2 = 1, 7 % -2 = -1 and -7 % -2 = -1.
  EXPECT_EQ(values<int32_t>(mx::remainder(a, b)), (std::vector<int32_t>{1, 1, -1, -1}));
  // Integer quotients are truncated, as mlx's are, though the remainder takes the divisor's sign.
  EXPECT_EQ(values<int32_t>(mx::floor_divide(a, b)), (std::vector<int32_t>{3, -3, -3, 3}));
  // Float floor_divide really floors: -7 / 2 = -3.5 becomes -4.
  EXPECT_EQ(floats(mx::floor_divide(mx::array({7.f, -7.f}), mx::array(2.f))), (std::vector<float>{3.f, -4.f}));
  // divmod truncates both halves, integers and floats, so that a = q * b + r.
  auto qr = mx::divmod(a, b);
  EXPECT_EQ(values<int32_t>(qr[0]), (std::vector<int32_t>{3, -3, -3, 3}));
  // Truncated quotients leave remainders with the dividend's sign, e.g. -7 - (-3)(2) = -1.
  EXPECT_EQ(values<int32_t>(qr[1]), (std::vector<int32_t>{1, -1, 1, -1}));
  qr = mx::divmod(mx::array({7.5f, -7.5f}), mx::array(2.f));
  EXPECT_EQ(floats(qr[0]), (std::vector<float>{3.f, -3.f}));
  EXPECT_EQ(floats(qr[1]), (std::vector<float>{1.5f, -1.5f}));
  if (onMlxcpu) {  // where mlx's process dies or hangs
    // The lowest int32 divided by -1 is expected to wrap back to itself, and division by zero to
    // give 0 for both quotient and remainder.
    const int32_t lowest = std::numeric_limits<int32_t>::min();
    mx::array l = mx::array({lowest, lowest, 5}), d = mx::array({-1, 0, 0});
    EXPECT_EQ(values<int32_t>(mx::floor_divide(l, d)), (std::vector<int32_t>{lowest, 0, 0}));
    EXPECT_EQ(values<int32_t>(mx::remainder(l, d)), (std::vector<int32_t>{0, 0, 0}));
    qr = mx::divmod(l, d);
    EXPECT_EQ(values<int32_t>(qr[0]), (std::vector<int32_t>{lowest, 0, 0}));
    EXPECT_EQ(values<int32_t>(qr[1]), (std::vector<int32_t>{0, 0, 0}));
    // A negative integer exponent, where mlx's loop never ends.
    EXPECT_EQ(values<int32_t>(mx::power(mx::array({2}), mx::array({-1}))), (std::vector<int32_t>{0}));
  }
  // True division of integers returns float32, e.g. 7 / 2 = 3.5.
  EXPECT_EQ(floats(mx::divide(a, b)), (std::vector<float>{3.5f, -3.5f, -3.5f, 3.5f}));
  EXPECT_EQ(values<int32_t>(mx::power(mx::array({3, 2, 5}), mx::array({4, 10, 0}))),
            (std::vector<int32_t>{81, 1024, 1}));
  // The float remainder also follows the divisor: -1 mod 2 = 1.
  EXPECT_EQ(floats(mx::remainder(mx::array({-1.f, 5.5f}), mx::array(2.f))), (std::vector<float>{1.f, 1.5f}));
  EXPECT_EQ(values<int32_t>(mx::bitwise_and(mx::array({6}), mx::array({3}))), (std::vector<int32_t>{2}));
  EXPECT_EQ(values<int32_t>(mx::left_shift(mx::array({1}), mx::array({4}))), (std::vector<int32_t>{16}));
  // Bitwise ops and shifts with a float operand throw runtime_error, not invalid_argument.
  EXPECT_THROW(mx::bitwise_and(mx::array({1.f}), mx::array({1.f})), std::runtime_error);
  EXPECT_THROW(mx::right_shift(mx::array({1}), mx::array({1.f})), std::runtime_error);
  mx::array shifted = mx::left_shift(mx::array({true, false}), mx::array({true, true}));  // computed in uint8
  EXPECT_EQ(shifted.dtype(), mx::uint8);
  // 1 << 1 = 2 and 0 << 1 = 0 in uint8, while bitwise_or of two bools stays bool.
  EXPECT_EQ(values<uint8_t>(shifted), (std::vector<uint8_t>{2, 0}));
  EXPECT_EQ(mx::bitwise_or(mx::array({true}), mx::array({false})).dtype(), mx::bool_);
  // Wrap-around in the narrow type, as C++ arithmetic in that type would.
  mx::array u8 = mx::astype(mx::array({250}), mx::uint8);
  // 250 + 10 = 260, which wraps modulo 256 to 4.
  EXPECT_EQ(values<uint8_t>(u8 + mx::astype(mx::array({10}), mx::uint8))[0], 4);
}

TEST(Binary, NanPropagatesThroughMaximumAndMinimum) {
  mx::array a = mx::array({kNan, 1.f, 2.f}), b = mx::array({0.f, kNan, 1.f});
  std::vector<float> hi = floats(mx::maximum(a, b)), lo = floats(mx::minimum(a, b));
  // NaN in either position must win over a number, unlike std::max, whose result with NaN depends
  // on argument order.
  EXPECT_TRUE(std::isnan(hi[0]) && std::isnan(hi[1]));
  EXPECT_TRUE(std::isnan(lo[0]) && std::isnan(lo[1]));
  EXPECT_EQ(hi[2], 2.f);
  EXPECT_EQ(lo[2], 1.f);
  // logaddexp(0, 0) = log(e^0 + e^0) = log 2; the -inf pair is computed but left unchecked.
  EXPECT_EQ(floats(mx::logaddexp(mx::array({-kInf, 0.f}), mx::array({-kInf, 0.f})))[1], float(std::log(2.0)));
}

TEST(Binary, HalfPrecisionComputesInFloatAndRoundsOnce) {
  mx::array h = mx::astype(mx::array({1.f, 2048.f, 0.1f}), mx::float16);
  mx::array r = h + mx::astype(mx::array({1.f, 1.f, 0.2f}), mx::float16);
  EXPECT_EQ(r.dtype(), mx::float16);
  std::vector<float> got = floats(r);
  EXPECT_EQ(got[0], 2.f);
  EXPECT_EQ(got[1], 2048.f);  // 2049 is not representable: ties to even
  // The expected value adds the two already-rounded halves in float, then rounds the sum once to
  // float16.
  EXPECT_EQ(got[2], float(mx::float16_t(float(mx::float16_t(0.1f)) + float(mx::float16_t(0.2f)))));
  mx::array bf = mx::astype(mx::array({3.f}), mx::bfloat16);
  EXPECT_EQ(mx::exp(bf).dtype(), mx::bfloat16);
  // bfloat16 exp must equal std::exp in float, rounded once to bfloat16.
  EXPECT_EQ(floats(mx::exp(bf))[0], float(mx::bfloat16_t(std::exp(3.f))));
}

TEST(Where, BroadcastsAndPromotes) {
  // The [3,1] condition, the [2] row and the scalar broadcast to [3,2]; a false row takes -1 in
  // both columns.
  mx::array c = mx::array({true, false, true}, {3, 1});
  mx::array r = mx::where(c, mx::array({1, 2}), mx::array(-1.f));
  EXPECT_EQ(r.shape(), (mx::Shape{3, 2}));
  EXPECT_EQ(floats(r), (std::vector<float>{1, 2, -1, -1, 1, 2}));
  // A float condition counts any nonzero value as true.
  EXPECT_EQ(floats(mx::where(mx::array({0.f, 2.f}), mx::array(1.f), mx::array(0.f))), (std::vector<float>{0, 1}));
  EXPECT_EQ(floats(mx::where(mx::array({true, false}), mx::array(-kInf), mx::array({3.f, 4.f})))[0], -kInf);
}

TEST(Clip, BoundsEitherSide) {
  mx::array x = mx::array({-2.f, 0.5f, 3.f});
  EXPECT_EQ(floats(mx::clip(x, mx::array(0.f), mx::array(1.f))), (std::vector<float>{0, 0.5f, 1}));
  EXPECT_EQ(floats(mx::clip(x, std::nullopt, mx::array(0.f))), (std::vector<float>{-2, 0, 0}));
  // Clip with neither bound throws.
  EXPECT_THROW(mx::clip(x), std::invalid_argument);
}

TEST(Elementwise, LargeInputsMatchASerialReference) {
  // Big enough to be split across the thread pool, with a broadcast row and a strided operand.
  const int rows = 300, cols = 777;
  std::vector<float> va = ramp(size_t(rows * cols), 5), vb = ramp(size_t(cols), 6);
  mx::array a = farr(va, {rows, cols}), b = farr(vb, {cols});
  // The [cols] row broadcasts over 300 rows, 233100 elements in all.
  std::vector<float> got = floats(a * b - mx::exp(b));
  // Multiplying the transposed view by a column and transposing back produces the same products
  // through strided operands, so the result must match the reference exactly.
  std::vector<float> gotT = floats(mx::transpose(mx::transpose(a) * mx::reshape(b, {cols, 1})));
  const float expError = onMlxcpu ? 0.f : 1e-6f;  // mlx's vectorised exp is not std::exp to the last bit
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      // With expError at 0 on mlxcpu, ASSERT_NEAR demands bit-exact agreement with float std::exp.
      ASSERT_NEAR(got[size_t(i * cols + j)], va[size_t(i * cols + j)] * vb[size_t(j)] - std::exp(vb[size_t(j)]),
                  expError);
      ASSERT_EQ(gotT[size_t(i * cols + j)], va[size_t(i * cols + j)] * vb[size_t(j)]);
    }
}

TEST(Operators, ScalarOverloadsAndComparisons) {
  mx::array x = mx::array({1.f, 2.f, 3.f});
  // int and double scalars do not lift a float32 array to another dtype.
  EXPECT_EQ(floats(2 * x + 1), (std::vector<float>{3, 5, 7}));
  EXPECT_EQ(floats(1.0 / x)[1], 0.5f);
  EXPECT_EQ(floats(x / 2.0)[0], 0.5f);
  EXPECT_EQ(values<bool>(x >= 2.f), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(values<bool>((x > 1.f) && (x < 3.f)), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(values<bool>(mx::logical_not(x == 2.f)), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(floats(-x)[2], -3.f);
  // allclose tolerates a 1e-7 difference. array_equal on shapes [3] and [2] returns false rather
  // than throwing.
  EXPECT_TRUE(mx::allclose(x, x + 1e-7f).item<bool>());
  EXPECT_FALSE(mx::array_equal(x, mx::array({1.f, 2.f})).item<bool>());
}

}  // namespace
