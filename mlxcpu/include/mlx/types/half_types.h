#pragma once
// 16-bit floating-point element types. Arithmetic happens in float: each value converts implicitly to float
// and back (round to nearest even), which is also how the kernels treat them.
#include <cstdint>
#include <cstring>

namespace mlx::core {

namespace detail {

inline float bitsToFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline uint32_t floatToBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

inline uint16_t floatToHalfBits(float f) {
  uint32_t x = floatToBits(f);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t absx = x & 0x7fffffffu;
  if (absx >= 0x7f800000u) {  // inf or nan
    return uint16_t(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u | ((absx >> 13) & 0x3ffu) : 0u));
  }
  if (absx >= 0x477ff000u) return uint16_t(sign | 0x7c00u);  // rounds past the largest half
  if (absx < 0x38800000u) {                                   // subnormal half or zero
    // Adding 0.5 shifts the value so the float adder performs the round-to-nearest-even for us.
    float v = bitsToFloat(absx) + 0.5f;
    return uint16_t(sign | (floatToBits(v) - 0x3f000000u));
  }
  uint32_t mantOdd = (absx >> 13) & 1u;
  absx += 0xc8000fffu + mantOdd;  // rebias exponent (-112 << 23) and round to nearest even
  return uint16_t(sign | (absx >> 13));
}

inline float halfBitsToFloat(uint16_t h) {
  uint32_t sign = uint32_t(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t mant = h & 0x3ffu;
  if (exp == 0) {
    float v = float(mant) * 5.9604644775390625e-8f;  // 2^-24
    return sign ? -v : v;
  }
  if (exp == 31) return bitsToFloat(sign | 0x7f800000u | (mant << 13));
  return bitsToFloat(sign | ((exp + 112u) << 23) | (mant << 13));
}

inline uint16_t floatToBfloatBits(float f) {
  uint32_t x = floatToBits(f);
  if ((x & 0x7fffffffu) > 0x7f800000u) return uint16_t((x >> 16) | 0x40u);  // keep nan a quiet nan
  x += 0x7fffu + ((x >> 16) & 1u);
  return uint16_t(x >> 16);
}

inline float bfloatBitsToFloat(uint16_t b) { return bitsToFloat(uint32_t(b) << 16); }

}  // namespace detail

struct float16_t {
  uint16_t bits_ = 0;
  float16_t() = default;
  float16_t(float f) : bits_(detail::floatToHalfBits(f)) {}
  operator float() const { return detail::halfBitsToFloat(bits_); }
};

struct bfloat16_t {
  uint16_t bits_ = 0;
  bfloat16_t() = default;
  bfloat16_t(float f) : bits_(detail::floatToBfloatBits(f)) {}
  operator float() const { return detail::bfloatBitsToFloat(bits_); }
};

}  // namespace mlx::core
