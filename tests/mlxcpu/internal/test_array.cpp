// Internal views of arrays: the float32 copy of half-precision data made once per storage, and row-contiguous
// copies made only when needed.
#include <gtest/gtest.h>

#include "Internal.h"
#include "TestUtil.h"

namespace {

TEST(Array, HalfWeightsConvertToFloat32Once) {
  mx::array w = mx::astype(mx::array({1.5f, -2.f, 0.25f, 8.f}, mx::Shape{2, 2}), mx::bfloat16);
  mx::array f1 = mx::detail::asFloat32(w);
  mx::array f2 = mx::detail::asFloat32(mx::transpose(w));
  EXPECT_EQ(f1.dtype(), mx::float32);
  // The transposed view reads the same cached copy through its own strides.
  EXPECT_EQ(f2.data<float>(), f1.data<float>());
  EXPECT_EQ(floats(f2), (std::vector<float>{1.5f, 0.25f, -2.f, 8.f}));
  mx::array h = mx::astype(mx::array({0.5f, 3.f}), mx::float16);
  EXPECT_EQ(floats(mx::detail::asFloat32(mx::slice(h, {1}, {2}))), (std::vector<float>{3.f}));
}

TEST(Matmul, ConvertsAHalfPrecisionWeightOnlyOnce) {
  const auto w = mx::astype(farr(ramp(64 * 32, 40), {64, 32}), mx::bfloat16);
  const auto x = farr(ramp(32, 41), {1, 32});
  mx::matmul(x, mx::transpose(w));
  const auto first = mx::detail::asFloat32(w);
  mx::matmul(x, mx::transpose(w));
  EXPECT_EQ(mx::detail::asFloat32(w).data<float>(), first.data<float>());
}

TEST(Array, RowContiguousCopiesOnlyWhenNeeded) {
  mx::array a = mx::reshape(mx::arange(6), {2, 3});
  EXPECT_EQ(mx::detail::rowContiguous(a).id(), a.id());
  mx::array t = mx::detail::rowContiguous(mx::transpose(a));
  EXPECT_TRUE(t.flags().row_contiguous);
  EXPECT_EQ(values<int32_t>(t), (std::vector<int32_t>{0, 3, 1, 4, 2, 5}));
}

}  // namespace
