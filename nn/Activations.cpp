/*
 * Builds each activation from mlx element-wise ops. Every constant is created in the input's
 * dtype, so the arithmetic keeps that dtype instead of promoting it.
 */
#include "nn/Activations.h"

#include <cmath>

namespace vesk::nn {

namespace mx = mlx::core;

namespace {

// A scalar in x's dtype keeps, for example, a float16 input from being widened by a float32
// constant.
mx::array scalarLike(float value, const mx::array& x) { return mx::array(value, x.dtype()); }

}  // namespace

mx::array relu(const mx::array& x) { return mx::maximum(x, scalarLike(0.0f, x)); }

mx::array silu(const mx::array& x) { return mx::multiply(x, mx::sigmoid(x)); }

mx::array gelu(const mx::array& x) {
    // √2 is computed in double, then narrowed to float and then to x's dtype.
    const mx::array erfTerm = mx::erf(mx::divide(x, scalarLike(static_cast<float>(std::sqrt(2.0)), x)));
    return mx::divide(mx::multiply(x, mx::add(scalarLike(1.0f, x), erfTerm)), scalarLike(2.0f, x));
}

// For 0 ≤ slope ≤ 1 this is leaky ReLU. With slope 0.1 and x = −2 it gives max(−0.2, −2) = −0.2,
// and a positive x passes through unchanged.
mx::array leakyRelu(const mx::array& x, float slope) { return mx::maximum(mx::multiply(scalarLike(slope, x), x), x); }

}  // namespace vesk::nn
