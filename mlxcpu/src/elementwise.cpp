// Element-wise ops: unary, binary (broadcasting and promotion), where, clip, astype and the operators.
// Every kernel runs through forEachRow; half-precision values are computed in float.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Internal.h"
#include "mlx/ops.h"

namespace mlx::core {

using namespace detail;

namespace {

// ---------------------------------------------------------------- blocks

// The loops of every element-wise op; evaluation runs them over whole rows, or over blocks of a fused program.
// The cost an op declares (kCost), else that of an addition.
template <typename Op>
constexpr int costOf() {
  // A requires-expression detects a static kCost member. Ops without one, such as AddOp, cost 1.
  if constexpr (requires { Op::kCost; }) return Op::kCost;
  else return 1;
}

// Row r of the output of a block.
template <typename Out>
Out* outRow(void* out, int64_t r, int64_t rowBytes) {
  // Output rows are addressed in bytes because their spacing, outRowBytes, need not equal n times
  // the element size.
  return reinterpret_cast<Out*>(static_cast<char*>(out) + r * rowBytes);
}

// Builds the kernel for a unary op that converts In to Out. The lambda walks rows rows of n
// elements, reading the input with its per-element stride, and the cost travels with the kernel.
template <typename In, typename Out, typename Op>
ElementwiseBlock unaryBlock(Op op, int cost) {
  return {[op](const BlockOperand* in, void* out, int64_t n, int64_t rows, int64_t outRowBytes) {
    const int64_t s = in[0].stride;
    for (int64_t r = 0; r < rows; ++r) {
      const In* x = static_cast<const In*>(in[0].row(r));
      Out* o = outRow<Out>(out, r, outRowBytes);
      // A unit stride takes a plain indexed loop that the compiler can vectorise. Any other
      // stride, including 0 for a broadcast input, multiplies the index.
      if (s == 1) {
        for (int64_t i = 0; i < n; ++i) o[i] = op(x[i]);
      } else {
        for (int64_t i = 0; i < n; ++i) o[i] = op(x[i * s]);
      }
    }
  }, cost};
}

// A broadcast operand (stride 0) is read once, so the loop over the other one vectorises.
template <typename T, typename Out, typename Op>
ElementwiseBlock binaryBlock(Op op, int cost) {
  // Picks one of four loops per row from the two strides. The last loop covers every other stride
  // pair, including both strides 0.
  return {[op](const BlockOperand* in, void* out, int64_t n, int64_t rows, int64_t outRowBytes) {
    const int64_t sx = in[0].stride, sy = in[1].stride;
    for (int64_t r = 0; r < rows; ++r) {
      const T* x = static_cast<const T*>(in[0].row(r));
      const T* y = static_cast<const T*>(in[1].row(r));
      Out* o = outRow<Out>(out, r, outRowBytes);
      if (sx == 1 && sy == 1) {
        for (int64_t i = 0; i < n; ++i) o[i] = op(x[i], y[i]);
      } else if (sx == 1 && sy == 0) {
        const T v = *y;
        for (int64_t i = 0; i < n; ++i) o[i] = op(x[i], v);
      } else if (sx == 0 && sy == 1) {
        const T v = *x;
        for (int64_t i = 0; i < n; ++i) o[i] = op(v, y[i]);
      } else {
        for (int64_t i = 0; i < n; ++i) o[i] = op(x[i * sx], y[i * sy]);
      }
    }
  }, cost};
}

// ---------------------------------------------------------------- unary ops

enum class Result {
  Same,        // dtype of the input
  AtLeastFloat,  // integers and bool become float32
  Bool,
  Real,  // complex becomes float32, others keep their dtype
};

// AtLeastFloat leaves inexact dtypes alone, so float16 stays float16 and complex64 stays
// complex64, while int32 or bool_ become float32.
Dtype resultDtype(Dtype in, Result r) {
  switch (r) {
    case Result::Same: return in;
    case Result::AtLeastFloat: return issubdtype(in, inexact) ? in : float32;
    case Result::Bool: return bool_;
    case Result::Real: return in == complex64 ? float32 : in;
  }
  return in;
}

// Applies a functor whose ok<T>() says which input types it accepts.
template <typename Op>
array unary(const array& a0, Result r, Op op, const char* name) {
  // For AtLeastFloat the input is first cast to the output type, so sqrt of an int32 array runs
  // the float32 kernel. Other results compute on the input dtype.
  Dtype outType = resultDtype(a0.dtype(), r);
  Dtype inType = (r == Result::AtLeastFloat) ? outType : a0.dtype();
  // This first pass only throws, so an unsupported dtype is reported when the op is built, before
  // any kernel exists.
  dispatchDtype(inType, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!Op::template ok<T>())
      throw std::invalid_argument(std::string("[") + name + "] Not supported for dtype " + dtypeName(inType) + ".");
  });
  // The element type written follows from the op's result: bool stays bool, a complex input with a real result
  // writes float, everything else writes the input type (half results computed in float).
  ElementwiseBlock block = dispatchDtype(inType, [&](auto tag) -> ElementwiseBlock {
    using T = typename decltype(tag)::type;
    if constexpr (Op::template ok<T>()) {
      using R = decltype(op(std::declval<T>()));
      using O = std::conditional_t<std::is_same_v<R, bool>, bool,
                                   std::conditional_t<isComplex<T> && std::is_same_v<R, float>, float, T>>;
      // Example: abs of complex64 returns float from the op, so O is float and the kernel writes
      // float32, as resultDtype says. sqrt of float16 returns float, which is cast back to
      // float16.
      return unaryBlock<T, O>([op](T v) { return cast<O>(op(v)); }, costOf<Op>());
    } else {
      return {};  // refused above
    }
  });
  // astype returns its argument when the dtype already matches, so a cast node is added only when
  // the AtLeastFloat rule changed the type.
  return lazyElementwise(name, a0.shape(), outType, {astype(a0, inType)}, std::move(block));
}

// These predicates back the ops' ok<T>(), which accepts or refuses an element type at compile
// time.
template <typename T>
constexpr bool notComplex() {
  return !isComplex<T>;
}
template <typename T>
constexpr bool floatingOnly() {
  return isFloating<T>;
}
template <typename T>
constexpr bool inexactOnly() {
  return isFloating<T> || isComplex<T>;
}

// Computes in float for half types, natively otherwise.
template <typename T>
using Math = std::conditional_t<isHalf<T>, float, T>;

// Defines an op for real floating inputs only; complex is refused. The result is in the compute
// type Math<T>, which unary casts back to the input type.
#define VESK_FLOAT_UNARY(name, expr)                                   \
  struct name##Op {                                                    \
    static constexpr int kCost = kTranscendental;                      \
    template <typename T>                                              \
    static constexpr bool ok() {                                       \
      return floatingOnly<T>();                                        \
    }                                                                  \
    template <typename T>                                              \
    Math<T> operator()(T v) const {                                    \
      Math<T> x = Math<T>(v);                                          \
      return expr;                                                     \
    }                                                                  \
  };

// Like the macro above, but it also accepts complex64, which is computed through
// std::complex<float> and wrapped back in complex64_t. Real halves compute in float.
#define VESK_INEXACT_UNARY(name, expr)                                 \
  struct name##Op {                                                    \
    static constexpr int kCost = kTranscendental;                      \
    template <typename T>                                              \
    static constexpr bool ok() {                                       \
      return inexactOnly<T>();                                         \
    }                                                                  \
    template <typename T>                                              \
    auto operator()(T v) const {                                       \
      if constexpr (isComplex<T>) {                                    \
        std::complex<float> x = v;                                     \
        return complex64_t(expr);                                      \
      } else {                                                         \
        Math<T> x = Math<T>(v);                                        \
        return Math<T>(expr);                                          \
      }                                                                \
    }                                                                  \
  };

// Reciprocal and Rsqrt build their 1 as decltype(x), so one expression serves float, double and
// std::complex<float>.
VESK_INEXACT_UNARY(Sqrt, std::sqrt(x))
VESK_INEXACT_UNARY(Exp, std::exp(x))
VESK_INEXACT_UNARY(Log, std::log(x))
VESK_INEXACT_UNARY(Log10, std::log10(x))
VESK_INEXACT_UNARY(Sin, std::sin(x))
VESK_INEXACT_UNARY(Cos, std::cos(x))
VESK_INEXACT_UNARY(Tan, std::tan(x))
VESK_INEXACT_UNARY(Sinh, std::sinh(x))
VESK_INEXACT_UNARY(Cosh, std::cosh(x))
VESK_INEXACT_UNARY(Tanh, std::tanh(x))
VESK_INEXACT_UNARY(Arcsin, std::asin(x))
VESK_INEXACT_UNARY(Arccos, std::acos(x))
VESK_INEXACT_UNARY(Arctan, std::atan(x))
VESK_INEXACT_UNARY(Arcsinh, std::asinh(x))
VESK_INEXACT_UNARY(Arccosh, std::acosh(x))
VESK_INEXACT_UNARY(Arctanh, std::atanh(x))
VESK_INEXACT_UNARY(Reciprocal, decltype(x)(1) / x)
VESK_INEXACT_UNARY(Rsqrt, decltype(x)(1) / std::sqrt(x))
VESK_FLOAT_UNARY(Expm1, std::expm1(x))
VESK_FLOAT_UNARY(Log2, std::log2(x))
VESK_FLOAT_UNARY(Log1p, std::log1p(x))
VESK_FLOAT_UNARY(Erf, std::erf(x))
VESK_FLOAT_UNARY(Degrees, x * Math<T>(180.0 / M_PI))
VESK_FLOAT_UNARY(Radians, x * Math<T>(M_PI / 180.0))

#undef VESK_FLOAT_UNARY
#undef VESK_INEXACT_UNARY

struct SigmoidOp {
  static constexpr int kCost = kTranscendental;
  template <typename T>
  static constexpr bool ok() {
    return floatingOnly<T>();
  }
  template <typename T>
  Math<T> operator()(T v) const {
    Math<T> x = Math<T>(v);
    // For large negative inputs exp(-x) overflows to infinity, and the quotient comes out as 0
    // rather than NaN. For example, x = -1000 in float32 gives 1/(1+inf) = 0.
    return Math<T>(1) / (Math<T>(1) + std::exp(-x));
  }
};

// Inverse error function (single-precision rational approximation), refined with two Newton steps in double.
struct ErfinvOp {
  static constexpr int kCost = kTranscendental;
  template <typename T>
  static constexpr bool ok() {
    return floatingOnly<T>();
  }
  template <typename T>
  Math<T> operator()(T v) const {
    // Evaluates in double whatever the input type, converting to Math<T> only at the end.
    double x = double(v);
    // -1 and 1 map to infinities of the matching sign, and anything beyond them maps to NaN.
    if (x <= -1) return x == -1 ? -std::numeric_limits<Math<T>>::infinity() : std::numeric_limits<Math<T>>::quiet_NaN();
    if (x >= 1) return x == 1 ? std::numeric_limits<Math<T>>::infinity() : std::numeric_limits<Math<T>>::quiet_NaN();
    // NaN fails both comparisons above, so it is caught only here and passed through.
    if (std::isnan(x)) return Math<T>(x);
    // w = -log(1 - x^2) grows without bound as |x| nears 1. Below 5, one polynomial in w - 2.5 is
    // used; at 5 and above, one in sqrt(w) - 3. Either polynomial times x gives the first
    // estimate.
    double w = -std::log((1.0 - x) * (1.0 + x)), p;
    if (w < 5.0) {
      w -= 2.5;
      p = 2.81022636e-08;
      p = 3.43273939e-07 + p * w;
      p = -3.5233877e-06 + p * w;
      p = -4.39150654e-06 + p * w;
      p = 0.00021858087 + p * w;
      p = -0.00125372503 + p * w;
      p = -0.00417768164 + p * w;
      p = 0.246640727 + p * w;
      p = 1.50140941 + p * w;
    } else {
      w = std::sqrt(w) - 3.0;
      p = -0.000200214257;
      p = 0.000100950558 + p * w;
      p = 0.00134934322 + p * w;
      p = -0.00367342844 + p * w;
      p = 0.00573950773 + p * w;
      p = -0.0076224613 + p * w;
      p = 0.00943887047 + p * w;
      p = 1.00167406 + p * w;
      p = 2.83297682 + p * w;
    }
    double y = p * x;
    // Each Newton step subtracts erf(y) - x divided by erf's derivative, 2/sqrt(pi) * exp(-y^2).
    for (int i = 0; i < 2; ++i) y -= (std::erf(y) - x) / (2.0 / std::sqrt(M_PI) * std::exp(-y * y));
    return Math<T>(y);
  }
};

struct AbsOp {
  template <typename T>
  static constexpr bool ok() {
    return true;
  }
  template <typename T>
  auto operator()(T v) const {
    // Complex input returns its modulus as float, which abs's Result::Real turns into a float32
    // array. Unsigned and bool values are already their own absolute value.
    if constexpr (isComplex<T>) return std::abs(std::complex<float>(v));
    else if constexpr (std::is_unsigned_v<T> || std::is_same_v<T, bool>) return v;
    else if constexpr (isHalf<T>) return std::fabs(float(v));
    else return T(v < T(0) ? -v : v);
  }
};

struct NegativeOp {
  template <typename T>
  static constexpr bool ok() {
    // bool is refused here too, though negative() rejects it earlier with a more specific message.
    return !std::is_same_v<T, bool>;
  }
  template <typename T>
  auto operator()(T v) const {
    if constexpr (isHalf<T>) return -float(v);
    else if constexpr (isComplex<T>) return complex64_t(-std::complex<float>(v));
    else return T(-v);
  }
};

struct SignOp {
  template <typename T>
  static constexpr bool ok() {
    return notComplex<T>();
  }
  template <typename T>
  auto operator()(T v) const {
    if constexpr (std::is_same_v<T, bool>) return v;
    else {
      Math<T> x = Math<T>(v);
      // (0 < x) - (x < 0) gives 1, 0 or -1. NaN fails both tests and gives 0, and unsigned values
      // give only 0 or 1.
      return Math<T>((Math<T>(0) < x) - (x < Math<T>(0)));
    }
  }
};

struct SquareOp {
  template <typename T>
  static constexpr bool ok() {
    return true;
  }
  template <typename T>
  auto operator()(T v) const {
    if constexpr (isComplex<T>) return complex64_t(std::complex<float>(v) * std::complex<float>(v));
    else if constexpr (isHalf<T>) return float(v) * float(v);
    else return T(v * v);
  }
};

struct FloorOp {
  template <typename T>
  static constexpr bool ok() {
    return notComplex<T>();
  }
  template <typename T>
  auto operator()(T v) const {
    // Integers are already whole and pass through unchanged.
    if constexpr (isFloating<T>) return Math<T>(std::floor(Math<T>(v)));
    else return v;
  }
};

struct CeilOp {
  template <typename T>
  static constexpr bool ok() {
    return notComplex<T>();
  }
  template <typename T>
  auto operator()(T v) const {
    if constexpr (isFloating<T>) return Math<T>(std::ceil(Math<T>(v)));
    else return v;
  }
};

// Half-to-even (the default rounding mode of nearbyint).
struct RoundOp {
  // scale is 10^decimals, set by round(). When it is 1, the value is rounded directly.
  double scale = 1;
  template <typename T>
  static constexpr bool ok() {
    return notComplex<T>();
  }
  template <typename T>
  auto operator()(T v) const {
    if constexpr (isFloating<T>) {
      if (scale == 1) return Math<T>(std::nearbyint(Math<T>(v)));
      // Scales through double. 0.125 with decimals = 2 becomes 12.5, rounds to the even 12 and
      // returns 0.12. With decimals = -2, 1250 becomes 12.5, then 12, then 1200.
      return Math<T>(std::nearbyint(double(v) * scale) / scale);
    } else {
      return v;
    }
  }
};

struct LogicalNotOp {
  template <typename T>
  static constexpr bool ok() {
    return true;
  }
  template <typename T>
  bool operator()(T v) const {
    return !cast<bool>(v);
  }
};

template <int Which>  // 0 nan, 1 inf, 2 finite, 3 +inf, 4 -inf
struct ClassifyOp {
  template <typename T>
  static constexpr bool ok() {
    return true;
  }
  template <typename T>
  bool operator()(T v) const {
    if constexpr (isFloating<T>) {
      Math<T> x = Math<T>(v);
      if constexpr (Which == 0) return std::isnan(x);
      else if constexpr (Which == 1) return std::isinf(x);
      else if constexpr (Which == 2) return std::isfinite(x);
      else if constexpr (Which == 3) return std::isinf(x) && x > 0;
      else return std::isinf(x) && x < 0;
    } else if constexpr (isComplex<T>) {
      // A complex value is NaN or infinite if either part is, and finite only if both parts are.
      // isposinf and isneginf are always false for it.
      float re = v.real(), im = v.imag();
      if constexpr (Which == 0) return std::isnan(re) || std::isnan(im);
      else if constexpr (Which == 1) return std::isinf(re) || std::isinf(im);
      else if constexpr (Which == 2) return std::isfinite(re) && std::isfinite(im);
      else return false;
    } else {
      // Integers and bool cannot be NaN or infinite, so only isfinite is true for them.
      return Which == 2;
    }
  }
};

template <bool Imag>
struct PartOp {
  template <typename T>
  static constexpr bool ok() {
    return true;
  }
  template <typename T>
  float operator()(T v) const {
    // Non-complex inputs give their value as the real part and 0 as the imaginary part. imag()
    // returns zeros_like before reaching this op for them.
    if constexpr (isComplex<T>) return Imag ? v.imag() : v.real();
    else return Imag ? 0.f : cast<float>(v);
  }
};

struct ConjOp {
  template <typename T>
  static constexpr bool ok() {
    return true;
  }
  template <typename T>
  T operator()(T v) const {
    if constexpr (isComplex<T>) return complex64_t(v.real(), -v.imag());
    else return v;
  }
};

struct InvertOp {
  template <typename T>
  static constexpr bool ok() {
    return std::is_integral_v<T>;
  }
  template <typename T>
  T operator()(T v) const {
    // bool uses ! because ~ on a promoted bool gives -2 or -1, both nonzero, so ~true would stay
    // true.
    if constexpr (std::is_same_v<T, bool>) return !v;
    else return T(~v);
  }
};

struct NanToNumOp {
  // Replacements for NaN, positive infinity and negative infinity, filled in by nan_to_num with
  // defaults from finfo.
  float nan, posinf, neginf;
  template <typename T>
  static constexpr bool ok() {
    return true;
  }
  template <typename T>
  T operator()(T v) const {
    if constexpr (isFloating<T>) {
      Math<T> x = Math<T>(v);
      // Replacements pass through Math<T> to T, so a float16 input receives the nearest float16 to
      // each float given.
      if (std::isnan(x)) return T(Math<T>(nan));
      if (std::isinf(x)) return T(Math<T>(x > 0 ? posinf : neginf));
      return v;
    } else {
      return v;
    }
  }
};

// ---------------------------------------------------------------- binary ops

template <typename Op>
array binary(const array& a0, const array& b0, Result r, Op op, const char* name) {
  // Operands are broadcast to one shape and promoted to one type, e.g. int8 with uint8 computes in
  // int16.
  Shape shape = broadcastShapes(a0.shape(), b0.shape(), name);
  Dtype common = promote_types(a0.dtype(), b0.dtype());
  // For AtLeastFloat, an integer or bool common type becomes float32, so divide of two int32
  // arrays computes in float32.
  if (r == Result::AtLeastFloat && !issubdtype(common, inexact)) common = float32;
  // Comparisons still compute in the common type; only the output is bool.
  Dtype outType = r == Result::Bool ? bool_ : common;
  dispatchDtype(common, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!Op::template ok<T>())
      throw std::invalid_argument(std::string("[") + name + "] Not supported for dtype " + dtypeName(common) + ".");
  });
  ElementwiseBlock block = dispatchDtype(common, [&](auto tag) -> ElementwiseBlock {
    using T = typename decltype(tag)::type;
    if constexpr (Op::template ok<T>()) {
      using R = decltype(op(std::declval<T>(), std::declval<T>()));
      using O = std::conditional_t<std::is_same_v<R, bool>, bool, T>;
      // Results other than bool convert back to T, so halves computed in float are stored in their
      // own type.
      return binaryBlock<T, O>([op](T x, T y) { return O(op(x, y)); }, costOf<Op>());
    } else {
      return {};  // refused above
    }
  });
  return lazyElementwise(name, std::move(shape), outType, {astype(a0, common), astype(b0, common)}, std::move(block));
}

// M is std::complex<float> for complex, float for halves and T otherwise. The void casts keep x
// and y from being flagged as unused in ops whose expression reads av and bv directly.
#define VESK_BINARY(name, okExpr, expr)                                   \
  struct name##Op {                                                       \
    template <typename T>                                                 \
    static constexpr bool ok() {                                          \
      return okExpr;                                                      \
    }                                                                     \
    template <typename T>                                                 \
    auto operator()(T av, T bv) const {                                   \
      using M = std::conditional_t<isComplex<T>, std::complex<float>, Math<T>>; \
      M x = M(av), y = M(bv);                                             \
      (void)x, (void)y;                                                   \
      return expr;                                                        \
    }                                                                     \
  };

// Divide refuses integers, but divide() asks for AtLeastFloat, so integer operands reach it as
// float32. The bitwise results are wrapped in M because x & y on small integers and bool yields
// int.
VESK_BINARY(Add, true, x + y)
VESK_BINARY(Subtract, true, x - y)
VESK_BINARY(Multiply, true, x* y)
VESK_BINARY(Divide, (!std::is_integral_v<T>), x / y)
VESK_BINARY(Equal, true, x == y)
VESK_BINARY(NotEqual, true, x != y)
VESK_BINARY(Greater, notComplex<T>(), x > y)
VESK_BINARY(GreaterEqual, notComplex<T>(), x >= y)
VESK_BINARY(Less, notComplex<T>(), x < y)
VESK_BINARY(LessEqual, notComplex<T>(), x <= y)
VESK_BINARY(LogicalAnd, true, cast<bool>(av) && cast<bool>(bv))
VESK_BINARY(LogicalOr, true, cast<bool>(av) || cast<bool>(bv))
VESK_BINARY(BitwiseAnd, std::is_integral_v<T>, M(x & y))
VESK_BINARY(BitwiseOr, std::is_integral_v<T>, M(x | y))
VESK_BINARY(BitwiseXor, std::is_integral_v<T>, M(x ^ y))
VESK_BINARY(LeftShift, std::is_integral_v<T>, M(x << y))
VESK_BINARY(RightShift, std::is_integral_v<T>, M(x >> y))
VESK_BINARY(Arctan2, isFloating<T>, std::atan2(x, y))

#undef VESK_BINARY

// NaN wins, as in mlx.
struct MaximumOp {
  template <typename T>
  static constexpr bool ok() {
    return notComplex<T>();
  }
  template <typename T>
  auto operator()(T av, T bv) const {
    Math<T> x = Math<T>(av), y = Math<T>(bv);
    if constexpr (isFloating<T>) {
      if (std::isnan(x)) return x;
    }
    // If y is NaN, x > y is false and y is returned, so a NaN on either side gives NaN.
    return x > y ? x : y;
  }
};

struct MinimumOp {
  template <typename T>
  static constexpr bool ok() {
    return notComplex<T>();
  }
  template <typename T>
  auto operator()(T av, T bv) const {
    Math<T> x = Math<T>(av), y = Math<T>(bv);
    if constexpr (isFloating<T>) {
      if (std::isnan(x)) return x;
    }
    // As in MaximumOp, a NaN y makes the comparison false, so y is returned.
    return x < y ? x : y;
  }
};

struct PowerOp {
  static constexpr int kCost = kTranscendental;
  template <typename T>
  static constexpr bool ok() {
    return true;
  }
  template <typename T>
  auto operator()(T av, T bv) const {
    if constexpr (isComplex<T>) {
      return complex64_t(std::pow(std::complex<float>(av), std::complex<float>(bv)));
    } else if constexpr (std::is_integral_v<T>) {
      if constexpr (std::is_same_v<T, bool>) {
        // bool power is true unless the base is false and the exponent true, so false^false gives
        // true.
        return bool(av || !bv);
      } else {
        // Square-and-multiply over the exponent's bits, wrapping as T. For 3^5: e = 5 sets result
        // to 3 and base to 9; e = 2 squares base to 81; e = 1 multiplies result to 243.
        T base = av, result = 1, e = bv;
        // Any negative exponent gives 0.
        if (e < 0) return T(0);
        while (e) {
          if (e & 1) result = T(result * base);
          base = T(base * base);
          e >>= 1;
        }
        return result;
      }
    } else {
      return Math<T>(std::pow(Math<T>(av), Math<T>(bv)));
    }
  }
};

// Integer and real operands, not bool.
struct IntegerOrRealOp {
  template <typename T>
  static constexpr bool ok() {
    return notComplex<T>() && !std::is_same_v<T, bool>;
  }
};

// divmod's halves, as mlx computes them: the quotient truncated toward zero and the remainder with the sign of
// the dividend (C's / and %, std::fmod).
struct TruncDivideOp : IntegerOrRealOp {
  template <typename T>
  auto operator()(T av, T bv) const {
    if constexpr (std::is_integral_v<T>) {
      // A zero integer divisor yields 0 instead of dividing.
      if (bv == 0) return T(0);
      // The lowest value divided by -1 traps on the processor; its quotient wraps around, as negation does.
      if constexpr (std::is_signed_v<T>)
        if (bv == T(-1)) return T(std::make_unsigned_t<T>(0) - std::make_unsigned_t<T>(av));
      return T(av / bv);
    } else {
      // Floats divide and then truncate, so -7.0 / 2 gives -3.
      return Math<T>(std::trunc(Math<T>(av) / Math<T>(bv)));
    }
  }
};

struct TruncRemainderOp : IntegerOrRealOp {
  template <typename T>
  auto operator()(T av, T bv) const {
    if constexpr (std::is_integral_v<T>) {
      // The processor traps on a zero divisor and on the lowest value divided by -1 (whose remainder is 0).
      if (bv == 0 || (std::is_signed_v<T> && bv == T(-1))) return T(0);
      return T(av % bv);
    } else {
      return Math<T>(std::fmod(Math<T>(av), Math<T>(bv)));
    }
  }
};

// Result takes the sign of the divisor (numpy semantics).
struct RemainderOp : IntegerOrRealOp {
  template <typename T>
  auto operator()(T av, T bv) const {
    // Starts from the truncated remainder and adds the divisor when their signs differ. -7 % 3
    // gives -1, then -1 + 3 = 2; 7 % -3 gives 1, then 1 - 3 = -2.
    auto r = TruncRemainderOp{}(av, bv);
    using R = decltype(r);
    // Unsigned remainders and divisors cannot be negative, so they skip the adjustment.
    if constexpr (!std::is_unsigned_v<T>)
      if (r != R(0) && ((r < R(0)) != (R(bv) < R(0)))) r = R(r + R(bv));
    return r;
  }
};

// Integer quotients are truncated toward zero, as mlx's are (numpy would round them down).
struct FloorDivideOp : IntegerOrRealOp {
  template <typename T>
  auto operator()(T av, T bv) const {
    // Float quotients round down, so -7.0 / 2 gives -4, where the integer path gives -3.
    if constexpr (std::is_integral_v<T>)
      return TruncDivideOp{}(av, bv);
    else
      return Math<T>(std::floor(Math<T>(av) / Math<T>(bv)));
  }
};

struct LogAddExpOp {
  static constexpr int kCost = kTranscendental;
  template <typename T>
  static constexpr bool ok() {
    return isFloating<T>;
  }
  template <typename T>
  auto operator()(T av, T bv) const {
    Math<T> x = Math<T>(av), y = Math<T>(bv);
    // Computes log(e^x + e^y) as m + log1p(e^-|x - y|), with m the larger input, so exp never
    // overflows.
    Math<T> m = std::max(x, y);
    // An infinite m is returned directly, since x - y would be NaN when both inputs are the same
    // infinity. Two -inf inputs give -inf.
    if (std::isinf(m)) return m;
    return Math<T>(m + std::log1p(std::exp(-std::fabs(x - y))));
  }
};

}  // namespace

// ---------------------------------------------------------------- public ops

array astype(array a, Dtype dtype, StreamOrDevice) {
  // The same dtype returns the input itself with no new node. unary and binary rely on this for
  // operands that need no cast.
  if (a.dtype() == dtype) return a;
  Shape shape = a.shape();
  // The nested dispatch instantiates one conversion kernel per pair of input and output types.
  ElementwiseBlock block = dispatchDtype(a.dtype(), [&](auto inTag) {
    using In = typename decltype(inTag)::type;
    return dispatchDtype(dtype, [&](auto outTag) -> ElementwiseBlock {
      using Out = typename decltype(outTag)::type;
      return unaryBlock<In, Out>([](In v) { return cast<Out>(v); }, 1);
    });
  });
  return lazyElementwise("astype", std::move(shape), dtype, {std::move(a)}, std::move(block));
}

// Result::Real makes abs of complex64 a float32 array; other types keep their dtype.
array abs(const array& a, StreamOrDevice) { return unary(a, Result::Real, AbsOp{}, "abs"); }
array negative(const array& a, StreamOrDevice) {
  // Checked before unary, so bool gets a message pointing to logical_not rather than the generic
  // refusal.
  if (a.dtype() == bool_) throw std::invalid_argument("[negative] Not supported for bool, use logical_not instead.");
  return unary(a, Result::Same, NegativeOp{}, "negative");
}
array sign(const array& a, StreamOrDevice) { return unary(a, Result::Same, SignOp{}, "sign"); }
array logical_not(const array& a, StreamOrDevice) { return unary(a, Result::Bool, LogicalNotOp{}, "logical_not"); }
array floor(const array& a, StreamOrDevice) { return unary(a, Result::Same, FloorOp{}, "floor"); }
array ceil(const array& a, StreamOrDevice) { return unary(a, Result::Same, CeilOp{}, "ceil"); }
array round(const array& a, int decimals, StreamOrDevice) {
  // decimals becomes RoundOp's scale, e.g. 2 gives 100 and -1 gives 0.1.
  return unary(a, Result::Same, RoundOp{std::pow(10.0, decimals)}, "round");
}
array square(const array& a, StreamOrDevice) { return unary(a, Result::Same, SquareOp{}, "square"); }
// The AtLeastFloat ops from here on give float32 for integer and bool input, and otherwise keep
// the input's inexact dtype.
array sqrt(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, SqrtOp{}, "sqrt"); }
array rsqrt(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, RsqrtOp{}, "rsqrt"); }
array reciprocal(const array& a, StreamOrDevice) {
  return unary(a, Result::AtLeastFloat, ReciprocalOp{}, "reciprocal");
}
array exp(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, ExpOp{}, "exp"); }
array expm1(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, Expm1Op{}, "expm1"); }
array log(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, LogOp{}, "log"); }
array log2(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, Log2Op{}, "log2"); }
array log10(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, Log10Op{}, "log10"); }
array log1p(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, Log1pOp{}, "log1p"); }
array sin(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, SinOp{}, "sin"); }
array cos(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, CosOp{}, "cos"); }
array tan(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, TanOp{}, "tan"); }
array arcsin(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, ArcsinOp{}, "arcsin"); }
array arccos(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, ArccosOp{}, "arccos"); }
array arctan(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, ArctanOp{}, "arctan"); }
array sinh(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, SinhOp{}, "sinh"); }
array cosh(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, CoshOp{}, "cosh"); }
array tanh(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, TanhOp{}, "tanh"); }
array arcsinh(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, ArcsinhOp{}, "arcsinh"); }
array arccosh(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, ArccoshOp{}, "arccosh"); }
array arctanh(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, ArctanhOp{}, "arctanh"); }
array sigmoid(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, SigmoidOp{}, "sigmoid"); }
array erf(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, ErfOp{}, "erf"); }
array erfinv(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, ErfinvOp{}, "erfinv"); }
array degrees(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, DegreesOp{}, "degrees"); }
array radians(const array& a, StreamOrDevice) { return unary(a, Result::AtLeastFloat, RadiansOp{}, "radians"); }
// Classification ops always return bool. Integer input is accepted and classified as finite.
array isnan(const array& a, StreamOrDevice) { return unary(a, Result::Bool, ClassifyOp<0>{}, "isnan"); }
array isinf(const array& a, StreamOrDevice) { return unary(a, Result::Bool, ClassifyOp<1>{}, "isinf"); }
array isfinite(const array& a, StreamOrDevice) { return unary(a, Result::Bool, ClassifyOp<2>{}, "isfinite"); }
array isposinf(const array& a, StreamOrDevice) { return unary(a, Result::Bool, ClassifyOp<3>{}, "isposinf"); }
array isneginf(const array& a, StreamOrDevice) { return unary(a, Result::Bool, ClassifyOp<4>{}, "isneginf"); }
array real(const array& a, StreamOrDevice) {
  return unary(a, Result::Real, PartOp<false>{}, "real");
}
array imag(const array& a, StreamOrDevice) {
  // Non-complex arrays have no imaginary part, so zeros_like is returned without an element-wise
  // kernel.
  if (a.dtype() != complex64) return zeros_like(a);
  return unary(a, Result::Real, PartOp<true>{}, "imag");
}
array conjugate(const array& a, StreamOrDevice) { return unary(a, Result::Same, ConjOp{}, "conjugate"); }
array stop_gradient(const array& a, StreamOrDevice) { return a; }
array bitwise_invert(const array& a, StreamOrDevice) {
  return unary(a, Result::Same, InvertOp{}, "bitwise_invert");
}
array nan_to_num(const array& a, float nan, const std::optional<float> posinf, const std::optional<float> neginf,
                 StreamOrDevice) {
  // Integer and bool arrays hold no NaN or infinity and are returned as they are.
  if (!issubdtype(a.dtype(), inexact)) return a;
  // The default replacements are the largest finite values of the dtype, using float32's for
  // complex64. For example, unless given, float16 +inf becomes 65504 and -inf becomes -65504.
  double big = a.dtype() == complex64 ? finfo(float32).max : finfo(a.dtype()).max;
  return unary(a, Result::Same, NanToNumOp{nan, posinf.value_or(float(big)), neginf.value_or(float(-big))},
               "nan_to_num");
}

array add(const array& a, const array& b, StreamOrDevice) { return binary(a, b, Result::Same, AddOp{}, "add"); }
array subtract(const array& a, const array& b, StreamOrDevice) {
  return binary(a, b, Result::Same, SubtractOp{}, "subtract");
}
array multiply(const array& a, const array& b, StreamOrDevice) {
  return binary(a, b, Result::Same, MultiplyOp{}, "multiply");
}
array divide(const array& a, const array& b, StreamOrDevice) {
  // Integer operands are promoted to float32 first, so 7 / 2 on int32 gives 3.5.
  return binary(a, b, Result::AtLeastFloat, DivideOp{}, "divide");
}
array floor_divide(const array& a, const array& b, StreamOrDevice) {
  return binary(a, b, Result::Same, FloorDivideOp{}, "floor_divide");
}
array remainder(const array& a, const array& b, StreamOrDevice) {
  return binary(a, b, Result::Same, RemainderOp{}, "remainder");
}
// Builds two separate lazy ops on the same inputs: the truncated quotient and the remainder with
// the dividend's sign. Both carry the name divmod in their error messages.
std::vector<array> divmod(const array& a, const array& b, StreamOrDevice) {
  return {binary(a, b, Result::Same, TruncDivideOp{}, "divmod"),
          binary(a, b, Result::Same, TruncRemainderOp{}, "divmod")};
}
array maximum(const array& a, const array& b, StreamOrDevice) {
  return binary(a, b, Result::Same, MaximumOp{}, "maximum");
}
array minimum(const array& a, const array& b, StreamOrDevice) {
  return binary(a, b, Result::Same, MinimumOp{}, "minimum");
}
// Power keeps the common dtype, so integer powers stay integers and negative integer exponents
// give 0.
array power(const array& a, const array& b, StreamOrDevice) { return binary(a, b, Result::Same, PowerOp{}, "power"); }
array arctan2(const array& a, const array& b, StreamOrDevice) {
  return binary(a, b, Result::AtLeastFloat, Arctan2Op{}, "arctan2");
}
array logaddexp(const array& a, const array& b, StreamOrDevice) {
  return binary(a, b, Result::AtLeastFloat, LogAddExpOp{}, "logaddexp");
}
array equal(const array& a, const array& b, StreamOrDevice) { return binary(a, b, Result::Bool, EqualOp{}, "equal"); }
array not_equal(const array& a, const array& b, StreamOrDevice) {
  return binary(a, b, Result::Bool, NotEqualOp{}, "not_equal");
}
array greater(const array& a, const array& b, StreamOrDevice) {
  return binary(a, b, Result::Bool, GreaterOp{}, "greater");
}
array greater_equal(const array& a, const array& b, StreamOrDevice) {
  return binary(a, b, Result::Bool, GreaterEqualOp{}, "greater_equal");
}
array less(const array& a, const array& b, StreamOrDevice) { return binary(a, b, Result::Bool, LessOp{}, "less"); }
array less_equal(const array& a, const array& b, StreamOrDevice) {
  return binary(a, b, Result::Bool, LessEqualOp{}, "less_equal");
}
array logical_and(const array& a, const array& b, StreamOrDevice) {
  return binary(a, b, Result::Bool, LogicalAndOp{}, "logical_and");
}
array logical_or(const array& a, const array& b, StreamOrDevice) {
  return binary(a, b, Result::Bool, LogicalOrOp{}, "logical_or");
}
namespace {

// Bitwise ops take integer and bool operands; others are refused with std::runtime_error, and shifts of bools
// compute in uint8, as mlx's do.
template <typename Op>
array bitwise(const array& a, const array& b, Op op, const char* name, bool shift = false) {
  // bool must be admitted by hand because issubdtype places bool_ under generic only, not integer.
  // Float and complex types throw here.
  const Dtype t = promote_types(a.dtype(), b.dtype());
  if (!issubdtype(t, integer) && t != bool_)
    throw std::runtime_error(std::string("[") + name + "] Only allowed on integer or boolean types but got types " +
                             dtypeName(a.dtype()) + " and " + dtypeName(b.dtype()) + ".");
  // Shifting bools first casts both to uint8, so true << true gives 2 as uint8. The other bitwise
  // ops keep bool.
  if (shift && t == bool_) return binary(astype(a, uint8), astype(b, uint8), Result::Same, op, name);
  return binary(a, b, Result::Same, op, name);
}

}  // namespace

array bitwise_and(const array& a, const array& b, StreamOrDevice) {
  return bitwise(a, b, BitwiseAndOp{}, "bitwise_and");
}
array bitwise_or(const array& a, const array& b, StreamOrDevice) { return bitwise(a, b, BitwiseOrOp{}, "bitwise_or"); }
array bitwise_xor(const array& a, const array& b, StreamOrDevice) {
  return bitwise(a, b, BitwiseXorOp{}, "bitwise_xor");
}
array left_shift(const array& a, const array& b, StreamOrDevice) {
  return bitwise(a, b, LeftShiftOp{}, "left_shift", true);
}
array right_shift(const array& a, const array& b, StreamOrDevice) {
  return bitwise(a, b, RightShiftOp{}, "right_shift", true);
}

array array_equal(const array& a, const array& b, bool equal_nan, StreamOrDevice) {
  // Different shapes compare unequal straight away, even when they could broadcast. Dtypes may
  // differ, since equal promotes them.
  if (a.shape() != b.shape()) return array(false);
  array eq = equal(a, b);
  // NaN pairs count as equal only when asked, and only for float or complex types, where NaN can
  // occur.
  if (equal_nan && issubdtype(promote_types(a.dtype(), b.dtype()), inexact))
    eq = logical_or(eq, logical_and(isnan(a), isnan(b)));
  return all(eq);
}

array isclose(const array& a, const array& b, double rtol, double atol, bool equal_nan, StreamOrDevice) {
  // |a - b| <= atol + rtol * |b|, infinities equal only to themselves
  array diff = abs(subtract(a, b));
  // atol and rtol become float32 scalars, so the tolerance promotes with |b|'s dtype; with a
  // float16 b it computes in float32.
  array tol = add(array(float(atol)), multiply(array(float(rtol)), abs(b)));
  // The tolerance test counts only where both values are finite, since inf - inf is NaN.
  array out = logical_and(less_equal(diff, tol), logical_and(isfinite(a), isfinite(b)));
  // Where either side is not finite, only exact equality counts, so inf matches inf of the same
  // sign. NaN never equals itself and needs equal_nan below.
  out = logical_or(out, logical_and(equal(a, b), logical_not(logical_and(isfinite(a), isfinite(b)))));
  if (equal_nan) out = logical_or(out, logical_and(isnan(a), isnan(b)));
  return out;
}

array allclose(const array& a, const array& b, double rtol, double atol, bool equal_nan, StreamOrDevice s) {
  return all(isclose(a, b, rtol, atol, equal_nan, s));
}

array clip(const array& a, const std::optional<array>& a_min, const std::optional<array>& a_max, StreamOrDevice) {
  if (!a_min && !a_max) throw std::invalid_argument("[clip] At most one of a_min and a_max may be None");
  array out = a;
  // The lower bound is applied first, then the upper one. With a_min 5 above a_max 3, every
  // element ends as 3: 1 becomes 5 and then 3, while 10 stays 10 and then becomes 3.
  if (a_min) out = maximum(out, *a_min);
  if (a_max) out = minimum(out, *a_max);
  return out;
}

array where(const array& condition, const array& x0, const array& y0, StreamOrDevice) {
  // Broadcasts all three shapes. The condition's dtype plays no part in the output type, which
  // comes from x and y alone.
  Shape shape = broadcastShapes(broadcastShapes(condition.shape(), x0.shape(), "where"), y0.shape(), "where");
  Dtype t = promote_types(x0.dtype(), y0.dtype());
  ElementwiseBlock block = dispatchDtype(t, [&](auto tag) -> ElementwiseBlock {
    using T = typename decltype(tag)::type;
    // One generic loop indexes all three operands by their strides, so a stride of 0 reads a
    // broadcast operand's single element.
    return ElementwiseBlock{[](const BlockOperand* in, void* out, int64_t n, int64_t rows, int64_t outRowBytes) {
      const int64_t sc = in[0].stride, sx = in[1].stride, sy = in[2].stride;
      for (int64_t r = 0; r < rows; ++r) {
        const bool* c = static_cast<const bool*>(in[0].row(r));
        const T* x = static_cast<const T*>(in[1].row(r));
        const T* y = static_cast<const T*>(in[2].row(r));
        T* o = outRow<T>(out, r, outRowBytes);
        for (int64_t i = 0; i < n; ++i) o[i] = c[i * sc] ? x[i * sx] : y[i * sy];
      }
    }};
  });
  // The condition is cast to bool so the kernel can read it as bool. x and y are cast to the
  // promoted type.
  return lazyElementwise("where", std::move(shape), t, {astype(condition, bool_), astype(x0, t), astype(y0, t)},
                         std::move(block));
}

// ---------------------------------------------------------------- operators

array operator-(const array& a) { return negative(a); }
array operator~(const array& a) { return bitwise_invert(a); }
array operator+(const array& a, const array& b) { return add(a, b); }
array operator-(const array& a, const array& b) { return subtract(a, b); }
array operator*(const array& a, const array& b) { return multiply(a, b); }
array operator/(const array& a, const array& b) { return divide(a, b); }
array operator/(double a, const array& b) { return divide(array(a), b); }
array operator/(const array& a, double b) { return divide(a, array(b)); }
// % is remainder, with the sign of the divisor, not divmod's truncated remainder.
array operator%(const array& a, const array& b) { return remainder(a, b); }
array operator==(const array& a, const array& b) { return equal(a, b); }
array operator!=(const array& a, const array& b) { return not_equal(a, b); }
array operator>(const array& a, const array& b) { return greater(a, b); }
array operator>=(const array& a, const array& b) { return greater_equal(a, b); }
array operator<(const array& a, const array& b) { return less(a, b); }
array operator<=(const array& a, const array& b) { return less_equal(a, b); }
// Overloaded && and || evaluate both operands and combine them element-wise, with no
// short-circuit.
array operator&&(const array& a, const array& b) { return logical_and(a, b); }
array operator||(const array& a, const array& b) { return logical_or(a, b); }
array operator&(const array& a, const array& b) { return bitwise_and(a, b); }
array operator|(const array& a, const array& b) { return bitwise_or(a, b); }
array operator^(const array& a, const array& b) { return bitwise_xor(a, b); }
array operator<<(const array& a, const array& b) { return left_shift(a, b); }
array operator>>(const array& a, const array& b) { return right_shift(a, b); }

}  // namespace mlx::core
