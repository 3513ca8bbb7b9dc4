// Dtypes: promotion, categories, scalar typing, result dtypes of ops, 16-bit float conversion, astype.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "TestUtil.h"

namespace {

struct Promotion {
  mx::Dtype a, b, want;
};

// Each pair is promoted in both argument orders, so a table filled on only one side of the
// diagonal fails; the streamed dtypes name the failing pair.
TEST(Dtype, PromotionTableIsSymmetricAndMatchesMlx) {
  // Mixed signedness widens to the next signed type that holds both: uint8 with int8 gives int16,
  // and uint32 with int8 gives int64. uint64 with any signed type has no such integer and goes to
  // float32, and float16 with bfloat16 meet at float32.
  const Promotion cases[] = {
      {mx::bool_, mx::int8, mx::int8},          {mx::bool_, mx::float16, mx::float16},
      {mx::uint8, mx::uint16, mx::uint16},      {mx::int8, mx::int64, mx::int64},
      {mx::uint8, mx::int8, mx::int16},         {mx::uint8, mx::int32, mx::int32},
      {mx::uint16, mx::int8, mx::int32},        {mx::uint16, mx::int16, mx::int32},
      {mx::uint32, mx::int8, mx::int64},        {mx::uint32, mx::int64, mx::int64},
      {mx::uint64, mx::int8, mx::float32},      {mx::uint64, mx::int64, mx::float32},
      {mx::int32, mx::float16, mx::float16},    {mx::int64, mx::bfloat16, mx::bfloat16},
      {mx::uint32, mx::float32, mx::float32},   {mx::float16, mx::bfloat16, mx::float32},
      {mx::bfloat16, mx::float32, mx::float32}, {mx::float16, mx::float32, mx::float32},
      {mx::float32, mx::float64, mx::float64},  {mx::int64, mx::float64, mx::float64},
      {mx::float64, mx::complex64, mx::complex64}, {mx::bfloat16, mx::complex64, mx::complex64},
      {mx::float32, mx::float32, mx::float32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mx::promote_types(c.a, c.b), c.want) << c.a << " + " << c.b;
    EXPECT_EQ(mx::promote_types(c.b, c.a), c.want) << c.b << " + " << c.a;
  }
}

// bool counts as generic but belongs to neither integer nor number, and complex64 is inexact
// without being floating; size_of(complex64) is 8 bytes, two float32 parts.
TEST(Dtype, CategoriesKeepBoolOutOfNumbers) {
  EXPECT_TRUE(mx::issubdtype(mx::bool_, mx::generic));
  EXPECT_FALSE(mx::issubdtype(mx::bool_, mx::integer));
  EXPECT_FALSE(mx::issubdtype(mx::bool_, mx::number));
  EXPECT_TRUE(mx::issubdtype(mx::bfloat16, mx::floating));
  EXPECT_TRUE(mx::issubdtype(mx::complex64, mx::inexact));
  EXPECT_FALSE(mx::issubdtype(mx::complex64, mx::floating));
  EXPECT_TRUE(mx::issubdtype(mx::uint32, mx::integer));
  EXPECT_FALSE(mx::issubdtype(mx::uint32, mx::signedinteger));
  EXPECT_TRUE(mx::issubdtype(mx::int8, mx::number));
  EXPECT_EQ(mx::size_of(mx::complex64), 8);
  std::ostringstream os;
  os << mx::bool_ << " " << mx::bfloat16;
  EXPECT_EQ(os.str(), "bool bfloat16");
}

TEST(Dtype, ScalarsAreStronglyTyped) {
  EXPECT_EQ(mx::array(1.0).dtype(), mx::float32);  // double maps to float32
  EXPECT_EQ(mx::array(true).dtype(), mx::bool_);
  EXPECT_EQ(mx::array({1, 2, 3}).dtype(), mx::int32);
  EXPECT_EQ(mx::array({1.0, 2.0}).dtype(), mx::float32);
  // An empty initializer list has no element to type it, so the array defaults to float32.
  EXPECT_EQ(mx::array({}).dtype(), mx::float32);
  EXPECT_EQ(mx::array({}, mx::int32).size(), 0u);
  EXPECT_EQ(mx::array({1, 2}, mx::float32).dtype(), mx::float32);
  mx::array h = mx::astype(mx::array({1.f, 2.f}), mx::float16);
  // A double scalar becomes a float32 array, and float16 with float32 promotes to float32, so h *
  // 0.5 and h / 8.0 leave half precision. An int scalar keeps float16, and so does a scalar built
  // in h's own dtype.
  EXPECT_EQ((h * 0.5).dtype(), mx::float32);
  EXPECT_EQ((h + 1).dtype(), mx::float16);
  EXPECT_EQ((h * mx::array(0.5f, h.dtype())).dtype(), mx::float16);
  EXPECT_EQ((h / 8.0).dtype(), mx::float32);
}

TEST(Dtype, OpResultDtypes) {
  mx::array i = mx::array({1, 2, 3});
  mx::array u8 = mx::astype(i, mx::uint8);
  mx::array b = mx::array({true, false});
  mx::array c = mx::astype(mx::array({1.f}), mx::complex64);
  mx::array bf = mx::astype(mx::array({1.f}), mx::bfloat16);
  // Integer and bool inputs to divide, exp, sqrt, mean, var and softmax come out float32. Sums
  // widen narrow inputs (bool to int32, uint8 to uint32) but keep int64 and bfloat16, and argmax
  // and argsort return uint32 indices.
  struct Case {
    const char* name;
    mx::array got;
    mx::Dtype want;
  } cases[] = {
      {"divide int", mx::divide(i, i), mx::float32},
      {"exp int", mx::exp(i), mx::float32},
      {"sqrt bool", mx::sqrt(b), mx::float32},
      {"mean int", mx::mean(i), mx::float32},
      {"var int", mx::var(i), mx::float32},
      {"sum bool", mx::sum(b), mx::int32},
      {"sum uint8", mx::sum(u8), mx::uint32},
      {"sum int64", mx::sum(mx::astype(i, mx::int64)), mx::int64},
      {"sum bfloat16", mx::sum(bf), mx::bfloat16},
      {"square int", mx::square(i), mx::int32},
      {"abs complex", mx::abs(c), mx::float32},
      {"square complex", mx::square(c), mx::complex64},
      {"exp bfloat16", mx::exp(bf), mx::bfloat16},
      {"argmax", mx::argmax(i), mx::uint32},
      {"argsort", mx::argsort(i), mx::uint32},
      {"less", i < 2, mx::bool_},
      {"isnan", mx::isnan(bf), mx::bool_},
      {"any", mx::any(i), mx::bool_},
      {"where", mx::where(b, mx::array(1), mx::array(2.f)), mx::float32},
      {"concatenate", mx::concatenate({i, mx::astype(i, mx::float16)}), mx::float16},
      {"clip promotes", mx::clip(i, mx::array(0.5f)), mx::float32},
      {"softmax int", mx::softmax(i), mx::float32},
  };
  for (auto& c : cases) EXPECT_EQ(c.got.dtype(), c.want) << c.name;
}

TEST(Dtype, HalfConversionRoundsToNearestEven) {
  struct Case {
    float in;
    uint16_t halfBits;
  } cases[] = {
      {1.0f, 0x3c00},      {-2.0f, 0xc000},        {65504.f, 0x7bff},    {65519.f, 0x7bff},
      {65520.f, 0x7c00},   {1e10f, 0x7c00},        {0.1f, 0x2e66},       {5.9604645e-8f, 0x0001},
      {2.9802322e-8f, 0},  {8.940697e-8f, 0x0002}, {1.0009765625f, 0x3c01},
      {1.00048828125f, 0x3c00},  // exactly halfway: ties to even
      {1.00146484375f, 0x3c02},  // halfway above an odd mantissa: rounds up
  };
  // 65504 is the largest half. 65519 lies below the halfway point 65520 and rounds down, while
  // 65520 ties to the even neighbour 65536, which overflows to infinity. 5.9604645e-8 is 2^-24,
  // the smallest subnormal; half of it ties down to 0, and 1.5 times it ties up to 2, both toward
  // an even mantissa.
  for (auto& c : cases) {
    mx::float16_t h(c.in);
    EXPECT_EQ(h.bits_, c.halfBits) << c.in;
  }
  // NaN must stay NaN through narrowing; the bit_cast checks read raw bits back as the smallest
  // subnormal and as minus infinity.
  EXPECT_TRUE(std::isnan(float(mx::float16_t(std::numeric_limits<float>::quiet_NaN()))));
  EXPECT_EQ(float(std::bit_cast<mx::float16_t>(uint16_t(0x0001))), 5.9604645e-8f);
  EXPECT_EQ(float(std::bit_cast<mx::float16_t>(uint16_t(0xfc00))), -std::numeric_limits<float>::infinity());

  // For bfloat16, 1 + 2^-8 is halfway between 1 and the next step 1 + 2^-7 and stays at the even
  // 1. 1 + 3·2^-8 is halfway above that odd step and goes up to mantissa 2.
  EXPECT_EQ(mx::bfloat16_t(1.0f).bits_, 0x3f80);
  EXPECT_EQ(mx::bfloat16_t(1.00390625f).bits_, 0x3f80);  // halfway, even stays
  EXPECT_EQ(mx::bfloat16_t(1.01171875f).bits_, 0x3f82);  // halfway above odd rounds up
  EXPECT_TRUE(std::isnan(float(mx::bfloat16_t(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(Dtype, AstypeConvertsLikeCxx) {
  auto f = mx::array({2.7f, -2.7f, 0.f, 0.5f});
  // Float to int truncates toward zero, so 2.7 gives 2 and -2.7 gives -2; any nonzero float, even
  // 0.5, becomes true.
  EXPECT_EQ(values<int32_t>(mx::astype(f, mx::int32)), (std::vector<int32_t>{2, -2, 0, 0}));
  auto asBool = mx::astype(f, mx::bool_);
  EXPECT_EQ(values<bool>(asBool)[0], true);
  EXPECT_EQ(values<bool>(asBool)[2], false);
  EXPECT_EQ(values<bool>(asBool)[3], true);
  EXPECT_EQ(floats(mx::astype(mx::array({true, false}), mx::float32)), (std::vector<float>{1, 0}));
  auto c = mx::astype(mx::array({1.5f}), mx::complex64);
  EXPECT_EQ(values<mx::complex64_t>(c)[0], mx::complex64_t(1.5f, 0.f));
  // bfloat16 keeps 8 significant bits, so 3 survives exactly while 0.1 comes back as
  // 0.10009765625.
  EXPECT_EQ(floats(mx::astype(mx::astype(mx::array({3.f, 0.1f}), mx::bfloat16), mx::float32)),
            (std::vector<float>{3.f, 0.10009765625f}));
  // Same dtype returns the very same array.
  EXPECT_EQ(mx::astype(f, mx::float32).id(), f.id());
}

TEST(Dtype, Limits) {
  EXPECT_EQ(mx::finfo(mx::float16).max, 65504.0);
  EXPECT_EQ(mx::finfo(mx::float32).eps, double(std::numeric_limits<float>::epsilon()));
  EXPECT_EQ(mx::iinfo(mx::int8).min, -128);
  EXPECT_EQ(mx::iinfo(mx::uint32).max, 4294967295u);
  // finfo only accepts floating dtypes; an integer dtype throws invalid_argument instead of
  // returning limits.
  EXPECT_THROW(mx::finfo(mx::int32), std::invalid_argument);
}

}  // namespace
