// The array handle: construction, accessors, views and their flags, element access.
#include <gtest/gtest.h>

#include <sstream>

#include "TestUtil.h"

namespace {

// The pointer constructor takes its dtype from the element type, so a vector of int gives int32.
// Changing the vector afterwards leaves the array unchanged. The initializer-list constructor
// needs exactly as many values as the shape holds: three values for a 2x2 shape throw
// invalid_argument.
TEST(Array, ConstructorsCopyAndConvert) {
  std::vector<int> v{1, 2, 3, 4, 5, 6};
  mx::array fromIter(v.begin(), mx::Shape{2, 3}, mx::float32);
  EXPECT_EQ(fromIter.shape(), (mx::Shape{2, 3}));
  EXPECT_EQ(floats(fromIter), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  mx::array fromPtr(v.data(), mx::Shape{6});
  EXPECT_EQ(fromPtr.dtype(), mx::int32);
  v[0] = 100;  // the array holds its own copy
  EXPECT_EQ(values<int32_t>(fromPtr)[0], 1);
  mx::array withShape({1.f, 2.f, 3.f, 4.f}, mx::Shape{2, 2});
  EXPECT_EQ(withShape.shape(), (mx::Shape{2, 2}));
  EXPECT_THROW(mx::array({1.f, 2.f, 3.f}, mx::Shape{2, 2}), std::invalid_argument);
  mx::array scalar(7, mx::float16);
  EXPECT_EQ(scalar.ndim(), 0u);
  EXPECT_EQ(scalar.size(), 1u);
  EXPECT_EQ(float(scalar.item<mx::float16_t>()), 7.f);
  mx::array c(std::complex<float>(1.f, -2.f));
  EXPECT_EQ(c.dtype(), mx::complex64);
  EXPECT_EQ(c.item<mx::complex64_t>().imag(), -2.f);
  // A double keeps its precision until converted: 2^24 + 1 as float64 -> int64 is exact.
  EXPECT_EQ(mx::array(16777217.0, mx::int64).item<int64_t>(), 16777217);
}

// The deleter counts its calls. Copying the handle into alias must neither copy the buffer nor
// call the deleter, so once both handles leave the scope the count is exactly one.
TEST(Array, WrappedBufferIsNotCopiedAndIsReleasedOnce) {
  int released = 0;
  float* buf = new float[4]{1, 2, 3, 4};
  {
    mx::array a(buf, mx::Shape{2, 2}, mx::float32, [&](void* p) {
      ++released;
      delete[] static_cast<float*>(p);
    });
    mx::array alias = a;
    // Elsewhere only the release count is checked. Here the wrapped pointer itself must be the
    // data, and an evaluated transpose of the copy must still read that same storage.
    if (onMlxcpu) {  // mlx's CPU back end copies the buffer and releases it at once
      EXPECT_EQ(a.data<float>(), buf);
      EXPECT_EQ(evaluated(mx::transpose(alias)).data<float>(), buf);
    }
  }
  EXPECT_EQ(released, 1);
}

// A 2x3x4 int16 array has 24 elements of 2 bytes, so 48 bytes. Strides count elements: 3*4=12, 4,
// 1. Valid axes run from -3 to 2, so 3 and -4 throw. item() needs a single element, so it throws
// on 24 elements.
TEST(Array, AccessorsAndErrors) {
  mx::array a = mx::zeros({2, 3, 4}, mx::int16);
  EXPECT_EQ(a.itemsize(), 2u);
  EXPECT_EQ(a.nbytes(), 48u);
  EXPECT_EQ(a.shape(-1), 4);
  EXPECT_EQ(evaluated(a).strides(), (mx::Strides{12, 4, 1}));
  EXPECT_EQ(a.strides(0), 12);
  EXPECT_THROW(a.shape(3), std::out_of_range);
  EXPECT_THROW(a.shape(-4), std::out_of_range);
  EXPECT_THROW(a.item<int16_t>(), std::invalid_argument);
  EXPECT_EQ(mx::array(3).item<int32_t>(), 3);
}

// On the 3x4 arange, a transpose swaps the strides to {1, 4} and is column-contiguous. Keeping
// columns 1 and 2 keeps strides {4, 1} but leaves gaps, so neither flag is set. Keeping rows 1 and
// 2 is an unbroken run, so it stays row-contiguous. A broadcast repeats one row with stride 0, and
// a step of -1 on axis 0 gives stride -4.
TEST(Array, ViewsReportStridesAndFlags) {
  mx::array a = mx::reshape(mx::arange(12), {3, 4});
  struct Case {
    const char* name;
    mx::array view;
    mx::Strides strides;
    bool row, col;
  } cases[] = {
      {"plain", a, {4, 1}, true, false},
      {"transpose", mx::transpose(a), {1, 4}, false, true},
      {"column slice", mx::slice(a, {0, 1}, {3, 3}), {4, 1}, false, false},
      {"row slice", mx::slice(a, {1, 0}, {3, 4}), {4, 1}, true, false},
      {"broadcast", mx::broadcast_to(mx::array({1, 2, 3, 4}), {3, 4}), {0, 1}, false, false},
      {"reversed", mx::slice(a, {2, 0}, {-4, 4}, {-1, 1}), {-4, 1}, false, false},
  };
  for (auto& c : cases) {
    c.view.eval();  // a lazy library knows the strides of a view only then
    EXPECT_EQ(c.view.strides(), c.strides) << c.name;
    EXPECT_EQ(c.view.flags().row_contiguous, c.row) << c.name;
    EXPECT_EQ(c.view.flags().col_contiguous, c.col) << c.name;
  }
  // data() points at the view's first element and shares storage.
  mx::array rowSlice = mx::slice(a, {1, 0}, {3, 4});
  // The row slice starts at row 1 of a 4-wide int32 array, so its data is 4 elements past the base
  // and its offset is 4*4 = 16 bytes.
  mx::eval(a, rowSlice);
  EXPECT_EQ(rowSlice.data<int32_t>(), a.data<int32_t>() + 4);
  EXPECT_EQ(rowSlice.offset(), 4 * 4);  // in bytes
}

// Iteration yields slices along axis 0, each a 1-D row of 2 values.
TEST(Array, IteratesOverTheFirstAxis) {
  mx::array a = mx::reshape(mx::arange(6), {3, 2});
  std::vector<std::vector<int32_t>> rows;
  for (auto row : a) rows.push_back(values<int32_t>(row));
  EXPECT_EQ(rows, (std::vector<std::vector<int32_t>>{{0, 1}, {2, 3}, {4, 5}}));
}

// Rows after the first are indented to line up under the first row's bracket, and the dtype
// follows the values.
TEST(Array, PrintsValues) {
  std::ostringstream os;
  os << mx::reshape(mx::arange(4), {2, 2});
  EXPECT_EQ(os.str(), "array([[0, 1],\n       [2, 3]], dtype=int32)");
}

}  // namespace
