#pragma once

#include <mlx/mlx.h>

namespace vesk::nn {

// [n, n] additive mask: −1e9 where column > row, else 0, in `dtype`. Where −1e9 overflows the type (float16) the
// lowest finite value stands in, so masked scores stay finite.
mlx::core::array additiveCausalMask(int n, mlx::core::Dtype dtype = mlx::core::float32);

}  // namespace vesk::nn
