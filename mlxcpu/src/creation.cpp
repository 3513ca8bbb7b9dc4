// Creation ops: ranges, constant fills, identity-like matrices, copies and strided views.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Internal.h"
#include "mlx/ops.h"

namespace mlx::core {

using namespace detail;

namespace {

template <typename F>
array generate(const Shape& shape, Dtype dtype, F valueAt) {
  array out = newArray(shape, dtype);
  dispatchDtype(dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* o = out.data<T>();
    parallelFor(int64_t(out.size()), kElementGrain, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) o[i] = cast<T>(valueAt(i));
    });
  });
  return out;
}

}  // namespace

array arange(double start, double stop, double step, Dtype dtype, StreamOrDevice) {
  if (std::isnan(start) || std::isnan(step) || std::isnan(stop))
    throw std::invalid_argument("[arange] Cannot compute length with NaN.");
  if (step == 0) throw std::invalid_argument("[arange] Cannot compute length with step 0.");
  if (dtype == bool_) throw std::invalid_argument("[arange] Cannot use bool dtype.");
  // Length is ceil((stop - start) / step); start 0, stop 1, step 0.3 gives 4 elements. A negative
  // length becomes 0.
  double len = std::ceil((stop - start) / step);
  if (!(len > 0)) len = 0;
  // The length has to fit an int32 shape extent.
  if (len > double(std::numeric_limits<int32_t>::max()))
    throw std::invalid_argument("[arange] Maximum size exceeded.");
  // Each value is start + i × step rather than a running sum, so rounding does not accumulate.
  return generate(Shape{int(len)}, dtype, [&](int64_t i) { return start + double(i) * step; });
}
array arange(double start, double stop, double step, StreamOrDevice s) { return arange(start, stop, step, float32, s); }
array arange(double start, double stop, Dtype dtype, StreamOrDevice s) { return arange(start, stop, 1.0, dtype, s); }
array arange(double start, double stop, StreamOrDevice s) { return arange(start, stop, 1.0, float32, s); }
array arange(double stop, Dtype dtype, StreamOrDevice s) { return arange(0.0, stop, 1.0, dtype, s); }
array arange(double stop, StreamOrDevice s) { return arange(0.0, stop, 1.0, float32, s); }
// The int overloads produce int32 arrays.
array arange(int start, int stop, int step, StreamOrDevice s) {
  return arange(double(start), double(stop), double(step), int32, s);
}
array arange(int start, int stop, StreamOrDevice s) { return arange(double(start), double(stop), 1.0, int32, s); }
array arange(int stop, StreamOrDevice s) { return arange(0.0, double(stop), 1.0, int32, s); }

array linspace(double start, double stop, int num, Dtype dtype, StreamOrDevice) {
  if (num < 0) throw std::invalid_argument("[linspace] number of samples, " + std::to_string(num) + ", must be non-negative.");
  // One sample is just `start`; zero samples make an empty array whose value function is never
  // called.
  if (num == 1) return astype(array(start), dtype);
  if (dtype == float64) {
    // float64 interpolates in double; every other dtype interpolates in float before the cast.
    return generate(Shape{num}, dtype, [&](int64_t i) {
      double t = double(i) / double(num - 1);
      // At i = num - 1, t is exactly 1, so the last value is `stop`: 0 to 1 with 5 samples gives
      // 0, 0.25, 0.5, 0.75, 1.
      return (1 - t) * start + t * stop;
    });
  }
  float fs = float(start), fe = float(stop);
  return generate(Shape{num}, dtype, [&](int64_t i) {
    float t = float(i) / float(num - 1);
    return (1.f - t) * fs + t * fe;
  });
}

array full(Shape shape, array vals, Dtype dtype, StreamOrDevice) {
  for (auto d : shape)
    if (d < 0) throw std::invalid_argument("Negative dimension in shape " + shapeString(shape) + ".");
  // The value must broadcast to exactly `shape`. A value of shape (3) into shape (2,1) would widen
  // it to (2,3), so it is rejected.
  if (broadcastShapes(vals.shape(), shape, "full") != shape)
    throw std::invalid_argument("[full] Value of shape " + shapeString(vals.shape()) + " cannot fill shape " +
                                shapeString(shape) + ".");
  return lazy("full", shape, dtype, {std::move(vals)}, [shape, dtype](detail::NodeInputs& in) {
    array out = newArray(shape, dtype);
    // copyInto both broadcasts the value and converts it to `dtype`.
    copyInto(in[0], out);
    return out;
  });
}
array full(Shape shape, array vals, StreamOrDevice s) {
  Dtype t = vals.dtype();
  return full(std::move(shape), std::move(vals), t, s);
}
array full_like(const array& a, array vals, Dtype dtype, StreamOrDevice s) { return full(a.shape(), vals, dtype, s); }
array full_like(const array& a, array vals, StreamOrDevice s) { return full(a.shape(), vals, a.dtype(), s); }

// All-zero bytes are zero in every dtype.
array zeros(const Shape& shape, Dtype dtype, StreamOrDevice) { return newZeroArray(shape, dtype); }
array zeros_like(const array& a, StreamOrDevice s) { return zeros(a.shape(), a.dtype(), s); }
// An int scalar 1, filled and converted to `dtype`.
array ones(const Shape& shape, Dtype dtype, StreamOrDevice s) { return full(shape, array(1), dtype, s); }
array ones_like(const array& a, StreamOrDevice s) { return ones(a.shape(), a.dtype(), s); }

array eye(int n, int m, int k, Dtype dtype, StreamOrDevice) {
  if (n <= 0 || m <= 0) throw std::invalid_argument("[eye] N and M must be positive integers.");
  // Flat index i is row i / m and column i % m, and a 1 goes where column - row == k. With n=2,
  // m=3, k=1, the ones sit at (0,1) and (1,2).
  return generate(Shape{n, m}, dtype, [&](int64_t i) { return int(i % m - i / m == k); });
}
array identity(int n, Dtype dtype, StreamOrDevice s) { return eye(n, n, 0, dtype, s); }

array tri(int n, int m, int k, Dtype type, StreamOrDevice) {
  if (n < 0 || m < 0) throw std::invalid_argument("[tri] N and M must be non-negative.");
  // Ones where column <= row + k.
  return generate(Shape{n, m}, type, [&](int64_t i) { return int(i % m <= i / m + k); });
}

array tril(array x, int k, StreamOrDevice s) {
  if (x.ndim() < 2) throw std::invalid_argument("[tril] array must be at least 2-D");
  array mask = tri(x.shape(-2), x.shape(-1), k, bool_, s);
  // Keeps x where column <= row + k and puts zero elsewhere.
  return where(mask, x, zeros_like(x, s), s);
}

array triu(array x, int k, StreamOrDevice s) {
  if (x.ndim() < 2) throw std::invalid_argument("[triu] array must be at least 2-D");
  // The mask is shifted down by one (k - 1), so x survives only where column >= row + k.
  array mask = tri(x.shape(-2), x.shape(-1), k - 1, bool_, s);
  return where(mask, zeros_like(x, s), x, s);
}

array copy(array a, StreamOrDevice) {
  Shape shape = a.shape();
  Dtype t = a.dtype();
  // Always makes a new packed copy when evaluated, even if the input is already row-major.
  return lazy("copy", std::move(shape), t, {std::move(a)}, [t](detail::NodeInputs& in) { return convertCopy(in[0], t); });
}

array contiguous(const array& a, bool allow_col_major, StreamOrDevice) {
  return lazy("contiguous", a.shape(), a.dtype(), {a}, [allow_col_major](detail::NodeInputs& in) {
    const array::Flags f = in[0].flags();
    // May return the input unchanged, so the result then shares its storage.
    if (f.row_contiguous || (allow_col_major && f.col_contiguous)) return in[0];
    return convertCopy(in[0], in[0].dtype());
  });
}

array as_strided(array a, Shape shape, Strides strides, size_t offset, StreamOrDevice) {
  if (shape.size() != strides.size())
    throw std::invalid_argument("[as_strided] Shape " + shapeString(shape) + " and " + std::to_string(strides.size()) +
                                " strides do not match.");
  for (auto d : shape)
    if (d < 0) throw std::invalid_argument("[as_strided] Negative dimension in shape " + shapeString(shape) + ".");
  // The view addresses the row-major flattened input; it must stay inside it.
  if (shapeSize(shape) > 0) {
    // `lo` and `hi` collect the lowest and highest flat index the view touches. Shape (2,3) with
    // strides (3,1) at offset 0 reaches index 5, so the input needs at least 6 elements.
    int64_t lo = int64_t(offset), hi = int64_t(offset);
    for (size_t d = 0; d < shape.size(); ++d) {
      int64_t span = int64_t(shape[d] - 1) * strides[d];
      (span < 0 ? lo : hi) += span;
    }
    if (lo < 0 || hi >= int64_t(a.size()))
      throw std::invalid_argument("[as_strided] View of shape " + shapeString(shape) + " with offset " +
                                  std::to_string(offset) + " reaches outside the input of " +
                                  std::to_string(a.size()) + " elements.");
  }
  Shape viewShape = shape;
  Dtype t = a.dtype();
  return lazy("as_strided", std::move(viewShape), t, {std::move(a)},
              [shape = std::move(shape), strides = std::move(strides), offset](detail::NodeInputs& in) {
                // Offsets and strides refer to the row-major flattening, so the input is packed
                // first; elementOffset adds the packed array's own start.
                array flat = rowContiguous(in[0]);
                return makeView(flat, shape, strides, elementOffset(flat) + int64_t(offset));
              });
}

}  // namespace mlx::core
