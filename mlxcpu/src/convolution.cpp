// Channels-last convolutions (cross-correlation unless flipped), computed in float32.
#include "kernels/Convolution.h"

#include <sstream>
#include <stdexcept>

#include "Internal.h"
#include "mlx/ops.h"

namespace mlx::core {

namespace {

// Formats {1, 2} as "(1, 2)" for error messages.
std::string joined(const std::vector<int>& v) {
  std::ostringstream s;
  s << "(";
  for (size_t i = 0; i < v.size(); ++i) s << (i ? ", " : "") << v[i];
  s << ")";
  return s.str();
}

// A per-axis parameter given with 0 or 1 entries applies to every spatial axis.
std::vector<int> perAxis(std::vector<int> v, size_t dims, int fallback, const char* name) {
  if (v.empty()) return std::vector<int>(dims, fallback);
  if (v.size() == 1) return std::vector<int>(dims, v[0]);
  // Otherwise one entry per spatial axis is required: strides {2} on 2 axes become {2, 2}, but {1,
  // 2, 3} on 2 axes is rejected.
  if (v.size() != dims) {
    throw std::invalid_argument(std::string("[conv] Invalid ") + name + " " + joined(v) + " for " +
                                std::to_string(dims) + " spatial dimensions.");
  }
  return v;
}

}  // namespace

// Checks ranks, dtypes, groups and per-axis parameters eagerly, then records one lazy node. The
// node's dtype is the promotion of both inputs, but the kernel always works in float32.
array conv_general(array input, array weight, std::vector<int> stride, std::vector<int> padding_lo,
                   std::vector<int> padding_hi, std::vector<int> kernel_dilation, std::vector<int> input_dilation,
                   int groups, bool flip, StreamOrDevice) {
  const auto shapes = [&] {
    return " (input " + detail::shapeString(input.shape()) + ", weight " + detail::shapeString(weight.shape()) + ")";
  };
  // At least batch, one spatial axis and channels; the weight has the same rank.
  if (input.ndim() < 3 || weight.ndim() != input.ndim()) {
    throw std::invalid_argument(
        "[conv] Input must be [N, spatial..., C_in] and weight [C_out, kernel..., C_in / groups] of the same rank" +
        shapes() + ".");
  }
  const Dtype dtype = promote_types(input.dtype(), weight.dtype());
  if (!issubdtype(dtype, floating)) {
    throw std::invalid_argument("[conv] Only floating point inputs are supported, got " +
                                detail::dtypeName(input.dtype()) + " and " + detail::dtypeName(weight.dtype()) + ".");
  }
  const size_t dims = input.ndim() - 2;
  if (groups < 1) throw std::invalid_argument("[conv] groups must be positive, got " + std::to_string(groups) + ".");
  if (groups != 1 && dims > 2)
    throw std::invalid_argument("[conv] Grouped convolution is only supported for 1-D and 2-D inputs" + shapes() + ".");
  const int cin = input.shape(-1), cout = weight.shape(0), cinGroup = weight.shape(-1);
  // With 8 input channels and groups = 2, the weight's last extent must be 4 and the output
  // channel count must be even.
  if (cin != groups * cinGroup || cout % groups != 0) {
    throw std::invalid_argument("[conv] With groups = " + std::to_string(groups) +
                                ", input channels must equal groups * weight.shape(-1) and output channels must be "
                                "divisible by groups" +
                                shapes() + ".");
  }

  kernels::ConvGeometry g;
  g.batch = input.shape(0);
  g.inChannels = cin;
  g.outChannels = cout;
  g.groups = groups;
  g.flip = flip;
  for (size_t d = 0; d < dims; ++d) {
    g.inSpatial.push_back(input.shape(int(d) + 1));
    g.kernelSpatial.push_back(weight.shape(int(d) + 1));
  }
  g.stride = perAxis(std::move(stride), dims, 1, "strides");
  g.padLo = perAxis(std::move(padding_lo), dims, 0, "padding");
  g.padHi = perAxis(std::move(padding_hi), dims, 0, "padding");
  g.kernelDilation = perAxis(std::move(kernel_dilation), dims, 1, "kernel dilation");
  g.inputDilation = perAxis(std::move(input_dilation), dims, 1, "input dilation");
  for (size_t d = 0; d < dims; ++d) {
    if (g.stride[d] < 1 || g.kernelDilation[d] < 1 || g.inputDilation[d] < 1) {
      throw std::invalid_argument("[conv] Strides and dilations must be positive, got strides " + joined(g.stride) +
                                  ", kernel dilation " + joined(g.kernelDilation) + ", input dilation " +
                                  joined(g.inputDilation) + ".");
    }
  }
  // A non-positive output extent means the dilated kernel is larger than the padded input on that
  // axis.
  const std::vector<int> outSpatial = g.outSpatial();
  for (size_t d = 0; d < dims; ++d) {
    if (outSpatial[d] <= 0) {
      throw std::invalid_argument("[conv] The kernel does not fit the padded input along spatial axis " +
                                  std::to_string(d) + shapes() + ", padding " + joined(g.padLo) + " / " +
                                  joined(g.padHi) + ", kernel dilation " + joined(g.kernelDilation) + ".");
    }
  }

  Shape outShape{input.shape(0)};
  for (int o : outSpatial) outShape.push_back(o);
  outShape.push_back(cout);
  // The geometry and output shape are captured by value, so the node holds its own copies; input
  // conversion waits until evaluation.
  auto compute = [g, outShape, dtype](detail::NodeInputs& in) {
    // The kernel reads plain float32 pointers, so the input must be both float32 and row-major.
    const array x = detail::rowContiguous(detail::asFloat32(in[0]));
    const array w = detail::packedFloat32(in[1]);  // weights are often transposed views of a checkpoint
    array out = detail::newArray(outShape, float32);
    kernels::convolve(g, x.data<float>(), w.data<float>(), out.data<float>());
    // Converting back gives the node the dtype it declared, which evaluateNode requires.
    return dtype == float32 ? out : astype(out, dtype);
  };
  return detail::lazy("conv_general", outShape, dtype, {std::move(input), std::move(weight)}, std::move(compute));
}

array conv1d(const array& input, const array& weight, int stride, int padding, int dilation, int groups,
             StreamOrDevice s) {
  if (input.ndim() != 3 || weight.ndim() != 3) {
    throw std::invalid_argument("[conv1d] Input must be [N, L, C_in] and weight [C_out, K, C_in / groups], got " +
                                detail::shapeString(input.shape()) + " and " + detail::shapeString(weight.shape()) +
                                ".");
  }
  // Same padding on both sides, no input dilation and no flip.
  return conv_general(input, weight, {stride}, {padding}, {padding}, {dilation}, {1}, groups, false, s);
}

array conv2d(const array& input, const array& weight, const std::pair<int, int>& stride,
             const std::pair<int, int>& padding, const std::pair<int, int>& dilation, int groups, StreamOrDevice s) {
  if (input.ndim() != 4 || weight.ndim() != 4) {
    throw std::invalid_argument(
        "[conv2d] Input must be [N, H, W, C_in] and weight [C_out, KH, KW, C_in / groups], got " +
        detail::shapeString(input.shape()) + " and " + detail::shapeString(weight.shape()) + ".");
  }
  // Each pair is (height, width), and padding is symmetric.
  return conv_general(input, weight, {stride.first, stride.second}, {padding.first, padding.second},
                      {padding.first, padding.second}, {dilation.first, dilation.second}, {1, 1}, groups, false, s);
}

}  // namespace mlx::core
