// Discrete Fourier transforms over KissFFT. Each axis is transformed in place of the strided view it is given
// (a framing view from as_strided is read directly, never materialised), and the result of one axis is stored
// with that axis innermost so the next transform again reads rows.
#include "kernels/Fft.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <stdexcept>

#include "Internal.h"
#include "kernels/Offsets.h"
#include "mlx/fft.h"
#include "mlx/ops.h"

namespace mlx::core::fft {

namespace {

// realForward reads float32 and yields n/2+1 complex bins; realInverse reads complex bins and
// writes float32. The other two kinds stay complex.
enum class Kind { forward, inverse, realForward, realInverse };

// Offsets (in elements, from the view's first element) of every lane along `axis`, other axes row-major.
std::vector<int64_t> laneOffsets(const array& a, int axis) {
  // Lanes follow row-major order over the remaining axes. For example, shape [3,4] with strides
  // [4,1] along axis 1 gives offsets 0, 4 and 8.
  Shape other;
  Strides strides;
  for (int d = 0; d < int(a.ndim()); ++d)
    if (d != axis) {
      other.push_back(a.shape(d));
      strides.push_back(a.strides(d));
    }
  return kernels::elementOffsets(other, strides);
}

// Transforms `a` (float32 for realForward, complex64 otherwise) along `axis` to length `n` (for realInverse
// the output length; the input lane is cut or padded to n/2 + 1 bins). Returns a view whose `axis` is innermost
// in memory.
array transformAxis(const array& a, int axis, int n, Kind kind) {
  // A real forward transform of n = 8 yields 5 bins. Every other kind produces n outputs.
  const int outLength = kind == Kind::realForward ? n / 2 + 1 : n;
  const Dtype outType = kind == Kind::realInverse ? float32 : complex64;
  // physical lists the other axes in order and puts the transformed axis last, while logical keeps
  // the axis in its place. For example, input [4,6,5] on axis 1 gives physical [4,5,6] and logical
  // [4,6,5].
  Shape physical, logical = a.shape();
  logical[size_t(axis)] = outLength;
  for (int d = 0; d < int(a.ndim()); ++d)
    if (d != axis) physical.push_back(a.shape(d));
  physical.push_back(outLength);
  array out = detail::newArray(physical, outType);
  const std::vector<int64_t> offsets = laneOffsets(a, axis);
  // length is the input's current extent along the axis, which may differ from n. stride lets the
  // kernels step along the axis of a strided view without copying it.
  const int64_t rows = int64_t(offsets.size()), length = a.shape(axis), stride = a.strides(axis);
  // With no lanes or no outputs the kernels are skipped, and the empty result is still returned
  // with the right shape.
  if (rows > 0 && outLength > 0) {
    switch (kind) {
      case Kind::realForward:
        kernels::rfftRows(a.data<float>(), offsets.data(), rows, length, stride, n, out.data<std::complex<float>>());
        break;
      case Kind::forward:
      case Kind::inverse:
        kernels::fftRows(a.data<std::complex<float>>(), offsets.data(), rows, length, stride, n, kind == Kind::inverse,
                         out.data<std::complex<float>>());
        break;
      case Kind::realInverse:
        kernels::irfftRows(a.data<std::complex<float>>(), offsets.data(), rows, length, stride, n, out.data<float>());
        break;
    }
  }
  // The axis gets stride 1, and the other axes take the physical strides in order. For example,
  // physical [4,5,6] has strides [30,6,1], so logical [4,6,5] gets [30,1,6].
  const Strides ps = detail::rowMajorStrides(physical);
  Strides strides(a.ndim(), 0);
  for (int d = 0, p = 0; d < int(a.ndim()); ++d) strides[size_t(d)] = d == axis ? 1 : ps[size_t(p++)];
  return detail::makeView(out, logical, strides, 0);
}

// Holds the normalised axes and their transform sizes, in the caller's order; the two vectors are
// always equally long.
struct Plan {
  std::vector<int> axes;
  Shape n;
};

// Axes are normalised before the duplicate check, so {-1, 2} on a 3-D input is caught as a repeat.
// Sizes must be positive, which also keeps n/2+1 and 1/n well defined.
Plan checkedPlan(const char* op, const array& a, const Shape& n, const std::vector<int>& axes) {
  if (n.size() != axes.size()) {
    throw std::invalid_argument(std::string("[") + op + "] Shape " + detail::shapeString(n) + " and " +
                                std::to_string(axes.size()) + " axes must have the same length.");
  }
  if (axes.empty()) throw std::invalid_argument(std::string("[") + op + "] Received no axes to transform.");
  Plan p;
  std::set<int> seen;
  for (size_t i = 0; i < axes.size(); ++i) {
    const int ax = detail::normalizeAxis(axes[i], int(a.ndim()), op);
    if (!seen.insert(ax).second)
      throw std::invalid_argument(std::string("[") + op + "] Duplicate axis " + std::to_string(axes[i]) + ".");
    if (n[i] <= 0) {
      throw std::invalid_argument(std::string("[") + op + "] Invalid transform size " + detail::shapeString(n) +
                                  " for input of shape " + detail::shapeString(a.shape()) + ".");
    }
    p.axes.push_back(ax);
    p.n.push_back(n[i]);
  }
  return p;
}

std::vector<int> allAxes(const array& a) {
  std::vector<int> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  return axes;
}

// The default size is the axis's current length, so the input is neither cut nor padded.
Shape sizesOf(const array& a, const std::vector<int>& axes) {
  Shape n;
  for (int ax : axes) n.push_back(a.shape(ax));
  return n;
}

// Makes the result row-contiguous, scaling it by `factor` (inverse transforms).
array finished(const array& y, double factor) {
  // Because transformAxis leaves a permuted view, the contiguous copy restores the logical order
  // before scaling is applied in place.
  array out = detail::rowContiguous(y);
  if (factor != 1.0) {
    if (out.dtype() == float32) {
      float* p = out.data<float>();
      for (size_t i = 0; i < out.size(); ++i) p[i] = float(p[i] * factor);
    } else {
      auto* p = out.data<std::complex<float>>();
      for (size_t i = 0; i < out.size(); ++i) p[i] *= float(factor);
    }
  }
  return out;
}

// The scale is the reciprocal of the product of the transform sizes. For example, n {4,8} gives
// 1/32.
double inverseScale(const Shape& n) {
  double total = 1;
  for (auto v : n) total *= v;
  return 1.0 / total;
}

// The shape of a transform's result: each transformed axis has its size from the plan, except the last axis of a
// real forward transform, which keeps n/2 + 1 bins.
Shape transformedShape(const array& a, const Plan& p, bool realForward) {
  // For example, a [10,16] with n {10,16} and realForward becomes [10,9].
  Shape out = a.shape();
  for (size_t i = 0; i < p.axes.size(); ++i) out[size_t(p.axes[i])] = p.n[i];
  if (realForward) out[size_t(p.axes.back())] = p.n.back() / 2 + 1;
  return out;
}

array complexTransform(const char* op, const array& a, const Shape& n, const std::vector<int>& axes, bool inverse) {
  const Plan p = checkedPlan(op, a, n, axes);
  // The input is promoted to complex64 unless it already is, then transformed axis by axis from
  // the last listed axis to the first.
  return detail::lazy(op, transformedShape(a, p, false), complex64, {a}, [p, inverse](detail::NodeInputs& in) {
    array y = in[0].dtype() == complex64 ? in[0] : astype(in[0], complex64);
    for (size_t i = p.axes.size(); i-- > 0;)
      y = transformAxis(y, p.axes[i], p.n[i], inverse ? Kind::inverse : Kind::forward);
    // Only inverse transforms are normalised, by 1/prod(n); forward transforms are unscaled.
    return finished(y, inverse ? inverseScale(p.n) : 1.0);
  });
}

Shape realInverseSizes(const array& a, const std::vector<int>& axes) {
  Shape n = sizesOf(a, axes);
  // The default output length comes from the bin count, for example 5 bins give 8 samples. An
  // empty axis list leaves n empty, and checkedPlan then rejects it.
  if (!n.empty()) n.back() = 2 * (n.back() - 1);
  return n;
}

array shifted(const array& a, const std::vector<int>& axes, bool inverse) {
  array y = a;
  for (int axis : axes) {
    const int ax = detail::normalizeAxis(axis, int(a.ndim()), inverse ? "ifftshift" : "fftshift");
    const int size = y.shape(ax);
    if (size < 2) continue;
    // fftshift moves element i to (i + size/2) mod size; ifftshift undoes it.
    const int split = inverse ? size / 2 : size - size / 2;
    Shape start(y.ndim(), 0), mid = y.shape(), stop = y.shape();
    start[size_t(ax)] = split;
    mid[size_t(ax)] = split;
    Shape zero(y.ndim(), 0);
    // The tail from split to the end is placed before the head from 0 to split, along the same
    // axis.
    y = concatenate({slice(y, start, stop), slice(y, zero, mid)}, ax);
  }
  return y;
}

}  // namespace

array fftn(const array& a, const Shape& n, const std::vector<int>& axes, StreamOrDevice) {
  return complexTransform("fftn", a, n, axes, false);
}
// Without n, each axis keeps its own length. Without axes, every axis is transformed.
array fftn(const array& a, const std::vector<int>& axes, StreamOrDevice s) {
  return fftn(a, sizesOf(a, axes), axes, s);
}
array fftn(const array& a, StreamOrDevice s) { return fftn(a, allAxes(a), s); }

array ifftn(const array& a, const Shape& n, const std::vector<int>& axes, StreamOrDevice) {
  return complexTransform("ifftn", a, n, axes, true);
}
array ifftn(const array& a, const std::vector<int>& axes, StreamOrDevice s) {
  return ifftn(a, sizesOf(a, axes), axes, s);
}
array ifftn(const array& a, StreamOrDevice s) { return ifftn(a, allAxes(a), s); }

array fft(const array& a, int n, int axis, StreamOrDevice s) { return fftn(a, Shape{n}, {axis}, s); }
array fft(const array& a, int axis, StreamOrDevice s) { return fftn(a, std::vector<int>{axis}, s); }
array ifft(const array& a, int n, int axis, StreamOrDevice s) { return ifftn(a, Shape{n}, {axis}, s); }
array ifft(const array& a, int axis, StreamOrDevice s) { return ifftn(a, std::vector<int>{axis}, s); }

array fft2(const array& a, const Shape& n, const std::vector<int>& axes, StreamOrDevice s) {
  return fftn(a, n, axes, s);
}
array fft2(const array& a, const std::vector<int>& axes, StreamOrDevice s) { return fftn(a, axes, s); }
array ifft2(const array& a, const Shape& n, const std::vector<int>& axes, StreamOrDevice s) {
  return ifftn(a, n, axes, s);
}
array ifft2(const array& a, const std::vector<int>& axes, StreamOrDevice s) { return ifftn(a, axes, s); }

array rfftn(const array& a, const Shape& n, const std::vector<int>& axes, StreamOrDevice) {
  const Plan p = checkedPlan("rfftn", a, n, axes);
  return detail::lazy("rfftn", transformedShape(a, p, true), complex64, {a}, [p](detail::NodeInputs& in) {
    array y = detail::asFloat32(in[0]);
    // The real-to-complex step must come first, on the last listed axis, because only the original
    // input is real. The remaining axes then take complex forward transforms.
    y = transformAxis(y, p.axes.back(), p.n.back(), Kind::realForward);
    for (size_t i = p.axes.size() - 1; i-- > 0;) y = transformAxis(y, p.axes[i], p.n[i], Kind::forward);
    return finished(y, 1.0);
  });
}
array rfftn(const array& a, const std::vector<int>& axes, StreamOrDevice s) {
  return rfftn(a, sizesOf(a, axes), axes, s);
}
array rfftn(const array& a, StreamOrDevice s) { return rfftn(a, allAxes(a), s); }

array irfftn(const array& a, const Shape& n, const std::vector<int>& axes, StreamOrDevice) {
  const Plan p = checkedPlan("irfftn", a, n, axes);
  return detail::lazy("irfftn", transformedShape(a, p, false), float32, {a}, [p](detail::NodeInputs& in) {
    array y = in[0].dtype() == complex64 ? in[0] : astype(in[0], complex64);
    // Complex inverse transforms run on every axis but the last listed one. The real-output step
    // comes last because the earlier steps need complex input.
    for (size_t i = 0; i + 1 < p.axes.size(); ++i) y = transformAxis(y, p.axes[i], p.n[i], Kind::inverse);
    y = transformAxis(y, p.axes.back(), p.n.back(), Kind::realInverse);
    return finished(y, inverseScale(p.n));
  });
}
array irfftn(const array& a, const std::vector<int>& axes, StreamOrDevice s) {
  // The output length of the last axis is derived from its bin count by realInverseSizes.
  return irfftn(a, realInverseSizes(a, axes), axes, s);
}
array irfftn(const array& a, StreamOrDevice s) { return irfftn(a, allAxes(a), s); }

array rfft(const array& a, int n, int axis, StreamOrDevice s) { return rfftn(a, Shape{n}, {axis}, s); }
array rfft(const array& a, int axis, StreamOrDevice s) { return rfftn(a, std::vector<int>{axis}, s); }
array irfft(const array& a, int n, int axis, StreamOrDevice s) { return irfftn(a, Shape{n}, {axis}, s); }
array irfft(const array& a, int axis, StreamOrDevice s) { return irfftn(a, std::vector<int>{axis}, s); }

array rfft2(const array& a, const Shape& n, const std::vector<int>& axes, StreamOrDevice s) {
  return rfftn(a, n, axes, s);
}
array rfft2(const array& a, const std::vector<int>& axes, StreamOrDevice s) { return rfftn(a, axes, s); }
array irfft2(const array& a, const Shape& n, const std::vector<int>& axes, StreamOrDevice s) {
  return irfftn(a, n, axes, s);
}
array irfft2(const array& a, const std::vector<int>& axes, StreamOrDevice s) { return irfftn(a, axes, s); }

array fftshift(const array& a, StreamOrDevice) { return shifted(a, allAxes(a), false); }
array fftshift(const array& a, const std::vector<int>& axes, StreamOrDevice) { return shifted(a, axes, false); }
array ifftshift(const array& a, StreamOrDevice) { return shifted(a, allAxes(a), true); }
// Shifts are built from eager slice and concatenate calls on a, not from a lazy transform node.
array ifftshift(const array& a, const std::vector<int>& axes, StreamOrDevice) { return shifted(a, axes, true); }

}  // namespace mlx::core::fft
