#pragma once

#include "nn/Module.h"

namespace vesk::nn {

// Normalisation over the last (feature) axis of an input of rank 2 to 4. With training off and running statistics
// on: (x − running_mean)/sqrt(running_var + eps)·weight + bias. In training mode (or without running statistics)
// the input's own statistics over all other axes are used; the running statistics are never changed, since this
// worker does not train and the forward call must stay free of side effects.
class BatchNorm : public Module {
public:
    BatchNorm(int features, float eps = 1e-5f, float momentum = 0.1f, bool affine = true,
              bool trackRunningStats = true);

    mx::array operator()(const mx::array& x) const;

    float eps() const { return eps_; }
    float momentum() const { return momentum_; }

private:
    float eps_;
    float momentum_;
    bool affine_;
    bool trackRunningStats_;
};

// Layer normalisation over the last axis: "weight" (when affine) and "bias" (when affine and bias), [dims].
class LayerNorm : public Module {
public:
    LayerNorm(int dims, float eps = 1e-5f, bool affine = true, bool bias = true);

    mx::array operator()(const mx::array& x) const;

private:
    float eps_;
    bool affine_;
    bool hasBias_;
};

}  // namespace vesk::nn
