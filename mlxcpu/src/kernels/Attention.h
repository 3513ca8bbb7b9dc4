#pragma once
// Scaled dot-product attention on float32 buffers: out = softmax(scale · q kᵀ + mask) v per batch and head,
// softmax in float32. Query head h reads key/value head h / (qHeads / kvHeads).
#include <cstdint>

namespace mlx::core::kernels {

// A rank-4 [B, H, L, D] operand addressed by element strides; the last stride must be 1.
struct Tensor4 {
  const float* data;
  int64_t strides[4];
};

struct AttentionShape {
  int64_t batch, qHeads, kvHeads, qLength, kvLength, headDim, valueDim;
};

// Either an additive float mask or a keep-mask of bytes (nonzero keeps), with strides over
// [B, H_q, L_q, L_kv] (0 on broadcast axes).
struct AttentionMask {
  const float* additive = nullptr;
  const uint8_t* keep = nullptr;
  int64_t strides[4] = {0, 0, 0, 0};
};

// `causal`: query i sees key j iff j <= i + (kvLength - qLength). `sinks` (per query head, may be null) joins
// each softmax as one more logit with no value. A row that sees no key at all yields zeros.
// Writes out as a contiguous [B, H_q, L_q, valueDim].
void attention(const AttentionShape& shape, Tensor4 q, Tensor4 k, Tensor4 v, float scale, const AttentionMask& mask,
               bool causal, const float* sinks, float* out);

}  // namespace mlx::core::kernels
