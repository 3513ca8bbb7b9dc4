/*
 * Implements channels-last 1-D and 2-D convolution layers. Each constructor checks that the
 * channels divide into groups, then registers a zero float32 "weight" and, optionally, a zero
 * "bias". The forward calls look both up by name on every call, so arrays later installed through
 * update() are the ones used. The bias of shape [out] broadcasts over the trailing channel axis.
 */
#include "nn/Conv.h"

#include <stdexcept>
#include <string>

namespace vesk::nn {

namespace {

// in = 6, out = 4, groups = 2 passes. groups = 4 throws, because 6 % 4 ≠ 0. groups ≤ 0 is rejected
// before the modulo, so there is no division by zero.
void checkGroups(int in, int out, int groups) {
    if (groups <= 0 || in % groups != 0 || out % groups != 0) {
        throw std::invalid_argument("convolution channels " + std::to_string(in) + " -> " + std::to_string(out) +
                                    " cannot be split into " + std::to_string(groups) + " groups");
    }
}

}  // namespace

Conv1d::Conv1d(int in, int out, int kernel, int stride, int padding, int dilation, int groups, bool bias)
    : stride_(stride), padding_(padding), dilation_(dilation), groups_(groups), hasBias_(bias) {
    checkGroups(in, out, groups);
    // Each output channel sees only its own group's inputs, so the last axis is in/groups: 6
    // inputs in 2 groups give 3.
    registerParameter("weight", mx::zeros({out, kernel, in / groups}, mx::float32));
    if (bias) registerParameter("bias", mx::zeros({out}, mx::float32));
}

mx::array Conv1d::operator()(const mx::array& x) const {
    mx::array y = mx::conv1d(x, parameter("weight"), stride_, padding_, dilation_, groups_);
    return hasBias_ ? mx::add(y, parameter("bias")) : y;
}

Conv2d::Conv2d(int in, int out, std::array<int, 2> kernel, std::array<int, 2> stride, std::array<int, 2> padding,
               std::array<int, 2> dilation, int groups, bool bias)
    : stride_(stride), padding_(padding), dilation_(dilation), groups_(groups), hasBias_(bias) {
    checkGroups(in, out, groups);
    registerParameter("weight", mx::zeros({out, kernel[0], kernel[1], in / groups}, mx::float32));
    if (bias) registerParameter("bias", mx::zeros({out}, mx::float32));
}

mx::array Conv2d::operator()(const mx::array& x) const {
    // The std::array members are passed as the two-element lists mx::conv2d takes.
    mx::array y = mx::conv2d(x, parameter("weight"), {stride_[0], stride_[1]}, {padding_[0], padding_[1]},
                             {dilation_[0], dilation_[1]}, groups_);
    return hasBias_ ? mx::add(y, parameter("bias")) : y;
}

}  // namespace vesk::nn
