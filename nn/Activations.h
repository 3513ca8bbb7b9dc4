#pragma once

#include <mlx/mlx.h>

#include "nn/Mask.h"

namespace vesk::nn {

// Element-wise activations; each keeps the input's element type.
mlx::core::array relu(const mlx::core::array& x);
mlx::core::array silu(const mlx::core::array& x);
// Exact form x·(1 + erf(x/√2))/2.
mlx::core::array gelu(const mlx::core::array& x);
// max(slope·x, x).
mlx::core::array leakyRelu(const mlx::core::array& x, float slope);

}  // namespace vesk::nn
