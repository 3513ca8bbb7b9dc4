/*
 * Implements batch and layer normalisation as modules whose learnable and running arrays are
 * registered parameters, read back by name on each forward call. The constructor flags decide
 * which parameters exist, and the forward pass only asks for registered ones.
 */
#include "nn/Normalization.h"

#include <optional>
#include <vector>

namespace vesk::nn {

BatchNorm::BatchNorm(int features, float eps, float momentum, bool affine, bool trackRunningStats)
    : eps_(eps), momentum_(momentum), affine_(affine), trackRunningStats_(trackRunningStats) {
    if (affine) {
        registerParameter("weight", mx::ones({features}, mx::float32));
        registerParameter("bias", mx::zeros({features}, mx::float32));
    }
    if (trackRunningStats) {
        registerParameter("running_mean", mx::zeros({features}, mx::float32));
        registerParameter("running_var", mx::ones({features}, mx::float32));
    }
}

mx::array BatchNorm::operator()(const mx::array& x) const {
    std::optional<mx::array> mean;
    std::optional<mx::array> var;
    if (trackRunningStats_ && !training()) {
        mean = parameter("running_mean");
        var = parameter("running_var");
    } else {
        std::vector<int> axes;
        // Collects every axis but the last: for [batch, time, features] the axes are 0 and 1,
        // giving one mean and one variance per feature.
        for (int axis = 0; axis + 1 < static_cast<int>(x.ndim()); ++axis) axes.push_back(axis);
        mean = mx::mean(x, axes);
        var = mx::var(x, axes);
    }
    // eps takes the variance's dtype, so the sum keeps that dtype.
    mx::array y = mx::multiply(mx::subtract(x, *mean), mx::rsqrt(mx::add(*var, mx::array(eps_, var->dtype()))));
    if (!affine_) return y;
    return mx::add(mx::multiply(y, parameter("weight")), parameter("bias"));
}

LayerNorm::LayerNorm(int dims, float eps, bool affine, bool bias) : eps_(eps), affine_(affine), hasBias_(affine && bias) {
    if (affine) registerParameter("weight", mx::ones({dims}, mx::float32));
    if (hasBias_) registerParameter("bias", mx::zeros({dims}, mx::float32));
}

mx::array LayerNorm::operator()(const mx::array& x) const {
    std::optional<mx::array> weight;
    std::optional<mx::array> bias;
    if (affine_) weight = parameter("weight");
    // bias is set only when affine was also on, matching what the constructor registered.
    if (hasBias_) bias = parameter("bias");
    return mx::fast::layer_norm(x, weight, bias, eps_);
}

}  // namespace vesk::nn
