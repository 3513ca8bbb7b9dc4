/*
 * Builds a causal mask by comparing position indices, so each row keeps only its own and earlier
 * columns.
 */
#include "nn/Mask.h"

namespace vesk::nn {

namespace mx = mlx::core;

mx::array additiveCausalMask(int n, mx::Dtype dtype) {
    // −1e9 is beyond float16's largest finite magnitude, 65504, so that value is used for float16
    // instead.
    const float blocked = dtype == mx::float16 ? -65504.0f : -1e9f;
    mx::array positions = mx::arange(n);
    // Comparing a [1, n] row with an [n, 1] column broadcasts to [n, n], true where column > row.
    // For n = 3, row 0 blocks columns 1 and 2.
    mx::array future = mx::greater(mx::expand_dims(positions, 0), mx::expand_dims(positions, 1));
    return mx::where(future, mx::array(blocked, dtype), mx::array(0.0f, dtype));
}

}  // namespace vesk::nn
