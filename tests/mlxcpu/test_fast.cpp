// Fused kernels against plain loops: attention with every kind of mask, grouped heads, sinks and strided
// operands; layer and RMS normalisation; rotary embedding.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "TestUtil.h"

namespace mx = mlx::core;

namespace {

// ---------------------------------------------------------------- attention

enum class MaskKind { none, additive, headRow, keep, causal };

// Q is built as [B, Hq, Lq, D], K as [B, Hkv, Lk, D] and V as [B, Hkv, Lk, Dv]; the output must be
// [B, Hq, Lq, Dv].
struct AttentionCase {
  std::string name;
  int B, Hq, Hkv, Lq, Lk, D, Dv;
  MaskKind mask;
  // When set, a per-head sink logit joins the softmax normaliser without a value row of its own.
  bool sinks = false;
};

TEST(ScaledDotProductAttention, MatchesSoftmaxOfScaledScores) {
  const std::vector<AttentionCase> cases = {
      {"no mask", 2, 2, 2, 5, 7, 8, 8, MaskKind::none},
      {"additive [Lq, Lk] mask", 1, 2, 2, 5, 7, 8, 8, MaskKind::additive},
      {"mask broadcast over queries", 2, 3, 3, 4, 6, 4, 4, MaskKind::headRow},
      {"boolean keep mask", 1, 2, 2, 4, 6, 4, 4, MaskKind::keep},
      {"causal, fewer queries than keys", 1, 2, 2, 3, 7, 8, 8, MaskKind::causal},
      {"causal square", 1, 1, 1, 6, 6, 4, 4, MaskKind::causal},
      {"causal, more queries than keys", 1, 1, 1, 5, 3, 4, 4, MaskKind::causal},
      {"grouped query heads", 1, 4, 2, 3, 5, 8, 8, MaskKind::none},
      {"one query, one kv head", 1, 4, 1, 1, 9, 8, 8, MaskKind::causal},
      {"value width differs", 1, 2, 2, 3, 4, 8, 5, MaskKind::additive},
      {"sinks", 1, 2, 2, 3, 5, 4, 4, MaskKind::none, true},
  };
  // The seed advances for every buffer, so no two operands share contents.
  unsigned seed = 1;
  for (const auto& c : cases) {
    const auto q = ramp(size_t(c.B * c.Hq * c.Lq * c.D), seed++);
    const auto k = ramp(size_t(c.B * c.Hkv * c.Lk * c.D), seed++);
    const auto v = ramp(size_t(c.B * c.Hkv * c.Lk * c.Dv), seed++);
    // The buffer is sized Hq·Lq·Lk, so it covers both the [Lq, Lk] and the [1, Hq, 1, Lk] mask
    // layouts.
    const auto m = ramp(size_t(c.Hq * c.Lq * c.Lk), seed++);
    const auto sinkValues = ramp(size_t(c.Hq), seed++);
    // A row that sees no key: mlxcpu gives zeros, mlx the plain average of the values.
    if (!onMlxcpu && c.mask == MaskKind::causal && c.Lq > c.Lk) continue;
    // The scale is 1/sqrt(D), about 0.354 for the D = 8 cases.
    const float scale = 1.f / std::sqrt(float(c.D));
    auto maskAt = [&](int h, int i, int j) -> double {
      switch (c.mask) {
        case MaskKind::additive: return m[size_t(i * c.Lk + j)];
        case MaskKind::headRow: return m[size_t(h * c.Lk + j)];
        // This must use the same -0.3 threshold as the boolean mask built from m below, so kept
        // keys add 0 and dropped keys add -inf.
        case MaskKind::keep: return m[size_t(i * c.Lk + j)] > -0.3f ? 0 : -INFINITY;
        // The causal mask aligns the last query with the last key. With Lq = 3 and Lk = 7, query 0
        // sees keys 0..4 and query 2 sees all seven. With Lq = 5 and Lk = 3, queries 0 and 1 see
        // none.
        case MaskKind::causal: return j <= i + (c.Lk - c.Lq) ? 0 : -INFINITY;
        default: return 0;
      }
    };
    std::vector<double> want;
    for (int b = 0; b < c.B; ++b)
      for (int h = 0; h < c.Hq; ++h)
        for (int i = 0; i < c.Lq; ++i) {
          // Grouped heads share a kv head: with Hq = 4 and Hkv = 2, query heads 0 and 1 read kv
          // head 0, and heads 2 and 3 read kv head 1.
          const int kh = h / (c.Hq / c.Hkv);
          std::vector<double> s(size_t(c.Lk));
          // Starting the running max at the sink logit keeps exp(x - top) from overflowing when
          // the sink is the largest score.
          double top = c.sinks ? sinkValues[size_t(h)] : -INFINITY;
          for (int j = 0; j < c.Lk; ++j) {
            double dot = 0;
            for (int d = 0; d < c.D; ++d)
              dot += double(q[size_t(((b * c.Hq + h) * c.Lq + i) * c.D + d)]) *
                     k[size_t(((b * c.Hkv + kh) * c.Lk + j) * c.D + d)];
            s[size_t(j)] = dot * scale + maskAt(h, i, j);
            top = std::max(top, s[size_t(j)]);
          }
          // The sink adds exp(sink - top) to the normaliser only, taking weight from every key
          // without contributing a value.
          double z = c.sinks ? std::exp(sinkValues[size_t(h)] - top) : 0;
          // If every key is masked and there is no sink, top is -inf. All weights become 0, z
          // stays 0, and the output row below is all zeros.
          for (auto& x : s) z += x = std::isinf(top) ? 0 : std::exp(x - top);
          for (int d = 0; d < c.Dv; ++d) {
            double o = 0;
            for (int j = 0; j < c.Lk; ++j)
              o += (z > 0 ? s[size_t(j)] / z : 0) * v[size_t(((b * c.Hkv + kh) * c.Lk + j) * c.Dv + d)];
            want.push_back(o);
          }
        }
    const auto Q = mx::array(q.data(), {c.B, c.Hq, c.Lq, c.D}), K = mx::array(k.data(), {c.B, c.Hkv, c.Lk, c.D}),
               V = mx::array(v.data(), {c.B, c.Hkv, c.Lk, c.Dv});
    std::optional<mx::array> mask;
    std::string mode;
    if (c.mask == MaskKind::additive) mask = mx::array(m.data(), {c.Lq, c.Lk});
    if (c.mask == MaskKind::headRow) mask = mx::array(m.data(), {1, c.Hq, 1, c.Lk});
    if (c.mask == MaskKind::keep) mask = mx::greater(mx::array(m.data(), {c.Lq, c.Lk}), mx::array(-0.3f));
    if (c.mask == MaskKind::causal) mode = "causal";
    std::optional<mx::array> sinks;
    if (c.sinks) sinks = mx::array(sinkValues.data(), {c.Hq});
    // An empty mode string means no built-in mask; the explicit mask and the sinks are passed as
    // optionals.
    const auto out = mx::fast::scaled_dot_product_attention(Q, K, V, scale, mode, mask, sinks);
    EXPECT_EQ(out.shape(), (mx::Shape{c.B, c.Hq, c.Lq, c.Dv})) << c.name;
    expectNear(floats(out), want, 1e-5, c.name);
  }
}

TEST(ScaledDotProductAttention, ReadsHeadViewsOfInterleavedProjections) {
  // [B, L, H, D] projections viewed as [B, H, L, D], as a decoder builds them, give the packed result.
  const int B = 1, L = 6, H = 3, D = 4;
  const auto make = [&](unsigned seed) {
    return mx::transpose(mx::array(ramp(size_t(B * L * H * D), seed).data(), {B, L, H, D}), {0, 2, 1, 3});
  };
  const auto q = make(1), k = make(2), v = make(3);
  // q, k and v are transposed views with non-contiguous strides; the packed copies must give
  // bit-identical output.
  const auto strided = mx::fast::scaled_dot_product_attention(q, k, v, 0.5f, "causal");
  const auto packed =
      mx::fast::scaled_dot_product_attention(mx::contiguous(q), mx::contiguous(k), mx::contiguous(v), 0.5f, "causal");
  EXPECT_EQ(floats(strided), floats(packed));
}

TEST(ScaledDotProductAttention, HalfPrecisionNeedsAMaskOfItsOwnPrecision) {
  const auto q = mx::astype(mx::array(ramp(2 * 3 * 4, 5).data(), {1, 2, 3, 4}), mx::bfloat16);
  const auto maskF32 = mx::zeros({3, 3});
  // With bfloat16 inputs, a float32 mask is rejected rather than cast.
  EXPECT_THROW(mx::fast::scaled_dot_product_attention(q, q, q, 0.5f, "", maskF32), std::invalid_argument);
  const auto out = mx::fast::scaled_dot_product_attention(q, q, q, 0.5f, "", mx::astype(maskF32, mx::bfloat16));
  EXPECT_EQ(out.dtype(), mx::bfloat16);
}

TEST(ScaledDotProductAttention, RejectsBadArguments) {
  const auto x = mx::zeros({1, 2, 3, 4});
  // Each call breaks one rule: a rank-3 query, causal mode together with a mask, an unknown mode,
  // 3 query heads over 2 kv heads, key width 5 against 4, a [2, 3] mask against [1, 2, 3, 3]
  // scores, and 3 sinks for 2 heads.
  const std::vector<std::pair<std::string, std::function<void()>>> bad = {
      {"rank 3",
       [&] {
         mx::fast::scaled_dot_product_attention(mx::zeros({2, 3, 4}), x, x, 1.f);
       }},
      {"causal with a mask",
       [&] {
         mx::fast::scaled_dot_product_attention(x, x, x, 1.f, "causal", mx::zeros({3, 3}));
       }},
      {"unknown mode", [&] { mx::fast::scaled_dot_product_attention(x, x, x, 1.f, "upper"); }},
      {"heads not a multiple",
       [&] {
         mx::fast::scaled_dot_product_attention(mx::zeros({1, 3, 3, 4}), x, x, 1.f);
       }},
      {"head sizes differ",
       [&] {
         mx::fast::scaled_dot_product_attention(mx::zeros({1, 2, 3, 5}), x, x, 1.f);
       }},
      {"mask does not broadcast",
       [&] {
         mx::fast::scaled_dot_product_attention(x, x, x, 1.f, "", mx::zeros({2, 3}));
       }},
      {"sinks of the wrong size",
       [&] { mx::fast::scaled_dot_product_attention(x, x, x, 1.f, "", {}, mx::zeros({3})); }},
  };
  for (const auto& [name, call] : bad) EXPECT_THROW(call(), std::invalid_argument) << name;
}

// ---------------------------------------------------------------- normalisation

struct NormCase {
  // One layer-norm case: rows of width dim, optional weight and bias, and the epsilon added to the
  // variance.
  std::string name;
  int rows, dim;
  bool weight, bias;
  float eps;
};

TEST(LayerNorm, NormalisesTheLastAxis) {
  const std::vector<NormCase> cases = {
      {"weight and bias", 3, 16, true, true, 1e-5f},
      {"no affine", 4, 7, false, false, 1e-5f},
      {"weight only", 2, 33, true, false, 1e-6f},
      {"bias only", 2, 8, false, true, 1e-3f},
  };
  unsigned seed = 20;
  for (const auto& c : cases) {
    const auto x = ramp(size_t(c.rows * c.dim), seed++), w = ramp(size_t(c.dim), seed++),
               b = ramp(size_t(c.dim), seed++);
    std::vector<double> want;
    for (int r = 0; r < c.rows; ++r) {
      double mean = 0, var = 0;
      for (int i = 0; i < c.dim; ++i) mean += x[size_t(r * c.dim + i)];
      mean /= c.dim;
      // The variance divides by dim, not dim - 1.
      for (int i = 0; i < c.dim; ++i) var += std::pow(x[size_t(r * c.dim + i)] - mean, 2);
      var /= c.dim;
      for (int i = 0; i < c.dim; ++i)
        want.push_back((x[size_t(r * c.dim + i)] - mean) / std::sqrt(var + c.eps) * (c.weight ? w[size_t(i)] : 1) +
                       (c.bias ? b[size_t(i)] : 0));
    }
    std::optional<mx::array> wa, ba;
    if (c.weight) wa = mx::array(w.data(), {c.dim});
    if (c.bias) ba = mx::array(b.data(), {c.dim});
    expectNear(floats(mx::fast::layer_norm(mx::array(x.data(), {c.rows, c.dim}), wa, ba, c.eps)), want, 1e-5, c.name);
  }
  // a constant row (digital silence) normalises to the bias, not to NaN
  const auto flat = mx::fast::layer_norm(mx::full({1, 4}, 0.25f), std::nullopt, mx::array({1.f, 2.f, 3.f, 4.f}), 1e-5f);
  // Every x - mean is 0, so the output is exactly the bias; eps keeps the denominator at
  // sqrt(1e-5) instead of 0.
  EXPECT_EQ(floats(flat), (std::vector<float>{1, 2, 3, 4}));
  // A bfloat16 input with no weight or bias keeps its dtype.
  const auto half = mx::fast::layer_norm(mx::astype(mx::array({1.f, 2.f, 4.f}, {1, 3}), mx::bfloat16), std::nullopt,
                                         std::nullopt, 1e-5f);
  EXPECT_EQ(half.dtype(), mx::bfloat16);
  // A weight of length 3 for rows of width 4 throws.
  EXPECT_THROW(mx::fast::layer_norm(mx::zeros({2, 4}), mx::zeros({3}), std::nullopt, 1e-5f), std::invalid_argument);
}

TEST(RmsNorm, ScalesByTheRootMeanSquare) {
  const auto x = ramp(3 * 10, 30), w = ramp(10, 31);
  std::vector<double> want;
  for (int r = 0; r < 3; ++r) {
    double ms = 0;
    // The mean square of each row is summed in double; the expected output is x / sqrt(ms + eps)
    // times the weight.
    for (int i = 0; i < 10; ++i) ms += double(x[size_t(r * 10 + i)]) * x[size_t(r * 10 + i)];
    ms /= 10;
    for (int i = 0; i < 10; ++i) want.push_back(x[size_t(r * 10 + i)] / std::sqrt(ms + 1e-6) * w[size_t(i)]);
  }
  expectNear(floats(mx::fast::rms_norm(mx::array(x.data(), {3, 10}), mx::array(w.data(), {10}), 1e-6f)), want, 1e-5,
             "rms_norm");
}

// ---------------------------------------------------------------- rotary embedding

struct RopeCase {
  // A rotary case: dims leading features are rotated, traditional picks the pairing, offset shifts
  // positions and scale multiplies each angle.
  std::string name;
  int dims;
  bool traditional;
  int offset;
  float scale;
};

TEST(Rope, RotatesPairsByPositionAngles) {
  const std::vector<RopeCase> cases = {
      {"halves", 8, false, 0, 1.f},
      {"interleaved pairs", 8, true, 3, 1.f},
      {"partial rotation passes the rest through", 4, false, 2, 0.5f},
  };
  const int B = 2, H = 1, L = 5, D = 8;
  const auto x = ramp(size_t(B * H * L * D), 40);
  for (const auto& c : cases) {
    std::vector<double> want;
    for (int r = 0; r < B * H * L; ++r) {
      // Rows run over B·H·L with H = 1, so the position within a sequence is r % L.
      const int pos = r % L;
      std::vector<double> row(x.begin() + r * D, x.begin() + (r + 1) * D);
      // out starts as a copy of the row, so features from index dims onward pass through
      // unrotated.
      std::vector<double> out = row;
      for (int i = 0; i < c.dims / 2; ++i) {
        // Pair i turns by (offset + pos) · scale · 10000^(-2i/dims); pair 0 turns by one radian
        // per scaled position.
        const double theta = (c.offset + pos) * c.scale * std::pow(10000.0, -2.0 * i / c.dims);
        // Traditional mode pairs neighbours (2i, 2i+1). Otherwise i pairs with i + dims/2, so dims
        // 8 gives (0,4), (1,5), (2,6) and (3,7).
        const int a = c.traditional ? 2 * i : i, b = c.traditional ? 2 * i + 1 : i + c.dims / 2;
        out[size_t(a)] = row[size_t(a)] * std::cos(theta) - row[size_t(b)] * std::sin(theta);
        out[size_t(b)] = row[size_t(a)] * std::sin(theta) + row[size_t(b)] * std::cos(theta);
      }
      want.insert(want.end(), out.begin(), out.end());
    }
    const auto got =
        mx::fast::rope(mx::array(x.data(), {B, H, L, D}), c.dims, c.traditional, 10000.f, c.scale, c.offset);
    expectNear(floats(got), want, 1e-5, c.name);
  }
  // Rotating 3 dims of a rank-3 input and rotating a rank-2 input both throw invalid_argument.
  EXPECT_THROW(mx::fast::rope(mx::zeros({1, 4, 8}), 3, false, 10000.f, 1.f, 0), std::invalid_argument);
  EXPECT_THROW(mx::fast::rope(mx::zeros({4, 8}), 8, false, 10000.f, 1.f, 0), std::invalid_argument);
}

}  // namespace
