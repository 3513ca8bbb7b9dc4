/*
 * Defines how the library's scalar types relate to one another. kindof maps each dtype to a
 * one-letter kind, and issubdtype builds a small category hierarchy on top of it. promote_types
 * picks the common type of two operands by ordered rules, and result_type folds it over a list of
 * arrays. finfo and iinfo report the range of a floating or integer dtype and throw for the wrong
 * family. The TypeToDtype specialisations tie C++ element types to dtypes, and the stream
 * operators print dtypes and kinds.
 */
#include "mlx/dtype.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Internal.h"
#include "mlx/utils.h"

namespace mlx::core {

namespace {

bool isUnsigned(Dtype t) { return kindof(t) == Dtype::Kind::u; }
// bfloat16 counts as a float here, even though kindof gives it kind V.
bool isFloat(Dtype t) { return t == float16 || t == float32 || t == float64 || t == bfloat16; }

// Gives the signed integer dtype of a byte width. Any width other than 1, 2 or 4 gives int64,
// which covers the 8 that promote_types passes for uint32.
Dtype signedOfSize(int bytes) {
  switch (bytes) {
    case 1: return int8;
    case 2: return int16;
    case 4: return int32;
    default: return int64;
  }
}

}  // namespace

Dtype::Kind kindof(const Dtype& t) {
  switch (t.val()) {
    case Dtype::Val::bool_: return Dtype::Kind::b;
    case Dtype::Val::uint8:
    case Dtype::Val::uint16:
    case Dtype::Val::uint32:
    case Dtype::Val::uint64: return Dtype::Kind::u;
    case Dtype::Val::int8:
    case Dtype::Val::int16:
    case Dtype::Val::int32:
    case Dtype::Val::int64: return Dtype::Kind::i;
    case Dtype::Val::float16:
    case Dtype::Val::float32:
    case Dtype::Val::float64: return Dtype::Kind::f;
    case Dtype::Val::bfloat16: return Dtype::Kind::V;
    case Dtype::Val::complex64: return Dtype::Kind::c;
  }
  // Reached only for a value outside the enumerators listed above.
  return Dtype::Kind::V;
}

// The rules run in order, so complex64 beats float64 and any float beats any integer. Two floats
// other than float64 meet at float32, e.g. float16 with bfloat16. An integer paired with a float
// keeps the float, so int64 with float16 gives float16.
Dtype promote_types(const Dtype& a, const Dtype& b) {
  if (a == b) return a;
  if (a == bool_) return b;
  if (b == bool_) return a;
  if (a == complex64 || b == complex64) return complex64;
  if (a == float64 || b == float64) return float64;
  if (isFloat(a) && isFloat(b)) return float32;  // f16+bf16, f16/bf16+f32
  if (isFloat(a)) return a;                      // any integer keeps the float type
  if (isFloat(b)) return b;
  // With the same signedness the wider type wins, e.g. int8 with int32 gives int32.
  if (isUnsigned(a) == isUnsigned(b)) return a.size() >= b.size() ? a : b;
  Dtype u = isUnsigned(a) ? a : b;
  Dtype s = isUnsigned(a) ? b : a;
  // With mixed signedness, no signed type holds all of uint64, so float32 is used. Otherwise a
  // wider signed type wins, e.g. int64 with uint32 gives int64; failing that the result is the
  // signed type of twice the unsigned width, so int8 with uint8 gives int16.
  if (u == uint64) return float32;
  if (s.size() > u.size()) return s;
  return signedOfSize(2 * u.size());
}

bool issubdtype(const Dtype& a, const Dtype& b) { return a == b; }

// Categories form a small tree. generic holds everything, number holds everything but generic,
// integer holds the two integer categories, and inexact holds floating and complexfloating. Any
// other parent holds only itself.
bool issubdtype(const Dtype::Category& a, const Dtype::Category& b) {
  if (a == b) return true;
  switch (b) {
    case Dtype::Category::generic: return true;
    case Dtype::Category::number: return a != Dtype::Category::generic;
    case Dtype::Category::integer:
      return a == Dtype::Category::signedinteger || a == Dtype::Category::unsignedinteger;
    case Dtype::Category::inexact:
      return a == Dtype::Category::floating || a == Dtype::Category::complexfloating;
    default: return false;
  }
}

// bool belongs to no category but generic, so issubdtype(bool_, integer) is false. Kind V
// (bfloat16) is treated as floating, so it falls under inexact.
bool issubdtype(const Dtype& a, const Dtype::Category& cat) {
  Dtype::Category own;
  switch (kindof(a)) {
    case Dtype::Kind::b: return cat == Dtype::Category::generic;
    case Dtype::Kind::u: own = Dtype::Category::unsignedinteger; break;
    case Dtype::Kind::i: own = Dtype::Category::signedinteger; break;
    case Dtype::Kind::f:
    case Dtype::Kind::V: own = Dtype::Category::floating; break;
    default: own = Dtype::Category::complexfloating; break;
  }
  return issubdtype(own, cat);
}

// This overload returns false for every input: a category is never a subtype of a concrete dtype.
bool issubdtype(const Dtype::Category& a, const Dtype& b) { (void)a, (void)b; return false; }

template <> TypeToDtype<bool>::operator Dtype() { return bool_; }
template <> TypeToDtype<uint8_t>::operator Dtype() { return uint8; }
template <> TypeToDtype<uint16_t>::operator Dtype() { return uint16; }
template <> TypeToDtype<uint32_t>::operator Dtype() { return uint32; }
template <> TypeToDtype<uint64_t>::operator Dtype() { return uint64; }
template <> TypeToDtype<int8_t>::operator Dtype() { return int8; }
template <> TypeToDtype<int16_t>::operator Dtype() { return int16; }
template <> TypeToDtype<int32_t>::operator Dtype() { return int32; }
template <> TypeToDtype<int64_t>::operator Dtype() { return int64; }
template <> TypeToDtype<float16_t>::operator Dtype() { return float16; }
template <> TypeToDtype<float>::operator Dtype() { return float32; }
template <> TypeToDtype<double>::operator Dtype() { return float32; }
template <> TypeToDtype<bfloat16_t>::operator Dtype() { return bfloat16; }
template <> TypeToDtype<complex64_t>::operator Dtype() { return complex64; }

std::ostream& operator<<(std::ostream& os, const Dtype& dtype) { return os << detail::dtypeName(dtype); }

std::ostream& operator<<(std::ostream& os, const Dtype::Kind& k) {
  switch (k) {
    case Dtype::Kind::b: return os << "b";
    case Dtype::Kind::u: return os << "u";
    case Dtype::Kind::i: return os << "i";
    case Dtype::Kind::f: return os << "f";
    case Dtype::Kind::c: return os << "c";
    case Dtype::Kind::V: return os << "V";
  }
  return os;
}

// The first dtype is promoted with itself first, which leaves it unchanged. An empty list throws.
Dtype result_type(const std::vector<array>& arrays) {
  if (arrays.empty()) throw std::invalid_argument("[result_type] Requires at least one array.");
  Dtype t = arrays[0].dtype();
  for (auto& a : arrays) t = promote_types(t, a.dtype());
  return t;
}

Shape broadcast_shapes(const Shape& s1, const Shape& s2) { return detail::broadcastShapes(s1, s2, "broadcast_shapes"); }

// Every accepted type sets min to -max, and every other dtype throws. complex64 reports the limits
// of its float32 components, and float16's eps is 2^-10, the gap above 1 with ten fraction bits.
finfo::finfo(Dtype dtype) : dtype(dtype) {
  switch (dtype.val()) {
    case Dtype::Val::float16:
      max = 65504.0, eps = std::ldexp(1.0, -10);
      break;
    case Dtype::Val::bfloat16:
      max = 3.3895313892515355e38, eps = std::ldexp(1.0, -7);
      break;
    case Dtype::Val::float32:
    case Dtype::Val::complex64:
      max = std::numeric_limits<float>::max(), eps = std::numeric_limits<float>::epsilon();
      break;
    case Dtype::Val::float64:
      max = std::numeric_limits<double>::max(), eps = std::numeric_limits<double>::epsilon();
      break;
    default:
      throw std::invalid_argument("[finfo] dtype " + detail::dtypeName(dtype) + " is not inexact.");
  }
  min = -max;
}

// dispatchDtype visits the dtype's element type. Integral types other than bool store their
// limits, with min widened through int64_t and max through uint64_t; any other type throws.
iinfo::iinfo(Dtype dtype) : dtype(dtype) {
  detail::dispatchDtype(dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      min = int64_t(std::numeric_limits<T>::min());
      max = uint64_t(std::numeric_limits<T>::max());
    } else {
      throw std::invalid_argument("[iinfo] dtype " + detail::dtypeName(dtype) + " is not integral.");
    }
  });
}

}  // namespace mlx::core
