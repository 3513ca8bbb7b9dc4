/*
 * Implements a fully connected layer whose weight can be swapped to packed quantized form. The
 * single-slice forward reads only the requested output rows of every per-output array, and the
 * full forward is that call over all rows.
 */
#include "nn/Linear.h"

namespace vesk::nn {

Linear::Linear(int in, int out, bool bias) : in_(in), out_(out), hasBias_(bias) {
    registerParameter("weight", mx::zeros({out, in}, mx::float32));
    if (bias) registerParameter("bias", mx::zeros({out}, mx::float32));
}

mx::array Linear::operator()(const mx::array& x) const { return (*this)(x, 0, out_); }

mx::array Linear::operator()(const mx::array& x, int begin, int end) const {
    // Rows of a weight (packed or not) and of its scales, biases and bias, as views.
    auto rows = [&](const mx::array& a) {
        // The full range returns the parameter itself, without a slice.
        if (begin == 0 && end == a.shape(0)) return a;
        // Only axis 0 is cut. For weight, scales, biases and bias that axis is the output feature:
        // begin 2 and end 5 keep 3 rows of each.
        mx::Shape start(a.ndim(), 0), stop = a.shape();
        start[0] = begin;
        stop[0] = end;
        return mx::slice(a, start, stop);
    };
    const mx::array weight = rows(parameter("weight"));
    std::optional<mx::array> biases = quantizationBiases(*this);
    if (biases) biases = rows(*biases);
    // The packed path uses the same transposed product as the plain path, so both give x·Wᵀ.
    mx::array y = quantization_
                      ? mx::quantized_matmul(x, weight, rows(parameter("scales")), biases, true,
                                             quantization_->groupSize, quantization_->bits, quantization_->mode)
                      : mx::matmul(x, mx::transpose(weight));
    return hasBias_ ? mx::add(y, rows(parameter("bias"))) : y;
}

bool Linear::quantizeInPlace(const QuantizationSpec& quant) {
    // Refused when already quantized or when the helper fails; in either case quantization_ is
    // left as it was.
    if (quantization_ || !quantizeWeightParameter(*this, quant)) return false;
    quantization_ = quant;
    return true;
}

}  // namespace vesk::nn
