/*
 * Declares the array operations, grouped by kind: creation, shape and views, indexing,
 * element-wise unary and binary ops, reductions, sorting, linear algebra and convolution, and
 * operators. Most names come in several overloads that differ only in whether an axis, a list of
 * axes, a dtype or keepdims is given. Most inline forms forward to the fullest form with the
 * missing arguments filled in: float32, k = 0, keepdims false, ddof 0 or decimals 0. The named
 * functions end with a StreamOrDevice defaulted to {}; the operators do not, and their scalar
 * templates wrap the scalar in an array before calling the named op.
 */
#pragma once
// Array operations, with mlx's names, argument order and defaults. Every op computes its result at once.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mlx/array.h"
#include "mlx/utils.h"

namespace mlx::core {

// ---- creation ----
array arange(double start, double stop, double step, Dtype dtype, StreamOrDevice s = {});
// The double overloads take an optional Dtype and the int overloads take none, so integer literals
// such as arange(0, 10, 2) resolve to the int forms.
array arange(double start, double stop, double step, StreamOrDevice s = {});
array arange(double start, double stop, Dtype dtype, StreamOrDevice s = {});
array arange(double start, double stop, StreamOrDevice s = {});
array arange(double stop, Dtype dtype, StreamOrDevice s = {});
array arange(double stop, StreamOrDevice s = {});
array arange(int start, int stop, int step, StreamOrDevice s = {});
array arange(int start, int stop, StreamOrDevice s = {});
array arange(int stop, StreamOrDevice s = {});

// num defaults to 50 points and the dtype to float32.
array linspace(double start, double stop, int num = 50, Dtype dtype = float32, StreamOrDevice s = {});

// Taking a by value copies only the handle, since array copies share their data.
array astype(array a, Dtype dtype, StreamOrDevice s = {});
array as_strided(array a, Shape shape, Strides strides, size_t offset, StreamOrDevice s = {});
array copy(array a, StreamOrDevice s = {});
array contiguous(const array& a, bool allow_col_major = false, StreamOrDevice s = {});

array full(Shape shape, array vals, Dtype dtype, StreamOrDevice s = {});
array full(Shape shape, array vals, StreamOrDevice s = {});
// The scalar becomes array(val, dtype) before the array overload runs, so val is converted to the
// requested dtype up front.
template <typename T>
array full(Shape shape, T val, Dtype dtype, StreamOrDevice s = {}) {
  return full(std::move(shape), array(val, dtype), s);
}
// Without a dtype, the scalar's C++ type picks it through TypeToDtype<T>: an int literal takes
// int's dtype, and a double literal becomes float32 because double maps to float32.
template <typename T>
array full(Shape shape, T val, StreamOrDevice s = {}) {
  return full(std::move(shape), array(val), s);
}
array full_like(const array& a, array vals, Dtype dtype, StreamOrDevice s = {});
array full_like(const array& a, array vals, StreamOrDevice s = {});
// The dtype is used twice: once to convert the scalar and once as the result dtype passed on.
template <typename T>
array full_like(const array& a, T val, Dtype dtype, StreamOrDevice s = {}) {
  return full_like(a, array(val, dtype), dtype, s);
}
// Without a dtype, the scalar is first converted to a's dtype, so full_like(a, 0.5) on an integer
// array passes an integer-typed scalar.
template <typename T>
array full_like(const array& a, T val, StreamOrDevice s = {}) {
  return full_like(a, array(val, a.dtype()), s);
}

array zeros(const Shape& shape, Dtype dtype, StreamOrDevice s = {});
// The dtype-less zeros and ones give float32.
inline array zeros(const Shape& shape, StreamOrDevice s = {}) { return zeros(shape, float32, s); }
array zeros_like(const array& a, StreamOrDevice s = {});
array ones(const Shape& shape, Dtype dtype, StreamOrDevice s = {});
inline array ones(const Shape& shape, StreamOrDevice s = {}) { return ones(shape, float32, s); }
array ones_like(const array& a, StreamOrDevice s = {});

// k shifts the diagonal. eye(n) is n by n with k = 0, and every short form without a dtype gives
// float32.
array eye(int n, int m, int k, Dtype dtype, StreamOrDevice s = {});
inline array eye(int n, Dtype dtype, StreamOrDevice s = {}) { return eye(n, n, 0, dtype, s); }
inline array eye(int n, int m, StreamOrDevice s = {}) { return eye(n, m, 0, float32, s); }
inline array eye(int n, int m, int k, StreamOrDevice s = {}) { return eye(n, m, k, float32, s); }
inline array eye(int n, StreamOrDevice s = {}) { return eye(n, n, 0, float32, s); }
array identity(int n, Dtype dtype, StreamOrDevice s = {});
inline array identity(int n, StreamOrDevice s = {}) { return identity(n, float32, s); }

// Unlike eye and identity, tri has no form without a dtype; tri(n, type) is square with k = 0.
array tri(int n, int m, int k, Dtype type, StreamOrDevice s = {});
inline array tri(int n, Dtype type, StreamOrDevice s = {}) { return tri(n, n, 0, type, s); }
// k = 0 keeps the main diagonal; the input is taken by value, which copies only the handle.
array tril(array x, int k = 0, StreamOrDevice s = {});
array triu(array x, int k = 0, StreamOrDevice s = {});

// ---- shape and views ----
array reshape(const array& a, Shape shape, StreamOrDevice s = {});
array unflatten(const array& a, int axis, Shape shape, StreamOrDevice s = {});
array flatten(const array& a, int start_axis, int end_axis = -1, StreamOrDevice s = {});
array flatten(const array& a, StreamOrDevice s = {});
array squeeze(const array& a, const std::vector<int>& axes, StreamOrDevice s = {});
array squeeze(const array& a, int axis, StreamOrDevice s = {});
array squeeze(const array& a, StreamOrDevice s = {});
array expand_dims(const array& a, const std::vector<int>& axes, StreamOrDevice s = {});
array expand_dims(const array& a, int axis, StreamOrDevice s = {});
array atleast_1d(const array& a, StreamOrDevice s = {});
array atleast_2d(const array& a, StreamOrDevice s = {});
array atleast_3d(const array& a, StreamOrDevice s = {});

array transpose(const array& a, std::vector<int> axes, StreamOrDevice s = {});
// Forwards a braced axis list, as in transpose(a, {1, 0}), to the vector overload unchanged.
inline array transpose(const array& a, std::initializer_list<int> axes, StreamOrDevice s = {}) {
  return transpose(a, std::vector<int>(axes), s);
}
array transpose(const array& a, StreamOrDevice s = {});
array swapaxes(const array& a, int axis1, int axis2, StreamOrDevice s = {});
array moveaxis(const array& a, int source, int destination, StreamOrDevice s = {});

array broadcast_to(const array& a, const Shape& shape, StreamOrDevice s = {});
std::vector<array> broadcast_arrays(const std::vector<array>& inputs, StreamOrDevice s = {});

array concatenate(std::vector<array> arrays, int axis, StreamOrDevice s = {});
array concatenate(std::vector<array> arrays, StreamOrDevice s = {});
array stack(const std::vector<array>& arrays, int axis, StreamOrDevice s = {});
array stack(const std::vector<array>& arrays, StreamOrDevice s = {});
// With an int, a is cut into num_splits pieces along axis; with a Shape, the entries are the cut
// points. Res2NetBlock relies on the int form returning exactly num_splits arrays along the
// channel axis.
std::vector<array> split(const array& a, int num_splits, int axis, StreamOrDevice s = {});
std::vector<array> split(const array& a, int num_splits, StreamOrDevice s = {});
std::vector<array> split(const array& a, const Shape& indices, int axis, StreamOrDevice s = {});
std::vector<array> split(const array& a, const Shape& indices, StreamOrDevice s = {});

array repeat(const array& arr, int repeats, int axis, StreamOrDevice s = {});
array repeat(const array& arr, int repeats, StreamOrDevice s = {});
array tile(const array& arr, std::vector<int> reps, StreamOrDevice s = {});

// pad_value defaults to array(0), an int zero scalar, and mode defaults to "constant". The four
// forms give the widths in different ways: low and high lists for the listed axes, one pair per
// axis, one pair for every axis, or one width for both sides of every axis.
array pad(const array& a, const std::vector<int>& axes, const Shape& low_pad_size, const Shape& high_pad_size,
          const array& pad_value = array(0), const std::string& mode = "constant", StreamOrDevice s = {});
array pad(const array& a, const std::vector<std::pair<int, int>>& pad_width, const array& pad_value = array(0),
          const std::string& mode = "constant", StreamOrDevice s = {});
array pad(const array& a, const std::pair<int, int>& pad_width, const array& pad_value = array(0),
          const std::string& mode = "constant", StreamOrDevice s = {});
array pad(const array& a, int pad_width, const array& pad_value = array(0), const std::string& mode = "constant",
          StreamOrDevice s = {});

// ---- slicing and indexing ----
array slice(const array& a, Shape start, Shape stop, Shape strides, StreamOrDevice s = {});
// A braced start list is a Shape, not the dynamic start array below.
inline array slice(const array& a, std::initializer_list<int> start, Shape stop, Shape strides,
                   StreamOrDevice s = {}) {
  return slice(a, Shape(start), std::move(stop), std::move(strides), s);
}
array slice(const array& a, Shape start, Shape stop, StreamOrDevice s = {});
// This form reads the start positions from an array for the listed axes and cuts a fixed
// slice_size from there.
array slice(const array& a, const array& start, std::vector<int> axes, Shape slice_size, StreamOrDevice s = {});
array slice_update(const array& src, const array& update, Shape start, Shape stop, Shape strides,
                   StreamOrDevice s = {});
array slice_update(const array& src, const array& update, Shape start, Shape stop, StreamOrDevice s = {});
// A source handed over (std::move) that no other array or view shares, and whose view covers its storage once
// (not broadcast, not overlapping, not a part of it), is updated in place and returned, as real mlx does when it
// may donate the source's buffer; otherwise the same as the overload above. Code calling it so
// compiles against real mlx unchanged.
array slice_update(array&& src, const array& update, Shape start, Shape stop, StreamOrDevice s = {});
array slice_update(const array& src, const array& update, const array& start, std::vector<int> axes,
                   StreamOrDevice s = {});

// ecapaReflectPadTime uses the axis form with an int32 index vector, gathering frames along time
// in index order.
array take(const array& a, const array& indices, int axis, StreamOrDevice s = {});
array take(const array& a, int index, int axis, StreamOrDevice s = {});
array take(const array& a, const array& indices, StreamOrDevice s = {});
array take(const array& a, int index, StreamOrDevice s = {});
// take_along_axis and put_along_axis expect indices with a's rank, matched to a position by
// position along axis.
array take_along_axis(const array& a, const array& indices, int axis, StreamOrDevice s = {});
array put_along_axis(const array& a, const array& indices, const array& values, int axis, StreamOrDevice s = {});

// Picks from x where condition is true and from y elsewhere, broadcasting all three.
array where(const array& condition, const array& x, const array& y, StreamOrDevice s = {});

// ---- element-wise, unary ----
array abs(const array& a, StreamOrDevice s = {});
array negative(const array& a, StreamOrDevice s = {});
array sign(const array& a, StreamOrDevice s = {});
array logical_not(const array& a, StreamOrDevice s = {});
array floor(const array& a, StreamOrDevice s = {});
array ceil(const array& a, StreamOrDevice s = {});
// Half-to-even, as numpy.
array round(const array& a, int decimals, StreamOrDevice s = {});
// decimals 0 rounds to whole numbers, so 2.5 gives 2 and 3.5 gives 4.
inline array round(const array& a, StreamOrDevice s = {}) { return round(a, 0, s); }
array square(const array& a, StreamOrDevice s = {});
array sqrt(const array& a, StreamOrDevice s = {});
array rsqrt(const array& a, StreamOrDevice s = {});
array reciprocal(const array& a, StreamOrDevice s = {});
array exp(const array& a, StreamOrDevice s = {});
array expm1(const array& a, StreamOrDevice s = {});
array log(const array& a, StreamOrDevice s = {});
array log2(const array& a, StreamOrDevice s = {});
array log10(const array& a, StreamOrDevice s = {});
array log1p(const array& a, StreamOrDevice s = {});
array sin(const array& a, StreamOrDevice s = {});
array cos(const array& a, StreamOrDevice s = {});
array tan(const array& a, StreamOrDevice s = {});
array arcsin(const array& a, StreamOrDevice s = {});
array arccos(const array& a, StreamOrDevice s = {});
array arctan(const array& a, StreamOrDevice s = {});
array sinh(const array& a, StreamOrDevice s = {});
array cosh(const array& a, StreamOrDevice s = {});
array tanh(const array& a, StreamOrDevice s = {});
array arcsinh(const array& a, StreamOrDevice s = {});
array arccosh(const array& a, StreamOrDevice s = {});
array arctanh(const array& a, StreamOrDevice s = {});
array sigmoid(const array& a, StreamOrDevice s = {});
array erf(const array& a, StreamOrDevice s = {});
array erfinv(const array& a, StreamOrDevice s = {});
array degrees(const array& a, StreamOrDevice s = {});
array radians(const array& a, StreamOrDevice s = {});
array isnan(const array& a, StreamOrDevice s = {});
array isinf(const array& a, StreamOrDevice s = {});
array isfinite(const array& a, StreamOrDevice s = {});
array isposinf(const array& a, StreamOrDevice s = {});
array isneginf(const array& a, StreamOrDevice s = {});
array real(const array& a, StreamOrDevice s = {});
array imag(const array& a, StreamOrDevice s = {});
array conjugate(const array& a, StreamOrDevice s = {});
array stop_gradient(const array& a, StreamOrDevice s = {});
array bitwise_invert(const array& a, StreamOrDevice s = {});
// NaN becomes 0 unless nan says otherwise; posinf and neginf set custom replacements for
// infinities only when given.
array nan_to_num(const array& a, float nan = 0.0f, const std::optional<float> posinf = std::nullopt,
                 const std::optional<float> neginf = std::nullopt, StreamOrDevice s = {});

// ---- element-wise, binary (broadcasting, promotion) ----
array add(const array& a, const array& b, StreamOrDevice s = {});
// Inputs broadcast numpy-style, so [B, T, C] times [B, 1, C] scales each frame by one value per
// channel, as SEBlock does.
array subtract(const array& a, const array& b, StreamOrDevice s = {});
array multiply(const array& a, const array& b, StreamOrDevice s = {});
array divide(const array& a, const array& b, StreamOrDevice s = {});
array floor_divide(const array& a, const array& b, StreamOrDevice s = {});
array remainder(const array& a, const array& b, StreamOrDevice s = {});
std::vector<array> divmod(const array& a, const array& b, StreamOrDevice s = {});
// maximum against a scalar is how a floor such as kStatsEps is applied in
// AttentiveStatisticsPooling.
array maximum(const array& a, const array& b, StreamOrDevice s = {});
array minimum(const array& a, const array& b, StreamOrDevice s = {});
array power(const array& a, const array& b, StreamOrDevice s = {});
array arctan2(const array& a, const array& b, StreamOrDevice s = {});
array logaddexp(const array& a, const array& b, StreamOrDevice s = {});
array equal(const array& a, const array& b, StreamOrDevice s = {});
array not_equal(const array& a, const array& b, StreamOrDevice s = {});
array greater(const array& a, const array& b, StreamOrDevice s = {});
array greater_equal(const array& a, const array& b, StreamOrDevice s = {});
array less(const array& a, const array& b, StreamOrDevice s = {});
array less_equal(const array& a, const array& b, StreamOrDevice s = {});
array logical_and(const array& a, const array& b, StreamOrDevice s = {});
array logical_or(const array& a, const array& b, StreamOrDevice s = {});
array bitwise_and(const array& a, const array& b, StreamOrDevice s = {});
array bitwise_or(const array& a, const array& b, StreamOrDevice s = {});
array bitwise_xor(const array& a, const array& b, StreamOrDevice s = {});
array left_shift(const array& a, const array& b, StreamOrDevice s = {});
array right_shift(const array& a, const array& b, StreamOrDevice s = {});

// Gives a single bool array telling whether the shapes and all values match; NaNs count as equal
// only with equal_nan.
array array_equal(const array& a, const array& b, bool equal_nan, StreamOrDevice s = {});
inline array array_equal(const array& a, const array& b, StreamOrDevice s = {}) {
  return array_equal(a, b, false, s);
}
// The tolerances are doubles with numpy's defaults, rtol 1e-5 and atol 1e-8. isclose is
// element-wise, and allclose folds its result into one bool array.
array isclose(const array& a, const array& b, double rtol = 1e-5, double atol = 1e-8, bool equal_nan = false,
              StreamOrDevice s = {});
array allclose(const array& a, const array& b, double rtol = 1e-5, double atol = 1e-8, bool equal_nan = false,
               StreamOrDevice s = {});

// maximum then minimum, so the bounds take part in promotion; both absent throws.
array clip(const array& a, const std::optional<array>& a_min = std::nullopt,
           const std::optional<array>& a_max = std::nullopt, StreamOrDevice s = {});

// ---- reductions ----
// float32 inputs accumulate in double, so results do not drift with length and the mean of n equal values is
// that value exactly. The order of accumulation depends only on the shape.
array all(const array& a, bool keepdims, StreamOrDevice s = {});
// The forms without an axis reduce the whole array. An int second argument selects the axis form,
// as in sum(a, 1), so keepdims must then be passed as a bool. mean(x, 1, true) in the ECAPA layers
// keeps a size-1 axis this way so the result broadcasts back.
inline array all(const array& a, StreamOrDevice s = {}) { return all(a, false, s); }
array all(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array all(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array any(const array& a, bool keepdims, StreamOrDevice s = {});
inline array any(const array& a, StreamOrDevice s = {}) { return any(a, false, s); }
array any(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array any(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array sum(const array& a, bool keepdims, StreamOrDevice s = {});
inline array sum(const array& a, StreamOrDevice s = {}) { return sum(a, false, s); }
array sum(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array sum(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array mean(const array& a, bool keepdims, StreamOrDevice s = {});
inline array mean(const array& a, StreamOrDevice s = {}) { return mean(a, false, s); }
array mean(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array mean(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
// ddof 0 divides by n and ddof 1 by n - 1: values 1 and 3 give a variance of 1 or 2.
array var(const array& a, bool keepdims, int ddof = 0, StreamOrDevice s = {});
inline array var(const array& a, StreamOrDevice s = {}) { return var(a, false, 0, s); }
array var(const array& a, const std::vector<int>& axes, bool keepdims = false, int ddof = 0, StreamOrDevice s = {});
array var(const array& a, int axis, bool keepdims = false, int ddof = 0, StreamOrDevice s = {});
// std is the square root of var with the same ddof.
array std(const array& a, bool keepdims, int ddof = 0, StreamOrDevice s = {});
inline array std(const array& a, StreamOrDevice s = {}) { return std(a, false, 0, s); }
array std(const array& a, const std::vector<int>& axes, bool keepdims = false, int ddof = 0, StreamOrDevice s = {});
array std(const array& a, int axis, bool keepdims = false, int ddof = 0, StreamOrDevice s = {});
array prod(const array& a, bool keepdims, StreamOrDevice s = {});
inline array prod(const array& a, StreamOrDevice s = {}) { return prod(a, false, s); }
array prod(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array prod(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array max(const array& a, bool keepdims, StreamOrDevice s = {});
inline array max(const array& a, StreamOrDevice s = {}) { return max(a, false, s); }
array max(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array max(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array min(const array& a, bool keepdims, StreamOrDevice s = {});
inline array min(const array& a, StreamOrDevice s = {}) { return min(a, false, s); }
array min(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array min(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
// argmin and argmax take one axis or none; there is no form taking a list of axes.
array argmin(const array& a, bool keepdims, StreamOrDevice s = {});
inline array argmin(const array& a, StreamOrDevice s = {}) { return argmin(a, false, s); }
array argmin(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array argmax(const array& a, bool keepdims, StreamOrDevice s = {});
inline array argmax(const array& a, StreamOrDevice s = {}) { return argmax(a, false, s); }
array argmax(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array logsumexp(const array& a, bool keepdims, StreamOrDevice s = {});
inline array logsumexp(const array& a, StreamOrDevice s = {}) { return logsumexp(a, false, s); }
array logsumexp(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array logsumexp(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
// Inclusive sums include each element itself, and reverse runs from the end: [1, 2, 3] gives 1, 3,
// 6 inclusive and 0, 1, 3 exclusive. cumsum(a, true) picks the axis-less form with reverse set,
// not axis 1.
array cumsum(const array& a, int axis, bool reverse = false, bool inclusive = true, StreamOrDevice s = {});
array cumsum(const array& a, bool reverse = false, bool inclusive = true, StreamOrDevice s = {});

// softmax(x, 1) normalises along axis 1, as AttentiveStatisticsPooling does over time. A bool
// second argument instead picks the axis-less form with precise set.
array softmax(const array& a, const std::vector<int>& axes, bool precise = false, StreamOrDevice s = {});
array softmax(const array& a, int axis, bool precise = false, StreamOrDevice s = {});
array softmax(const array& a, bool precise = false, StreamOrDevice s = {});

// ---- sorting and selection ----
array sort(const array& a, StreamOrDevice s = {});
array sort(const array& a, int axis, StreamOrDevice s = {});
array argsort(const array& a, StreamOrDevice s = {});
array argsort(const array& a, int axis, StreamOrDevice s = {});
// The element at kth lands where a full sort would put it, with no larger value before it and no
// smaller one after it.
array partition(const array& a, int kth, StreamOrDevice s = {});
array partition(const array& a, int kth, int axis, StreamOrDevice s = {});
array argpartition(const array& a, int kth, StreamOrDevice s = {});
array argpartition(const array& a, int kth, int axis, StreamOrDevice s = {});
// The k largest values along the axis, in no particular order.
array topk(const array& a, int k, StreamOrDevice s = {});
array topk(const array& a, int k, int axis, StreamOrDevice s = {});

// ---- linear algebra, convolution, quantisation ----
array matmul(const array& a, const array& b, StreamOrDevice s = {});
// Computes alpha * (a @ b) + beta * c, with both factors defaulting to 1.
array addmm(array c, array a, array b, const float& alpha = 1.f, const float& beta = 1.f, StreamOrDevice s = {});

// Inputs are channels-last, [batch, length, channels], as the ECAPA layers pass them. The output
// length is (L + 2 * padding - dilation * (k - 1) - 1) / stride + 1. For example, L 100, k 3,
// dilation 2 and padding 2 keep 100 frames, which is the case TDNNBlock's padding is chosen for.
array conv1d(const array& input, const array& weight, int stride = 1, int padding = 0, int dilation = 1,
             int groups = 1, StreamOrDevice s = {});
array conv2d(const array& input, const array& weight, const std::pair<int, int>& stride = {1, 1},
             const std::pair<int, int>& padding = {0, 0}, const std::pair<int, int>& dilation = {1, 1},
             int groups = 1, StreamOrDevice s = {});
// padding_lo and padding_hi pad the start and end of each spatial axis separately. input_dilation
// spaces the input elements apart, and flip turns the kernel around.
array conv_general(array input, array weight, std::vector<int> stride = {}, std::vector<int> padding_lo = {},
                   std::vector<int> padding_hi = {}, std::vector<int> kernel_dilation = {},
                   std::vector<int> input_dilation = {}, int groups = 1, bool flip = false, StreamOrDevice s = {});
// Pads both ends by the same amounts by passing padding as both padding_lo and padding_hi.
inline array conv_general(const array& input, const array& weight, std::vector<int> stride = {},
                          std::vector<int> padding = {}, std::vector<int> kernel_dilation = {},
                          std::vector<int> input_dilation = {}, int groups = 1, bool flip = false,
                          StreamOrDevice s = {}) {
  return conv_general(input, weight, std::move(stride), padding, padding, std::move(kernel_dilation),
                      std::move(input_dilation), groups, flip, s);
}

// The affine mode returns the packed weights followed by scales and biases, the pieces that
// dequantize and quantized_matmul take back. Unset group_size and bits take the mode's defaults.
std::vector<array> quantize(const array& w, std::optional<int> group_size = std::nullopt,
                            std::optional<int> bits = std::nullopt, const std::string& mode = "affine",
                            const std::optional<array>& global_scale = std::nullopt, StreamOrDevice s = {});
array dequantize(const array& w, const array& scales, const std::optional<array>& biases = std::nullopt,
                 std::optional<int> group_size = std::nullopt, std::optional<int> bits = std::nullopt,
                 const std::string& mode = "affine", const std::optional<array>& global_scale = std::nullopt,
                 std::optional<Dtype> dtype = std::nullopt, StreamOrDevice s = {});
// With transpose true, x is multiplied by the transpose of the dequantized w.
array quantized_matmul(array x, array w, array scales, std::optional<array> biases = std::nullopt,
                       bool transpose = true, std::optional<int> group_size = std::nullopt,
                       std::optional<int> bits = std::nullopt, const std::string& mode = "affine",
                       StreamOrDevice s = {});

// ---- operators ----
array operator-(const array& a);
array operator~(const array& a);

// A scalar operand becomes array(a) with TypeToDtype<T>, so x * 2.0 multiplies by a float32 scalar
// and x + 1 adds an int scalar. The result dtype then follows the named op's promotion.
array operator+(const array& a, const array& b);
template <typename T>
array operator+(T a, const array& b) { return add(array(a), b); }
template <typename T>
array operator+(const array& a, T b) { return add(a, array(b)); }
array operator-(const array& a, const array& b);
template <typename T>
array operator-(T a, const array& b) { return subtract(array(a), b); }
template <typename T>
array operator-(const array& a, T b) { return subtract(a, array(b)); }
array operator*(const array& a, const array& b);
template <typename T>
array operator*(T a, const array& b) { return multiply(array(a), b); }
template <typename T>
array operator*(const array& a, T b) { return multiply(a, array(b)); }
array operator/(const array& a, const array& b);
// Division has double overloads instead of templates, so an int divisor, as in x / 2, reaches the
// double overload.
array operator/(double a, const array& b);
array operator/(const array& a, double b);
// The % templates go through remainder.
array operator%(const array& a, const array& b);
template <typename T>
array operator%(T a, const array& b) { return remainder(array(a), b); }
template <typename T>
array operator%(const array& a, T b) { return remainder(a, array(b)); }

// Comparisons give element-wise bool arrays, not a bool, so they cannot be tested directly in an
// if. To compare whole arrays, use array_equal and read its result with item<bool>().
array operator==(const array& a, const array& b);
template <typename T>
array operator==(T a, const array& b) { return equal(array(a), b); }
template <typename T>
array operator==(const array& a, T b) { return equal(a, array(b)); }
array operator!=(const array& a, const array& b);
template <typename T>
array operator!=(T a, const array& b) { return not_equal(array(a), b); }
template <typename T>
array operator!=(const array& a, T b) { return not_equal(a, array(b)); }
array operator>(const array& a, const array& b);
template <typename T>
array operator>(T a, const array& b) { return greater(array(a), b); }
template <typename T>
array operator>(const array& a, T b) { return greater(a, array(b)); }
array operator>=(const array& a, const array& b);
template <typename T>
array operator>=(T a, const array& b) { return greater_equal(array(a), b); }
template <typename T>
array operator>=(const array& a, T b) { return greater_equal(a, array(b)); }
array operator<(const array& a, const array& b);
template <typename T>
array operator<(T a, const array& b) { return less(array(a), b); }
template <typename T>
array operator<(const array& a, T b) { return less(a, array(b)); }
array operator<=(const array& a, const array& b);
template <typename T>
array operator<=(T a, const array& b) { return less_equal(array(a), b); }
template <typename T>
array operator<=(const array& a, T b) { return less_equal(a, array(b)); }

// These overloads are element-wise ops: unlike the built-in && and ||, both operands are always
// evaluated, with no short-circuit.
array operator&&(const array& a, const array& b);
array operator||(const array& a, const array& b);
array operator&(const array& a, const array& b);
array operator|(const array& a, const array& b);
array operator^(const array& a, const array& b);
array operator<<(const array& a, const array& b);
array operator>>(const array& a, const array& b);

}  // namespace mlx::core
