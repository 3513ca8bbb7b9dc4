#include "kernels/Convolution.h"

#include <algorithm>
#include <cstring>

#include "Internal.h"
#include "kernels/CpuFeatures.h"
#include "kernels/Gemm.h"

namespace mlx::core::kernels {

std::vector<int> ConvGeometry::outSpatial() const {
  std::vector<int> out(inSpatial.size());
  for (size_t d = 0; d < inSpatial.size(); ++d) {
    const int64_t dilatedIn = int64_t(inSpatial[d] - 1) * inputDilation[d] + 1;
    const int64_t dilatedKernel = int64_t(kernelSpatial[d] - 1) * kernelDilation[d] + 1;
    const int64_t span = dilatedIn + padLo[d] + padHi[d] - dilatedKernel;
    out[d] = span < 0 ? 0 : int(span / stride[d] + 1);
  }
  return out;
}

namespace {

// For every spatial axis, the input index read by (output index, kernel index), or -1 in the padding or
// between dilated input elements. Turns the innermost address arithmetic into table look-ups.
struct TapTables {
  std::vector<std::vector<int>> index;  // [axis][out * K + k]
  std::vector<int> outSpatial;
  std::vector<int64_t> inStride;  // in rows (spatial positions), per axis
  int64_t inPositions = 1, outPositions = 1, taps = 1;

  explicit TapTables(const ConvGeometry& g) : outSpatial(g.outSpatial()) {
    const size_t dims = g.inSpatial.size();
    index.resize(dims);
    inStride.resize(dims);
    for (size_t d = dims; d-- > 0;) {
      inStride[d] = inPositions;
      inPositions *= g.inSpatial[d];
      outPositions *= outSpatial[d];
      taps *= g.kernelSpatial[d];
    }
    for (size_t d = 0; d < dims; ++d) {
      const int K = g.kernelSpatial[d], L = g.inSpatial[d], idil = g.inputDilation[d];
      const int64_t dilatedIn = int64_t(L - 1) * idil + 1;
      index[d].resize(size_t(outSpatial[d]) * size_t(K));
      for (int o = 0; o < outSpatial[d]; ++o)
        for (int k = 0; k < K; ++k) {
          const int kk = g.flip ? K - 1 - k : k;
          const int64_t at = int64_t(o) * g.stride[d] - g.padLo[d] + int64_t(kk) * g.kernelDilation[d];
          const bool inside = at >= 0 && at < dilatedIn && at % idil == 0;
          index[d][size_t(o) * K + k] = inside ? int(at / idil) : -1;
        }
    }
  }

  // offsets[tap] = the element offset in `input` of the input channels that output position `p` (batch item
  // included) reads at each kernel tap, or -1 in the padding. `scratch` holds two entries per axis. The taps
  // are walked with one counter per axis, so a tap costs a table look-up per axis and no division.
  void inputOffsets(int64_t p, const ConvGeometry& g, int64_t* offsets, std::vector<int>& scratch) const {
    const size_t dims = index.size();
    scratch.assign(2 * dims, 0);
    int* o = scratch.data();
    int* k = o + dims;
    const int64_t item = p / outPositions;
    for (size_t d = dims, pos = size_t(p % outPositions); d-- > 0;) {
      o[d] = int(pos % size_t(outSpatial[d]));
      pos /= size_t(outSpatial[d]);
    }
    for (int64_t tap = 0; tap < taps; ++tap) {
      int64_t row = 0;
      for (size_t d = 0; d < dims && row >= 0; ++d) {
        const int i = index[d][size_t(o[d]) * size_t(g.kernelSpatial[d]) + size_t(k[d])];
        row = i < 0 ? -1 : row + i * inStride[d];
      }
      offsets[tap] = row < 0 ? -1 : (item * inPositions + row) * g.inChannels;
      for (size_t d = dims; d-- > 0;) {
        if (++k[d] < g.kernelSpatial[d]) break;
        k[d] = 0;
      }
    }
  }
};

bool isPointwise(const ConvGeometry& g, const TapTables& t) {
  if (t.taps != 1 || g.flip) return false;
  for (size_t d = 0; d < g.inSpatial.size(); ++d)
    if (g.stride[d] != 1 || g.padLo[d] != 0 || g.padHi[d] != 0 || g.inputDilation[d] != 1) return false;
  return true;
}

// Output channels a direct kernel keeps in registers while it walks the taps of one position.
constexpr int64_t kDirectBlock = 32;

// One output position of a direct convolution: out[c] = sum over the taps, in tap order, of
// x_tap[c / perGroup] * w[tap][c]. Each block of channels is summed in registers and stored once, in the order
// of additions a running sum in memory would take, so the bits do not depend on the block or the vector width.
// `rows` holds each tap's input offset, or -1 for a tap in the padding.
__attribute__((always_inline)) inline void directPositionBody(const float* input, const int64_t* rows, int64_t taps,
                                                              const float* wt, int64_t Cout, int64_t perGroup,
                                                              float* out) {
  int64_t c0 = 0;
  if (perGroup == 1 || perGroup == Cout) {
    // Depthwise (a tap's channel c reads input channel c) or one input channel (every channel reads it).
    const bool depthwise = perGroup == 1;
    for (; c0 + kDirectBlock <= Cout; c0 += kDirectBlock) {
      float acc[kDirectBlock] = {};
      for (int64_t k = 0; k < taps; ++k) {
        if (rows[k] < 0) continue;
        const float* w = wt + k * Cout + c0;
        if (depthwise) {
          const float* x = input + rows[k] + c0;
          for (int64_t j = 0; j < kDirectBlock; ++j) acc[j] += x[j] * w[j];
        } else {
          const float xv = input[rows[k]];
          for (int64_t j = 0; j < kDirectBlock; ++j) acc[j] += xv * w[j];
        }
      }
      std::memcpy(out + c0, acc, sizeof acc);
    }
  }
  for (int64_t c = c0; c < Cout; ++c) {
    float acc = 0.f;
    for (int64_t k = 0; k < taps; ++k)
      if (rows[k] >= 0) acc += input[rows[k] + c / perGroup] * wt[k * Cout + c];
    out[c] = acc;
  }
}

// The body built for AVX2 too (without FMA, which would round a product and its sum once), chosen once per
// convolution when the machine has it.
using DirectPositionFn = void (*)(const float*, const int64_t*, int64_t, const float*, int64_t, int64_t, float*);
void directPositionPortable(const float* input, const int64_t* rows, int64_t taps, const float* wt, int64_t Cout,
                            int64_t perGroup, float* out) {
  directPositionBody(input, rows, taps, wt, Cout, perGroup, out);
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void directPositionAvx2(const float* input, const int64_t* rows, int64_t taps,
                                                        const float* wt, int64_t Cout, int64_t perGroup, float* out) {
  directPositionBody(input, rows, taps, wt, Cout, perGroup, out);
}
#endif

DirectPositionFn directPosition() {
#if defined(__x86_64__)
  if (hasAvx2()) return directPositionAvx2;
#endif
  return directPositionPortable;
}

void convolveDirect(const ConvGeometry& g, const TapTables& t, const float* input, const float* weight, float* output) {
  const int64_t Cout = g.outChannels, perGroup = Cout / g.groups, taps = t.taps;
  // Tap-major weights make the inner loop a contiguous multiply-add over output channels.
  std::vector<float> wt(size_t(taps * Cout));
  for (int64_t c = 0; c < Cout; ++c)
    for (int64_t k = 0; k < taps; ++k) wt[size_t(k * Cout + c)] = weight[c * taps + k];
  const int64_t positions = g.batch * t.outPositions;
  const size_t grain = size_t(std::max<int64_t>(1, 8192 / std::max<int64_t>(1, taps * Cout)));
  const DirectPositionFn position = directPosition();
  detail::parallelFor(int64_t(positions), grain, [&](int64_t p0, int64_t p1) {
    std::vector<int64_t> rows(static_cast<size_t>(taps));
    std::vector<int> scratch;
    for (int64_t p = p0; p < p1; ++p) {
      t.inputOffsets(p, g, rows.data(), scratch);
      position(input, rows.data(), taps, wt.data(), Cout, perGroup, output + p * Cout);
    }
  });
}

void convolveGemm(const ConvGeometry& g, const TapTables& t, const float* input, const float* weight, float* output) {
  const int64_t Cout = g.outChannels, Cin = g.inChannels, groups = g.groups;
  const int64_t cinGroup = Cin / groups, coutGroup = Cout / groups;
  const int64_t positions = g.batch * t.outPositions;
  const int64_t patch = t.taps * cinGroup;  // one group's share of a patch row; also a weight row
  if (isPointwise(g, t)) {
    for (int64_t gi = 0; gi < groups; ++gi)
      gemm(positions, coutGroup, cinGroup, 1.f, {input + gi * cinGroup, Cin, false},
           {weight + gi * coutGroup * patch, patch, true}, 0.f, output + gi * coutGroup, Cout);
    return;
  }
  // Patch rows are laid out [group][tap][channel], so group gi's columns start at gi * patch. Positions are
  // processed in blocks to bound the patch buffer.
  const int64_t rowWidth = groups * patch;
  const int64_t block = std::clamp<int64_t>((int64_t(1) << 21) / std::max<int64_t>(rowWidth, 1), 64, positions);
  // From the buffer cache: a fresh block of this size would be fresh pages, faulted in again on every call.
  array colsBlock = detail::newArray({int(block), int(rowWidth)}, float32);
  float* const cols = colsBlock.data<float>();
  for (int64_t p0 = 0; p0 < positions; p0 += block) {
    const int64_t rows = std::min(block, positions - p0);
    detail::parallelFor(int64_t(rows), 16, [&](int64_t r0, int64_t r1) {
      std::vector<int64_t> offsets(static_cast<size_t>(t.taps));
      std::vector<int> scratch;
      for (int64_t r = r0; r < r1; ++r) {
        float* dst = cols + int64_t(r) * rowWidth;
        t.inputOffsets(p0 + r, g, offsets.data(), scratch);
        for (int64_t k = 0; k < t.taps; ++k) {
          const int64_t at = offsets[size_t(k)];
          const float* x = at < 0 ? nullptr : input + at;
          for (int64_t gi = 0; gi < groups; ++gi) {
            float* d = dst + gi * patch + k * cinGroup;
            if (x)
              std::memcpy(d, x + gi * cinGroup, size_t(cinGroup) * sizeof(float));
            else
              std::fill(d, d + cinGroup, 0.f);
          }
        }
      }
    });
    for (int64_t gi = 0; gi < groups; ++gi)
      gemm(rows, coutGroup, patch, 1.f, {cols + gi * patch, rowWidth, false},
           {weight + gi * coutGroup * patch, patch, true}, 0.f, output + p0 * Cout + gi * coutGroup, Cout);
  }
}

}  // namespace

void convolve(const ConvGeometry& geometry, const float* input, const float* weight, float* output) {
  const TapTables tables(geometry);
  if (geometry.batch * tables.outPositions == 0 || geometry.outChannels == 0) return;
  if (geometry.inChannels / geometry.groups == 1)
    convolveDirect(geometry, tables, input, weight, output);
  else
    convolveGemm(geometry, tables, input, weight, output);
}

}  // namespace mlx::core::kernels
