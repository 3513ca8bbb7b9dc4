/*
 * Dropout keeps or zeroes each element by drawing a uniform mask, and rescales the survivors so
 * the expected value of each element is unchanged.
 */
#include "nn/Dropout.h"

#include <stdexcept>
#include <string>

namespace vesk::nn {

Dropout::Dropout(float p) : p_(p) {
    // The test is written in negated form so that NaN, which fails every comparison, is rejected
    // as well.
    if (!(p >= 0.0f && p < 1.0f)) {
        throw std::invalid_argument("dropout probability " + std::to_string(p) + " is outside [0, 1)");
    }
}

mx::array Dropout::operator()(const mx::array& x) const {
    // In evaluation mode, or with p = 0, the input array itself is returned.
    if (!training() || p_ == 0.0f) return x;
    const float keep = 1.0f - p_;
    // A uniform draw below keep is true with probability keep. With p = 0.25 the survivors are
    // multiplied by 1/0.75 ≈ 1.333.
    mx::array kept = mx::less(mx::random::uniform(x.shape()), mx::array(keep));
    return mx::multiply(mx::multiply(x, mx::astype(kept, x.dtype())), mx::array(1.0f / keep, x.dtype()));
}

}  // namespace vesk::nn
