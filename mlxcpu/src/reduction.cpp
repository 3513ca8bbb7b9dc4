// Reductions (sum, mean, var, std, prod, max, min, all, any, argmax, argmin, logsumexp, cumsum) and softmax.
// Each output element is reduced by one thread in an order fixed by the reduced shape, so results do not
// depend on the number of threads. Floating sums accumulate in double.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "Internal.h"
#include "mlx/ops.h"

namespace mlx::core {

using namespace detail;

namespace {

enum class Kind { Sum, Mean, Var, Prod, Max, Min, All, Any };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Sum: return "sum";
    case Kind::Mean: return "mean";
    case Kind::Var: return "var";
    case Kind::Prod: return "prod";
    case Kind::Max: return "max";
    case Kind::Min: return "min";
    case Kind::All: return "all";
    case Kind::Any: return "any";
  }
  return "reduce";
}

// The kept and reduced parts of an evaluated input, as views of its strides.
struct Geometry {
  Shape kept;
  Strides keptStrides;
  Shape reduced;
  Strides reducedStrides;
  int64_t count = 1;  // elements reduced into each output
};

// An axis outside the array is out of range for most reductions, an invalid argument for mean and var, as in mlx.
std::vector<int> normalizeAxes(const std::vector<int>& axes, int nd, const char* op,
                               AxisError error = AxisError::outOfRange) {
  std::vector<int> out;
  for (int ax : axes) out.push_back(normalizeAxis(ax, nd, op, error));
  std::sort(out.begin(), out.end());
  if (std::adjacent_find(out.begin(), out.end()) != out.end())
    throw std::invalid_argument(std::string("[") + op + "] Received duplicate axes.");
  return out;
}

std::vector<int> allAxes(const array& a) {
  std::vector<int> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  return axes;
}

// The shape left after reducing the sorted `axes` of `shape`.
Shape reducedShape(const Shape& shape, const std::vector<int>& axes, bool keepdims) {
  Shape out;
  size_t j = 0;
  for (int d = 0; d < int(shape.size()); ++d) {
    if (j < axes.size() && axes[j] == d) {
      if (keepdims) out.push_back(1);
      ++j;
    } else {
      out.push_back(shape[d]);
    }
  }
  return out;
}

Geometry geometry(const array& a, const std::vector<int>& axes) {
  Geometry g;
  size_t j = 0;
  for (int d = 0; d < int(a.ndim()); ++d) {
    if (j < axes.size() && axes[j] == d) {
      g.reduced.push_back(a.shape()[d]);
      g.reducedStrides.push_back(a.strides()[d]);
      g.count *= a.shape()[d];
      ++j;
    } else {
      g.kept.push_back(a.shape()[d]);
      g.keptStrides.push_back(a.strides()[d]);
    }
  }
  return g;
}

// Calls fn(outputIndex, inputOffset, rows) for every output; rows walks its reduced elements.
template <typename Fn>
void forEachOutput(const Geometry& g, Fn fn) {
  auto rows = collapseLayout<1>(g.reduced, {&g.reducedStrides});
  int64_t nOut = int64_t(shapeSize(g.kept));
  int64_t grain = std::max<int64_t>(1, kElementGrain / std::max<int64_t>(1, g.count));
  parallelFor(nOut, grain, [&](int64_t b, int64_t e) {
    for (int64_t o = b; o < e; ++o) {
      int64_t rem = o, base = 0;
      for (size_t d = g.kept.size(); d-- > 0;) {
        base += (rem % g.kept[d]) * g.keptStrides[d];
        rem /= g.kept[d];
      }
      fn(o, base, rows);
    }
  });
}

// Visits the reduced elements of one output in order: visit(value).
template <typename T, typename Visit>
void visitReduced(const T* src, int64_t base, const RowLayout<1>& rows, Visit&& visit) {
  if (rows.rows == 0) return;
  auto row = [&](const std::array<int64_t, 1>& off, int64_t n, const std::array<int64_t, 1>& st) {
    const T* p = src + base + off[0];
    if (st[0] == 1) {
      for (int64_t i = 0; i < n; ++i) visit(p[i]);
    } else {
      for (int64_t i = 0; i < n; ++i) visit(p[i * st[0]]);
    }
  };
  runRows<1>(rows, 0, rows.rows, row);
}

Dtype sumDtype(Dtype t) {
  switch (t.val()) {
    case Dtype::Val::bool_:
    case Dtype::Val::int8:
    case Dtype::Val::int16:
    case Dtype::Val::int32: return int32;
    case Dtype::Val::uint8:
    case Dtype::Val::uint16:
    case Dtype::Val::uint32: return uint32;
    default: return t;
  }
}

Dtype outDtype(Dtype in, Kind k) {
  switch (k) {
    case Kind::Sum:
    case Kind::Prod: return sumDtype(in);
    case Kind::Mean:
    case Kind::Var: return issubdtype(in, inexact) ? in : float32;
    case Kind::Max:
    case Kind::Min: return in;
    default: return bool_;
  }
}

template <typename T>
using Acc = std::conditional_t<isComplex<T>, std::complex<double>,
                               std::conditional_t<isFloating<T>, double,
                                                  std::conditional_t<std::is_unsigned_v<T>, uint64_t, int64_t>>>;

template <typename T>
Acc<T> toAcc(T v) {
  if constexpr (isComplex<T>) return std::complex<double>(v.real(), v.imag());
  else if constexpr (isFloating<T>) return cast<double>(v);
  else return Acc<T>(v);
}

template <typename Out, typename A>
Out fromAcc(A v) {
  if constexpr (std::is_same_v<A, std::complex<double>>) {
    if constexpr (isComplex<Out>) return complex64_t(float(v.real()), float(v.imag()));
    else return cast<Out>(v.real());
  } else {
    return cast<Out>(v);
  }
}

array reduce(const array& a, const std::vector<int>& axes0, bool keepdims, Kind kind, int ddof = 0) {
  const char* name = kindName(kind);
  const bool meanOrVar = kind == Kind::Mean || kind == Kind::Var;
  std::vector<int> axes =
      normalizeAxes(axes0, int(a.ndim()), name, meanOrVar ? AxisError::invalidArgument : AxisError::outOfRange);
  if (axes.empty()) return a;
  Shape outShape = reducedShape(a.shape(), axes, keepdims);
  if (kind == Kind::Max || kind == Kind::Min) {
    if (a.size() == 0 && shapeSize(outShape) > 0)
      throw std::invalid_argument(std::string("[") + name + "] Cannot " + name + " reduce zero size array.");
  }
  if ((kind == Kind::Var || kind == Kind::Max || kind == Kind::Min) && a.dtype() == complex64)
    throw std::invalid_argument(std::string("[") + name + "] Not supported for complex64.");
  Dtype ot = outDtype(a.dtype(), kind);
  return lazy(name, outShape, ot, {a}, [=](detail::NodeInputs& in) {
    const array& input = in[0];
    Geometry g = geometry(input, axes);
    array out = newArray(outShape, ot);
    dispatchDtype(input.dtype(), [&](auto tag) {
      using T = typename decltype(tag)::type;
      const T* src = input.data<T>();
      dispatchDtype(ot, [&](auto otag) {
        using Out = typename decltype(otag)::type;
        Out* dst = out.data<Out>();
        if constexpr (std::is_same_v<Out, T> || std::is_same_v<Out, bool> || std::is_same_v<Out, int32_t> ||
                      std::is_same_v<Out, uint32_t> || std::is_same_v<Out, float>) {
          forEachOutput(g, [&](int64_t o, int64_t base, const RowLayout<1>& rows) {
            switch (kind) {
              case Kind::Sum:
              case Kind::Mean: {
                Acc<T> acc{};
                visitReduced(src, base, rows, [&](T v) { acc += toAcc(v); });
                if (kind == Kind::Mean) {
                  if constexpr (isComplex<T> || isFloating<T>) {
                    dst[o] = fromAcc<Out>(acc / double(g.count));
                  } else {
                    dst[o] = fromAcc<Out>(double(acc) / double(g.count));
                  }
                } else {
                  dst[o] = fromAcc<Out>(acc);
                }
                break;
              }
              case Kind::Var: {
                if constexpr (!isComplex<T>) {  // complex refused when the op was built
                  // Two passes in double: the variance of constant data is exactly zero.
                  double sum = 0;
                  visitReduced(src, base, rows, [&](T v) { sum += cast<double>(v); });
                  double mean = sum / double(g.count), ss = 0;
                  visitReduced(src, base, rows, [&](T v) {
                    double d = cast<double>(v) - mean;
                    ss += d * d;
                  });
                  double div = std::max<double>(double(g.count - ddof), 0.0);
                  dst[o] = cast<Out>(ss / div);
                }
                break;
              }
              case Kind::Prod: {
                Acc<T> acc = Acc<T>(1);
                visitReduced(src, base, rows, [&](T v) { acc *= toAcc(v); });
                dst[o] = fromAcc<Out>(acc);
                break;
              }
              case Kind::Max:
              case Kind::Min: {
                if constexpr (!isComplex<T>) {  // complex refused when the op was built
                  using M = std::conditional_t<isHalf<T>, float, T>;
                  bool first = true, isMax = kind == Kind::Max;
                  M best{};
                  visitReduced(src, base, rows, [&](T v) {
                    M x = M(v);
                    if (first) {
                      best = x;
                      first = false;
                    } else if constexpr (isFloating<T>) {
                      // NaN propagates: once seen it stays the result.
                      if (!std::isnan(best) && (std::isnan(x) || (isMax ? x > best : x < best))) best = x;
                    } else {
                      if (isMax ? x > best : x < best) best = x;
                    }
                  });
                  dst[o] = cast<Out>(best);
                }
                break;
              }
              case Kind::All:
              case Kind::Any: {
                bool all = true, any = false;
                visitReduced(src, base, rows, [&](T v) {
                  bool b = cast<bool>(v);
                  all = all && b;
                  any = any || b;
                });
                dst[o] = cast<Out>(kind == Kind::All ? all : any);
                break;
              }
            }
          });
        } else {
          throw std::logic_error("unexpected reduction output dtype");
        }
      });
    });
    return out;
  });
}

// Elements per chunk of one long contiguous arg-reduction (a decoding step's scores over the vocabulary): a
// chunk's scan takes a few microseconds, what handing it to another thread costs. Rows from kArgMinimum on take
// the vector scan, even when they are one chunk.
constexpr int64_t kArgChunk = 16384, kArgMinimum = 1024;

// The index of the first of the best non-NaN values of p[begin, end), or -1 when all are NaN: what the scan in
// order finds, taking an element only when it is better than the best so far. Found in two passes that
// vectorise: the best value, kept per lane (a NaN never wins the strict comparison, so it is skipped), then the
// first element equal to it (signed zeros compare equal, and the scan keeps the first of equals).
// The strict comparison of the scan in order.
template <bool kMax, typename M>
bool isBetter(M x, M best) {
  if constexpr (kMax)
    return x > best;
  else
    return x < best;
}

template <bool kMax, typename T>
int64_t firstBest(const T* p, int64_t begin, int64_t end) {
  using M = std::conditional_t<isHalf<T>, float, T>;
  using Limits = std::numeric_limits<M>;
  constexpr int kLanes = 16;
  const auto pick = [](M x, M best) { return isBetter<kMax>(x, best) ? x : best; };
  // The worst value there is: no element is worse, so a chunk of it alone finds its first element too.
  M start = kMax ? Limits::lowest() : Limits::max();
  if constexpr (Limits::has_infinity) start = kMax ? -Limits::infinity() : Limits::infinity();
  std::array<M, kLanes> lanes;
  lanes.fill(start);
  int64_t i = begin;
#if defined(__SSE2__)
  // maxps and minps keep their second operand unless the first is strictly better: the scan's comparison.
  if constexpr (std::is_same_v<T, float>) {
    constexpr int kVectors = kLanes / 4;
    __m128 acc[kVectors];
    for (auto& a : acc) a = _mm_set1_ps(start);
    for (; i + kLanes <= end; i += kLanes)
      for (int k = 0; k < kVectors; ++k) {
        const __m128 x = _mm_loadu_ps(p + i + 4 * k);
        acc[k] = kMax ? _mm_max_ps(x, acc[k]) : _mm_min_ps(x, acc[k]);
      }
    for (int k = 0; k < kVectors; ++k) _mm_storeu_ps(lanes.data() + 4 * k, acc[k]);
  } else
#endif
  {
    for (; i + kLanes <= end; i += kLanes)
      for (int j = 0; j < kLanes; ++j) lanes[size_t(j)] = pick(M(p[i + j]), lanes[size_t(j)]);
  }
  M best = start;
  for (; i < end; ++i) best = pick(M(p[i]), best);
  for (M lane : lanes) best = pick(lane, best);
  for (i = begin; i + kLanes <= end; i += kLanes) {
    bool any = false;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, float>) {
      const __m128 b = _mm_set1_ps(best);
      __m128 eq = _mm_setzero_ps();
      for (int64_t k = 0; k < kLanes; k += 4) eq = _mm_or_ps(eq, _mm_cmpeq_ps(_mm_loadu_ps(p + i + k), b));
      any = _mm_movemask_ps(eq) != 0;
    } else
#endif
    {
      for (int j = 0; j < kLanes; ++j) any |= M(p[i + j]) == best;
    }
    if (any) break;
  }
  for (; i < end; ++i)
    if (M(p[i]) == best) return i;
  return -1;
}

// The index that the scan in order (the first element, then each later one that is better than the best so
// far) finds in p[0, n), from chunks scanned in parallel. That scan never leaves a first element that is NaN
// and never takes a later NaN, so past the first element it finds the first of the best non-NaN values: each
// chunk finds its own, and the chunks are combined in order with the same strict comparison.
template <bool kMax, typename T>
uint32_t argReduceLong(const T* p, int64_t n) {
  using M = std::conditional_t<isHalf<T>, float, T>;
  const auto isNan = [](M x) {
    if constexpr (std::is_floating_point_v<M>) return std::isnan(x);
    else return false;
  };
  if (isNan(M(p[0]))) return 0;
  const int64_t chunks = (n + kArgChunk - 1) / kArgChunk;
  std::vector<int64_t> bestIndex(size_t(chunks), -1);
  parallelFor(chunks, 1, [&](int64_t c0, int64_t c1) {
    for (int64_t c = c0; c < c1; ++c)
      bestIndex[size_t(c)] = firstBest<kMax>(p, c * kArgChunk, std::min(n, (c + 1) * kArgChunk));
  });
  int64_t index = 0;
  for (int64_t found : bestIndex)
    if (found >= 0 && isBetter<kMax>(M(p[found]), M(p[index]))) index = found;
  return uint32_t(index);
}

array argReduce(const array& a, std::optional<int> axis, bool keepdims, bool isMax) {
  const char* name = isMax ? "argmax" : "argmin";
  if (a.size() == 0) throw std::invalid_argument(std::string("[") + name + "] Cannot " + name + " reduce zero size array.");
  if (a.dtype() == complex64) throw std::invalid_argument(std::string("[") + name + "] Not supported for complex64.");
  Shape outShape;
  if (!axis) {
    if (keepdims) outShape = Shape(a.ndim(), 1);
  } else {
    outShape = reducedShape(a.shape(), {normalizeAxis(*axis, int(a.ndim()), name, AxisError::outOfRange)}, keepdims);
  }
  return lazy(name, outShape, uint32, {a}, [=](detail::NodeInputs& in) {
    // A flattened input is reduced as one axis.
    const array src = axis ? in[0] : reshape(in[0], Shape{int(in[0].size())});
    const int ax = axis ? normalizeAxis(*axis, int(src.ndim()), name) : 0;
    Geometry g = geometry(src, {ax});
    array out = newArray(outShape, uint32);
    uint32_t* dst = out.data<uint32_t>();
    dispatchDtype(src.dtype(), [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (!isComplex<T>) {  // complex refused when the op was built
        using M = std::conditional_t<isHalf<T>, float, T>;
        const T* p = src.data<T>();
        const auto better = [&](M x, M best) { return isMax ? x > best : x < best; };
        if (g.count >= kArgMinimum && shapeSize(g.kept) == 1 && g.reduced.size() == 1 &&
            g.reducedStrides[0] == 1) {
          dst[0] = isMax ? argReduceLong<true>(p, g.count) : argReduceLong<false>(p, g.count);
          return;
        }
        forEachOutput(g, [&](int64_t o, int64_t base, const RowLayout<1>& rows) {
          uint32_t i = 0, bestIdx = 0;
          M best{};
          visitReduced(p, base, rows, [&](T v) {
            M x = M(v);
            // Strict comparison: the first occurrence wins ties.
            if (i == 0 || better(x, best)) best = x, bestIdx = i;
            ++i;
          });
          dst[o] = bestIdx;
        });
      }
    });
    return out;
  });
}

}  // namespace

#define VESK_REDUCTION(fn, kind)                                                           \
  array fn(const array& a, bool keepdims, StreamOrDevice) {                                \
    return reduce(a, allAxes(a), keepdims, kind);                                          \
  }                                                                                        \
  array fn(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {  \
    return reduce(a, axes, keepdims, kind);                                                \
  }                                                                                        \
  array fn(const array& a, int axis, bool keepdims, StreamOrDevice) {                      \
    return reduce(a, {axis}, keepdims, kind);                                              \
  }

VESK_REDUCTION(sum, Kind::Sum)
VESK_REDUCTION(mean, Kind::Mean)
VESK_REDUCTION(prod, Kind::Prod)
VESK_REDUCTION(max, Kind::Max)
VESK_REDUCTION(min, Kind::Min)
VESK_REDUCTION(all, Kind::All)
VESK_REDUCTION(any, Kind::Any)

#undef VESK_REDUCTION

array var(const array& a, bool keepdims, int ddof, StreamOrDevice) {
  return reduce(a, allAxes(a), keepdims, Kind::Var, ddof);
}
array var(const array& a, const std::vector<int>& axes, bool keepdims, int ddof, StreamOrDevice) {
  return reduce(a, axes, keepdims, Kind::Var, ddof);
}
array var(const array& a, int axis, bool keepdims, int ddof, StreamOrDevice) {
  return reduce(a, {axis}, keepdims, Kind::Var, ddof);
}
array std(const array& a, bool keepdims, int ddof, StreamOrDevice s) { return sqrt(var(a, keepdims, ddof, s), s); }
array std(const array& a, const std::vector<int>& axes, bool keepdims, int ddof, StreamOrDevice s) {
  return sqrt(var(a, axes, keepdims, ddof, s), s);
}
array std(const array& a, int axis, bool keepdims, int ddof, StreamOrDevice s) {
  return sqrt(var(a, axis, keepdims, ddof, s), s);
}

array argmax(const array& a, bool keepdims, StreamOrDevice) { return argReduce(a, std::nullopt, keepdims, true); }
array argmax(const array& a, int axis, bool keepdims, StreamOrDevice) { return argReduce(a, axis, keepdims, true); }
array argmin(const array& a, bool keepdims, StreamOrDevice) { return argReduce(a, std::nullopt, keepdims, false); }
array argmin(const array& a, int axis, bool keepdims, StreamOrDevice) { return argReduce(a, axis, keepdims, false); }

array logsumexp(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
  if (a.size() == 0) throw std::invalid_argument("[logsumexp] Received empty array.");
  array x = issubdtype(a.dtype(), inexact) ? a : astype(a, float32, s);
  array m = max(x, axes, true, s);
  // An infinite maximum is the answer itself; subtracting it would make NaN.
  array safe = where(isinf(m, s), zeros_like(m, s), m, s);
  array out = add(log(sum(exp(subtract(x, safe, s), s), axes, true, s), s), safe, s);
  out = where(isinf(m, s), m, out, s);
  return keepdims ? out : squeeze(out, normalizeAxes(axes, int(a.ndim()), "logsumexp"), s);
}
array logsumexp(const array& a, bool keepdims, StreamOrDevice s) { return logsumexp(a, allAxes(a), keepdims, s); }
array logsumexp(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return logsumexp(a, std::vector<int>{axis}, keepdims, s);
}

array softmax(const array& a, const std::vector<int>& axes0, bool, StreamOrDevice s) {
  std::vector<int> axes = normalizeAxes(axes0, int(a.ndim()), "softmax");
  Dtype ot = issubdtype(a.dtype(), floating) ? a.dtype() : float32;
  if (a.dtype() == complex64) throw std::invalid_argument("[softmax] Not supported for complex64.");
  if (axes.size() != 1) {
    array x = astype(a, ot, s);
    array e = exp(subtract(x, max(x, axes, true, s), s), s);
    return divide(e, sum(e, axes, true, s), s);
  }
  // One axis: move it last, then one pass per row in float (double sum).
  const int ax = axes[0];
  return lazy("softmax", a.shape(), ot, {a}, [ax, ot](detail::NodeInputs& in) {
    array x = rowContiguous(moveaxis(in[0], ax, -1));
    array out = newArray(x.shape(), ot);
    int64_t n = x.ndim() ? x.shape(-1) : 1;
    int64_t rows = n ? int64_t(x.size()) / n : 0;
    dispatchDtype(x.dtype(), [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (!isComplex<T>) {
        dispatchDtype(ot, [&](auto otag) {
          using O = typename decltype(otag)::type;
          if constexpr (isFloating<O>) {
            const T* p = x.data<T>();
            O* q = out.data<O>();
            // An element costs an exponential: an attention's rows of a hundred keys keep every thread busy.
            const int64_t grain = kElementGrain / kTranscendental / std::max<int64_t>(n, 1);
            parallelFor(rows, std::max<int64_t>(1, grain), [&](int64_t b, int64_t e) {
              std::vector<float> buf(static_cast<size_t>(n));
              for (int64_t r = b; r < e; ++r) {
                const T* row = p + r * n;
                float m = -std::numeric_limits<float>::infinity();
                for (int64_t i = 0; i < n; ++i) m = std::max(m, cast<float>(row[i]));
                if (std::isinf(m) && m < 0) m = 0;  // a row of -inf gives NaN, as exp(-inf - -inf) would
                double z = 0;
                for (int64_t i = 0; i < n; ++i) {
                  buf[size_t(i)] = std::exp(cast<float>(row[i]) - m);
                  z += buf[size_t(i)];
                }
                float inv = float(1.0 / z);
                for (int64_t i = 0; i < n; ++i) q[r * n + i] = cast<O>(buf[size_t(i)] * inv);
              }
            });
          }
        });
      }
    });
    return moveaxis(out, -1, ax);
  });
}

array softmax(const array& a, int axis, bool precise, StreamOrDevice s) {
  return softmax(a, std::vector<int>{axis}, precise, s);
}
array softmax(const array& a, bool precise, StreamOrDevice s) { return softmax(a, allAxes(a), precise, s); }

array cumsum(const array& a, int axis, bool reverse, bool inclusive, StreamOrDevice) {
  const int ax = normalizeAxis(axis, int(a.ndim()), "cumsum");
  // The input's own type (bools count in int32), as mlx's: unlike sum, narrow integers are not widened.
  const Dtype ot = a.dtype() == bool_ ? int32 : a.dtype();
  return lazy("cumsum", a.shape(), ot, {a}, [ax, ot, reverse, inclusive](detail::NodeInputs& in) {
    array x = rowContiguous(moveaxis(in[0], ax, -1));
    array out = newArray(x.shape(), ot);
    int64_t n = x.shape(-1);
    int64_t rows = n ? int64_t(x.size()) / n : 0;
    dispatchDtype(x.dtype(), [&](auto tag) {
      using T = typename decltype(tag)::type;
      dispatchDtype(ot, [&](auto otag) {
        using O = typename decltype(otag)::type;
        if constexpr (std::is_same_v<O, T> || std::is_same_v<O, int32_t> || std::is_same_v<O, uint32_t>) {
          const T* p = x.data<T>();
          O* q = out.data<O>();
          parallelFor(rows, std::max<int64_t>(1, kElementGrain / std::max<int64_t>(n, 1)), [&](int64_t b, int64_t e) {
            for (int64_t r = b; r < e; ++r) {
              Acc<T> acc{};
              for (int64_t k = 0; k < n; ++k) {
                int64_t i = reverse ? n - 1 - k : k;
                Acc<T> v = toAcc(p[r * n + i]);
                if (inclusive) acc += v;
                q[r * n + i] = fromAcc<O>(acc);
                if (!inclusive) acc += v;
              }
            }
          });
        }
      });
    });
    return moveaxis(out, -1, ax);
  });
}

array cumsum(const array& a, bool reverse, bool inclusive, StreamOrDevice s) {
  return cumsum(flatten(a, s), 0, reverse, inclusive, s);
}

}  // namespace mlx::core
