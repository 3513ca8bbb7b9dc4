#pragma once

#include "nn/Module.h"

namespace vesk::nn {

// In training mode, zeroes each element with probability p and scales the rest by 1/(1 − p); otherwise identity.
class Dropout : public Module {
public:
    explicit Dropout(float p);

    mx::array operator()(const mx::array& x) const;

    float p() const { return p_; }

private:
    float p_;
};

}  // namespace vesk::nn
