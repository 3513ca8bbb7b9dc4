#pragma once

#include <optional>

#include "nn/Module.h"
#include "nn/Quantization.h"

namespace vesk::nn {

// y = x·Wᵀ + b over the last axis; "weight" [out, in], "bias" [out].
// Quantised: "weight" packed [out, in·bits/32] with "scales" (and "biases") [out, in/groupSize].
class Linear : public Module {
public:
    Linear(int in, int out, bool bias = true);

    mx::array operator()(const mx::array& x) const;
    // Output features [begin, end) alone, from those rows of the weight (and bias): the same values as that slice
    // of the whole output, without computing the rest.
    mx::array operator()(const mx::array& x, int begin, int end) const;

    bool isQuantizable() const override { return !quantization_; }
    bool quantizeInPlace(const QuantizationSpec& quant) override;
    const std::optional<QuantizationSpec>& quantization() const { return quantization_; }

    int inputDims() const { return in_; }
    int outputDims() const { return out_; }
    bool hasBias() const { return hasBias_; }

private:
    int in_;
    int out_;
    bool hasBias_;
    std::optional<QuantizationSpec> quantization_;
};

}  // namespace vesk::nn
