#pragma once

#include <optional>

#include "nn/Module.h"
#include "nn/Quantization.h"

namespace vesk::nn {

// Rows of "weight" [count, dims] picked by integer ids: [..ids shape, dims].
class Embedding : public Module {
public:
    Embedding(int count, int dims);

    mx::array operator()(const mx::array& ids) const;
    // x·Wᵀ: the table used as an output projection (tied heads), [..., count].
    mx::array asLinear(const mx::array& x) const;

    bool isQuantizable() const override { return !quantization_; }
    bool quantizeInPlace(const QuantizationSpec& quant) override;
    const std::optional<QuantizationSpec>& quantization() const { return quantization_; }

    int count() const { return count_; }
    int dims() const { return dims_; }

private:
    int count_;
    int dims_;
    std::optional<QuantizationSpec> quantization_;
};

}  // namespace vesk::nn
