#pragma once

#include <functional>
#include <optional>
#include <string>

#include "nn/Module.h"

namespace vesk::nn {

// Group-wise quantisation settings; mode is one of mlx's "affine", "mxfp4", "mxfp8", "nvfp4".
struct QuantizationSpec {
    int groupSize;
    int bits;
    std::string mode;
};

using QuantizationFilter =
    std::function<std::optional<QuantizationSpec>(const std::string& path, const Module& layer)>;

// Offers every quantisable leaf layer under root (Linear and Embedding that are not quantised yet) to the filter with
// its dotted path; a layer for which the filter returns settings switches in place to a packed "weight" with
// "scales" (and, for the affine mode, "biases") beside it, so typed members held by parents stay valid.
// A layer whose weight rows are not a whole number of groups stays as it is; settings mlx does not support throw
// mlx's error.
void quantize(Module& root, const QuantizationFilter& filter);

// Replaces layer's "weight" [rows, K] by its quantised form. False, with nothing changed, when K is not a positive
// multiple of the group size.
bool quantizeWeightParameter(Module& layer, const QuantizationSpec& quant);

// The "biases" parameter of a quantised layer (absent for the floating-point modes).
std::optional<mx::array> quantizationBiases(const Module& layer);

}  // namespace vesk::nn
