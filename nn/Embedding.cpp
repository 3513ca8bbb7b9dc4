/*
 * Implements a lookup table that gathers rows of "weight" by id and can also act as an output
 * projection. Once quantized, both paths use the packed "weight" and the "scales" parameters, plus
 * biases when quantizationBiases returns them.
 */
#include "nn/Embedding.h"

namespace vesk::nn {

Embedding::Embedding(int count, int dims) : count_(count), dims_(dims) {
    registerParameter("weight", mx::zeros({count, dims}, mx::float32));
}

mx::array Embedding::operator()(const mx::array& ids) const {
    const mx::array& weight = parameter("weight");
    // Unquantized lookup: take along axis 0 gives ids.shape followed by dims.
    if (!quantization_) return mx::take(weight, ids, 0);
    // Dequantise only the rows asked for; flattening keeps the packed rows two-dimensional for any ids rank.
    mx::array flat = mx::reshape(ids, {-1});
    std::optional<mx::array> biases = quantizationBiases(*this);
    // Biases are stored per row like the scales, so they are gathered with the same ids.
    if (biases) biases = mx::take(*biases, flat, 0);
    mx::array rows = mx::dequantize(mx::take(weight, flat, 0), mx::take(parameter("scales"), flat, 0), biases,
                                    quantization_->groupSize, quantization_->bits, quantization_->mode);
    mx::Shape shape = ids.shape();
    shape.push_back(dims_);
    return mx::reshape(rows, shape);
}

mx::array Embedding::asLinear(const mx::array& x) const {
    const mx::array& weight = parameter("weight");
    if (!quantization_) return mx::matmul(x, mx::transpose(weight));
    // With its transpose flag set, quantized_matmul multiplies by Wᵀ straight from the packed
    // rows.
    return mx::quantized_matmul(x, weight, parameter("scales"), quantizationBiases(*this), true,
                                quantization_->groupSize, quantization_->bits, quantization_->mode);
}

bool Embedding::quantizeInPlace(const QuantizationSpec& quant) {
    // A layer that is already quantized is refused. If the helper fails, quantization_ stays empty
    // and both forward paths keep the plain matmul.
    if (quantization_ || !quantizeWeightParameter(*this, quant)) return false;
    quantization_ = quant;
    return true;
}

}  // namespace vesk::nn
