// Channels-last convolutions against a direct loop over every output element: strides, padding, dilations,
// groups (depthwise and grouped), flipped kernels, half-precision inputs, errors.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <functional>
#include <vector>

#include "TestUtil.h"

namespace mx = mlx::core;

namespace {

// One case for any number of spatial axes.
struct ConvCase {
  std::string name;
  int batch;
  std::vector<int> in;  // spatial extents
  int cin;
  std::vector<int> kernel;  // spatial extents
  // groups must divide both cin and cout, since reference splits channels by integer division.
  int cout, groups;
  // Each of these has one entry per spatial axis, like in and kernel, because outExtents and
  // reference index them by axis. kdil spaces the kernel taps; idil spaces the input samples, with
  // idil-1 gaps between them.
  std::vector<int> stride, padLo, padHi, kdil, idil;
  bool flip = false;
};

// Returns 1 for an empty vector.
size_t product(const std::vector<int>& v) {
  size_t n = 1;
  for (int x : v) n *= size_t(x);
  return n;
}

// Per axis: the dilated input length (in-1)*idil+1, plus both paddings, minus the dilated kernel
// span kdil*(k-1)+1, divided by the stride, plus one. For "1-D stride, padding, dilation, groups":
// 23+2+2-5 = 22, 22/2 = 11, +1 = 12 outputs.
std::vector<int> outExtents(const ConvCase& c) {
  std::vector<int> out;
  for (size_t d = 0; d < c.in.size(); ++d)
    out.push_back(((c.in[d] - 1) * c.idil[d] + 1 + c.padLo[d] + c.padHi[d] - c.kdil[d] * (c.kernel[d] - 1) - 1) /
                      c.stride[d] +
                  1);
  return out;
}

// Computes in double. The input is [batch, spatial..., cin] and the weight is [cout, taps...,
// cin/groups], both channels last. Output channel o belongs to group o/coutG and sums over that
// group's cinG input channels at every kernel tap.
std::vector<double> reference(const ConvCase& c, const std::vector<float>& x, const std::vector<float>& w) {
  const size_t dims = c.in.size();
  const auto out = outExtents(c);
  const int cinG = c.cin / c.groups, coutG = c.cout / c.groups;
  const size_t outPos = product(out), taps = product(c.kernel), inPos = product(c.in);
  std::vector<double> y(size_t(c.batch) * outPos * size_t(c.cout), 0);
  for (int n = 0; n < c.batch; ++n)
    for (size_t p = 0; p < outPos; ++p)
      for (int o = 0; o < c.cout; ++o) {
        const int g = o / coutG;
        double s = 0;
        for (size_t t = 0; t < taps; ++t) {
          // unravel output position and tap, last axis fastest
          size_t pr = p, tr = t, row = 0, rowStride = 1;
          bool inside = true;
          std::vector<int> oi(dims), ki(dims);
          for (size_t d = dims; d-- > 0;) {
            oi[d] = int(pr % size_t(out[d]));
            pr /= size_t(out[d]);
            ki[d] = int(tr % size_t(c.kernel[d]));
            tr /= size_t(c.kernel[d]);
          }
          // On each axis a tap lands at out*stride - padLo + k*kdil on the padded, dilated input.
          // It is a real sample only if it is non-negative, a multiple of idil, and at/idil lies
          // inside the input; with idil 2, an odd position falls in a gap. row builds the flat
          // spatial index with the last axis fastest.
          for (size_t d = dims; d-- > 0;) {
            // With flip, tap ki reads the input at kernel-1-ki, so the weights are applied in
            // reverse order.
            const int k = c.flip ? c.kernel[d] - 1 - ki[d] : ki[d];
            const int at = oi[d] * c.stride[d] - c.padLo[d] + k * c.kdil[d];
            if (at < 0 || at % c.idil[d] != 0 || at / c.idil[d] >= c.in[d]) inside = false;
            // row is built even for taps outside the input; those taps are skipped before row is
            // used.
            row += size_t(at / std::max(c.idil[d], 1)) * rowStride;
            rowStride *= size_t(c.in[d]);
          }
          if (!inside) continue;
          // The input index is batch, then spatial row, then the group's channel. The weight index
          // is output channel, then tap, then channel within the group.
          for (int ci = 0; ci < cinG; ++ci)
            s += double(x[(size_t(n) * inPos + row) * size_t(c.cin) + size_t(g * cinG + ci)]) *
                 w[(size_t(o) * taps + t) * size_t(cinG) + size_t(ci)];
        }
        y[(size_t(n) * outPos + p) * size_t(c.cout) + size_t(o)] = s;
      }
  return y;
}

// Builds [lead, mid..., last]: the channels-last layout of the input [batch, spatial, cin], the
// weight [cout, kernel, cin/groups] and the output [batch, out, cout].
mx::Shape shapeOf(int lead, const std::vector<int>& mid, int last) {
  mx::Shape s{lead};
  for (int v : mid) s.push_back(v);
  s.push_back(last);
  return s;
}

const std::vector<ConvCase>& cases() {
  // Entries follow the field order: name, batch, in, cin, kernel, cout, groups, stride, padLo,
  // padHi, kdil, idil, flip.
  static const std::vector<ConvCase> all = {
      {"1-D plain", 2, {11}, 3, {3}, 4, 1, {1}, {0}, {0}, {1}, {1}},
      {"1-D stride, padding, dilation, groups", 2, {23}, 6, {3}, 4, 2, {2}, {2}, {2}, {2}, {1}},
      {"1-D depthwise same padding", 1, {40}, 8, {9}, 8, 8, {1}, {4}, {4}, {1}, {1}},
      {"1-D depthwise with multiplier", 1, {12}, 3, {3}, 6, 3, {1}, {1}, {1}, {1}, {1}},
      {"1-D dilated TDNN", 2, {30}, 5, {3}, 7, 1, {1}, {3}, {3}, {3}, {1}},
      {"1-D pointwise", 3, {10}, 16, {1}, 8, 1, {1}, {0}, {0}, {1}, {1}},
      {"1-D pointwise grouped", 1, {10}, 8, {1}, 4, 2, {1}, {0}, {0}, {1}, {1}},
      {"1-D single input channel", 1, {20}, 1, {5}, 12, 1, {2}, {2}, {2}, {1}, {1}},
      {"2-D stride 2 padding 1", 1, {11, 9}, 3, {3, 3}, 5, 1, {2, 2}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
      {"2-D depthwise stride 2", 1, {11, 9}, 4, {3, 3}, 4, 4, {2, 2}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
      {"2-D first layer, one channel", 2, {16, 12}, 1, {3, 3}, 6, 1, {2, 2}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
      {"2-D grouped", 1, {7, 8}, 4, {2, 3}, 6, 2, {1, 2}, {0, 1}, {1, 0}, {2, 1}, {1, 1}},
      {"2-D asymmetric padding", 1, {6, 5}, 2, {3, 2}, 3, 1, {1, 1}, {2, 0}, {0, 1}, {1, 1}, {1, 1}},
      {"2-D negative padding crops", 1, {8, 8}, 2, {3, 3}, 2, 1, {1, 1}, {-1, 0}, {-1, -2}, {1, 1}, {1, 1}},
      {"1-D input dilation", 1, {6}, 2, {3}, 3, 1, {1}, {2}, {2}, {1}, {2}},
      {"1-D flipped kernel", 1, {9}, 2, {4}, 3, 1, {1}, {1}, {2}, {1}, {1}, true},
      {"3-D", 1, {4, 5, 3}, 2, {2, 2, 2}, 3, 1, {1, 2, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 2}, {1, 1, 1}},
  };
  return all;
}

mx::array run(const ConvCase& c, const mx::array& x, const mx::array& w) {
  // conv1d and conv2d take a single symmetric padding and no input dilation or flip. Only cases
  // with padLo == padHi, idil all 1 and no flip go to them; the rest go through conv_general, so
  // one table exercises all three entry points.
  if (c.in.size() == 1 && c.padLo == c.padHi && c.idil[0] == 1 && !c.flip)
    return mx::conv1d(x, w, c.stride[0], c.padLo[0], c.kdil[0], c.groups);
  if (c.in.size() == 2 && c.padLo == c.padHi && c.idil == std::vector<int>{1, 1} && !c.flip)
    return mx::conv2d(x, w, {c.stride[0], c.stride[1]}, {c.padLo[0], c.padLo[1]}, {c.kdil[0], c.kdil[1]}, c.groups);
  return mx::conv_general(x, w, c.stride, c.padLo, c.padHi, c.kdil, c.idil, c.groups, c.flip);
}

TEST(Convolution, MatchesADirectLoop) {
  // Each case takes two fresh seeds, so its input and weight ramps differ from every other case's.
  unsigned seed = 1;
  for (const auto& c : cases()) {
    const auto xs = shapeOf(c.batch, c.in, c.cin), ws = shapeOf(c.cout, c.kernel, c.cin / c.groups);
    const auto xv = ramp(product(std::vector<int>(xs.begin(), xs.end())), seed++);
    const auto wv = ramp(product(std::vector<int>(ws.begin(), ws.end())), seed++);
    const auto out = run(c, mx::array(xv.data(), xs), mx::array(wv.data(), ws));
    EXPECT_EQ(out.shape(), shapeOf(c.batch, outExtents(c), c.cout)) << c.name;
    EXPECT_EQ(out.dtype(), mx::float32) << c.name;
    expectNear(floats(out), reference(c, xv, wv), 1e-5, c.name);
  }
}

// swapaxes gives non-contiguous views. The result must match the one from contiguous copies bit
// for bit, so strided operands must be read through their strides.
TEST(Convolution, StridedInputsAndWeightsGiveTheSameResult) {
  // A torch-layout weight [O, I, K] swapped to [O, K, I], and an input that is a transposed view.
  const auto xv = ramp(2 * 6 * 15, 40), wv = ramp(4 * 6 * 3, 41);
  const auto x = mx::swapaxes(mx::array(xv.data(), {2, 6, 15}), 1, 2);  // [2, 15, 6]
  const auto w = mx::swapaxes(mx::array(wv.data(), {4, 6, 3}), 1, 2);   // [4, 3, 6]
  EXPECT_EQ(floats(mx::conv1d(x, w, 1, 1)), floats(mx::conv1d(mx::contiguous(x), mx::contiguous(w), 1, 1)));
}

TEST(Convolution, EveryViewOfOneWeightStorageReadsItsOwnElements) {
  // Packed copies of strided weights are kept on the storage; views that differ only in strides or offset
  // must never be served another view's copy, however they alternate.
  const auto wv = ramp(6 * 6 * 6, 42), xv = ramp(1 * 10 * 6, 43);
  const auto base = mx::array(wv.data(), {6, 6, 6});
  const auto x = mx::array(xv.data(), {1, 10, 6});
  // A bfloat16 copy, so that packing from a second dtype is also covered.
  const auto half = mx::astype(base, mx::bfloat16);
  struct Case {
    const char* name;
    mx::array weight;
  };
  const Case cases[] = {
      {"kernel and channel axes swapped", mx::swapaxes(base, 1, 2)},
      {"output and channel axes swapped", mx::transpose(base, {2, 1, 0})},
      {"output and kernel axes swapped", mx::transpose(base, {1, 0, 2})},
      {"the storage itself", base},
      {"swapped, later outputs only", mx::slice(mx::swapaxes(base, 1, 2), {2, 0, 0}, {6, 6, 6})},
      {"swapped, every other kernel tap", mx::slice(mx::swapaxes(base, 1, 2), {0, 0, 0}, {6, 6, 6}, {1, 2, 1})},
      {"bfloat16, swapped", mx::swapaxes(half, 1, 2)},
      {"bfloat16, output and channel axes swapped", mx::transpose(half, {2, 1, 0})},
  };
  // Two rounds, so each view is asked for again after other views of the same storage. The
  // expected result uses a contiguous float32 copy, so bfloat16 weights must match their float32
  // conversion exactly.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      const auto want = floats(mx::conv1d(x, mx::astype(mx::contiguous(c.weight), mx::float32), 1, 1));
      EXPECT_EQ(floats(mx::conv1d(x, c.weight, 1, 1)), want) << c.name << ", round " << round;
    }
}

TEST(Convolution, HalfPrecisionInputsKeepTheirDtype) {
  const auto xv = ramp(1 * 12 * 4, 50), wv = ramp(4 * 3 * 4, 51);
  const auto x = mx::astype(mx::array(xv.data(), {1, 12, 4}), mx::bfloat16);
  const auto w = mx::astype(mx::array(wv.data(), {4, 3, 4}), mx::bfloat16);
  const auto out = mx::conv1d(x, w, 1, 1);
  EXPECT_EQ(out.dtype(), mx::bfloat16);
  const auto ref = floats(mx::conv1d(mx::astype(x, mx::float32), mx::astype(w, mx::float32), 1, 1));
  const auto got = floats(out);
  // The tolerance is relative to the reference's magnitude, allowing for bfloat16 rounding.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], ref[i], 8e-3 * (1 + std::fabs(ref[i])));
  // Mixing float16 and bfloat16 operands gives float32.
  EXPECT_EQ(mx::conv1d(mx::astype(x, mx::float16), w).dtype(), mx::float32);
}

TEST(Convolution, RejectsBadArgumentsNamingTheShapes) {
  // Each call breaks exactly one rule. In the second, 2 groups do not divide 3 outputs. In the
  // fifth, conv2d gets 3-D operands. In the last, groups greater than one are rejected on three
  // spatial axes.
  const std::vector<std::pair<std::string, std::function<void()>>> bad = {
      {"channels differ",
       [] {
         mx::conv1d(mx::zeros({1, 10, 4}), mx::zeros({2, 3, 3}));
       }},
      {"groups do not divide outputs",
       [] {
         mx::conv1d(mx::zeros({1, 10, 4}), mx::zeros({3, 3, 2}), 1, 0, 1, 2);
       }},
      {"kernel larger than the input",
       [] {
         mx::conv1d(mx::zeros({1, 2, 4}), mx::zeros({2, 5, 4}));
       }},
      {"integer input",
       [] {
         mx::conv1d(mx::zeros({1, 10, 4}, mx::int32), mx::zeros({2, 3, 4}, mx::int32));
       }},
      {"rank mismatch",
       [] {
         mx::conv2d(mx::zeros({1, 10, 4}), mx::zeros({2, 3, 4}));
       }},
      {"zero stride",
       [] {
         mx::conv1d(mx::zeros({1, 10, 4}), mx::zeros({2, 3, 4}), 0);
       }},
      {"grouped 3-D",
       [] {
         mx::conv_general(mx::zeros({1, 4, 4, 4, 4}), mx::zeros({4, 1, 1, 1, 2}), std::vector<int>{},
                          std::vector<int>{}, std::vector<int>{}, std::vector<int>{}, std::vector<int>{}, 2);
       }},
  };
  for (const auto& [name, call] : bad) EXPECT_THROW(call(), std::invalid_argument) << name;
  // The message must name both shapes in the form "(1,10,4)". The loop above has already required
  // this call to throw.
  try {
    mx::conv1d(mx::zeros({1, 10, 4}), mx::zeros({2, 3, 3}));
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("(1,10,4)"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("(2,3,3)"), std::string::npos) << e.what();
  }
}

// A convolution is a node of the graph: building it reads neither operand, and once forced it gives what it gives
// for operands that were already evaluated.
TEST(Convolution, ResultsAreComputedWhenEvaluated) {
  const auto xv = ramp(2 * 9 * 4, 60), wv = ramp(6 * 3 * 4, 61);
  const auto input = [&] { return mx::multiply(mx::array(xv.data(), {2, 9, 4}), mx::array(2.f)); };
  for (int groups : {1, 2}) {
    // The weight's channel axis is 4/groups, so both settings see 4 input channels.
    const auto weight = [&] { return mx::astype(mx::array(wv.data(), {6, 3, 4 / groups}), mx::bfloat16); };
    const mx::array x = input(), w = weight();
    const mx::array y = mx::conv1d(x, w, 2, 1, 1, groups);
    // Right after building, neither the result nor the operands made by multiply and astype have
    // been computed.
    EXPECT_FALSE(y.is_available()) << groups;
    EXPECT_FALSE(x.is_available() || w.is_available()) << groups;
    const mx::array want = mx::conv1d(evaluated(input()), evaluated(weight()), 2, 1, 1, groups);
    EXPECT_EQ(y.shape(), want.shape()) << groups;
    // With a float32 input and a bfloat16 weight, the result is float32.
    EXPECT_EQ(y.dtype(), mx::float32) << groups;
    EXPECT_EQ(floats(y), floats(want)) << groups;
  }
}

}  // namespace
