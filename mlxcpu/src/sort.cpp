// Sorting and selection along one axis: sort, argsort (stable), partition, argpartition, topk.
// NaN orders after every number, as in numpy.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "Internal.h"
#include "mlx/ops.h"

namespace mlx::core {

using namespace detail;

namespace {

// Strict "less than" used by every sort and selection here. Complex values compare by real part,
// then by imaginary part. Floating values are compared as float. The second term ranks any number
// before NaN, and two NaNs are never before each other. So before(1, NaN) is true, before(NaN, 1)
// is false, and a NaN row ends in its own equal block.
template <typename T>
bool before(T a, T b) {
  if constexpr (isComplex<T>) {
    return a.real() < b.real() || (a.real() == b.real() && a.imag() < b.imag());
  } else if constexpr (isFloating<T>) {
    float x = float(a), y = float(b);
    return x < y || (!std::isnan(x) && std::isnan(y));
  } else {
    return a < b;
  }
}

// Sort orders the whole row. Partition only guarantees that position kth holds the element a full
// sort would put there, with no later element before it and no earlier element after it
// (std::nth_element).
enum class Mode { Sort, Partition };

// Runs per row of `a` with `axis` moved last. Values (indices == false) or uint32 positions (indices == true).
array alongLastAxis(const array& a, int axis, bool indices, Mode mode, int kth, const char* op) {
  int nd = int(a.ndim());
  int ax = nd == 0 ? 0 : normalizeAxis(axis, nd, op);
  int64_t n = nd == 0 ? 1 : a.shape()[ax];
  if (mode == Mode::Partition) {
    // A negative kth counts from the end: n = 5 and kth = −2 give 3. When n is 0, every kth is out
    // of range and throws.
    int k = kth < 0 ? kth + int(n) : kth;
    if (k < 0 || k >= n)
      throw std::invalid_argument(std::string("[") + op + "] Received invalid kth " + std::to_string(kth) +
                                  " along axis " + std::to_string(axis) + " of shape " + shapeString(a.shape()) + ".");
    kth = k;
  }
  Shape shape = nd == 0 ? Shape{1} : a.shape();
  return lazy(op, shape, indices ? uint32 : a.dtype(), {a}, [=](detail::NodeInputs& in) {
    array src = nd == 0 ? reshape(in[0], Shape{1}) : in[0];
    // Moving the axis last and making the array row-contiguous lets row r be read as n consecutive
    // elements starting at p + r·n.
    array x = rowContiguous(moveaxis(src, ax, -1));
    // The n == 0 guard avoids dividing by zero; with no rows the loop below does nothing.
    int64_t rows = n ? int64_t(x.size()) / n : 0;
    array out = newArray(x.shape(), indices ? uint32 : x.dtype());
    dispatchDtype(x.dtype(), [&](auto tag) {
      using T = typename decltype(tag)::type;
      const T* p = x.data<T>();
      // The second argument is max(1, 4096 / n): n = 100 gives 40, and any n above 4096 gives 1.
      parallelFor(rows, std::max<int64_t>(1, 4096 / std::max<int64_t>(n, 1)), [&](int64_t b, int64_t e) {
        // One index buffer per range of rows, reused for each of its rows.
        std::vector<uint32_t> order(static_cast<size_t>(n));
        for (int64_t r = b; r < e; ++r) {
          const T* row = p + r * n;
          if (!indices) {
            T* o = out.data<T>() + r * n;
            std::copy(row, row + n, o);
            if (mode == Mode::Sort) std::sort(o, o + n, before<T>);
            else std::nth_element(o, o + kth, o + n, before<T>);
            continue;
          }
          // The buffer must be reset to 0..n−1 for every row, because the previous row left it
          // permuted.
          std::iota(order.begin(), order.end(), 0u);
          auto cmp = [&](uint32_t i, uint32_t j) { return before(row[i], row[j]); };
          // stable_sort keeps equal values in their original index order: [3, 1, 3] gives [1, 0,
          // 2].
          if (mode == Mode::Sort) std::stable_sort(order.begin(), order.end(), cmp);
          else std::nth_element(order.begin(), order.begin() + kth, order.end(), cmp);
          std::copy(order.begin(), order.end(), out.data<uint32_t>() + r * n);
        }
      });
    });
    // Moving the last axis back to ax gives the result the input's axis order.
    return moveaxis(out, -1, ax);
  });
}

}  // namespace

// Each overload without an axis flattens the input and works along axis 0.
array sort(const array& a, StreamOrDevice s) { return sort(flatten(a, s), 0, s); }
array sort(const array& a, int axis, StreamOrDevice) { return alongLastAxis(a, axis, false, Mode::Sort, 0, "sort"); }
array argsort(const array& a, StreamOrDevice s) { return argsort(flatten(a, s), 0, s); }
array argsort(const array& a, int axis, StreamOrDevice) {
  return alongLastAxis(a, axis, true, Mode::Sort, 0, "argsort");
}
array partition(const array& a, int kth, StreamOrDevice s) { return partition(flatten(a, s), kth, 0, s); }
array partition(const array& a, int kth, int axis, StreamOrDevice) {
  return alongLastAxis(a, axis, false, Mode::Partition, kth, "partition");
}
array argpartition(const array& a, int kth, StreamOrDevice s) { return argpartition(flatten(a, s), kth, 0, s); }
array argpartition(const array& a, int kth, int axis, StreamOrDevice) {
  return alongLastAxis(a, axis, true, Mode::Partition, kth, "argpartition");
}

array topk(const array& a, int k, StreamOrDevice s) { return topk(flatten(a, s), k, 0, s); }

// Returns the k largest values along the axis, in no guaranteed order.
array topk(const array& a, int k, int axis, StreamOrDevice s) {
  int ax = normalizeAxis(axis, int(a.ndim()), "topk");
  int n = a.shape()[ax];
  if (k < 0 || k > n)
    throw std::invalid_argument("[topk] Invalid k " + std::to_string(k) + " for axis " + std::to_string(axis) +
                                " of shape " + shapeString(a.shape()) + ".");
  // With k == n the input itself is returned, in its original order and not sorted.
  if (k == n) return a;
  // For n = 5 and k = 2, kth −2 becomes 3. Index 3 then holds the second largest value and index 4
  // a value no smaller, so the slice [3, 5) below is the top two.
  array part = partition(a, -k, ax, s);  // the k largest last; -0 is the first element, and none is kept
  Shape start(a.ndim(), 0), stop = a.shape();
  start[ax] = n - k;
  return slice(part, start, stop, s);
}

}  // namespace mlx::core
