// Group-wise quantisation: the packed layout of mlx checkpoints (hand-computed words), how scale and bias are
// chosen, round trips at every width, the products against a product with the dequantised matrix, and the
// micro-scaled float formats.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <limits>
#include <vector>

#include "QuantizedLayout.h"
#include "TestUtil.h"

namespace mx = mlx::core;

namespace {

// ---------------------------------------------------------------- packed layout

TEST(QuantizedLayout, DequantizeReadsOneLittleEndianBitStreamPerRow) {
  // Each case pairs the codes of one row of 32 with the words they pack into; here the words go
  // back through dequantize as a single group of 32 at that width.
  for (const auto& c : layoutCases()) {
    std::vector<uint32_t> packed = c.expected;
    // A row of 32 codes at `bits` bits fills exactly `bits` words (32 * bits / 32), so the
    // expected words are padded with zeros to that count; at 3 bits that is 3 words, 96 bits.
    packed.resize(size_t(c.bits), 0u);
    // scale 1, bias 0 gives the codes back
    auto dq = mx::dequantize(mx::array(packed.data(), {1, c.bits}, mx::uint32), mx::ones({1, 1}), mx::zeros({1, 1}), 32,
                             c.bits);
    // Codes the case does not name stay zero, matching the zero padding of the words.
    std::vector<float> want(32, 0.f);
    for (auto [i, v] : c.codes) want[size_t(i)] = float(v);
    EXPECT_EQ(floats(dq), want) << c.bits << " bits";
  }
}

TEST(QuantizedLayout, QuantizeWritesTheCheckpointLayout) {
  // Values that land exactly on the codes 0..15 (4 bits) of a group with bias 0 and scale 1.
  std::vector<float> w(32);
  // i % 16 puts the values 0..15 in each half of the group.
  for (int i = 0; i < 32; ++i) w[size_t(i)] = float(i % 16);
  w[0] = 15.f;  // the extreme of larger magnitude becomes the bias; make it the maximum so the codes reverse
  auto q = mx::quantize(mx::array(w.data(), {1, 32}), 32, 4);
  // The affine mode gives packed words, scales and biases, in that order.
  ASSERT_EQ(q.size(), 3u);
  // max 15, min 0: bias = 15, scale = -1, so code = 15 - value.
  EXPECT_EQ(floats(q[1]), std::vector<float>{-1.f});
  EXPECT_EQ(floats(q[2]), std::vector<float>{15.f});
  std::vector<uint32_t> expected(4, 0);
  // Each 4-bit code sits 8 to a word, lowest bits first; for i = 9 the value is 9, its code 15 - 9
  // = 6 goes into word 9 / 8 = 1 at shift 4 * (9 % 8) = 4.
  for (int i = 0; i < 32; ++i) expected[size_t(i / 8)] |= uint32_t(15 - int(w[size_t(i)])) << (4 * (i % 8));
  EXPECT_EQ(values<uint32_t>(q[0]), expected);
}

// ---------------------------------------------------------------- scale and bias

struct ScaleCase {
  // A group shorter than 32 is repeated, so each of its extremes occurs several times in the row.
  std::vector<float> group;  // cycled to 32 values
  int bits;
  // Expected scale and bias of the single group of the row.
  float scale, bias;
};

// Traced for the first case: the range 3 over 15 steps at 4 bits gives 0.2, and 2 outweighs -1 in
// magnitude, so the bias is 2 and the scale -0.2.
TEST(QuantizedAffine, BiasIsTheExtremeOfLargerMagnitude) {
  const std::vector<ScaleCase> cases = {
      {{-1.f, 2.f, 0.5f}, 4, -0.2f, 2.f},        // |max| wins: scale negative
      {{-2.f, 1.f, 0.f}, 4, 0.2f, -2.f},         // |min| wins: scale positive
      {{-3.f, 3.f}, 2, -1.5f, 3.f},              // a tie keeps the maximum; 3 / -2 steps rounds (half to even) to -2
      {{0.f, 0.f}, 4, -1e-7f, 0.f},              // all zero: the minimum step, bias 0
      {{1.f, 1.5f, 4.f}, 8, 4.f / -340.f, 4.f},  // the scale is refitted so the bias is exactly 340 steps away
  };
  for (const auto& c : cases) {
    std::vector<float> w(32);
    for (size_t i = 0; i < 32; ++i) w[i] = c.group[i % c.group.size()];
    const auto q = mx::quantize(mx::array(w.data(), {1, 32}), 32, c.bits);
    mx::eval(q);
    const float scale = q[1].item<float>(), bias = q[2].item<float>();
    // The tolerance is relative to the expected scale, plus an absolute floor of 1e-12 so the tiny
    // scale of the all-zero case still has a positive bound.
    EXPECT_NEAR(scale, c.scale, 1e-6f * std::fabs(c.scale) + 1e-12f) << c.bits;
    // The bias is compared exactly because it is expected to be one of the group's own values.
    EXPECT_EQ(bias, c.bias) << c.bits;
  }
}

// Width in bits, group size, and the dtype the matrix is cast to before quantising.
struct RoundTripCase {
  int bits, groupSize;
  mx::Dtype dtype;
};

TEST(QuantizedAffine, RoundTripStaysWithinOneStepAndKeepsTheDtype) {
  const std::vector<RoundTripCase> cases = {
      {2, 32, mx::float32}, {3, 64, mx::float32},  {4, 128, mx::float32}, {5, 32, mx::float32},
      {6, 64, mx::float32}, {8, 128, mx::float32}, {4, 64, mx::bfloat16}, {8, 32, mx::float16},
  };
  // K = 256 is a multiple of every group size used and gives whole words at every width, e.g. 256
  // * 3 / 32 = 24 words per row at 3 bits.
  const int N = 6, K = 256;
  const auto w = ramp(size_t(N * K), 3);
  for (const auto& c : cases) {
    auto wa = mx::astype(mx::array(w.data(), {N, K}), c.dtype);
    auto q = mx::quantize(wa, c.groupSize, c.bits);
    ASSERT_EQ(q[0].dtype(), mx::uint32);
    EXPECT_EQ(q[0].shape(), (mx::Shape{N, K * c.bits / 32}));
    EXPECT_EQ(q[1].shape(), (mx::Shape{N, K / c.groupSize}));
    EXPECT_EQ(q[1].dtype(), c.dtype);
    EXPECT_EQ(q[2].dtype(), c.dtype);
    auto dq = mx::dequantize(q[0], q[1], q[2], c.groupSize, c.bits);
    EXPECT_EQ(dq.dtype(), c.dtype);
    const auto d = floats(dq), src = floats(wa);
    double worst = 0;
    // Groups are taken along the flat row-major data; since K is a multiple of groupSize, no group
    // spans two rows.
    for (int g = 0; g < N * K / c.groupSize; ++g) {
      float lo = src[size_t(g * c.groupSize)], hi = lo;
      for (int i = 0; i < c.groupSize; ++i) {
        lo = std::min(lo, src[size_t(g * c.groupSize + i)]);
        hi = std::max(hi, src[size_t(g * c.groupSize + i)]);
      }
      // The ideal spacing of codes for this group, e.g. its range over 15 at 4 bits; the error
      // below is counted in these steps.
      const double step = (double(hi) - lo) / ((1 << c.bits) - 1);
      for (int i = 0; i < c.groupSize; ++i) {
        const size_t at = size_t(g * c.groupSize + i);
        worst = std::max(worst, std::fabs(double(d[at]) - src[at]) / step);
      }
    }
    // The scale is refitted so the bias sits exactly on a code, which can push the far extreme up to a step away.
    EXPECT_LE(worst, 1.01) << c.bits << " bits, group " << c.groupSize;
  }
}

TEST(QuantizedAffine, BatchedMatricesQuantizeRowByRow) {
  const auto w = ramp(2 * 3 * 64, 4);
  // Along the last axis, 64 values at 4 bits pack into 64 * 4 / 32 = 8 words and take 64 / 32 = 2
  // scales, the same as each row of the flattened [6, 64] matrix.
  auto q = mx::quantize(mx::array(w.data(), {2, 3, 64}), 32, 4);
  EXPECT_EQ(q[0].shape(), (mx::Shape{2, 3, 8}));
  EXPECT_EQ(q[1].shape(), (mx::Shape{2, 3, 2}));
  auto flat = mx::quantize(mx::array(w.data(), {6, 64}), 32, 4);
  EXPECT_EQ(values<uint32_t>(q[0]), values<uint32_t>(flat[0]));
  EXPECT_EQ(floats(mx::dequantize(q[0], q[1], q[2], 32, 4)), floats(mx::dequantize(flat[0], flat[1], flat[2], 32, 4)));
}

// ---------------------------------------------------------------- products

std::vector<double> naiveProduct(const std::vector<float>& x, const std::vector<float>& w, int M, int K, int N,
                                 bool transposed) {
  // Reference product in double: x is [M, K] row-major; w is read as [N, K] when transposed, so
  // each output is a dot of two rows, and as [K, N] otherwise.
  std::vector<double> out(size_t(M * N), 0);
  for (int m = 0; m < M; ++m)
    for (int n = 0; n < N; ++n)
      for (int i = 0; i < K; ++i)
        out[size_t(m * N + n)] +=
            double(x[size_t(m * K + i)]) * (transposed ? w[size_t(n * K + i)] : w[size_t(i * N + n)]);
  return out;
}

// Quantisation mode, width, group size, rows of x, and whether the stored matrix is [N, K] rather
// than [K, N].
struct ProductCase {
  std::string mode;
  int bits, groupSize, M;
  bool transpose;
};

TEST(QuantizedMatmul, MatchesTheProductWithTheDequantisedMatrix) {
  const std::vector<ProductCase> cases = {
      {"affine", 2, 64, 1, true},  {"affine", 3, 32, 3, true},  {"affine", 4, 64, 1, true},
      {"affine", 5, 128, 2, true}, {"affine", 6, 64, 8, true},  {"affine", 8, 32, 1, true},
      {"affine", 4, 64, 20, true},  // many rows: dequantise and multiply
      {"affine", 3, 64, 20, true}, {"affine", 4, 32, 2, false}, {"affine", 6, 64, 17, false},
      {"mxfp4", 4, 32, 1, true},   {"mxfp8", 8, 32, 12, true},  {"nvfp4", 4, 16, 3, true},
      {"mxfp4", 4, 32, 5, false},
  };
  const int K = 256, N = 64;
  for (const auto& c : cases) {
    const std::string what =
        c.mode + " bits " + std::to_string(c.bits) + " M " + std::to_string(c.M) + (c.transpose ? " transposed" : "");
    const auto x = ramp(size_t(c.M * K), 10 + c.M);
    // Transposed, the stored matrix is [N, K] and groups run along K; otherwise it is [K, N] and
    // groups run along N, e.g. 256 x 64 in groups of 32 along its 64 columns.
    const int rows = c.transpose ? N : K, cols = c.transpose ? K : N;
    const auto wv = ramp(size_t(rows * cols), 20 + c.bits);
    auto q = mx::quantize(mx::array(wv.data(), {rows, cols}), c.groupSize, c.bits, c.mode);
    std::optional<mx::array> biases;
    // The fp modes give only packed words and scales, so biases stays empty for them.
    if (q.size() == 3) biases = q[2];
    // The reference uses the dequantised float32 matrix, so the comparison measures the product
    // alone, not the quantisation error.
    const auto dq = floats(mx::dequantize(q[0], q[1], biases, c.groupSize, c.bits, c.mode, std::nullopt, mx::float32));
    auto out = mx::quantized_matmul(mx::array(x.data(), {c.M, K}), q[0], q[1], biases, c.transpose, c.groupSize, c.bits,
                                    c.mode);
    EXPECT_EQ(out.shape(), (mx::Shape{c.M, N})) << what;
    expectNear(floats(out), naiveProduct(x, dq, c.M, K, N, c.transpose), 1e-5, what);
  }
}

TEST(QuantizedMatmul, LeadingAxesAndBatchedMatrices) {
  const int K = 64, N = 16;
  const auto wv = ramp(size_t(3 * N * K), 30);
  const auto x = ramp(size_t(2 * 3 * 4 * K), 31);
  // A 2-D matrix is shared by every leading index of x.
  auto q = mx::quantize(mx::array(wv.data(), {N, K}), 64, 4);
  auto dq = floats(mx::dequantize(q[0], q[1], q[2], 64, 4));
  auto out = mx::quantized_matmul(mx::array(x.data(), {2, 3, 4, K}), q[0], q[1], q[2], true, 64, 4);
  EXPECT_EQ(out.shape(), (mx::Shape{2, 3, 4, N}));
  // x of shape [2, 3, 4, K] flattens to 24 rows, so the result equals one 24-row product with the
  // shared matrix.
  expectNear(floats(out), naiveProduct(x, dq, 24, K, N, true), 1e-5, "shared matrix");

  // A batch of 3 matrices broadcast against x's batch [2, 1].
  auto qb = mx::quantize(mx::array(wv.data(), {3, N, K}), 64, 4);
  auto dqb = floats(mx::dequantize(qb[0], qb[1], qb[2], 64, 4));
  // x's batch [2, 1] against the 3 matrices broadcasts to [2, 3], so output block (b, m) pairs x's
  // batch b with matrix m.
  auto outb = mx::quantized_matmul(mx::array(x.data(), {2, 1, 4, K}), qb[0], qb[1], qb[2], true, 64, 4);
  ASSERT_EQ(outb.shape(), (mx::Shape{2, 3, 4, N}));
  const auto got = floats(outb);
  for (int b = 0; b < 2; ++b)
    for (int m = 0; m < 3; ++m) {
      std::vector<float> xs(x.begin() + b * 4 * K, x.begin() + (b + 1) * 4 * K);
      std::vector<float> ws(dqb.begin() + m * N * K, dqb.begin() + (m + 1) * N * K);
      // Block (b, m) starts at (b * 3 + m) rows of 4 x N outputs.
      std::vector<float> part(got.begin() + (b * 3 + m) * 4 * N, got.begin() + (b * 3 + m + 1) * 4 * N);
      expectNear(part, naiveProduct(xs, ws, 4, K, N, true), 1e-5, "batched matrices");
    }
}

TEST(QuantizedMatmul, HalfPrecisionInputsGiveTheirDtype) {
  const int K = 64, N = 8;
  const auto wv = ramp(size_t(N * K), 40), x = ramp(size_t(2 * K), 41);
  auto q = mx::quantize(mx::astype(mx::array(wv.data(), {N, K}), mx::bfloat16), 64, 4);
  auto xb = mx::astype(mx::array(x.data(), {2, K}), mx::bfloat16);
  auto out = mx::quantized_matmul(xb, q[0], q[1], q[2], true, 64, 4);
  EXPECT_EQ(out.dtype(), mx::bfloat16);
  auto ref = mx::matmul(xb, mx::transpose(mx::dequantize(q[0], q[1], q[2], 64, 4)));
  const auto a = floats(out), b = floats(ref);
  // Both round to bfloat16, at different points on mlx.
  const double tol = onMlxcpu ? 0.02 : 0.05;
  // Adding 1 to the magnitude gives values near zero an absolute bound of tol.
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tol * (1 + std::fabs(b[i])));
}

// ---------------------------------------------------------------- micro-scaled float formats

TEST(QuantizedFormats, Mxfp4DequantisesNibblesWithASharedExponent) {
  std::vector<uint32_t> w(4, 0);
  std::vector<float> want;
  // The eight magnitudes of the 4-bit E2M1 float; the nibble's top bit is the sign.
  const float mags[8] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
  for (int i = 0; i < 32; ++i) {
    // 5 is coprime with 16, so i * 5 % 16 runs through all 16 codes, each twice in the 32 slots.
    const int code = (i * 5) % 16;
    w[size_t(i / 8)] |= uint32_t(code) << (4 * (i % 8));
    // For code 13 = 8 | 5: negative, magnitude mags[5] = 3, times 0.25 gives -0.75.
    want.push_back((code & 8 ? -1.f : 1.f) * mags[code & 7] * 0.25f);
  }
  // The scale is an exponent byte with bias 127: 125 - 127 = -2.
  const uint8_t scale = 125;  // 2^-2
  // Group size and bits are left to the mode's defaults, and the fp modes take no biases.
  auto dq = mx::dequantize(mx::array(w.data(), {1, 4}, mx::uint32), mx::array(&scale, {1, 1}, mx::uint8), std::nullopt,
                           std::nullopt, std::nullopt, "mxfp4");
  EXPECT_EQ(dq.dtype(), mx::bfloat16);  // the fp modes default to bfloat16
  EXPECT_EQ(floats(dq), want);
}

struct FpRoundTrip {
  std::string mode;
  // Present only for the case that passes a global scale to nvfp4.
  std::optional<float> globalScale;
  double relative;  // worst error relative to the group's largest magnitude
};

TEST(QuantizedFormats, RoundTripsStayWithinTheFormatsPrecision) {
  const std::vector<FpRoundTrip> cases = {
      // The shared exponent is rounded in the log domain, so the largest values may saturate.
      {"mxfp4", std::nullopt, 0.3},
      {"mxfp8", std::nullopt, 0.3},
      {"nvfp4", std::nullopt, 0.2},
      {"nvfp4", 3.f, 0.2},
  };
  const int N = 4, K = 64;
  auto w = ramp(size_t(N * K), 50);
  for (auto& v : w) v *= 3.f;
  for (const auto& c : cases) {
    std::optional<mx::array> gs;
    if (c.globalScale) gs = mx::array(*c.globalScale);
    // Group size and width come from the mode's defaults; the group length at g below mirrors
    // them, 16 for nvfp4 and 32 otherwise.
    auto q = mx::quantize(mx::array(w.data(), {N, K}), std::nullopt, std::nullopt, c.mode, gs);
    ASSERT_EQ(q.size(), 2u) << c.mode;
    EXPECT_EQ(q[1].dtype(), mx::uint8);
    const auto d =
        floats(mx::dequantize(q[0], q[1], std::nullopt, std::nullopt, std::nullopt, c.mode, gs, mx::float32));
    const int g = c.mode == "nvfp4" ? 16 : 32;
    for (int gi = 0; gi < N * K / g; ++gi) {
      float amax = 0;
      for (int i = 0; i < g; ++i) amax = std::max(amax, std::fabs(w[size_t(gi * g + i)]));
      for (int i = 0; i < g; ++i) {
        const size_t at = size_t(gi * g + i);
        // The bound scales with the group's largest magnitude, since a shared exponent makes
        // precision relative to it.
        EXPECT_LE(std::fabs(d[at] - w[at]), c.relative * amax) << c.mode << " at " << at;
      }
    }
  }
}

// ---------------------------------------------------------------- argument errors

TEST(QuantizedErrors, RejectWhatMlxRejects) {
  auto w = mx::zeros({4, 64});
  // For a 4 x 64 matrix at group 64 and 4 bits, the packed words are [4, 8] and the scales [4, 1],
  // the shapes the cases below misuse.
  auto q = mx::quantize(w, 64, 4);
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"group size 48", [&] { mx::quantize(w, 48, 4); }},
      {"7 bits", [&] { mx::quantize(w, 64, 7); }},
      {"unknown mode", [&] { mx::quantize(w, 64, 4, "int4"); }},
      {"fp mode with other group size", [&] { mx::quantize(w, 64, 4, "mxfp4"); }},
      {"1-D matrix", [&] { mx::quantize(mx::zeros({64}), 64, 4); }},
      {"integer matrix",
       [&] {
         mx::quantize(mx::zeros({4, 64}, mx::int32), 64, 4);
       }},
      {"last axis not a multiple of the group",
       [&] {
         mx::quantize(mx::zeros({4, 96}), 64, 4);
       }},
      {"global scale outside nvfp4", [&] { mx::quantize(w, 64, 4, "affine", mx::array(1.f)); }},
      {"affine without biases", [&] { mx::dequantize(q[0], q[1], std::nullopt, 64, 4); }},
      {"scales of the wrong shape",
       [&] {
         // The scales should be [4, 1]; [4, 2] would fit group 32, not the 64 passed.
         mx::dequantize(q[0], mx::ones({4, 2}), mx::ones({4, 2}), 64, 4);
       }},
      {"packed matrix not uint32",
       [&] {
         mx::dequantize(mx::zeros({4, 8}), q[1], q[2], 64, 4);
       }},
      {"input of the wrong width",
       [&] {
         // The matrix was quantised with K = 64, so an input 32 wide does not match.
         mx::quantized_matmul(mx::zeros({2, 32}), q[0], q[1], q[2], true, 64, 4);
       }},
      {"fp mode with biases",
       [&] {
         // uint8 scales of [4, 2] fit mxfp4's group 32 over 64 columns, so only the biases are at
         // fault.
         mx::dequantize(q[0], mx::zeros({4, 2}, mx::uint8), q[2], 32, 4, "mxfp4");
       }},
  };
  // Each case must throw std::invalid_argument specifically, not just any exception.
  for (const auto& [name, call] : cases) EXPECT_THROW(call(), std::invalid_argument) << name;
}

TEST(QuantizedErrors, ShapeErrorsNameTheShapes) {
  if (!onMlxcpu) GTEST_SKIP() << "mlxcpu's own error texts";
  auto q = mx::quantize(mx::zeros({4, 64}), 64, 4);
  try {
    mx::quantized_matmul(mx::zeros({2, 32}), q[0], q[1], q[2], true, 64, 4);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    // The message must name the input's shape (2,32) and the packed matrix's shape (4,8).
    EXPECT_NE(std::string(e.what()).find("(2,32)"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("(4,8)"), std::string::npos) << e.what();
  }
}

}  // namespace
