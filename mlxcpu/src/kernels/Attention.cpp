/*
 * Computes attention separately for each (batch, query head) pair: scale · q kᵀ is formed by gemm
 * in a per-task Lq × Lk score buffer, softmaxRow masks and normalises each score row in place, and
 * a second gemm multiplies those weights by v into that pair's slice of the output. Query heads
 * share key/value heads in groups of qHeads / kvHeads. Mask addresses use the mask's own strides,
 * so a stride of 0 repeats one mask across that axis.
 */
#include "kernels/Attention.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Internal.h"
#include "kernels/Gemm.h"

namespace mlx::core::kernels {

namespace {

// softmax(row + mask) in place for query i; a row that sees no key becomes zeros.
void softmaxRow(float* row, int64_t i, int64_t Lq, int64_t Lk, const float* additive, const uint8_t* keep,
                int64_t maskStride, bool causal, const float* sink) {
  const float negInf = -std::numeric_limits<float>::infinity();
  // An additive mask takes precedence: when one is given, the keep-mask is ignored.
  if (additive)
    for (int64_t j = 0; j < Lk; ++j) row[j] += additive[j * maskStride];
  else if (keep)
    for (int64_t j = 0; j < Lk; ++j)
      if (!keep[j * maskStride]) row[j] = negInf;
  if (causal) {
    // Keys after the query's own position (queries aligned with the end of the keys) are hidden.
    const int64_t visible = std::clamp<int64_t>(i + (Lk - Lq) + 1, 0, Lk);
    std::fill(row + visible, row + Lk, negInf);
  }
  // The sink takes part in both the maximum and the denominator but has no value, so a row's
  // weights then sum to less than 1.
  float top = sink ? *sink : negInf;
  for (int64_t j = 0; j < Lk; ++j) top = std::max(top, row[j]);
  // With every key hidden and no sink, exp(row - top) would give NaN from -inf minus -inf, so the
  // row is set to zeros instead.
  if (top == negInf) {
    std::fill(row, row + Lk, 0.f);
    return;
  }
  float total = sink ? std::exp(*sink - top) : 0.f;
  for (int64_t j = 0; j < Lk; ++j) {
    row[j] = std::exp(row[j] - top);
    total += row[j];
  }
  const float inv = 1.f / total;
  for (int64_t j = 0; j < Lk; ++j) row[j] *= inv;
}

}  // namespace

void attention(const AttentionShape& s, Tensor4 q, Tensor4 k, Tensor4 v, float scale, const AttentionMask& mask,
               bool causal, const float* sinks, float* out) {
  const int64_t Lq = s.qLength, Lk = s.kvLength, repeats = s.qHeads / s.kvHeads;
  // One task per (batch, head); the products inside run inline in the task.
  detail::parallelFor(s.batch * s.qHeads, 1, [&](int64_t t0, int64_t t1) {
    // One score buffer per task, reused for every (batch, head) pair the task handles.
    std::vector<float> scores(static_cast<size_t>(Lq * Lk));
    for (int64_t t = t0; t < t1; ++t) {
      // For example, with 8 query heads and 2 KV heads, repeats is 4 and query head 5 reads KV
      // head 1.
      const int64_t b = t / s.qHeads, h = t % s.qHeads, kvh = h / repeats;
      const float* qb = q.data + b * q.strides[0] + h * q.strides[1];
      const float* kb = k.data + b * k.strides[0] + kvh * k.strides[1];
      const float* vb = v.data + b * v.strides[0] + kvh * v.strides[1];
      gemm(Lq, Lk, s.headDim, scale, {qb, q.strides[2], false}, {kb, k.strides[2], true}, 0.f, scores.data(), Lk);
      for (int64_t i = 0; i < Lq; ++i) {
        const int64_t at = b * mask.strides[0] + h * mask.strides[1] + i * mask.strides[2];
        softmaxRow(scores.data() + i * Lk, i, Lq, Lk, mask.additive ? mask.additive + at : nullptr,
                   mask.keep ? mask.keep + at : nullptr, mask.strides[3], causal, sinks ? sinks + h : nullptr);
      }
      // Output pair t is written at t * Lq * valueDim, giving the contiguous [B, H_q, L_q,
      // valueDim] layout.
      gemm(Lq, s.valueDim, Lk, 1.f, {scores.data(), Lk, false}, {vb, v.strides[2], false}, 0.f,
           out + t * Lq * s.valueDim, s.valueDim);
    }
  });
}

}  // namespace mlx::core::kernels
