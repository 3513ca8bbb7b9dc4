#include "kernels/Quantize.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "Internal.h"
#include "kernels/CpuFeatures.h"
#include "kernels/Reduce.h"

namespace mlx::core::kernels {

namespace {

constexpr float e2m1Magnitudes[8] = {0.f, 0.5f, 1.f, 1.5f, 2.f, 3.f, 4.f, 6.f};

// Unpacks 32 codes held in exactly B words (one aligned block of the bit stream) into floats. With B a
// compile-time constant every shift and word index folds, so the loop becomes straight-line code.
template <int B>
inline void unpackBlock32(const uint32_t* words, float* out) {
  constexpr uint32_t mask = (1u << B) - 1u;
  if constexpr (32 % B == 0) {
    constexpr int perWord = 32 / B;
    for (int w = 0; w < B; ++w) {
      const uint32_t v = words[w];
#pragma GCC unroll 16
      for (int j = 0; j < perWord; ++j) out[w * perWord + j] = float((v >> (j * B)) & mask);
    }
  } else {
#pragma GCC unroll 32
    for (int i = 0; i < 32; ++i) {
      const int t = i * B, w = t >> 5, sh = t & 31;
      uint32_t v = words[w] >> sh;
      if (sh + B > 32) v |= words[w + 1] << (32 - sh);
      out[i] = float(v & mask);
    }
  }
}

// One row: each group's codes (32, 64 or 128) are unpacked and scaled while they are in the first-level cache.
template <int B>
void dequantizeRow(const uint32_t* words, const float* scales, const float* biases, int64_t groups, int groupSize,
                   float* out) {
  for (int64_t g = 0; g < groups; ++g) {
    float* v = out + g * groupSize;
    for (int c = 0; c < groupSize; c += 32) unpackBlock32<B>(words + (g * groupSize + c) * B / 32, v + c);
    const float s = scales[g], b = biases[g];
    for (int i = 0; i < groupSize; ++i) v[i] = s * v[i] + b;
  }
}

}  // namespace

void packBits(const uint8_t* codes, int64_t count, int bits, uint32_t* words) {
  const int64_t nWords = count * bits / 32;
  std::memset(words, 0, size_t(nWords) * sizeof(uint32_t));
  const uint32_t mask = (1u << bits) - 1u;
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t v = codes[i] & mask;
    const int64_t t = i * bits, w = t >> 5;
    const int sh = int(t & 31);
    words[w] |= v << sh;
    if (sh + bits > 32) words[w + 1] |= v >> (32 - sh);
  }
}

void unpackBits(const uint32_t* words, int64_t count, int bits, uint8_t* codes) {
  const uint32_t mask = (1u << bits) - 1u;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t t = i * bits, w = t >> 5;
    const int sh = int(t & 31);
    uint32_t v = words[w] >> sh;
    if (sh + bits > 32) v |= words[w + 1] << (32 - sh);
    codes[i] = uint8_t(v & mask);
  }
}

namespace {

// Runs encode(group index, the group's values, its codes) over every group of every row, then packs each
// row's codes; rows are independent, so they run in parallel.
template <class Encode>
void quantizeGroups(const float* w, int64_t rows, int64_t K, int groupSize, int bits, uint32_t* packed,
                    const Encode& encode) {
  const int64_t groups = K / groupSize, wordsPerRow = K * bits / 32;
  detail::parallelFor(rows, 1, [&](int64_t r0, int64_t r1) {
    std::vector<uint8_t> codes(static_cast<size_t>(K));
    for (int64_t r = r0; r < r1; ++r) {
      for (int64_t g = 0; g < groups; ++g)
        encode(r * groups + g, w + r * K + g * groupSize, codes.data() + g * groupSize);
      packBits(codes.data(), K, bits, packed + r * wordsPerRow);
    }
  });
}

}  // namespace

void affineQuantize(const float* w, int64_t rows, int64_t K, int groupSize, int bits, uint32_t* packed, float* scales,
                    float* biases) {
  const float levels = float((1 << bits) - 1);
  quantizeGroups(w, rows, K, groupSize, bits, packed, [&](int64_t group, const float* v, uint8_t* codes) {
    float hi = v[0], lo = v[0];
    for (int i = 1; i < groupSize; ++i) hi = std::max(hi, v[i]), lo = std::min(lo, v[i]);
    // The bias is the extreme of larger magnitude, so it is represented exactly (at code 0); the scale
    // then points from it towards the other extreme and may be negative.
    float step = std::max((hi - lo) / levels, 1e-7f);
    float edge = lo;
    if (!(std::fabs(lo) > std::fabs(hi))) {
      edge = hi;
      step = -step;
    }
    const float q0 = std::rint(edge / step);
    float scale = step, bias = 0.f;
    if (q0 != 0.f) {
      scale = edge / q0;
      bias = edge;
    }
    for (int i = 0; i < groupSize; ++i) codes[i] = uint8_t(std::clamp(std::rint((v[i] - bias) / scale), 0.f, levels));
    scales[group] = scale;
    biases[group] = bias;
  });
}

float decodeE2M1(uint8_t nibble) {
  const float m = e2m1Magnitudes[nibble & 7];
  return (nibble & 8) ? -m : m;
}

uint8_t encodeE2M1(float x) {
  const float a = std::fabs(x);
  uint8_t code;
  if (a > 5.f)
    code = 7;
  else if (a >= 3.5f)
    code = 6;
  else if (a > 2.5f)
    code = 5;
  else if (a >= 1.75f)
    code = 4;
  else if (a > 1.25f)
    code = 3;
  else if (a >= 0.75f)
    code = 2;
  else if (a > 0.25f)
    code = 1;
  else
    code = 0;
  return uint8_t(code | (std::signbit(x) ? 8 : 0));
}

float decodeE4M3(uint8_t byte) {
  // No NaN code: 0x7F and 0xFF decode as ±480, as mlx's decoder does.
  const int e = (byte >> 3) & 15, m = byte & 7;
  const float v = e == 0 ? std::ldexp(float(m), -9) : std::ldexp(1.f + float(m) / 8.f, e - 7);
  return (byte & 0x80) ? -v : v;
}

uint8_t encodeE4M3(float x) {
  const uint8_t sign = std::signbit(x) ? 0x80 : 0;
  const float a = std::fabs(x);
  if (!(a < 448.f)) return sign | 0x7E;  // saturates, NaN and infinities included
  uint32_t code;
  if (a < 0.015625f) {  // below the smallest normal 2^-6: subnormal steps of 2^-9
    code = uint32_t(std::rint(a * 512.f));
  } else {
    int e;
    const float frac = std::frexp(a, &e);  // a = frac * 2^e, frac in [0.5, 1)
    const float mant = std::rint((frac * 2.f - 1.f) * 8.f);
    code = uint32_t((e - 1 + 7) << 3) + uint32_t(mant);  // a carry out of the mantissa bumps the exponent
  }
  return sign | uint8_t(std::min<uint32_t>(code, 0x7E));
}

float decodeE8M0(uint8_t byte) { return std::ldexp(1.f, int(byte) - 127); }

int fpBits(QuantMode mode) { return mode == QuantMode::mxfp8 ? 8 : 4; }

int fpGroupSize(QuantMode mode) { return mode == QuantMode::nvfp4 ? 16 : 32; }

void fpQuantize(QuantMode mode, const float* w, int64_t rows, int64_t K, std::optional<float> globalScale,
                uint32_t* packed, uint8_t* scales) {
  const int groupSize = fpGroupSize(mode);
  const float range = mode == QuantMode::mxfp8 ? 448.f : 6.f;
  const float enc = globalScale ? 448.f * 6.f / *globalScale : 1.f;
  quantizeGroups(w, rows, K, groupSize, fpBits(mode), packed, [&](int64_t group, const float* v, uint8_t* c) {
    float amax = 0.f;
    for (int i = 0; i < groupSize; ++i) amax = std::max(amax, std::fabs(v[i]));
    if (mode == QuantMode::nvfp4) {
      scales[group] = encodeE4M3(amax / 6.f * enc);
      const float s = decodeE4M3(scales[group]);
      for (int i = 0; i < groupSize; ++i) c[i] = s == 0.f ? 0 : encodeE2M1(v[i] / s * enc);
      return;
    }
    // The shared exponent is the nearest power of two in the log domain; values above the element range
    // after scaling saturate in the element encoders.
    const float l = amax > 0.f ? std::round(std::log2(amax / range)) : -127.f;
    const int e = int(std::clamp(std::isfinite(l) ? l : 127.f, -127.f, 127.f));
    scales[group] = uint8_t(e + 127);
    const float s = std::ldexp(1.f, e);
    for (int i = 0; i < groupSize; ++i) c[i] = mode == QuantMode::mxfp8 ? encodeE4M3(v[i] / s) : encodeE2M1(v[i] / s);
  });
}

void fpDequantize(QuantMode mode, const uint32_t* packed, const uint8_t* scales, int64_t rows, int64_t K,
                  std::optional<float> globalScale, float* out) {
  const int bits = fpBits(mode), groupSize = fpGroupSize(mode);
  const int64_t groups = K / groupSize, wordsPerRow = K * bits / 32;
  const float dec = globalScale ? *globalScale / (448.f * 6.f) : 1.f;
  detail::parallelFor(int64_t(rows), 1, [&](int64_t r0, int64_t r1) {
    std::vector<uint8_t> codes(static_cast<size_t>(K));
    for (int64_t r = r0; r < r1; ++r) {
      unpackBits(packed + int64_t(r) * wordsPerRow, K, bits, codes.data());
      float* o = out + int64_t(r) * K;
      for (int64_t g = 0; g < groups; ++g) {
        const uint8_t sbyte = scales[int64_t(r) * groups + g];
        const uint8_t* c = codes.data() + g * groupSize;
        float* v = o + g * groupSize;
        if (mode == QuantMode::nvfp4) {
          const float s = decodeE4M3(sbyte) * dec;
          for (int i = 0; i < groupSize; ++i) v[i] = decodeE2M1(c[i]) * s;
        } else {
          const float s = decodeE8M0(sbyte);
          for (int i = 0; i < groupSize; ++i)
            v[i] = (mode == QuantMode::mxfp8 ? decodeE4M3(c[i]) : decodeE2M1(c[i])) * s;
        }
      }
    }
  });
}

namespace {

// One output column block of affineMatVecTransposed, with the width known at compile time so the unpacking
// inlines into the dot products. For widths that divide a word, codes are unpacked word-major (all codes at
// one position of every word of the group, then the next position): each step is then one shift applied to
// consecutive words, which vectorises, and x is pre-arranged in the same order (xOrdered).
template <int B>
void matVecColumns(const float* xOrdered, int64_t M, int64_t K, const uint32_t* packed, const float* scales,
                   const float* biases, int64_t N, int groupSize, const float* xsum, int64_t n0, int64_t n1,
                   float* out) {
  constexpr uint32_t mask = (1u << B) - 1u;
  const int64_t groups = K / groupSize, wordsPerRow = K * B / 32;
  const int wordsPerGroup = groupSize * B / 32;
  float q[128];
  std::vector<float> acc(static_cast<size_t>(M));
  for (int64_t n = n0; n < n1; ++n) {
    std::fill(acc.begin(), acc.end(), 0.f);
    const uint32_t* row = packed + n * wordsPerRow;
    for (int64_t g = 0; g < groups; ++g) {
      const uint32_t* words = row + g * wordsPerGroup;
      if constexpr (32 % B == 0) {
        for (int j = 0; j < 32 / B; ++j)
          for (int w = 0; w < wordsPerGroup; ++w)
            q[j * wordsPerGroup + w] = float(int32_t((words[w] >> (j * B)) & mask));
      } else {
        for (int b = 0; b < groupSize / 32; ++b) unpackBlock32<B>(words + b * B, q + b * 32);
      }
      const float s = scales[n * groups + g], bias = biases[n * groups + g];
      for (int64_t m = 0; m < M; ++m)
        acc[size_t(m)] += s * dotProduct(q, xOrdered + m * K + g * groupSize, groupSize) + bias * xsum[m * groups + g];
    }
    for (int64_t m = 0; m < M; ++m) out[m * N + n] = acc[size_t(m)];
  }
}

// x in the order matVecColumns4PairsAvx512 reads it: for each pair of groups and code position j, element
// w * perWord + j (w < 8) of the first group, then of the second (zeros where a last group has no partner).
void pairedGroups(const float* x, int64_t M, int64_t K, int groupSize, int perWord, std::vector<float>& paired) {
  const int64_t groups = K / groupSize, pairs = (groups + 1) / 2;
  paired.assign(static_cast<size_t>(M * pairs * 2 * groupSize), 0.f);
  for (int64_t m = 0; m < M; ++m)
    for (int64_t g = 0; g < groups; ++g) {
      const float* group = x + m * K + g * groupSize;
      float* to = paired.data() + (m * pairs + g / 2) * 2 * groupSize + (g % 2) * 8;
      for (int j = 0; j < perWord; ++j)
        for (int w = 0; w < 8; ++w) to[j * 16 + w] = group[w * perWord + j];
    }
}

// x as the column kernels read it, and its group sums: Σ_i (s q_i + b) x_i = s Σ_i q_i x_i + b Σ_i x_i, so the
// sums serve every output column.
struct ArrangedX {
  uint64_t product = 0;  // the call it was arranged for
  std::vector<float> ordered;  // empty: the kernels read x as it is
  std::vector<float> sums;
};

void arrangeX(const float* x, int64_t M, int64_t K, int groupSize, int bits, bool paired, ArrangedX& arranged) {
  const int64_t groups = K / groupSize;
  arranged.sums.resize(static_cast<size_t>(M * groups));
  for (int64_t m = 0; m < M; ++m)
    for (int64_t g = 0; g < groups; ++g)
      arranged.sums[size_t(m * groups + g)] = sumOf(x + m * K + g * groupSize, groupSize);
  if (paired) return pairedGroups(x, M, K, groupSize, 32 / bits, arranged.ordered);
  arranged.ordered.clear();
  if (32 % bits != 0) return;
  // Element w * perWord + j of a group goes to position j * wordsPerGroup + w, matching the unpacking.
  const int perWord = 32 / bits, wordsPerGroup = groupSize * bits / 32;
  arranged.ordered.resize(static_cast<size_t>(M * K));
  for (int64_t m = 0; m < M; ++m)
    for (int64_t g = 0; g < groups; ++g)
      for (int w = 0; w < wordsPerGroup; ++w)
        for (int j = 0; j < perWord; ++j)
          arranged.ordered[size_t(m * K + g * groupSize + j * wordsPerGroup + w)] =
              x[m * K + g * groupSize + w * perWord + j];
}

#if defined(__x86_64__)
// matVecColumns for widths that divide a word and groups of a multiple of eight words, with AVX2 integer
// shifts: eight codes (one position of eight consecutive words) are unpacked, converted and multiplied by x
// in one step, each lane doing what lane j of dotProduct does and in the same order, and the lanes are summed
// in dotProduct's order. No FMA: the rounding stays that of the portable code on every machine.
//
// groupLanesAvx2<B, V> gives four columns' lane sums for one group, V vectors of eight words per code position
// (V = 0: known only at run time). Every column's words load once and are shifted down one position at a time,
// and each position's x is read once for all four columns, so the words and the sums stay in registers. The
// positions are not unrolled: unrolled, the compiler converted every position's codes ahead of the sums and
// spilled them, which made the product 1.7 times slower.
template <int B, int V>
__attribute__((target("avx2"), always_inline)) inline void groupLanesAvx2(const uint32_t* const rows[4],
                                                                         const float* x, int wordsPerGroup,
                                                                         __m256 lanes[4]) {
  constexpr int perWord = 32 / B;
  const __m256i mask = _mm256_set1_epi32((1 << B) - 1);
  for (int c = 0; c < 4; ++c) lanes[c] = _mm256_setzero_ps();
  const auto addProducts = [](__m256i words, __m256i mask, __m256 xv, __m256& lane) __attribute__((target("avx2"))) {
    lane = _mm256_add_ps(lane, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(words, mask)), xv));
  };
  if constexpr (V > 0) {
    __m256i words[4][V];
    for (int c = 0; c < 4; ++c)
      for (int v = 0; v < V; ++v)
        words[c][v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[c] + 8 * v));
#pragma GCC unroll 1
    for (int j = 0; j < perWord; ++j)
      for (int v = 0; v < V; ++v) {
        const __m256 xv = _mm256_loadu_ps(x + j * 8 * V + 8 * v);
        for (int c = 0; c < 4; ++c) {
          addProducts(words[c][v], mask, xv, lanes[c]);
          words[c][v] = _mm256_srli_epi32(words[c][v], B);
        }
      }
  } else {
    const int vectors = wordsPerGroup / 8;
    for (int c = 0; c < 4; ++c)
      for (int j = 0; j < perWord; ++j)
        for (int v = 0; v < vectors; ++v) {
          const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[c] + 8 * v));
          addProducts(_mm256_srl_epi32(words, _mm_cvtsi32_si128(j * B)), mask,
                      _mm256_loadu_ps(x + j * wordsPerGroup + 8 * v), lanes[c]);
        }
  }
}

// Four columns' lane sums reduced at once: lane k of the result is column k's
// ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)), dotProduct's tree.
__attribute__((target("avx2"))) inline __m128 laneSums4(__m256 c0, __m256 c1, __m256 c2, __m256 c3) {
  const __m256 quads = _mm256_hadd_ps(_mm256_hadd_ps(c0, c1), _mm256_hadd_ps(c2, c3));
  return _mm_add_ps(_mm256_castps256_ps128(quads), _mm256_extractf128_ps(quads, 1));
}

// Up to four consecutive output columns. A block of fewer (the end of a chunk) repeats its last column in the
// spare lanes and stores only its own.
struct ColumnBlock {
  int64_t first;
  int count;
  int64_t column(int lane) const { return first + std::min(lane, count - 1); }
};

// acc + (s * dots + b * xsum) for a block's columns in group g.
__attribute__((target("avx2"))) inline __m128 scaledSums4(__m128 acc, __m128 dots, const float* scales,
                                                         const float* biases, int64_t groups, const ColumnBlock& block,
                                                         int64_t g, float xsum) {
  const auto at = [&](int lane) { return block.column(lane) * groups + g; };
  const __m128 s = _mm_set_ps(scales[at(3)], scales[at(2)], scales[at(1)], scales[at(0)]);
  const __m128 b = _mm_set_ps(biases[at(3)], biases[at(2)], biases[at(1)], biases[at(0)]);
  return _mm_add_ps(acc, _mm_add_ps(_mm_mul_ps(s, dots), _mm_mul_ps(b, _mm_set1_ps(xsum))));
}

__attribute__((target("avx2"))) inline void storeColumns(float* out, __m128 values, const ColumnBlock& block) {
  if (block.count == 4) return _mm_storeu_ps(out, values);
  float all[4];
  _mm_storeu_ps(all, values);
  std::copy(all, all + block.count, out);
}

// Four output columns at once, so their chains of additions overlap.
template <int B, int V>
__attribute__((target("avx2"))) void matVecColumns4Avx2(const float* xOrdered, int64_t M, int64_t K,
                                                        const uint32_t* packed, const float* scales,
                                                        const float* biases, int64_t N, int groupSize,
                                                        const float* xsum, const ColumnBlock& block, float* out) {
  const int64_t groups = K / groupSize, wordsPerRow = K * B / 32;
  const int wordsPerGroup = groupSize * B / 32;
  const uint32_t* rows[4];
  for (int r = 0; r < 4; ++r) rows[r] = packed + block.column(r) * wordsPerRow;
  for (int64_t m = 0; m < M; ++m) {
    __m128 acc = _mm_setzero_ps();
    for (int64_t g = 0; g < groups; ++g) {
      const int64_t w = g * wordsPerGroup;
      const uint32_t* const group[4] = {rows[0] + w, rows[1] + w, rows[2] + w, rows[3] + w};
      __m256 lanes[4];
      groupLanesAvx2<B, V>(group, xOrdered + m * K + g * groupSize, wordsPerGroup, lanes);
      acc = scaledSums4(acc, laneSums4(lanes[0], lanes[1], lanes[2], lanes[3]), scales, biases, groups, block, g,
                        xsum[m * groups + g]);
    }
    storeColumns(out + m * N + block.first, acc, block);
  }
}

// GCC 12's own AVX-512 intrinsics start from undefined vectors, which -Wmaybe-uninitialized reports in them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The floats of the codes in the low B bits of each lane. Codes of up to four bits read them from a table
// indexed by the low four bits of the word: one permutation in place of a mask and a conversion, with the same
// values.
template <int B>
__attribute__((target("avx512f"), always_inline)) inline __m512 codeFloats512(__m512i shifted) {
  if constexpr (B <= 4) {
    static constexpr std::array<float, 16> table = [] {
      std::array<float, 16> t{};
      for (int i = 0; i < 16; ++i) t[size_t(i)] = float(i & ((1 << B) - 1));
      return t;
    }();
    return _mm512_permutexvar_ps(shifted, _mm512_loadu_ps(table.data()));
  } else {
    return _mm512_cvtepi32_ps(_mm512_and_si512(shifted, _mm512_set1_epi32((1 << B) - 1)));
  }
}

// matVecColumns4Avx2 with 512-bit vectors holding two columns, one per half, for groups of more than eight words
// (those of eight take matVecColumns4PairsAvx512): each half does what the AVX2 code does for its column, while
// one shift, conversion, product and sum serve sixteen codes. The codes of a group are loaded once and shifted
// for each position.
template <int B, int V>
__attribute__((target("avx512f"))) void matVecColumns4Avx512(const float* xOrdered, int64_t M, int64_t K,
                                                            const uint32_t* packed, const float* scales,
                                                            const float* biases, int64_t N, int groupSize,
                                                            const float* xsum, const ColumnBlock& block, float* out) {
  static_assert(V > 1);
  constexpr int perWord = 32 / B, wordsPerGroup = 8 * V;
  const int64_t groups = K / groupSize, wordsPerRow = K * B / 32;
  const uint32_t* rows[4];
  for (int r = 0; r < 4; ++r) rows[r] = packed + block.column(r) * wordsPerRow;
  for (int64_t m = 0; m < M; ++m) {
    __m128 acc = _mm_setzero_ps();
    for (int64_t g = 0; g < groups; ++g) {
      const float* x = xOrdered + m * K + g * groupSize;
      const int64_t w = g * wordsPerGroup;
      __m512i codes[2][V];
      for (int p = 0; p < 2; ++p)
        for (int v = 0; v < V; ++v)
          codes[p][v] = _mm512_inserti64x4(
              _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * p] + w + 8 * v))),
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * p + 1] + w + 8 * v)), 1);
      __m512 lanes[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
#pragma GCC unroll 16
      for (int j = 0; j < perWord; ++j)
        for (int v = 0; v < V; ++v) {
          const __m256d xh = _mm256_castps_pd(_mm256_loadu_ps(x + j * wordsPerGroup + 8 * v));
          const __m512 xv = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_zextpd256_pd512(xh), xh, 1));
          for (int p = 0; p < 2; ++p) {
            const __m512 q = codeFloats512<B>(_mm512_srli_epi32(codes[p][v], j * B));
            lanes[p] = _mm512_add_ps(lanes[p], _mm512_mul_ps(q, xv));
          }
        }
      const __m256 high0 = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(lanes[0]), 1)),
                   high1 = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(lanes[1]), 1));
      const __m128 dots = laneSums4(_mm512_castps512_ps256(lanes[0]), high0, _mm512_castps512_ps256(lanes[1]), high1);
      acc = scaledSums4(acc, dots, scales, biases, groups, block, g, xsum[m * groups + g]);
    }
    storeColumns(out + m * N + block.first, acc, block);
  }
}

// Per 128-bit lane, [a0 + a1, a2 + a3, b0 + b1, b2 + b3]: _mm256_hadd_ps's sums on four lanes.
__attribute__((target("avx512f"))) inline __m512 pairSums512(__m512 a, __m512 b) {
  return _mm512_add_ps(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// matVecColumns4Avx512 for groups of eight words, a vector holding one column's codes of two consecutive
// groups: the sixteen words load in one instruction, x comes pre-arranged the same way (pairedGroups), and the
// four columns' lane sums of both groups reduce together in dotProduct's tree. No vector is assembled from
// halves (x and the codes load whole) and a reduction serves two groups.
template <int B>
__attribute__((target("avx512f"))) void matVecColumns4PairsAvx512(const float* xPaired, int64_t M, int64_t K,
                                                                 const uint32_t* packed, const float* scales,
                                                                 const float* biases, int64_t N, int groupSize,
                                                                 const float* xsum, const ColumnBlock& block,
                                                                 float* out) {
  constexpr int perWord = 32 / B;
  const int64_t groups = K / groupSize, wordsPerRow = K * B / 32, pairs = (groups + 1) / 2;
  const uint32_t* rows[4];
  for (int r = 0; r < 4; ++r) rows[r] = packed + block.column(r) * wordsPerRow;
  for (int64_t m = 0; m < M; ++m) {
    __m128 acc = _mm_setzero_ps();
    for (int64_t g = 0; g < groups; g += 2) {
      const float* x = xPaired + (m * pairs + g / 2) * 2 * groupSize;
      __m512i codes[4];
      __m512 lanes[4];
      for (int c = 0; c < 4; ++c) {
        // A last group without a partner reads no word past it.
        codes[c] = g + 1 < groups ? _mm512_loadu_si512(rows[c] + g * 8)
                                  : _mm512_maskz_loadu_epi32(__mmask16(0x00FF), rows[c] + g * 8);
        lanes[c] = _mm512_setzero_ps();
      }
#pragma GCC unroll 16
      for (int j = 0; j < perWord; ++j) {
        const __m512 xv = _mm512_loadu_ps(x + j * 16);
        for (int c = 0; c < 4; ++c) {
          const __m512 q = codeFloats512<B>(_mm512_srli_epi32(codes[c], j * B));
          lanes[c] = _mm512_add_ps(lanes[c], _mm512_mul_ps(q, xv));
        }
      }
      // Per 128-bit lane, each column's ((l0 + l1) + (l2 + l3)) for lanes 0-3 and 4-7 of both groups; then
      // lanes 0-3 + lanes 4-7.
      const __m512 quads = pairSums512(pairSums512(lanes[0], lanes[1]), pairSums512(lanes[2], lanes[3]));
      const __m512 dots = _mm512_add_ps(quads, _mm512_shuffle_f32x4(quads, quads, _MM_SHUFFLE(2, 3, 0, 1)));
      acc = scaledSums4(acc, _mm512_castps512_ps128(dots), scales, biases, groups, block, g, xsum[m * groups + g]);
      if (g + 1 < groups)
        acc = scaledSums4(acc, _mm512_extractf32x4_ps(dots, 2), scales, biases, groups, block, g + 1,
                          xsum[m * groups + g + 1]);
    }
    storeColumns(out + m * N + block.first, acc, block);
  }
}

// dequantizeRow for widths that divide a word, sixteen codes a vector: lane i takes word i / perWord of the
// sixteen codes' words, shifted by B * (i % perWord). A product and a sum, as in the portable code.
template <int B>
__attribute__((target("avx512f"))) void dequantizeRowAvx512(const uint32_t* words, const float* scales,
                                                           const float* biases, int64_t groups, int groupSize,
                                                           float* out) {
  constexpr int perWord = 32 / B;
  const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i wordIndex = _mm512_srli_epi32(lane, std::countr_zero(unsigned(perWord)));
  const __m512i position = _mm512_and_si512(lane, _mm512_set1_epi32(perWord - 1));
  const __m512i shifts = _mm512_mullo_epi32(position, _mm512_set1_epi32(B));
  for (int64_t g = 0; g < groups; ++g) {
    const __m512 s = _mm512_set1_ps(scales[g]), b = _mm512_set1_ps(biases[g]);
    for (int c = 0; c < groupSize; c += 16) {
      // The sixteen codes' words only (one, two or four): nothing past the row's end is read.
      const uint32_t* w = words + (g * groupSize + c) / perWord;
      __m128i held;
      if constexpr (B == 2)
        held = _mm_cvtsi32_si128(int(w[0]));
      else if constexpr (B == 4)
        held = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w));
      else
        held = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
      const __m512i spread = _mm512_permutexvar_epi32(wordIndex, _mm512_castsi128_si512(held));
      const __m512 q = codeFloats512<B>(_mm512_srlv_epi32(spread, shifts));
      _mm512_storeu_ps(out + g * groupSize + c, _mm512_add_ps(_mm512_mul_ps(s, q), b));
    }
  }
}

#pragma GCC diagnostic pop

// dequantizeRow for widths that divide a word with AVX2, eight codes a vector, as the 512-bit code does sixteen.
// A word of 2-bit codes holds sixteen: its second eight take the shifts of the upper half.
template <int B>
__attribute__((target("avx2"))) void dequantizeRowAvx2(const uint32_t* words, const float* scales,
                                                      const float* biases, int64_t groups, int groupSize, float* out) {
  constexpr int perWord = 32 / B;
  const __m256i lane = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  const __m256i wordIndex = _mm256_srli_epi32(lane, std::countr_zero(unsigned(std::min(perWord, 8))));
  const __m256i shifts =
      _mm256_mullo_epi32(_mm256_and_si256(lane, _mm256_set1_epi32(perWord - 1)), _mm256_set1_epi32(B));
  const __m256i upperShifts = _mm256_add_epi32(shifts, _mm256_set1_epi32(8 * B));
  const __m256i mask = _mm256_set1_epi32((1 << B) - 1);
  for (int64_t g = 0; g < groups; ++g) {
    const __m256 s = _mm256_set1_ps(scales[g]), b = _mm256_set1_ps(biases[g]);
    for (int c = 0; c < groupSize; c += 8) {
      // The eight codes' words only (one, or two for 8 bits): nothing past the row's end is read.
      const int64_t first = g * groupSize + c;
      const uint32_t* w = words + first / perWord;
      const __m128i held = B == 8 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)) : _mm_cvtsi32_si128(int(w[0]));
      const __m256i spread = _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(held), wordIndex);
      const __m256i at = first % perWord ? upperShifts : shifts;
      const __m256 q = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(spread, at), mask));
      _mm256_storeu_ps(out + g * groupSize + c, _mm256_add_ps(_mm256_mul_ps(s, q), b));
    }
  }
}

// Blocks of four columns; `wide` takes the 512-bit blocks, which need V known, and for groups of eight words
// (V = 1) read x paired (pairedGroups).
template <int B, int V>
void matVecColumnsVector(bool wide, const float* xOrdered, int64_t M, int64_t K, const uint32_t* packed,
                         const float* scales, const float* biases, int64_t N, int groupSize, const float* xsum,
                         int64_t n0, int64_t n1, float* out) {
  for (int64_t n = n0; n < n1; n += 4) {
    const ColumnBlock block{n, int(std::min<int64_t>(4, n1 - n))};
    if constexpr (V == 1)
      if (wide) {
        matVecColumns4PairsAvx512<B>(xOrdered, M, K, packed, scales, biases, N, groupSize, xsum, block, out);
        continue;
      }
    if constexpr (V > 1)
      if (wide) {
        matVecColumns4Avx512<B, V>(xOrdered, M, K, packed, scales, biases, N, groupSize, xsum, block, out);
        continue;
      }
    matVecColumns4Avx2<B, V>(xOrdered, M, K, packed, scales, biases, N, groupSize, xsum, block, out);
  }
}

// The column blocks with the group's vector count fixed at compile time for the common group sizes.
template <int B>
void matVecColumnsVector(bool wide, const float* xOrdered, int64_t M, int64_t K, const uint32_t* packed,
                         const float* scales, const float* biases, int64_t N, int groupSize, const float* xsum,
                         int64_t n0, int64_t n1, float* out) {
  switch (groupSize * B / 256) {
    case 1:
      return matVecColumnsVector<B, 1>(wide, xOrdered, M, K, packed, scales, biases, N, groupSize, xsum, n0, n1, out);
    case 2:
      return matVecColumnsVector<B, 2>(wide, xOrdered, M, K, packed, scales, biases, N, groupSize, xsum, n0, n1, out);
    default:
      return matVecColumnsVector<B, 0>(wide, xOrdered, M, K, packed, scales, biases, N, groupSize, xsum, n0, n1, out);
  }
}

#endif

using DequantizeRowFn = void (*)(const uint32_t*, const float*, const float*, int64_t, int, float*);

// The row dequantizer for `bits` in the code `running` (a value of runningCode).
DequantizeRowFn dequantizerFor(int bits, [[maybe_unused]] VectorCode running) {
#if defined(__x86_64__)
  const bool avx512 = running == VectorCode::avx512, avx2 = running == VectorCode::avx2;
  if (avx512 && bits == 2) return dequantizeRowAvx512<2>;
  if (avx512 && bits == 4) return dequantizeRowAvx512<4>;
  if (avx512 && bits == 8) return dequantizeRowAvx512<8>;
  if (avx2 && bits == 2) return dequantizeRowAvx2<2>;
  if (avx2 && bits == 4) return dequantizeRowAvx2<4>;
  if (avx2 && bits == 8) return dequantizeRowAvx2<8>;
#endif
  switch (bits) {
    case 2:
      return dequantizeRow<2>;
    case 3:
      return dequantizeRow<3>;
    case 4:
      return dequantizeRow<4>;
    case 5:
      return dequantizeRow<5>;
    case 6:
      return dequantizeRow<6>;
    default:
      return dequantizeRow<8>;
  }
}

// The code that runs when `code` is asked for: the vector code asked for where this processor runs it (for
// `best`, the widest it runs), else the portable code. Never `best`.
VectorCode runningCode([[maybe_unused]] VectorCode code) {
#if defined(__x86_64__)
  if ((code == VectorCode::best || code == VectorCode::avx512) && hasAvx512()) return VectorCode::avx512;
  if ((code == VectorCode::best || code == VectorCode::avx2) && hasAvx2()) return VectorCode::avx2;
#endif
  return VectorCode::portable;
}

}  // namespace

bool vectorCodeRuns([[maybe_unused]] VectorCode code) {
  switch (code) {
    case VectorCode::best:
    case VectorCode::portable:
      return true;
#if defined(__x86_64__)
    case VectorCode::avx2:
      return hasAvx2();
    case VectorCode::avx512:
      return hasAvx512();
#endif
    default:
      return false;
  }
}

void affineDequantize(const uint32_t* packed, const float* scales, const float* biases, int64_t rows, int64_t K,
                      int groupSize, int bits, float* out, VectorCode code) {
  const DequantizeRowFn row = dequantizerFor(bits, runningCode(code));
  const int64_t groups = K / groupSize, wordsPerRow = K * bits / 32;
  detail::parallelFor(rows, 1, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r)
      row(packed + r * wordsPerRow, scales + r * groups, biases + r * groups, groups, groupSize, out + r * K);
  });
}

void affineMatVecTransposed(const float* x, int64_t M, int64_t K, const uint32_t* packed, const float* scales,
                            const float* biases, int64_t N, int groupSize, int bits, float* out,
                            [[maybe_unused]] VectorCode code) {
  const int wordsPerGroup = groupSize * bits / 32;
#if defined(__x86_64__)
  const VectorCode running = runningCode(code);
  const bool avx512 = running == VectorCode::avx512;
  // Groups of a multiple of eight words.
  const bool vector = running != VectorCode::portable && 32 % bits == 0 && wordsPerGroup % 8 == 0;
  const bool paired = vector && avx512 && wordsPerGroup == 8;
#else
  constexpr bool paired = false;
#endif
  // Every thread taking part arranges x for itself, once per call. Arranged by the caller, the copy was written
  // on one core and read from it by every other on each call: a decoder layer's small product then took as long
  // at two threads as at one.
  static std::atomic<uint64_t> products{0};
  const uint64_t product = products.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(K * 4, 1));
  detail::parallelFor((N + 3) / 4, grain, [&](int64_t b0, int64_t b1) {
    thread_local ArrangedX arranged;
    if (arranged.product != product) {
      arrangeX(x, M, K, groupSize, bits, paired, arranged);
      arranged.product = product;
    }
    const int64_t n0 = b0 * 4, n1 = std::min(N, b1 * 4);
    const float* xo = arranged.ordered.empty() ? x : arranged.ordered.data();
    const float* xs = arranged.sums.data();
#if defined(__x86_64__)
    if (vector) {
      switch (bits) {
        case 2:
          return matVecColumnsVector<2>(avx512, xo, M, K, packed, scales, biases, N, groupSize, xs, n0, n1, out);
        case 4:
          return matVecColumnsVector<4>(avx512, xo, M, K, packed, scales, biases, N, groupSize, xs, n0, n1, out);
        default:
          return matVecColumnsVector<8>(avx512, xo, M, K, packed, scales, biases, N, groupSize, xs, n0, n1, out);
      }
    }
#endif
    switch (bits) {
      case 2:
        return matVecColumns<2>(xo, M, K, packed, scales, biases, N, groupSize, xs, n0, n1, out);
      case 3:
        return matVecColumns<3>(xo, M, K, packed, scales, biases, N, groupSize, xs, n0, n1, out);
      case 4:
        return matVecColumns<4>(xo, M, K, packed, scales, biases, N, groupSize, xs, n0, n1, out);
      case 5:
        return matVecColumns<5>(xo, M, K, packed, scales, biases, N, groupSize, xs, n0, n1, out);
      case 6:
        return matVecColumns<6>(xo, M, K, packed, scales, biases, N, groupSize, xs, n0, n1, out);
      default:
        return matVecColumns<8>(xo, M, K, packed, scales, biases, N, groupSize, xs, n0, n1, out);
    }
  });
}

}  // namespace mlx::core::kernels
