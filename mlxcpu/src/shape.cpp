// Shape and view ops, joins and splits, padding, slicing and indexing. Views share the input's storage;
// ops that need new data (concatenate, pad, take, ...) write once into a fresh array. Every op is a lazy node,
// views too: their strides and offset follow from the input's, which are known only once it is evaluated.
// Shapes are checked when an op is built; index values, known only when evaluated, are checked then.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <numeric>
#include <stdexcept>

#include "Internal.h"
#include "mlx/ops.h"

namespace mlx::core {

using namespace detail;

namespace {

// Joins the axes as "(a,b,c)" for error messages. An empty list gives "()".
std::string axesString(const std::vector<int>& axes) {
  std::string s = "(";
  for (size_t i = 0; i < axes.size(); ++i) s += (i ? "," : "") + std::to_string(axes[i]);
  return s + ")";
}

// A view with a new geometry over the same elements (offset unchanged).
array restride(const array& a, Shape shape, Strides strides) {
  // Only the shape and strides change. The view starts at the same element of the same storage as
  // `a`.
  return makeView(a, std::move(shape), std::move(strides), elementOffset(a));
}

// A lazy view of `a` of the given shape; `stridesOf(in)` gives its strides from the evaluated input, whose own
// strides are only known then.
template <typename F>
array lazyView(const char* name, const array& a, Shape shape, F stridesOf) {
  // The closure runs later, when the node is evaluated, so it captures `shape` and `stridesOf` by
  // value. The shape is fixed when the op is built. Only the strides are read from the evaluated
  // input.
  return lazy(name, shape, a.dtype(), {a}, [shape, stridesOf](detail::NodeInputs& in) {
    return restride(in[0], shape, stridesOf(in[0]));
  });
}

// Reads the value at flat position i of the data buffer, widened to int64. Callers pass a
// row-contiguous array so that position i is the i-th index in row-major order. Non-integer dtypes
// throw with the "[take]" tag, whichever op asked.
int64_t indexValue(const array& idx, size_t i) {
  return dispatchDtype(idx.dtype(), [&](auto tag) -> int64_t {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_integral_v<T>) {
      return int64_t(idx.data<T>()[i]);
    } else {
      throw std::invalid_argument("[take] Indices must be integers, got " + dtypeName(idx.dtype()) + ".");
    }
  });
}

// Runs when the op is built, so a float index array is rejected before any evaluation. Bounds can
// only be checked later, against the evaluated values.
void checkIndexDtype(const array& indices, const char* op) {
  if (!issubdtype(indices.dtype(), integer))
    throw std::invalid_argument(std::string("[") + op + "] Indices must be integers, got " +
                                dtypeName(indices.dtype()) + ".");
}

// Integer indices as a packed int64 array with negatives wrapped once and every value checked against n.
std::vector<int64_t> checkedIndices(const array& indices, int64_t n, const char* op) {
  // Packing first makes `indexValue(c, i)` the i-th index in row-major order, whatever strides or
  // broadcasting `indices` had.
  array c = rowContiguous(indices);
  std::vector<int64_t> out(c.size());
  for (size_t i = 0; i < c.size(); ++i) {
    int64_t v = indexValue(c, i);
    // Example with n = 5: v = -2 wraps to 3, v = -6 wraps to -1 and throws, and v = 5 throws. The
    // message reports the value as given, before wrapping.
    int64_t w = v < 0 ? v + n : v;
    if (w < 0 || w >= n)
      throw std::out_of_range(std::string("[") + op + "] Index " + std::to_string(v) + " is out of bounds for axis of size " +
                              std::to_string(n) + ".");
    out[i] = w;
  }
  return out;
}

// Where a slice lies along each axis, worked out from the shape alone.
struct SliceGeometry {
  // Number of elements taken along each axis. It may be zero.
  Shape shape;
  std::vector<int64_t> first;  // index of the first element taken (meaningful where shape[d] > 0)
  // The slice step per axis, counted in elements of that axis rather than in memory. It may be
  // negative.
  Shape step;
};

// Follows Python slice rules. Start and stop are wrapped once for negatives, then clamped rather
// than rejected. Example: n = 10, start 2, stop 9, step 3 gives len (9-2+3-1)/3 = 3, taking 2, 5
// and 8.
SliceGeometry sliceGeometry(const array& a, const Shape& start, const Shape& stop, const Shape& strides) {
  size_t nd = a.ndim();
  // Every axis needs its own start, stop and stride. A rank mismatch throws before any axis is
  // looked at.
  if (start.size() != nd || stop.size() != nd || strides.size() != nd)
    throw std::invalid_argument("[slice] Invalid number of indices or strides for array of shape " +
                                shapeString(a.shape()) + ": start " + shapeString(start) + ", stop " +
                                shapeString(stop) + ", strides " + shapeString(strides) + ".");
  // Shape and first are filled per axis below. Step is copied from `strides` as given.
  SliceGeometry g{Shape(nd, 0), std::vector<int64_t>(nd, 0), strides};
  for (size_t d = 0; d < nd; ++d) {
    int64_t n = a.shape()[d], step = strides[d];
    if (step == 0) throw std::invalid_argument("[slice] Stride cannot be zero (axis " + std::to_string(d) + ").");
    int64_t b = start[d], e = stop[d];
    // After one wrap an index can still lie far outside the axis. The clamp below saturates it
    // instead of throwing.
    if (b < 0) b += n;
    if (e < 0) e += n;
    int64_t len;
    if (step > 0) {
      // A forward slice keeps both ends in [0, n]. Example: stop 100 on n = 10 becomes 10.
      b = std::clamp<int64_t>(b, 0, n);
      e = std::clamp<int64_t>(e, 0, n);
      len = e > b ? (e - b + step - 1) / step : 0;
    } else {
      // Going backward, -1 stands for "before element 0", so a stop reaching past the front still
      // includes index 0. Example: n = 5, start 4, stop -6 wraps to -1, and len = (4+1+1-1)/1 = 5,
      // taking 4, 3, 2, 1, 0. A stop of -1 wraps to 4 instead, giving an empty slice.
      b = std::clamp<int64_t>(b, -1, n - 1);
      e = std::clamp<int64_t>(e, -1, n - 1);
      // This is the ceiling of (b - e) / |step|, written with -step since step is negative here.
      len = b > e ? (b - e - step - 1) / -step : 0;
    }
    g.shape[d] = int(len);
    // For an empty axis b may equal n. That is why `first` is only meaningful where shape[d] > 0.
    g.first[d] = b;
  }
  return g;
}

// The view of the evaluated `a` that `g` describes.
array sliceView(const array& a, const SliceGeometry& g) {
  // Each axis steps through memory by the input's stride times the slice step. A negative step
  // gives a negative stride.
  Strides st(a.ndim(), 0);
  int64_t offset = elementOffset(a);
  for (size_t d = 0; d < a.ndim(); ++d) {
    st[d] = a.strides()[d] * g.step[d];
    // Skipping empty axes keeps a clamped start of n, one past the end, from moving the offset
    // outside the storage.
    if (g.shape[d] > 0) offset += g.first[d] * a.strides()[d];
  }
  return makeView(a, g.shape, st, offset);
}

// Start positions of a dynamic slice along `axes`, each clamped so a window of `window[axis]` stays inside.
Shape dynamicStarts(const array& a, const array& start, const std::vector<int>& axes, const Shape& window) {
  // Packed so that the i-th start value belongs to axes[i]. Axes not listed start at 0.
  array st = rowContiguous(start);
  Shape b(a.ndim(), 0);
  for (size_t i = 0; i < axes.size(); ++i) {
    int ax = axes[i];
    int64_t v = indexValue(st, i);
    if (v < 0) v += a.shape()[ax];
    // The window is pulled back to fit. Example: n = 10, window 4, start 8 clamps to 6, and start
    // -3 wraps to 7 and also clamps to 6. A window larger than the axis starts at 0.
    v = std::clamp<int64_t>(v, 0, std::max(0, a.shape()[ax] - window[ax]));
    b[ax] = int(v);
  }
  return b;
}

// Strides that lay a view's elements, taken in row-major order, out as `to` without moving them, when there are
// such strides: each run of axes whose sizes multiply to a run of the new axes must step through memory as one
// axis would (a slice of rows split into heads, say), and a transpose mixed into a run needs a copy. Axes of one
// are left out. `from` holds at least one element.
std::optional<Strides> viewStrides(const Shape& from, const Strides& fromStrides, const Shape& to) {
  // Size-1 axes carry no stepping information, so only the other axes and their strides take part
  // in matching.
  Strides sizes, steps;
  for (size_t d = 0; d < from.size(); ++d)
    if (from[d] != 1) {
      sizes.push_back(from[d]);
      steps.push_back(fromStrides[d]);
    }
  // New axes of size 1 that fall outside every run keep stride 1, which is harmless for a size-1
  // axis.
  Strides out(to.size(), 1);
  size_t oi = 0, ni = 0;
  // Pairs runs of old and new axes with equal element counts. Example: from (4,6) with strides
  // (12,1), a slice of 6 columns from 12, to (4,2,3) gives runs 4↔4 and 6↔2·3, so the result is
  // strides (12,3,1).
  while (oi < sizes.size() && ni < to.size()) {
    size_t oj = oi + 1, nj = ni + 1;
    int64_t oldRun = sizes[oi], newRun = to[ni];
    // Ends because both sides hold the same element count and no size is zero. With a zero size
    // the products would never meet, hence the non-empty precondition.
    while (oldRun != newRun) {
      if (newRun < oldRun)
        newRun *= to[nj++];
      else
        oldRun *= sizes[oj++];
    }
    // Within a run, each old axis must step exactly over the next. Example: a transposed (3,2)
    // with strides (1,3) flattened to (6) needs steps[0] == 3·2, finds 1, and returns nullopt.
    for (size_t k = oi; k + 1 < oj; ++k)
      if (steps[k] != steps[k + 1] * sizes[k + 1]) return std::nullopt;
    // The innermost new axis of the run steps like the innermost old axis. Each outer new axis
    // steps by the one inside it times that axis's size.
    out[nj - 1] = steps[oj - 1];
    for (size_t k = nj - 1; k > ni; --k) out[k - 1] = out[k] * to[k];
    oi = oj;
    ni = nj;
  }
  return out;
}

}  // namespace

// At most one -1 is allowed, and it is filled in from the remaining size. Example: 24 elements
// into (2,-1,3) gives known 6 and infers 4.
array reshape(const array& a, Shape shape, StreamOrDevice) {
  int infer = -1;
  size_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) throw std::invalid_argument("[reshape] Reshape can only infer one dimension.");
      infer = int(i);
    } else if (shape[i] < 0) {
      throw std::invalid_argument("[reshape] Invalid dimension in shape " + shapeString(shape) + ".");
    } else {
      known *= size_t(shape[i]);
    }
  }
  // Keeps the shape as asked, with its -1, so the error messages show what the caller passed.
  Shape requested = shape;
  if (infer >= 0) {
    // With a zero among the known sizes any value would fit the -1, so (0,-1) throws as ambiguous.
    if (known == 0 || a.size() % known != 0)
      throw std::invalid_argument("[reshape] Cannot infer the shape of an array of size " + std::to_string(a.size()) +
                                  " into shape " + shapeString(requested) + ".");
    shape[infer] = int(a.size() / known);
    known *= size_t(shape[infer]);
  }
  if (known != a.size())
    throw std::invalid_argument("[reshape] Cannot reshape array of size " + std::to_string(a.size()) + " and shape " +
                                shapeString(a.shape()) + " into shape " + shapeString(requested) + ".");
  // When the evaluated input's strides allow, the result is a view. Otherwise the data is first
  // packed row-major and the new shape laid over it.
  return lazy("reshape", shape, a.dtype(), {a}, [shape](detail::NodeInputs& in) {
    const array& x = in[0];
    // Empty arrays skip viewStrides, whose run matching needs a non-empty input.
    if (x.size() > 0)
      if (const auto strides = viewStrides(x.shape(), x.strides(), shape)) return restride(x, shape, *strides);
    return restride(rowContiguous(x), shape, rowMajorStrides(shape));
  });
}

// A 0-d array becomes shape {1}. Otherwise axes b through e are merged into one, inclusive.
// Example: (2,3,4,5) with axes 1 and 2 becomes (2,12,5).
array flatten(const array& a, int start_axis, int end_axis, StreamOrDevice s) {
  int nd = int(a.ndim());
  if (nd == 0) return reshape(a, Shape{1}, s);
  int b = normalizeAxis(start_axis, nd, "flatten"), e = normalizeAxis(end_axis, nd, "flatten");
  // Both ends are compared after normalization, so -1 counts as the last axis.
  if (b > e) throw std::invalid_argument("[flatten] start_axis must be less than or equal to end_axis");
  Shape shape(a.shape().begin(), a.shape().begin() + b);
  int merged = 1;
  for (int i = b; i <= e; ++i) merged *= a.shape()[i];
  shape.push_back(merged);
  shape.insert(shape.end(), a.shape().begin() + e + 1, a.shape().end());
  return reshape(a, shape, s);
}

array flatten(const array& a, StreamOrDevice s) { return flatten(a, 0, -1, s); }

// Puts `shape` in place of the axis. Example: an axis of 12 unflattened to (-1,4) becomes (3,4). A
// size that does not divide leaves a total that reshape rejects.
array unflatten(const array& a, int axis, Shape shape, StreamOrDevice s) {
  int ax = normalizeAxis(axis, int(a.ndim()), "unflatten");
  Shape out(a.shape().begin(), a.shape().begin() + ax);
  out.insert(out.end(), shape.begin(), shape.end());
  out.insert(out.end(), a.shape().begin() + ax + 1, a.shape().end());
  // Resolve a -1 against the axis being split, not the whole array.
  int known = 1, infer = -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) infer = int(i);
    else known *= shape[i];
  }
  // With a zero in `shape` the -1 is left for reshape to infer against the whole array.
  if (infer >= 0 && known > 0) out[ax + infer] = a.shape()[ax] / known;
  return reshape(a, out, s);
}

// Marks axes to drop. Each must be named once and have size 1, so removing it leaves the elements
// and their order unchanged.
array squeeze(const array& a, const std::vector<int>& axes, StreamOrDevice) {
  int nd = int(a.ndim());
  SmallVector<bool> drop(size_t(nd), false);
  for (int ax : axes) {
    int n = normalizeAxis(ax, nd, "squeeze");
    if (drop[n]) throw std::invalid_argument("[squeeze] Received duplicate axes " + axesString(axes) + ".");
    if (a.shape()[n] != 1)
      throw std::invalid_argument("[squeeze] Cannot squeeze axis " + std::to_string(ax) + " of size " +
                                  std::to_string(a.shape()[n]) + " in shape " + shapeString(a.shape()) + ".");
    drop[n] = true;
  }
  Shape shape;
  for (int i = 0; i < nd; ++i)
    if (!drop[i]) shape.push_back(a.shape()[i]);
  // Dropped axes have size 1, so their strides are discarded without changing any element's
  // address.
  return lazyView("squeeze", a, shape, [drop](const array& in) {
    Strides strides;
    for (size_t i = 0; i < drop.size(); ++i)
      if (!drop[i]) strides.push_back(in.strides()[i]);
    return strides;
  });
}

array squeeze(const array& a, int axis, StreamOrDevice s) { return squeeze(a, std::vector<int>{axis}, s); }

// Removes every size-1 axis. With none present the result is still a lazy view node of the same
// shape.
array squeeze(const array& a, StreamOrDevice s) {
  std::vector<int> axes;
  for (int i = 0; i < int(a.ndim()); ++i)
    if (a.shape()[i] == 1) axes.push_back(i);
  return squeeze(a, axes, s);
}

// Axes are normalized against the output rank. Example: a of shape (3,4) with axes {0,-1} has
// outNd 4 and becomes (1,3,4,1).
array expand_dims(const array& a, const std::vector<int>& axes, StreamOrDevice) {
  int outNd = int(a.ndim() + axes.size());
  SmallVector<bool> added(size_t(outNd), false);
  for (int ax : axes) {
    int n = normalizeAxis(ax, outNd, "expand_dims");
    if (added[n]) throw std::invalid_argument("[expand_dims] Received duplicate axes " + axesString(axes) + ".");
    added[n] = true;
  }
  Shape shape;
  size_t src = 0;
  for (int i = 0; i < outNd; ++i) shape.push_back(added[i] ? 1 : a.shape()[src++]);
  return lazyView("expand_dims", a, shape, [added](const array& in) {
    Strides strides;
    size_t src = 0;
    for (bool isNew : added) {
      if (isNew) {
        // A size-1 axis is only ever indexed at 0, so its stride never moves the address. It is
        // set to the extent of the following input axis, or 1 after the last.
        strides.push_back(src < in.ndim() ? in.strides()[src] * in.shape()[src] : 1);
      } else {
        strides.push_back(in.strides()[src]);
        ++src;
      }
    }
    return strides;
  });
}

array expand_dims(const array& a, int axis, StreamOrDevice s) { return expand_dims(a, std::vector<int>{axis}, s); }

array atleast_1d(const array& a, StreamOrDevice s) { return a.ndim() == 0 ? reshape(a, Shape{1}, s) : a; }
array atleast_2d(const array& a, StreamOrDevice s) {
  if (a.ndim() == 0) return reshape(a, Shape{1, 1}, s);
  if (a.ndim() == 1) return expand_dims(a, 0, s);
  return a;
}
array atleast_3d(const array& a, StreamOrDevice s) {
  if (a.ndim() == 0) return reshape(a, Shape{1, 1, 1}, s);
  // A vector of length n becomes (1,n,1), and a matrix gets a trailing axis of 1.
  if (a.ndim() == 1) return reshape(a, Shape{1, a.shape(0), 1}, s);
  if (a.ndim() == 2) return expand_dims(a, 2, s);
  return a;
}

// `axes` must be a permutation of all dimensions. Negative entries are normalized, and a repeat
// throws.
array transpose(const array& a, std::vector<int> axes, StreamOrDevice) {
  int nd = int(a.ndim());
  if (int(axes.size()) != nd)
    throw std::invalid_argument("[transpose] Received " + std::to_string(axes.size()) + " axes " + axesString(axes) +
                                " for array with " + std::to_string(nd) + " dimensions.");
  SmallVector<bool> seen(size_t(nd), false);
  SmallVector<int> order;
  Shape shape;
  for (int ax : axes) {
    int n = normalizeAxis(ax, nd, "transpose");
    if (seen[n]) throw std::invalid_argument("[transpose] Repeat axes not allowed in " + axesString(axes) + ".");
    seen[n] = true;
    order.push_back(n);
    shape.push_back(a.shape()[n]);
  }
  // Only strides are permuted, read from the evaluated input in the new axis order.
  return lazyView("transpose", a, shape, [order](const array& in) {
    Strides strides;
    for (int n : order) strides.push_back(in.strides()[n]);
    return strides;
  });
}

array transpose(const array& a, StreamOrDevice s) {
  std::vector<int> axes(a.ndim());
  // Fills the axes in reverse, {nd-1, ..., 0}, so every axis is reversed.
  std::iota(axes.rbegin(), axes.rend(), 0);
  return transpose(a, axes, s);
}

array swapaxes(const array& a, int axis1, int axis2, StreamOrDevice s) {
  int nd = int(a.ndim());
  int a1 = normalizeAxis(axis1, nd, "swapaxes", AxisError::outOfRange),
      a2 = normalizeAxis(axis2, nd, "swapaxes", AxisError::outOfRange);
  std::vector<int> axes(nd);
  std::iota(axes.begin(), axes.end(), 0);
  // Example: nd = 3 with axes 0 and 2 gives the permutation {2,1,0}.
  std::swap(axes[a1], axes[a2]);
  return transpose(a, axes, s);
}

array moveaxis(const array& a, int source, int destination, StreamOrDevice s) {
  int nd = int(a.ndim());
  int src = normalizeAxis(source, nd, "moveaxis", AxisError::outOfRange),
      dst = normalizeAxis(destination, nd, "moveaxis", AxisError::outOfRange);
  std::vector<int> axes;
  for (int i = 0; i < nd; ++i)
    if (i != src) axes.push_back(i);
  // Removes the source axis, then inserts it at the destination. Example: nd = 4, source 0,
  // destination 2: {1,2,3} becomes {1,2,0,3}.
  axes.insert(axes.begin() + dst, src);
  return transpose(a, axes, s);
}

array broadcast_to(const array& a, const Shape& shape, StreamOrDevice) {
  // An equal shape returns `a` itself and adds no node.
  if (a.shape() == shape) return a;
  // Only a's axes may stretch. The target may add leading axes but never shrink or drop any.
  // Example: (3,1) to (2,3,4) passes, while (3,4) to (3,1) fails because the broadcast gives
  // (3,4).
  if (shape.size() < a.ndim() || broadcastShapes(a.shape(), shape, "broadcast_to") != shape)
    throw std::invalid_argument("[broadcast_to] Cannot broadcast array of shape " + shapeString(a.shape()) +
                                " to shape " + shapeString(shape) + ".");
  return lazyView("broadcast_to", a, shape, [shape](const array& in) { return broadcastStrides(in, shape); });
}

std::vector<array> broadcast_arrays(const std::vector<array>& inputs, StreamOrDevice s) {
  Shape shape;
  // Folds every input shape into one, starting from the empty shape. An empty input list yields an
  // empty result.
  for (auto& a : inputs) shape = broadcastShapes(shape, a.shape(), "broadcast_arrays");
  std::vector<array> out;
  for (auto& a : inputs) out.push_back(broadcast_to(a, shape, s));
  return out;
}

// Non-axis dimensions must match the first array. The result dtype is promoted across all inputs,
// and its axis length is the sum of theirs.
array concatenate(std::vector<array> arrays, int axis, StreamOrDevice) {
  if (arrays.empty()) throw std::invalid_argument("[concatenate] No arrays provided for concatenation");
  int nd = int(arrays[0].ndim());
  int ax = normalizeAxis(axis, nd, "concatenate");
  Shape shape = arrays[0].shape();
  Dtype t = arrays[0].dtype();
  shape[ax] = 0;
  for (auto& a : arrays) {
    bool ok = int(a.ndim()) == nd;
    for (int d = 0; ok && d < nd; ++d) ok = d == ax || a.shape()[d] == arrays[0].shape()[d];
    if (!ok)
      throw std::invalid_argument("[concatenate] All the input array dimensions must match exactly except for the "
                                  "concatenation axis. However, the provided shapes are " +
                                  shapeString(arrays[0].shape()) + " and " + shapeString(a.shape()) +
                                  ", and the concatenation axis is " + std::to_string(axis) + ".");
    shape[ax] += a.shape()[ax];
    t = promote_types(t, a.dtype());
  }
  // The arrays are moved into the node's inputs, since the by-value `arrays` is not used again.
  NodeInputs inputs(std::make_move_iterator(arrays.begin()), std::make_move_iterator(arrays.end()));
  return lazy("concatenate", shape, t, std::move(inputs), [shape, t, ax](detail::NodeInputs& in) {
    // Each input is copied into a window of the fresh row-major output, starting `pos` elements
    // along the axis. Example: (2,3) and (4,3) on axis 0 give (6,3) with strides (3,1), and the
    // second input starts at offset 2·3 = 6.
    array out = newArray(shape, t);
    Strides st = rowMajorStrides(shape);
    int64_t pos = 0;
    for (auto& a : in) {
      Shape part = shape;
      part[ax] = a.shape()[ax];
      copyInto(a, makeView(out, part, st, pos * st[ax]));
      pos += a.shape()[ax];
    }
    return out;
  });
}

array concatenate(std::vector<array> arrays, StreamOrDevice s) {
  // Without an axis, every input is flattened and the results joined end to end.
  for (auto& a : arrays) a = flatten(a, s);
  return concatenate(std::move(arrays), 0, s);
}

// All shapes must be identical. The axis is normalized against ndim+1 because a new axis is
// inserted. Example: three (2,3) arrays on axis 1 become (2,1,3) each and concatenate to (2,3,3).
array stack(const std::vector<array>& arrays, int axis, StreamOrDevice s) {
  if (arrays.empty()) throw std::invalid_argument("[stack] No arrays provided for stacking");
  for (auto& a : arrays)
    if (a.shape() != arrays[0].shape())
      throw std::invalid_argument("[stack] All arrays must have the same shape, got " +
                                  shapeString(arrays[0].shape()) + " and " + shapeString(a.shape()) + ".");
  int ax = normalizeAxis(axis, int(arrays[0].ndim()) + 1, "stack");
  std::vector<array> expanded;
  for (auto& a : arrays) expanded.push_back(expand_dims(a, ax, s));
  return concatenate(std::move(expanded), ax, s);
}

array stack(const std::vector<array>& arrays, StreamOrDevice s) { return stack(arrays, 0, s); }

std::vector<array> split(const array& a, const Shape& indices, int axis, StreamOrDevice s) {
  int ax = normalizeAxis(axis, int(a.ndim()), "split");
  int n = a.shape()[ax];
  std::vector<array> out;
  int prev = 0;
  // Gives indices.size()+1 pieces. Each cut is wrapped and clamped, and a cut before the previous
  // one yields an empty piece. Example: n = 10 with cuts {3,-2,2} gives stops 3, 8, 8 and 10, so
  // sizes 3, 5, 0 and 2.
  for (size_t i = 0; i <= indices.size(); ++i) {
    int stop = i < indices.size() ? std::clamp(indices[i] < 0 ? indices[i] + n : indices[i], 0, n) : n;
    stop = std::max(stop, prev);
    Shape start(a.ndim(), 0), end = a.shape();
    start[ax] = prev;
    end[ax] = stop;
    out.push_back(slice(a, start, end, s));
    prev = stop;
  }
  return out;
}

std::vector<array> split(const array& a, const Shape& indices, StreamOrDevice s) { return split(a, indices, 0, s); }

std::vector<array> split(const array& a, int num_splits, int axis, StreamOrDevice s) {
  int ax = normalizeAxis(axis, int(a.ndim()), "split");
  // num_splits <= 0 is rejected before the modulo, which would otherwise divide by zero.
  if (num_splits <= 0 || a.shape()[ax] % num_splits != 0)
    throw std::invalid_argument("[split] Array split into " + std::to_string(num_splits) +
                                " sections does not divide axis " + std::to_string(axis) + " of shape " +
                                shapeString(a.shape()) + " evenly.");
  int step = a.shape()[ax] / num_splits;
  Shape indices;
  // Example: an axis of 12 in 3 sections gives cut points {4,8}.
  for (int i = 1; i < num_splits; ++i) indices.push_back(i * step);
  return split(a, indices, ax, s);
}

std::vector<array> split(const array& a, int num_splits, StreamOrDevice s) { return split(a, num_splits, 0, s); }

array repeat(const array& arr, int repeats, int axis, StreamOrDevice s) {
  if (repeats < 0) throw std::invalid_argument("[repeat] Number of repeats cannot be negative");
  int ax = normalizeAxis(axis, int(arr.ndim()), "repeat");
  // A new axis after `ax` is stretched to `repeats`, then folded back into `ax`, so each element
  // appears repeats times in a row. Example: (2,3) with repeats 2 on axis 1 goes (2,3,1) → (2,3,2)
  // → (2,6).
  array e = expand_dims(arr, ax + 1, s);
  Shape b = e.shape();
  b[ax + 1] = repeats;
  Shape out = arr.shape();
  out[ax] *= repeats;
  return reshape(contiguous(broadcast_to(e, b, s)), out, s);
}

// Without an axis, the array is flattened first, so the result is 1-D.
array repeat(const array& arr, int repeats, StreamOrDevice s) { return repeat(flatten(arr, s), repeats, 0, s); }

array tile(const array& arr, std::vector<int> reps, StreamOrDevice s) {
  // Shape and reps are aligned to the same rank by prepending 1s to whichever is shorter.
  size_t nd = std::max(arr.ndim(), reps.size());
  Shape in(nd - arr.ndim(), 1);
  in.insert(in.end(), arr.shape().begin(), arr.shape().end());
  reps.insert(reps.begin(), nd - reps.size(), 1);
  Shape expanded, target, out;
  for (size_t d = 0; d < nd; ++d) {
    if (reps[d] < 0) throw std::invalid_argument("[tile] Repetitions cannot be negative.");
    // Each axis becomes a (1, size) pair whose leading 1 is stretched to the repeat count,
    // repeating whole copies of the axis. Example: (2,3) with reps {2} becomes reps {1,2},
    // expanded (1,2,1,3), target (1,2,2,3) and out (2,6).
    expanded.push_back(1), expanded.push_back(in[d]);
    target.push_back(reps[d]), target.push_back(in[d]);
    out.push_back(in[d] * reps[d]);
  }
  return reshape(contiguous(broadcast_to(reshape(arr, expanded, s), target, s)), out, s);
}

// Two modes. "edge" builds the result from ops, repeating each border slice. "constant" fills a
// new array with the scalar and copies the input into its interior.
array pad(const array& a, const std::vector<int>& axes, const Shape& low_pad_size, const Shape& high_pad_size,
          const array& pad_value, const std::string& mode, StreamOrDevice s) {
  if (axes.size() != low_pad_size.size() || axes.size() != high_pad_size.size())
    throw std::invalid_argument("[pad] Invalid number of padding sizes passed to pad with axes of size " +
                                std::to_string(axes.size()) + ".");
  // The pad value must hold exactly one element. Its shape may be anything of size one, since it
  // is reshaped to 0-d at evaluation.
  if (pad_value.size() != 1) throw std::invalid_argument("[pad] The pad value must be a scalar.");
  if (mode != "constant" && mode != "edge") throw std::invalid_argument("[pad] Invalid padding mode " + mode + ".");
  Shape shape = a.shape();
  std::vector<int> ax(axes.size());
  for (size_t i = 0; i < axes.size(); ++i) {
    ax[i] = normalizeAxis(axes[i], int(a.ndim()), "pad");
    if (low_pad_size[i] < 0 || high_pad_size[i] < 0)
      throw std::invalid_argument("[pad] Non-negative padding required, got (" + std::to_string(low_pad_size[i]) +
                                  ", " + std::to_string(high_pad_size[i]) + ") for axis " + std::to_string(axes[i]) +
                                  ".");
    shape[ax[i]] += low_pad_size[i] + high_pad_size[i];
  }
  // Axes are padded one after another, each on the result of the previous ones, so corners repeat
  // values that are already padded.
  if (mode == "edge") {
    array out = a;
    for (size_t i = 0; i < ax.size(); ++i) {
      int d = ax[i], n = out.shape()[d];
      // An empty axis has no border element to repeat, so it can only be edge-padded by zero.
      if (n == 0 && (low_pad_size[i] || high_pad_size[i]))
        throw std::invalid_argument("[pad] Cannot edge-pad an empty axis.");
      std::vector<array> parts;
      Shape start(out.ndim(), 0), stop = out.shape();
      if (low_pad_size[i]) {
        stop[d] = 1;
        Shape b = out.shape();
        b[d] = low_pad_size[i];
        parts.push_back(broadcast_to(slice(out, start, stop, s), b, s));
      }
      parts.push_back(out);
      if (high_pad_size[i]) {
        start[d] = n - 1;
        stop[d] = n;
        Shape b = out.shape();
        b[d] = high_pad_size[i];
        parts.push_back(broadcast_to(slice(out, start, stop, s), b, s));
      }
      // When both pads on this axis are zero, `out` stays as it was.
      if (parts.size() > 1) out = concatenate(parts, d, s);
    }
    return out;
  }
  Strides st = rowMajorStrides(shape);
  int64_t off = 0;
  // Offset of the input's first element in the padded output. Example: (2,3) padded low by 1 on
  // axis 0 and 2 on axis 1, high by 0, gives shape (3,5), strides (5,1) and offset 1·5 + 2·1 = 7.
  for (size_t i = 0; i < ax.size(); ++i) off += low_pad_size[i] * st[ax[i]];
  Dtype t = a.dtype();
  return lazy("pad", shape, t, {a, pad_value}, [shape, st, off, t](detail::NodeInputs& in) {
    // The scalar is reshaped to 0-d and cast to the input's dtype before filling.
    array out = full(shape, astype(reshape(in[1], Shape{}), t), t);
    // A window with the input's shape but the output's row-major strides places the input among
    // the padding.
    copyInto(in[0], makeView(out, in[0].shape(), st, off));
    return out;
  });
}

array pad(const array& a, const std::vector<std::pair<int, int>>& pad_width, const array& pad_value,
          const std::string& mode, StreamOrDevice s) {
  if (pad_width.size() != a.ndim())
    throw std::invalid_argument("[pad] Got " + std::to_string(pad_width.size()) + " pad widths for array of shape " +
                                shapeString(a.shape()) + ".");
  std::vector<int> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  Shape lo, hi;
  for (auto& p : pad_width) lo.push_back(p.first), hi.push_back(p.second);
  return pad(a, axes, lo, hi, pad_value, mode, s);
}

array pad(const array& a, const std::pair<int, int>& pad_width, const array& pad_value, const std::string& mode,
          StreamOrDevice s) {
  return pad(a, std::vector<std::pair<int, int>>(a.ndim(), pad_width), pad_value, mode, s);
}

array pad(const array& a, int pad_width, const array& pad_value, const std::string& mode, StreamOrDevice s) {
  return pad(a, std::vector<std::pair<int, int>>(a.ndim(), {pad_width, pad_width}), pad_value, mode, s);
}

array slice(const array& a, Shape start, Shape stop, Shape strides, StreamOrDevice) {
  // The geometry is fixed and checked at build time. The node only applies it to the evaluated
  // input.
  SliceGeometry g = sliceGeometry(a, start, stop, strides);
  Shape shape = g.shape;
  return lazy("slice", std::move(shape), a.dtype(), {a},
              [g = std::move(g)](detail::NodeInputs& in) { return sliceView(in[0], g); });
}

array slice(const array& a, Shape start, Shape stop, StreamOrDevice s) {
  Shape strides(a.ndim(), 1);
  return slice(a, std::move(start), std::move(stop), strides, s);
}

// `start` is an integer array read at evaluation, one value per entry of `axes`. `slice_size`
// covers every axis, and unlisted axes start at 0.
array slice(const array& a, const array& start, std::vector<int> axes, Shape slice_size, StreamOrDevice) {
  if (start.size() != axes.size())
    throw std::invalid_argument("[slice] Got " + std::to_string(start.size()) + " start values for " +
                                std::to_string(axes.size()) + " axes.");
  if (slice_size.size() != a.ndim())
    throw std::invalid_argument("[slice] Slice sizes " + shapeString(slice_size) + " do not match shape " +
                                shapeString(a.shape()) + ".");
  for (int d : slice_size)
    if (d < 0)
      throw std::invalid_argument("[slice] Invalid slice size " + shapeString(slice_size) + " for array with shape " +
                                  shapeString(a.shape()) + ".");
  checkIndexDtype(start, "slice");
  for (int& ax : axes) ax = normalizeAxis(ax, int(a.ndim()), "slice");
  // Each window is clamped inside its axis, so the shape does not depend on where it starts.
  Shape unit(a.ndim(), 1);
  // The result's shape is min(slice_size, n) per axis. Example: size 4 on an axis of 3 gives 3.
  Shape shape = sliceGeometry(a, Shape(a.ndim(), 0), slice_size, unit).shape;
  return lazy("slice", std::move(shape), a.dtype(), {a, start},
              [axes = std::move(axes), size = std::move(slice_size), unit](detail::NodeInputs& in) {
                // The stop may pass the axis end when a window is larger than the axis.
                // sliceGeometry clamps it.
                Shape b = dynamicStarts(in[0], in[1], axes, size), e(b.size());
                for (size_t d = 0; d < b.size(); ++d) e[d] = b[d] + size[d];
                return sliceView(in[0], sliceGeometry(in[0], b, e, unit));
              });
}

namespace {

// The region of `src` that a slice_update writes; `update` must broadcast to it.
SliceGeometry updateRegion(const array& src, const array& update, const Shape& start, const Shape& stop,
                           const Shape& strides) {
  SliceGeometry g = sliceGeometry(src, start, stop, strides);
  // The update may have fewer dimensions, but broadcasting it must give exactly the region's
  // shape. Example: (5) fits a region (3,5), while (3,1,5) does not fit (3,5).
  if (update.ndim() > g.shape.size() || broadcastShapes(update.shape(), g.shape, "slice_update") != g.shape)
    throw std::invalid_argument("[slice_update] Update of shape " + shapeString(update.shape()) +
                                " does not fit the region of shape " + shapeString(g.shape) + ".");
  return g;
}

// The evaluated source with `update` written into the region `g`: the source itself when it may be donated,
// otherwise a copy.
array writeRegion(array& src, const array& update, const SliceGeometry& g) {
  const bool inPlace = ArrayAccess::donatable(src);  // before `out` shares it
  array out = src;
  if (inPlace)
    forgetCopies(*ArrayAccess::desc(out).storage);
  else
    out = copy(src);
  // Writes through a view of the region into `out`, leaving the rest of the source as it was.
  copyInto(update, sliceView(out, g));
  return out;
}

// `src` is taken by value and moved into the node's inputs, so an rvalue caller leaves no other
// handle here.
array sliceUpdate(array src, const array& update, const Shape& start, const Shape& stop, const Shape& strides) {
  SliceGeometry g = updateRegion(src, update, start, stop, strides);
  Shape shape = src.shape();
  Dtype t = src.dtype();
  return lazy("slice_update", std::move(shape), t, {std::move(src), update},
              [g = std::move(g)](detail::NodeInputs& in) { return writeRegion(in[0], in[1], g); });
}

}  // namespace

array slice_update(const array& src, const array& update, Shape start, Shape stop, Shape strides,
                   StreamOrDevice) {
  return sliceUpdate(src, update, start, stop, strides);
}

// Forwards the rvalue `src` with unit strides, keeping it moved.
array slice_update(array&& src, const array& update, Shape start, Shape stop, StreamOrDevice) {
  Shape unit(src.ndim(), 1);
  return sliceUpdate(std::move(src), update, start, stop, unit);
}

array slice_update(const array& src, const array& update, Shape start, Shape stop, StreamOrDevice s) {
  Shape strides(src.ndim(), 1);
  return slice_update(src, update, std::move(start), std::move(stop), strides, s);
}

// Region sizes come from the update's trailing dimensions, with 1 where it has fewer. Unlisted
// axes span the whole source axis. Example: src (4,6,8), update (3,5), axes {1,2}: upd (1,3,5),
// region (4,3,5).
array slice_update(const array& src, const array& update, const array& start, std::vector<int> axes,
                   StreamOrDevice) {
  if (start.size() != axes.size())
    throw std::invalid_argument("[slice_update] Got " + std::to_string(start.size()) + " start values for " +
                                std::to_string(axes.size()) + " axes.");
  checkIndexDtype(start, "slice_update");
  for (int& ax : axes) ax = normalizeAxis(ax, int(src.ndim()), "slice_update");
  // The update's trailing dims give the region size on each axis.
  Shape upd(src.ndim(), 1);
  for (size_t i = 0; i < update.ndim() && i < src.ndim(); ++i)
    upd[src.ndim() - 1 - i] = update.shape()[update.ndim() - 1 - i];
  Shape unit(src.ndim(), 1);
  // The region stays inside each axis wherever it starts, so its shape is checked once, for a start at 0.
  Shape stop = src.shape();
  for (int ax : axes) stop[ax] = upd[ax];
  // Called only for its check. The result is discarded.
  updateRegion(src, update, Shape(src.ndim(), 0), stop, unit);
  Shape shape = src.shape();
  return lazy("slice_update", std::move(shape), src.dtype(), {src, update, start},
              [axes = std::move(axes), upd, unit](detail::NodeInputs& in) {
                // Unlisted axes stop at their full length. Listed axes get a window of upd[ax]
                // after the clamped start.
                Shape b = dynamicStarts(in[0], in[2], axes, upd), e = in[0].shape();
                for (int ax : axes) e[ax] = b[ax] + upd[ax];
                return writeRegion(in[0], in[1], sliceGeometry(in[0], b, e, unit));
              });
}

// The axis is replaced by the indices' shape. Example: a of shape (5,7,2) with indices (3,4) on
// axis 1 gives (5,3,4,2).
array take(const array& a, const array& indices, int axis, StreamOrDevice) {
  int nd = int(a.ndim());
  if (nd == 0) throw std::invalid_argument("[take] Cannot do a non-empty take on an array with zero dimensions.");
  int ax = normalizeAxis(axis, nd, "take");
  checkIndexDtype(indices, "take");
  Shape shape(a.shape().begin(), a.shape().begin() + ax);
  shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
  shape.insert(shape.end(), a.shape().begin() + ax + 1, a.shape().end());
  return lazy("take", shape, a.dtype(), {a, indices}, [shape, ax, nd](detail::NodeInputs& in) {
    const array& a = in[0];
    // Index values are bounds-checked only now, against the evaluated axis length.
    std::vector<int64_t> idx = checkedIndices(in[1], a.shape()[ax], "take");
    // Packed so each outer row and index select one contiguous block of `inner` elements.
    array src = rowContiguous(a);
    array out = newArray(shape, a.dtype());
    int64_t outer = 1, inner = 1, n = a.shape()[ax];
    for (int d = 0; d < ax; ++d) outer *= a.shape()[d];
    for (int d = ax + 1; d < nd; ++d) inner *= a.shape()[d];
    size_t block = size_t(inner) * a.itemsize();
    const char* sp = src.data<char>();
    char* op = out.data<char>();
    int64_t k = int64_t(idx.size());
    // Each of outer·k output blocks is one memcpy. The grain aims at about kElementGrain elements
    // per chunk, and max(inner,1) keeps an empty inner extent from dividing by zero.
    parallelFor(outer * k, std::max<int64_t>(1, kElementGrain / std::max<int64_t>(inner, 1)),
                [&](int64_t b, int64_t e) {
                  for (int64_t r = b; r < e; ++r) {
                    // Output block r = o·k + j. Example: n = 7, k = 12, r = 25 gives o = 2 and j =
                    // 1, so the source block is 2·7 + idx[1].
                    int64_t o = r / k, j = r % k;
                    std::memcpy(op + size_t(r) * block, sp + size_t(o * n + idx[j]) * block, block);
                  }
                });
    return out;
  });
}

// The slice [index, index + 1) of the axis, squeezed, as mlx builds it: an index outside the axis, or -1 (whose
// end, 0, falls before its start), leaves nothing to squeeze and throws.
array take(const array& a, int index, int axis, StreamOrDevice s) {
  // The axis is checked before the size, so a bad axis throws its own error even on an empty
  // array.
  int ax = normalizeAxis(axis, int(a.ndim()), "take");
  if (a.size() == 0)
    throw std::invalid_argument("[take] Cannot do a non-empty take from an array with zero elements.");
  Shape b(a.ndim(), 0), e = a.shape();
  b[ax] = index;
  e[ax] = index + 1;
  // squeeze throws unless the slice kept exactly one element along the axis.
  return squeeze(slice(a, b, e, s), ax, s);
}

// Without an axis, the array is flattened first, so each index picks a single element.
array take(const array& a, const array& indices, StreamOrDevice s) { return take(flatten(a, s), indices, 0, s); }

array take(const array& a, int index, StreamOrDevice s) { return take(flatten(a, s), index, 0, s); }

namespace {

// Shared walk of take_along_axis / put_along_axis: for every position of the broadcast index space, the
// element of `a` along `axis` chosen by the index. fn(aOffset, outOffset).
template <typename Fn>
void alongAxis(const array& a, const std::vector<int64_t>& idx, const Shape& shape, int ax, Fn fn) {
  // The stride of `a` on the axis is zeroed, so each position's base is the start of its line
  // along the axis. The chosen index times axisStride is added to it. Broadcast positions share
  // that base.
  Strides sa = broadcastStrides(a, shape);
  sa[ax] = 0;
  Shape idxShape = shape;
  // The indices were broadcast to `shape` and packed, so the same row-major walk reaches an index
  // and its output slot.
  Strides si = rowMajorStrides(idxShape);
  Strides so = rowMajorStrides(shape);
  int64_t axisStride = a.strides()[ax];
  // For each run of n positions, the callback gets the starting offsets and inner strides of the
  // three layouts, in the order sa, si, so.
  forEachRow<3>(shape, {&sa, &si, &so}, [&](const auto& off, int64_t n, const auto& st) {
    for (int64_t i = 0; i < n; ++i)
      fn(off[0] + i * st[0] + idx[size_t(off[1] + i * st[1])] * axisStride, off[2] + i * st[2]);
  });
}

// a's shape with the axis length taken from the indices, broadcast with the indices. Example: a
// (4,5), indices (1,3), axis 1 gives other (4,3) and result (4,3).
Shape alongAxisShape(const array& a, const array& indices, int ax, const char* op) {
  if (indices.ndim() != a.ndim())
    throw std::invalid_argument(std::string("[") + op + "] Indices of shape " + shapeString(indices.shape()) +
                                " must have the same number of dimensions as the array of shape " +
                                shapeString(a.shape()) + ".");
  Shape other = a.shape();
  other[ax] = indices.shape()[ax];
  return broadcastShapes(other, indices.shape(), op);
}

}  // namespace

array take_along_axis(const array& a, const array& indices, int axis, StreamOrDevice s) {
  int ax = normalizeAxis(axis, int(a.ndim()), "take_along_axis");
  Shape shape = alongAxisShape(a, indices, ax, "take_along_axis");
  checkIndexDtype(indices, "take_along_axis");
  // Indices are broadcast to the output shape, so the packed index array has one entry per output
  // element.
  return lazy("take_along_axis", shape, a.dtype(), {a, broadcast_to(indices, shape, s)},
              [shape, ax](detail::NodeInputs& in) {
                const array& a = in[0];
                std::vector<int64_t> idx = checkedIndices(in[1], a.shape()[ax], "take_along_axis");
                array out = newArray(shape, a.dtype());
                dispatchDtype(a.dtype(), [&](auto tag) {
                  using T = typename decltype(tag)::type;
                  const T* src = a.data<T>();
                  T* dst = out.data<T>();
                  alongAxis(a, idx, shape, ax, [&](int64_t from, int64_t to) { dst[to] = src[from]; });
                });
                return out;
              });
}

array put_along_axis(const array& a, const array& indices, const array& values, int axis, StreamOrDevice s) {
  int ax = normalizeAxis(axis, int(a.ndim()), "put_along_axis");
  Shape shape = alongAxisShape(a, indices, ax, "put_along_axis");
  // Off the axis, the broadcast shape must equal a's own. Indices may stretch to a, but may not
  // make the output larger than a.
  for (int d = 0; d < int(a.ndim()); ++d)
    if (d != ax && shape[d] != a.shape()[d])
      throw std::invalid_argument("[put_along_axis] Indices of shape " + shapeString(indices.shape()) +
                                  " do not match the array of shape " + shapeString(a.shape()) + ".");
  checkIndexDtype(indices, "put_along_axis");
  array idx = broadcast_to(indices, shape, s);
  // Values are broadcast to the index shape and cast to a's dtype when the op is built.
  array vals = astype(broadcast_to(values, shape, s), a.dtype(), s);
  return lazy("put_along_axis", a.shape(), a.dtype(), {a, idx, vals}, [shape, ax](detail::NodeInputs& in) {
    std::vector<int64_t> idx = checkedIndices(in[1], in[0].shape()[ax], "put_along_axis");
    // The input is copied, so `a` keeps its values and only the new array is written.
    array out = copy(in[0]);
    array vals = contiguous(in[2]);
    dispatchDtype(out.dtype(), [&](auto tag) {
      using T = typename decltype(tag)::type;
      const T* v = vals.data<T>();
      T* dst = out.data<T>();
      // Sequential: several positions may name the same element; the last one written wins.
      Strides so = rowMajorStrides(out.shape());
      Strides walk = so;
      // With the axis stride zeroed, `walk` gives the start of each line along the axis. The index
      // times so[ax] then picks the element, and `pos` is the row-major position in the values.
      walk[ax] = 0;
      Strides si = rowMajorStrides(shape);
      forEachRowSerial<2>(shape, {&walk, &si}, [&](const auto& off, int64_t n, const auto& st) {
        for (int64_t i = 0; i < n; ++i) {
          int64_t pos = off[1] + i * st[1];
          dst[off[0] + i * st[0] + idx[size_t(pos)] * so[ax]] = v[pos];
        }
      });
    });
    return out;
  });
}

}  // namespace mlx::core
