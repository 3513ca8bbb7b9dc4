#pragma once
// Channels-last cross-correlation over any number of spatial axes, on contiguous float32 buffers:
// input [N, spatial..., C_in], weight [C_out, kernel..., C_in / groups], output [N, out_spatial..., C_out].
#include <cstdint>
#include <vector>

namespace mlx::core::kernels {

struct ConvGeometry {
  int64_t batch = 1;
  std::vector<int> inSpatial;
  int64_t inChannels = 1;
  std::vector<int> kernelSpatial;
  int64_t outChannels = 1;
  int groups = 1;
  // One entry per spatial axis each.
  std::vector<int> stride, padLo, padHi, kernelDilation, inputDilation;
  bool flip = false;

  // floor((dilated input + padding - dilated kernel) / stride) + 1 per axis; may be <= 0 for a kernel that
  // does not fit, which callers reject.
  std::vector<int> outSpatial() const;
};

// Writes every output element. Channel groups of one input channel (depthwise and first layers) run a direct
// kernel vectorised over output channels; all others gather patches (im2col) and multiply with sgemm.
void convolve(const ConvGeometry& geometry, const float* input, const float* weight, float* output);

}  // namespace mlx::core::kernels
