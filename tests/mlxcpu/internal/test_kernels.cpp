// The compute kernels on raw buffers: the sgemm wrapper (transposed, padded and degenerate operands), the direct
// convolutions against a running float sum, the bit packing of affine codes, the codecs of the micro-scaled float
// formats, the vector matrix-vector product of affine weights against the portable one, and NaN in long
// arg-reductions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <mlx/mlx.h>

#include "QuantizedLayout.h"
#include "TestUtil.h"
#include "kernels/Convolution.h"
#include "kernels/Gemm.h"
#include "kernels/Quantize.h"

namespace k = mlx::core::kernels;
namespace mx = mlx::core;

namespace {

struct GemmCase {
  int M, N, K;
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
    const int aRows = c.ta ? c.K : c.M, aCols = c.ta ? c.M : c.K, lda = aCols + c.padA;
    const int bRows = c.tb ? c.N : c.K, bCols = c.tb ? c.K : c.N, ldb = bCols + c.padB;
    const int ldc = c.N + c.padC;
    const auto a = ramp(size_t(aRows * lda + 1), 1), b = ramp(size_t(bRows * ldb + 1), 2);
    auto cv = ramp(size_t(c.M * ldc + 1), 3);
    std::vector<double> want(cv.begin(), cv.end());
    for (int i = 0; i < c.M; ++i)
      for (int j = 0; j < c.N; ++j) {
        double s = 0;
        for (int k = 0; k < c.K; ++k)
          s += double(c.ta ? a[size_t(k * lda + i)] : a[size_t(i * lda + k)]) *
               (c.tb ? b[size_t(j * ldb + k)] : b[size_t(k * ldb + j)]);
        want[size_t(i * ldc + j)] = c.alpha * s + c.beta * cv[size_t(i * ldc + j)];
      }
    k::gemm(c.M, c.N, c.K, c.alpha, {a.data(), lda, c.ta}, {b.data(), ldb, c.tb}, c.beta, cv.data(), ldc);
    expectNear(cv, want, 1e-5, "M" + std::to_string(c.M) + " N" + std::to_string(c.N) + " K" + std::to_string(c.K));
  }
}

// Convolutions with one input channel per group run a direct kernel that sums blocks of output channels in
// registers, vectorised: each output must be the bits of a float32 running sum over the taps in order (what
// any vector width, block or thread gives), with padding taps skipped. Channel counts leave a tail past the
// blocks; a grouped case with two outputs per input channel takes the general path.
TEST(ConvolutionKernel, DirectSumsTheTapsInOrder) {
  struct DirectCase {
    std::vector<int> in, kernel, stride, pad;
    int channels, outChannels, groups;
  };
  const std::vector<DirectCase> cases = {
      {{30}, {9}, {1}, {4}, 40, 40, 40},         // depthwise, a block and a tail
      {{17, 12}, {3, 3}, {2, 2}, {1, 1}, 1, 70, 1},  // first layer: one input channel
      {{9, 8}, {3, 3}, {2, 2}, {1, 1}, 64, 64, 64},  // 2-D depthwise, whole blocks
      {{20}, {5}, {2}, {2}, 18, 36, 18},         // two output channels per input channel
  };
  for (const auto& c : cases) {
    k::ConvGeometry g;
    g.inSpatial = c.in;
    g.inChannels = c.channels;
    g.kernelSpatial = c.kernel;
    g.outChannels = c.outChannels;
    g.groups = c.groups;
    g.stride = c.stride;
    g.padLo = g.padHi = c.pad;
    g.kernelDilation = g.inputDilation = std::vector<int>(c.in.size(), 1);
    const auto out = g.outSpatial();
    size_t inPositions = 1, outPositions = 1, taps = 1;
    for (size_t d = 0; d < c.in.size(); ++d) {
      inPositions *= size_t(c.in[d]);
      outPositions *= size_t(out[d]);
      taps *= size_t(c.kernel[d]);
    }
    const auto x = ramp(inPositions * size_t(c.channels), 3), w = ramp(size_t(c.outChannels) * taps, 4);
    std::vector<float> y(outPositions * size_t(c.outChannels));
    k::convolve(g, x.data(), w.data(), y.data());
    const int perGroup = c.outChannels / c.groups;
    for (size_t p = 0; p < outPositions; ++p)
      for (int o = 0; o < c.outChannels; ++o) {
        float sum = 0.f;
        for (size_t t = 0; t < taps; ++t) {
          size_t row = 0, rowStride = 1, pr = p, tr = t;
          bool inside = true;
          for (size_t d = c.in.size(); d-- > 0;) {
            const int at = int(pr % size_t(out[d])) * c.stride[d] - c.pad[d] + int(tr % size_t(c.kernel[d]));
            pr /= size_t(out[d]);
            tr /= size_t(c.kernel[d]);
            inside = inside && at >= 0 && at < c.in[d];
            row += size_t(std::max(at, 0)) * rowStride;
            rowStride *= size_t(c.in[d]);
          }
          if (inside) sum += x[row * size_t(c.channels) + size_t(o / perGroup)] * w[size_t(o) * taps + t];
        }
        ASSERT_EQ(y[p * size_t(c.outChannels) + size_t(o)], sum) << c.channels << " channels, position " << p
                                                                 << ", output channel " << o;
      }
  }
}

// A long row is scanned in parallel chunks, yet as the scan in order treats NaN: a NaN first element is the
// answer, a later NaN is never taken (mlx's own rule for NaN may differ; this is the layer's scan).
TEST(ArgReduceKernel, LongRowsTreatNaNAsTheScanInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> v(20000, 0.f);
  v[9000] = nan, v[15000] = 2.f, v[15001] = nan;
  const auto row = [&] { return mx::array(v.data(), mx::Shape{int(v.size())}, mx::float32); };
  EXPECT_EQ(mx::argmax(row()).item<uint32_t>(), 15000u);
  EXPECT_EQ(mx::argmin(row()).item<uint32_t>(), 0u);
  v[0] = nan;
  EXPECT_EQ(mx::argmax(row()).item<uint32_t>(), 0u);
  v[0] = 1.f, v[4096] = nan;
  v[15000] = 0.5f;
  EXPECT_EQ(mx::argmax(row()).item<uint32_t>(), 0u);
}

TEST(QuantizeKernel, PacksCodesIntoOneLittleEndianBitStreamPerRow) {
  for (const auto& c : layoutCases()) {
    std::vector<uint8_t> codes(32, 0);
    for (auto [i, v] : c.codes) codes[size_t(i)] = uint8_t(v);
    std::vector<uint32_t> packed(size_t(c.bits));
    k::packBits(codes.data(), 32, c.bits, packed.data());
    std::vector<uint32_t> expected = c.expected;
    expected.resize(size_t(c.bits), 0u);
    EXPECT_EQ(packed, expected) << c.bits << " bits";
    std::vector<uint8_t> back(32);
    k::unpackBits(packed.data(), 32, c.bits, back.data());
    EXPECT_EQ(back, codes) << c.bits << " bits";
  }
}

TEST(QuantizeKernel, E4M3EncodesRoundingToEvenAndSaturating) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, uint8_t>> cases = {
      {0.f, 0x00},        {1.f, 0x38},     {-1.f, 0xB8},    {448.f, 0x7E},     {500.f, 0x7E},   {-inf, 0xFE},
      {inf, 0x7E},        {0x1p-9f, 0x01}, {0x1p-6f, 0x08}, {0x1.cp-7f, 0x07}, {1.0625f, 0x38},  // halfway between 1
                                                                                                 // and 1.125: even
                                                                                                 // mantissa
      {1.1875f, 0x3A},                    // halfway between 1.125 and 1.25: even mantissa
      {0x1.8p-10f, 0x01},                 // three quarters of a subnormal step rounds up
      {240.f, 0x77},      {464.f, 0x7E},  // halfway between 448 and 480: even mantissa
      {470.f, 0x7E},                      // rounds to 480, which saturates
  };
  for (auto [x, code] : cases) EXPECT_EQ(int(k::encodeE4M3(x)), int(code)) << x;
  // Decoding has no NaN: the top codes read as ±480.
  EXPECT_EQ(k::decodeE4M3(0x7F), 480.f);
  EXPECT_EQ(k::decodeE4M3(0xFF), -480.f);
  for (int c = 0; c < 0x7F; ++c) EXPECT_EQ(int(k::encodeE4M3(k::decodeE4M3(uint8_t(c)))), c) << c;
}

TEST(QuantizeKernel, E2M1AndE8M0) {
  const std::vector<std::pair<float, uint8_t>> cases = {
      {0.25f, 0}, {0.26f, 1}, {0.75f, 2}, {1.25f, 2}, {1.3f, 3},  {1.75f, 4}, {2.5f, 4},
      {2.6f, 5},  {3.5f, 6},  {5.f, 6},   {5.1f, 7},  {100.f, 7}, {-6.f, 15}, {-0.5f, 9},
  };
  for (auto [x, code] : cases) EXPECT_EQ(int(k::encodeE2M1(x)), int(code)) << x;
  const float mags[8] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
  for (int c = 0; c < 16; ++c) EXPECT_EQ(k::decodeE2M1(uint8_t(c)), (c & 8 ? -1.f : 1.f) * mags[c & 7]);
  EXPECT_EQ(k::decodeE8M0(127), 1.f);
  EXPECT_EQ(k::decodeE8M0(129), 4.f);
  EXPECT_EQ(k::decodeE8M0(0), std::ldexp(1.f, -127));
  EXPECT_TRUE(std::isinf(k::decodeE8M0(255)));
}

// The vector codes this processor runs, by name.
std::vector<std::pair<k::VectorCode, const char*>> vectorCodes() {
  std::vector<std::pair<k::VectorCode, const char*>> codes;
  for (const auto& code : {std::pair{k::VectorCode::avx2, "AVX2"}, std::pair{k::VectorCode::avx512, "AVX-512"}})
    if (k::vectorCodeRuns(code.first)) codes.push_back(code);
  return codes;
}

// Where the processor has AVX2 or AVX-512, groups of a multiple of eight words take vector code; each must give
// the portable code's bits, or a model's text would depend on the machine it runs on.
TEST(QuantizeKernel, VectorMatVecGivesThePortableBits) {
  const auto codes = vectorCodes();
  if (codes.empty()) GTEST_SKIP() << "no vector code runs here: only the portable code runs";
  struct Case {
    int bits, groupSize;
    int64_t M, N, groups;
  };
  const Case cases[] = {
      {4, 64, 1, 7, 3},  // blocks of four columns and one of three; a last group without a partner
      {4, 64, 2, 10, 6},  // a decoder layer's groups, in pairs
      {4, 128, 2, 9, 2},
      {8, 128, 1, 5, 2},  // a vector count known only at run time
      {2, 128, 1, 5, 2},
      {8, 32, 3, 6, 4},
      {8, 64, 1, 4, 1},
  };
  for (const auto& [code, name] : codes)
    for (const auto& c : cases) {
      const int64_t K = c.groups * c.groupSize;
      const auto x = ramp(size_t(c.M * K), 1);
      const auto scales = ramp(size_t(c.N * c.groups), 2), biases = ramp(size_t(c.N * c.groups), 3);
      std::vector<uint32_t> packed(size_t(c.N * K * c.bits / 32));
      uint32_t state = 12345;
      for (auto& word : packed) word = state = state * 1664525u + 1013904223u;
      std::vector<float> vector(size_t(c.M * c.N)), portable(vector.size());
      k::affineMatVecTransposed(x.data(), c.M, K, packed.data(), scales.data(), biases.data(), c.N, c.groupSize,
                                c.bits, vector.data(), code);
      k::affineMatVecTransposed(x.data(), c.M, K, packed.data(), scales.data(), biases.data(), c.N, c.groupSize,
                                c.bits, portable.data(), k::VectorCode::portable);
      EXPECT_EQ(vector, portable) << name << ", " << c.bits << " bits, groups of " << c.groupSize << ", M " << c.M
                                  << ", N " << c.N;
    }
}

// Dequantizing in vectors gives the portable code's bits (scale * code + bias, two roundings) for every width
// and group size; each row's codes are read from its own words only.
TEST(QuantizeKernel, VectorDequantizeGivesThePortableBits) {
  const auto vector = vectorCodes();
  if (vector.empty()) GTEST_SKIP() << "no vector dequantizing runs here";
  for (int bits : {2, 3, 4, 5, 6, 8})
    for (int groupSize : {32, 64, 128}) {
      const int64_t rows = 3, K = 2 * groupSize, groups = K / groupSize;
      std::vector<uint8_t> codes(size_t(rows * K));
      for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint8_t((i * 7 + i / 5) % (1u << bits));
      // Exactly the row's words: a read past the end is caught under AddressSanitizer.
      std::vector<uint32_t> packed(size_t(rows * K * bits / 32));
      k::packBits(codes.data(), int64_t(codes.size()), bits, packed.data());
      const auto scales = ramp(size_t(rows * groups), 2), biases = ramp(size_t(rows * groups), 3);
      std::vector<float> portable(codes.size());
      k::affineDequantize(packed.data(), scales.data(), biases.data(), rows, K, groupSize, bits, portable.data(),
                          k::VectorCode::portable);
      for (size_t i = 0; i < codes.size(); ++i) {
        const size_t g = i / size_t(groupSize);
        ASSERT_EQ(portable[i], scales[g] * float(codes[i]) + biases[g]) << bits << " bits, element " << i;
      }
      for (const auto& [code, name] : vector) {
        std::vector<float> values(codes.size());
        k::affineDequantize(packed.data(), scales.data(), biases.data(), rows, K, groupSize, bits, values.data(),
                            code);
        EXPECT_EQ(values, portable) << name << ", " << bits << " bits, groups of " << groupSize;
      }
    }
}

}  // namespace
