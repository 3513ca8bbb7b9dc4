#pragma once

#include <array>

#include "nn/Module.h"

namespace vesk::nn {

// Channels-last 1-D convolution: x [batch, time, in] -> [batch, time', out]; "weight" [out, kernel, in/groups],
// "bias" [out]; `padding` zero frames at both ends.
class Conv1d : public Module {
public:
    Conv1d(int in, int out, int kernel, int stride = 1, int padding = 0, int dilation = 1, int groups = 1,
           bool bias = true);

    mx::array operator()(const mx::array& x) const;

private:
    int stride_;
    int padding_;
    int dilation_;
    int groups_;
    bool hasBias_;
};

// Channels-last 2-D convolution: x [batch, height, width, in]; "weight" [out, kh, kw, in/groups], "bias" [out].
class Conv2d : public Module {
public:
    Conv2d(int in, int out, std::array<int, 2> kernel, std::array<int, 2> stride = {1, 1},
           std::array<int, 2> padding = {0, 0}, std::array<int, 2> dilation = {1, 1}, int groups = 1,
           bool bias = true);

    mx::array operator()(const mx::array& x) const;

private:
    std::array<int, 2> stride_;
    std::array<int, 2> padding_;
    std::array<int, 2> dilation_;
    int groups_;
    bool hasBias_;
};

}  // namespace vesk::nn
