#include "nn/Linear.h"

namespace vesk::nn {

Linear::Linear(int in, int out, bool bias) : in_(in), out_(out), hasBias_(bias) {
    registerParameter("weight", mx::zeros({out, in}, mx::float32));
    if (bias) registerParameter("bias", mx::zeros({out}, mx::float32));
}

mx::array Linear::operator()(const mx::array& x) const {
    const mx::array& weight = parameter("weight");
    mx::array y = quantization_
                      ? mx::quantized_matmul(x, weight, parameter("scales"), quantizationBiases(*this), true,
                                             quantization_->groupSize, quantization_->bits, quantization_->mode)
                      : mx::matmul(x, mx::transpose(weight));
    return hasBias_ ? mx::add(y, parameter("bias")) : y;
}

bool Linear::quantizeInPlace(const QuantizationSpec& quant) {
    if (quantization_ || !quantizeWeightParameter(*this, quant)) return false;
    quantization_ = quant;
    return true;
}

}  // namespace vesk::nn
