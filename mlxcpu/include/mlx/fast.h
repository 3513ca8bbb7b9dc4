#pragma once
// Fused kernels: normalisations, rotary embedding, attention.
#include <optional>
#include <string>

#include "mlx/array.h"
#include "mlx/utils.h"

namespace mlx::core::fast {

// Over the last axis: x * rsqrt(mean(x^2) + eps) in float32, cast to the output dtype, times weight.
array rms_norm(const array& x, const std::optional<array>& weight, float eps, StreamOrDevice s = {});

// Over the last axis with population variance; statistics in float32; then * weight + bias.
array layer_norm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps,
                 StreamOrDevice s = {});

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<array>& freqs = std::nullopt, StreamOrDevice s = {});
array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale,
           const array& offset, const std::optional<array>& freqs = std::nullopt, StreamOrDevice s = {});

// q [B, Nq, Lq, D], k [B, Nkv, Lkv, D], v [B, Nkv, Lkv, Dv] -> [B, Nq, Lq, Dv]. mask_mode "" / "array" uses
// mask_arr when given (bool keeps where true, otherwise additive); "causal" is lower-right aligned.
array scaled_dot_product_attention(const array& queries, const array& keys, const array& values, const float scale,
                                   const std::string& mask_mode = "", std::optional<array> mask_arr = {},
                                   const std::optional<array>& sinks = {}, StreamOrDevice s = {});

}  // namespace mlx::core::fast
