// Shape ops, views, joins, padding, slicing and indexing, checked against plain index arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include "TestUtil.h"

namespace {

// Values run 0..n-1 in row-major order, so each element equals its flat index: in a {4, 5} array,
// element (i, j) holds 5 * i + j. An empty shape gives n = 1, a scalar holding 0.
mx::array iota(mx::Shape shape) {
  int n = 1;
  for (int d : shape) n *= d;
  return mx::reshape(mx::astype(mx::arange(n), mx::float32), shape);
}

// Python's slice semantics, written out.
std::vector<float> pythonSlice(int n, int start, int stop, int step) {
  // Negative bounds wrap by adding n. With a negative step they clamp to [-1, n - 1], so a stop of
  // -1 means "run past index 0". With a positive step they clamp to [0, n]. Example: n = 7, start
  // = -10, step -1 gives -3, clamped to -1, so the slice is empty.
  auto norm = [&](int v, bool neg) {
    if (v < 0) v += n;
    return neg ? std::clamp(v, -1, n - 1) : std::clamp(v, 0, n);
  };
  std::vector<float> out;
  int b = norm(start, step < 0), e = norm(stop, step < 0);
  // Trace with n = 7, start 10, stop -10, step -2: b = clamp(10, -1, 6) = 6 and e = clamp(-3, -1,
  // 6) = -1. The loop yields 6, 4, 2, 0.
  for (int i = b; step > 0 ? i < e : i > e; i += step) out.push_back(float(i));
  return out;
}

// Starts run from -10 to 8 and stops from -10 to 10, both reaching past the 7 elements. Step 9 is
// larger than the axis. Because x holds its own indices, the values compare the picked positions
// directly.
TEST(Slice, MatchesPythonSemanticsForAllBoundsAndSteps) {
  const int n = 7;
  mx::array x = iota({n});
  for (int step : {1, 2, 3, -1, -2, -5, 9})
    for (int start = -10; start <= 10; start += 3)
      for (int stop = -10; stop <= 10; stop += 2)
        ASSERT_EQ(floats(mx::slice(x, {start}, {stop}, {step})), pythonSlice(n, start, stop, step))
            << start << ":" << stop << ":" << step;
}

TEST(Slice, TwoDimensionalStridedViewSharesStorage) {
  mx::array x = iota({4, 5});
  // Rows: the stop -5 wraps to -1 and stays -1 after clamping, so step -2 picks 3 and 1. Columns:
  // 4 to 0 by -3 picks 4 and 1. The values are 5 * 3 + 4 = 19, 16, 9 and 6.
  mx::array v = mx::slice(x, {3, 4}, {-5, 0}, {-2, -3});  // rows 3,1 ; cols 4,1
  EXPECT_EQ(v.shape(), (mx::Shape{2, 2}));
  EXPECT_EQ(floats(v), (std::vector<float>{19, 16, 9, 6}));
  // The view's data pointer sits at element (3, 4) of x's buffer, offset 3 * 5 + 4 = 19. This
  // shows the view holds no copy.
  EXPECT_EQ(evaluated(v).data<float>(), evaluated(x).data<float>() + 19);
  // The bounds have rank 1 but x has rank 2, so the call is rejected.
  EXPECT_THROW(mx::slice(x, {0}, {1}), std::invalid_argument);
  if (onMlxcpu) {  // mlx divides by it
    EXPECT_THROW(mx::slice(x, {0, 0}, {1, 1}, {1, 0}), std::invalid_argument);
  }
}

TEST(Slice, DynamicStartAndUpdate) {
  mx::array x = iota({4, 3});
  // The start array sets row 2 on axis 0 and the slice size is {2, 3}, so rows 2 and 3 come out: 6
  // through 11.
  EXPECT_EQ(floats(mx::slice(x, mx::array({2}), {0}, {2, 3})), (std::vector<float>{6, 7, 8, 9, 10, 11}));
  // The region is row 1, columns 1..2 (flat indices 4 and 5), which receive -1 and -2.
  mx::array u = mx::slice_update(x, mx::array({-1.f, -2.f}), mx::Shape{1, 1}, {2, 3});
  EXPECT_EQ(floats(u), (std::vector<float>{0, 1, 2, 3, -1, -2, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(floats(x)[4], 4.f);  // functional: the source is untouched
  // Update broadcast over a strided region and cast to the source dtype.
  mx::array s = mx::slice_update(mx::zeros({6}, mx::int32), mx::array(2.9f), {0}, {6}, {2});
  // Stop 6 with step 2 covers indices 0, 2 and 4. The scalar 2.9 is broadcast over them and cast
  // to int32, which stores 2.
  EXPECT_EQ(values<int32_t>(s), (std::vector<int32_t>{2, 0, 2, 0, 2, 0}));
  // The start array places the {1, 3} update at row 3, that is, flat elements 9..11.
  mx::array d = mx::slice_update(x, mx::array({5.f, 5.f, 5.f}, {1, 3}), mx::array({3}), {0});
  EXPECT_EQ(floats(d)[9], 5.f);
  // A {3, 3} update cannot fill the {2, 3} region, so the call throws.
  EXPECT_THROW(mx::slice_update(x, mx::zeros({3, 3}), mx::Shape{0, 0}, {2, 3}), std::invalid_argument);
}

// A source handed over that nothing else shares is written in place; any other holder keeps seeing the old values.
TEST(Slice, UpdateOfAHandedOverSourceIsInPlaceOnlyWhenNothingSharesIt) {
  // The array is evaluated first so it has a buffer whose address can be captured for the in-place
  // check.
  mx::array sole = evaluated(iota({2, 3}));
  const float* storage = sole.data<float>();
  // Moving sole in leaves the update as the only holder. The region {1, 2}..{2, 3} is flat element
  // 5.
  mx::array u = evaluated(mx::slice_update(std::move(sole), mx::array({-1.f}), mx::Shape{1, 2}, mx::Shape{2, 3}));
  if (onMlxcpu) {  // mlx donates the buffer only when its graph allows; this layer does whenever nothing shares it
    EXPECT_EQ(u.data<float>(), storage);
  }
  EXPECT_EQ(floats(u), (std::vector<float>{0, 1, 2, 3, 4, -1}));

  mx::array kept = iota({2, 3});
  mx::array copy = kept;
  // copy shares storage with kept, so the update must write a new buffer and kept still reads 0.
  mx::array fromCopy = mx::slice_update(std::move(copy), mx::array({-1.f}), mx::Shape{0, 0}, mx::Shape{1, 1});
  EXPECT_EQ(floats(kept)[0], 0.f);
  EXPECT_EQ(floats(fromCopy)[0], -1.f);

  mx::array viewed = iota({2, 3});
  mx::array row = mx::slice(viewed, {1, 0}, {2, 3});
  // row is a view into viewed's storage, so writing through the handed-over source would change
  // row's values.
  mx::array fromViewed = mx::slice_update(std::move(viewed), mx::array({-1.f}), mx::Shape{1, 0}, mx::Shape{2, 1});
  EXPECT_EQ(floats(row), (std::vector<float>{3, 4, 5}));
  EXPECT_EQ(floats(fromViewed)[3], -1.f);
}

// A key-value cache written one row per step, the steps built into one graph and evaluated once: each step's
// source is held by nothing but the next step, so it is written in place, unless the caller still holds a step.
TEST(Slice, UpdatesChainedInOneGraphWriteInPlaceUnlessAStepIsHeld) {
  using Update = mx::array (*)(const mx::array&, const mx::array&, int);
  // Static bounds select row i as a {1, 3} region.
  const Update byShape = [](const mx::array& c, const mx::array& row, int i) {
    return mx::slice_update(c, row, mx::Shape{i, 0}, mx::Shape{i + 1, 3});
  };
  // A dynamic start on axis 0; the region's extent comes from row's shape {1, 3}.
  const Update byStartArray = [](const mx::array& c, const mx::array& row, int i) {
    return mx::slice_update(c, row, mx::array({i}), {0});
  };
  struct Case {
    const char* name;
    Update update;
    // When set, the array produced by step 1 stays alive in held, giving step 2's source a second
    // holder.
    bool holdSecondStep;
  };
  const Case cases[] = {
      {"static start", byShape, false},
      {"start array", byStartArray, false},
      {"static start, second step held", byShape, true},
      {"start array, second step held", byStartArray, true},
  };
  for (const auto& c : cases) {
    // The buffer is evaluated first so its address can be compared with the final result's.
    mx::array cache = evaluated(mx::zeros({4, 3}));
    const float* storage = cache.data<float>();
    std::vector<mx::array> held;
    for (int i = 0; i < 4; ++i) {
      // Row i receives i + 1. Reassigning cache drops the caller's handle on the previous step, so
      // only the next step refers to it.
      cache = c.update(cache, mx::full({1, 3}, mx::array(float(i + 1))), i);
      // After step 1, rows 0 and 1 are filled. Keeping this array must stop the later steps from
      // overwriting it.
      if (c.holdSecondStep && i == 1) held.push_back(cache);
    }
    // All four updates are only recorded so far; the single eval below runs the whole chain.
    EXPECT_FALSE(cache.is_available()) << c.name;
    cache.eval();
    EXPECT_EQ(floats(cache), (std::vector<float>{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4})) << c.name;
    if (c.holdSecondStep) {
      // The held step still shows rows 2 and 3 as zero, so steps 2 and 3 wrote elsewhere.
      EXPECT_EQ(floats(held[0]), (std::vector<float>{1, 1, 1, 2, 2, 2, 0, 0, 0, 0, 0, 0})) << c.name;
    } else if (onMlxcpu) {  // mlx decides donation by its own rules
      // When no step is held, the whole chain ends in the buffer allocated for the zeros.
      EXPECT_EQ(cache.data<float>(), storage) << c.name;
    }
  }
  // A source that does not own its whole buffer (a broadcast row) is never written through.
  mx::array row = evaluated(mx::array({7.f, 8.f, 9.f}, {1, 3}));
  // The broadcast has a zero row stride, so both rows read the same three values. Writing row 0
  // into that storage would also turn row 1 into zeros.
  mx::array fromBroadcast = mx::slice_update(mx::broadcast_to(row, {2, 3}), mx::array(0.f), mx::Shape{0, 0}, {1, 3});
  // Replacing row drops the caller's handle, so the broadcast view becomes the only holder of the
  // 7, 8, 9 buffer.
  row = mx::array(0.f);
  EXPECT_EQ(floats(fromBroadcast), (std::vector<float>{0, 0, 0, 7, 8, 9}));
}

// Views, joins, indexing and copies only record their work: nothing is computed before the result is evaluated.
TEST(Lazy, ShapeAndCopyOpsComputeOnlyWhenEvaluated) {
  // Inputs are evaluated first, so an unavailable result can only mean the op itself has not run.
  const mx::array x = evaluated(iota({2, 3}));
  const mx::array idx = evaluated(mx::array({1, 0}));
  const std::pair<const char*, mx::array> cases[] = {
      {"reshape", mx::reshape(x, {3, 2})},
      {"transpose", mx::transpose(x)},
      {"expand_dims", mx::expand_dims(x, 0)},
      {"squeeze", mx::squeeze(mx::expand_dims(x, 0), 0)},
      {"broadcast_to", mx::broadcast_to(x, {4, 2, 3})},
      {"slice", mx::slice(x, {0, 1}, {2, 3})},
      {"dynamic slice", mx::slice(x, mx::array({1}), {0}, {1, 3})},
      {"as_strided", mx::as_strided(x, {2, 2}, {1, 1}, 0)},
      {"concatenate", mx::concatenate({x, x}, 1)},
      {"split", mx::split(x, 3, 1)[1]},
      {"pad", mx::pad(x, 1)},
      {"edge pad", mx::pad(x, 1, mx::array(0.f), "edge")},
      {"take", mx::take(x, idx, 1)},
      {"take_along_axis", mx::take_along_axis(x, mx::array({2, 0}, {2, 1}), 1)},
      {"put_along_axis", mx::put_along_axis(x, mx::array({2, 0}, {2, 1}), mx::array(-1.f), 1)},
      {"slice_update", mx::slice_update(x, mx::array(0.f), mx::Shape{0, 0}, {1, 1})},
      {"copy", mx::copy(x)},
      {"contiguous", mx::contiguous(mx::transpose(x))},
      {"full", mx::full({2, 3}, x)},
      {"repeat", mx::repeat(x, 2, 0)},
  };
  // Each result starts unavailable. Evaluating it must make it available.
  for (const auto& [name, r] : cases) {
    EXPECT_FALSE(r.is_available()) << name;
    mx::array e = evaluated(r);
    EXPECT_TRUE(e.is_available()) << name;
  }
}

// A handed-over view whose elements repeat storage (broadcast rows, overlapping windows) is updated as a copy:
// writing its storage would change every element that reads the same place.
TEST(Slice, UpdateOfAHandedOverViewThatRepeatsElementsLeavesTheRepeatsAlone) {
  struct Case {
    const char* name;
    std::function<mx::array()> make;
    std::vector<float> want;
  };
  // For overlapping windows, as_strided over 0..4 with strides {1, 1} gives the rows [0,1,2],
  // [1,2,3] and [2,3,4]. Zeroing row 0 in storage would also change 1 and 2 in the later rows.
  const std::vector<Case> cases = {
      {"broadcast rows", [] { return mx::broadcast_to(mx::array({1.f, 2.f, 3.f}), {3, 3}); },
       {0, 0, 0, 1, 2, 3, 1, 2, 3}},
      {"overlapping windows", [] { return mx::as_strided(iota({5}), {3, 3}, {1, 1}, 0); },
       {0, 0, 0, 1, 2, 3, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    // The view is evaluated so it has storage before being handed to the update.
    mx::array view = evaluated(c.make());
    mx::array u = mx::slice_update(std::move(view), mx::zeros({1, 3}), mx::Shape{0, 0}, mx::Shape{1, 3});
    EXPECT_EQ(floats(u), c.want) << c.name;
  }
}

TEST(Reshape, ViewsWhenContiguousAndCopiesOtherwise) {
  mx::array x = iota({2, 6});
  // The -1 is inferred as 12 / 3 = 4.
  mx::array r = mx::reshape(x, {3, -1});
  EXPECT_EQ(r.shape(), (mx::Shape{3, 4}));
  // A row-contiguous source is reshaped as a view on the same buffer.
  EXPECT_EQ(evaluated(r).data<float>(), evaluated(x).data<float>());
  // A transpose is not row-contiguous, so flattening it must copy. It reads x column by column: 0,
  // 6, 1, 7 and so on.
  mx::array t = mx::reshape(mx::transpose(x), {12});
  EXPECT_EQ(floats(t), (std::vector<float>{0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11}));
  try {
    // 12 elements do not divide into rows of 5. The mlxcpu message names the requested shape.
    mx::reshape(x, {5, -1});
    FAIL();
  } catch (const std::invalid_argument& e) {
    if (onMlxcpu) {
      EXPECT_NE(std::string(e.what()).find("(5,-1)"), std::string::npos) << e.what();
    }
  }
  // Only one axis can be inferred.
  EXPECT_THROW(mx::reshape(x, {-1, -1}), std::invalid_argument);
  // A scalar flattens to one element. The next two lines merge axes 1..2 into 3 * 4 = 12 and split
  // 12 back into {3, 4}.
  EXPECT_EQ(mx::flatten(mx::array(3.f)).shape(), (mx::Shape{1}));
  EXPECT_EQ(mx::flatten(iota({2, 3, 4}), 1, 2).shape(), (mx::Shape{2, 12}));
  EXPECT_EQ(mx::unflatten(iota({2, 12}), 1, {3, -1}).shape(), (mx::Shape{2, 3, 4}));
}

// A reshape of a strided view keeps the view's elements in row-major order, whether its axes can be regrouped
// in place (rows of a wider matrix split into heads, axes of one, a broadcast row) or need a copy (a transpose
// inside a merged run, a broadcast merged with a real axis).
TEST(Reshape, StridedViewsKeepTheirElements) {
  const mx::array wide = iota({4, 12});
  struct Case {
    const char* name;
    std::function<mx::array()> view;
    mx::Shape to;
  };
  const std::vector<Case> cases = {
      {"rows of a slice split into heads", [&] { return mx::slice(wide, {0, 4}, {4, 10}); }, {4, 2, 3}},
      {"heads merged back", [&] { return mx::reshape(mx::slice(wide, {0, 4}, {4, 10}), {4, 2, 3}); }, {4, 6}},
      {"a slice with axes of one", [&] { return mx::slice(wide, {1, 0}, {3, 6}); }, {1, 2, 1, 6, 1}},
      {"every other row merged", [&] { return mx::slice(wide, {0, 0}, {4, 12}, {2, 1}); }, {24}},
      {"a transpose merged", [&] { return mx::transpose(wide); }, {48}},
      {"a transpose split", [&] { return mx::transpose(wide); }, {3, 4, 4}},
      {"a broadcast row", [&] { return mx::broadcast_to(mx::slice(wide, {0, 0}, {1, 12}), {3, 12}); }, {3, 2, 6}},
      {"a broadcast merged", [&] { return mx::broadcast_to(mx::slice(wide, {0, 0}, {1, 12}), {3, 12}); }, {36}},
      {"columns of a transpose", [&] { return mx::slice(mx::transpose(wide), {2, 0}, {8, 4}); }, {2, 3, 4}},
  };
  for (const auto& c : cases) {
    const mx::array view = c.view();
    // The reference reshapes a contiguous copy, whose order is by definition row-major. The view's
    // reshape must match it whether it viewed or copied.
    EXPECT_EQ(floats(mx::reshape(view, c.to)), floats(mx::reshape(mx::copy(view), c.to))) << c.name;
    EXPECT_EQ(mx::reshape(view, c.to).shape(), c.to) << c.name;
  }
  if (onMlxcpu) {
    // The split rows read the wide matrix itself.
    const mx::array heads = evaluated(mx::reshape(mx::slice(wide, {0, 4}, {4, 10}), {4, 2, 3}));
    // The heads start at wide(0, 4), four elements into wide's buffer.
    EXPECT_EQ(heads.data<float>(), evaluated(wide).data<float>() + 4);
  }
}

TEST(Axes, SqueezeExpandTransposeMove) {
  mx::array x = iota({2, 1, 3});
  EXPECT_EQ(mx::squeeze(x).shape(), (mx::Shape{2, 3}));
  // -2 names axis 1 of a rank-3 array, which has size 1.
  EXPECT_EQ(mx::squeeze(x, -2).shape(), (mx::Shape{2, 3}));
  // Axis 0 has size 2, so it cannot be squeezed.
  EXPECT_THROW(mx::squeeze(x, 0), std::invalid_argument);
  // The axes refer to the rank-5 result, so -1 adds a trailing axis.
  EXPECT_EQ(mx::expand_dims(x, {0, -1}).shape(), (mx::Shape{1, 2, 1, 3, 1}));
  // The result would have rank 4, so axis 5 is out of range.
  EXPECT_THROW(mx::expand_dims(x, 5), std::invalid_argument);
  mx::array y = iota({2, 3, 4});
  mx::array t = mx::transpose(y, {2, 0, 1});
  EXPECT_EQ(t.shape(), (mx::Shape{4, 2, 3}));
  // With permutation {2, 0, 1}, output (k, i, j) reads y(i, j, k), whose row-major offset in {2,
  // 3, 4} is i * 12 + j * 4 + k.
  std::vector<float> want;
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) want.push_back(float(i * 12 + j * 4 + k));
  EXPECT_EQ(floats(t), want);
  EXPECT_EQ(floats(mx::moveaxis(y, 2, 0)), want);
  EXPECT_EQ(mx::swapaxes(y, 0, -1).shape(), (mx::Shape{4, 3, 2}));
  // The permutation must list every axis exactly once: the first call has too few and the second
  // repeats axis 0.
  EXPECT_THROW(mx::transpose(y, {0, 1}), std::invalid_argument);
  EXPECT_THROW(mx::transpose(y, {0, 0, 1}), std::invalid_argument);
  EXPECT_EQ(mx::transpose(y).shape(), (mx::Shape{4, 3, 2}));
}

TEST(Broadcast, ViewWithZeroStrides) {
  mx::array x = iota({3, 1});
  mx::array b = mx::broadcast_to(x, {2, 3, 4});
  // The new leading axis gets stride 0, the axis of 3 keeps stride 1, and the stretched axis of 1
  // gets stride 0.
  EXPECT_EQ(evaluated(b).strides(), (mx::Strides{0, 1, 0}));
  // Flat index 5 of {2, 3, 4} is (0, 1, 1), which reads x(1, 0) = 1.
  EXPECT_EQ(floats(b)[5], 1.f);
  try {
    // The trailing 1 stretches to 2, but 3 cannot become 2. The message names the input shape.
    mx::broadcast_to(x, {3, 2, 2});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("(3,1)"), std::string::npos) << e.what();
  }
  // {3, 1} and {4} broadcast to {3, 4}.
  auto both = mx::broadcast_arrays({x, iota({4})});
  EXPECT_EQ(both[0].shape(), (mx::Shape{3, 4}));
  EXPECT_EQ(both[1].shape(), (mx::Shape{3, 4}));
}

// Element i of the concatenation of rank-3 operands along `axis`, by index arithmetic on their logical values.
std::vector<float> concatReference(const std::vector<mx::array>& parts, int axis) {
  // The operands must have rank 3 and there must be at least one. The logical values are read once
  // per operand.
  std::vector<std::vector<float>> vals;
  for (auto& p : parts) vals.push_back(floats(p));
  mx::Shape shape = parts[0].shape();
  shape[axis] = 0;
  for (auto& p : parts) shape[axis] += p.shape(axis);
  std::vector<float> out;
  for (int i = 0; i < shape[0]; ++i)
    for (int j = 0; j < shape[1]; ++j)
      for (int k = 0; k < shape[2]; ++k) {
        int idx[3] = {i, j, k};
        size_t p = 0;
        while (idx[axis] >= parts[p].shape(axis)) idx[axis] -= parts[p++].shape(axis);
        const auto& s = parts[p].shape();
        // Row-major offset within the chosen part's own shape.
        out.push_back(vals[p][size_t((idx[0] * s[1] + idx[1]) * s[2] + idx[2])]);
      }
  return out;
}

TEST(Join, ConcatenateOfViewsMatchesIndexArithmetic) {
  const mx::array big = farr(ramp(4 * 6 * 300), {4, 6, 300});
  struct Case {
    const char* name;
    std::vector<mx::array> parts;
    int axis;
  };
  const Case cases[] = {
      {"contiguous, inner axis", {big, big}, 2},
      {"contiguous, middle axis (a growing cache)", {big, mx::slice(big, {0, 0, 0}, {4, 1, 300})}, 1},
      {"contiguous, outer axis", {big, big, big}, 0},
      {"sliced rows", {mx::slice(big, {0, 0, 5}, {4, 6, 205}), mx::slice(big, {0, 2, 0}, {4, 6, 200})}, 1},
      {"stepped slice", {mx::slice(big, {0, 0, 0}, {4, 6, 300}, {1, 1, 3}), big}, 2},
      {"transposed", {mx::transpose(big, {1, 0, 2}), mx::transpose(big, {1, 0, 2})}, 1},
      {"broadcast", {mx::broadcast_to(mx::slice(big, {0, 0, 0}, {1, 6, 300}), {4, 6, 300}), big}, 0},
      {"mixed dtypes", {mx::astype(big, mx::float16), big}, 2},
      {"empty part", {mx::slice(big, {0, 0, 0}, {4, 6, 0}), big}, 2},
  };
  for (const auto& c : cases) {
    mx::array out = mx::concatenate(c.parts, c.axis);
    const auto expected = concatReference(c.parts, c.axis);
    // Checked with ASSERT so that a size mismatch stops the case before the element comparison.
    ASSERT_EQ(out.size(), expected.size()) << c.name;
    EXPECT_EQ(floats(out), expected) << c.name;
  }
}

TEST(Join, ConcatenateStackSplit) {
  mx::array a = iota({2, 2}), b = mx::astype(iota({2, 1}), mx::int32);
  mx::array c = mx::concatenate({a, b}, 1);
  // Joining float32 with int32 promotes the result to float32.
  EXPECT_EQ(c.dtype(), mx::float32);
  // Each row is a's two values followed by b's single value.
  EXPECT_EQ(floats(c), (std::vector<float>{0, 1, 0, 2, 3, 1}));
  try {
    // Joining on axis 0 needs axis 1 to agree, but it is 2 against 1. The message names b's shape.
    mx::concatenate({a, b}, 0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("(2,1)"), std::string::npos) << e.what();
  }
  // Strided inputs are read through their views.
  EXPECT_EQ(floats(mx::concatenate({mx::transpose(a), a}, 0)), (std::vector<float>{0, 2, 1, 3, 0, 1, 2, 3}));
  // With no axis given, both inputs are flattened and joined end to end.
  EXPECT_EQ(floats(mx::concatenate({a, iota({3})})), (std::vector<float>{0, 1, 2, 3, 0, 1, 2}));
  // Stacking on -1 adds a trailing axis that pairs each element of a with its +10 partner.
  mx::array s = mx::stack({a, a + 10}, -1);
  EXPECT_EQ(s.shape(), (mx::Shape{2, 2, 2}));
  EXPECT_EQ(floats(s), (std::vector<float>{0, 10, 1, 11, 2, 12, 3, 13}));
  EXPECT_THROW(mx::stack({a, b}), std::invalid_argument);
  // Split points 2 and 5 give [0, 1], [2, 3, 4] and [5, 6].
  auto parts = mx::split(iota({7}), mx::Shape{2, 5});
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(floats(parts[1]), (std::vector<float>{2, 3, 4}));
  EXPECT_EQ(floats(parts[2]), (std::vector<float>{5, 6}));
  // 7 elements cannot split into two equal parts.
  EXPECT_THROW(mx::split(iota({7}), 2), std::invalid_argument);
  EXPECT_EQ(floats(mx::repeat(iota({2}), 3)), (std::vector<float>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(floats(mx::tile(iota({2}), {2, 2})), (std::vector<float>{0, 1, 0, 1, 0, 1, 0, 1}));
}

TEST(Pad, ConstantAndEdge) {
  mx::array x = iota({2, 2});
  // Rows get 1 before and 0 after; columns get 0 before and 2 after. The result is {3, 4}, filled
  // with -1.
  mx::array p = mx::pad(x, {{1, 0}, {0, 2}}, mx::array(-1.f));
  EXPECT_EQ(p.shape(), (mx::Shape{3, 4}));
  EXPECT_EQ(floats(p), (std::vector<float>{-1, -1, -1, -1, 0, 1, -1, -1, 2, 3, -1, -1}));
  // Edge padding repeats border values. The last row is copied below, and each row's first and
  // last values are copied outward.
  mx::array e = mx::pad(x, {{0, 1}, {1, 1}}, mx::array(0.f), "edge");
  EXPECT_EQ(floats(e), (std::vector<float>{0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3}));
  // The pad value 2.5 takes the int32 dtype of the array being padded.
  EXPECT_EQ(mx::pad(mx::astype(x, mx::int32), 1, mx::array(2.5f)).dtype(), mx::int32);
  // Row 1 of the padded transpose starts with transpose(x)(0, 0) = 0, at flat index 2 of the {3,
  // 2} result.
  EXPECT_EQ(floats(mx::pad(mx::transpose(x), std::vector<int>{0, 1}, mx::Shape{1, 0}, mx::Shape{0, 0}))[2], 0.f);
  EXPECT_THROW(mx::pad(x, {{-1, 0}, {0, 0}}), std::invalid_argument);
  EXPECT_THROW(mx::pad(x, 1, mx::array(0.f), "reflect"), std::invalid_argument);
}

TEST(AsStrided, FramesAViewOfTheFlattenedInput) {
  mx::array x = iota({10});
  // Row r of the frames starts at element 1 + 2 * r and runs four wide, so consecutive frames
  // overlap by two.
  mx::array frames = mx::as_strided(x, {3, 4}, {2, 1}, 1);
  // The frames are a view starting one element into x's buffer.
  EXPECT_EQ(evaluated(frames).data<float>(), evaluated(x).data<float>() + 1);
  EXPECT_EQ(floats(frames), (std::vector<float>{1, 2, 3, 4, 3, 4, 5, 6, 5, 6, 7, 8}));
  // Element (3, 3) reads 0 + 2 * 3 + 3 = 9, x's last element.
  EXPECT_EQ(floats(mx::as_strided(x, {4, 4}, {2, 1}, 0))[15], 9.f);
  // A transposed input is flattened in logical order first.
  EXPECT_EQ(floats(mx::as_strided(mx::transpose(iota({2, 3})), {3}, {2}, 0)), (std::vector<float>{0, 1, 2}));
  if (onMlxcpu) {  // mlx does not check the view against its input
    // The last element would read 2 + 6 + 3 = 11, past the ten elements of x.
    EXPECT_THROW(mx::as_strided(x, {4, 4}, {2, 1}, 2), std::invalid_argument);
    // A stride of -1 from offset 0 would read before the first element.
    EXPECT_THROW(mx::as_strided(x, {2}, {-1}, 0), std::invalid_argument);
  }
}

TEST(Take, RowsIndicesAndBounds) {
  mx::array m = iota({3, 4});
  // -3 wraps to row 0 on an axis of 3.
  EXPECT_EQ(floats(mx::take(m, mx::array({2, -3}), 0)), (std::vector<float>{8, 9, 10, 11, 0, 1, 2, 3}));
  // The {2, 2} index array replaces axis 1, giving {3, 2, 2}. Flat 4 is (1, 0, 0), which reads
  // m(1, 3) = 7.
  mx::array cols = mx::take(m, mx::array({3, 0, 3, 0}, {2, 2}), 1);
  EXPECT_EQ(cols.shape(), (mx::Shape{3, 2, 2}));
  EXPECT_EQ(floats(cols)[4], 7.f);
  // Row 1 of the transpose is column 1 of m.
  EXPECT_EQ(floats(mx::take(mx::transpose(m), mx::array({1}), 0)), (std::vector<float>{1, 5, 9}));
  // With no axis, the array is read flattened.
  EXPECT_EQ(floats(mx::take(m, 5)), (std::vector<float>{5}));
  // A single index is the slice [index, index + 1): -2 counts from the end, while -1 (ending at 0), and indices
  // outside the axis, leave an empty slice.
  EXPECT_EQ(floats(mx::take(m, -2, 0)), (std::vector<float>{4, 5, 6, 7}));
  // -4 on an axis of 4 is column 0.
  EXPECT_EQ(floats(mx::take(m, -4, 1)), (std::vector<float>{0, 4, 8}));
  for (int index : {-1, 3, -4}) EXPECT_THROW(mx::take(m, index, 0), std::invalid_argument) << index;
  EXPECT_THROW(mx::take(mx::zeros({0, 2}), 0, 1), std::invalid_argument);
  if (onMlxcpu) {  // mlx does not check indices
    // The values of the indices are known only when the take is evaluated; it stays unevaluated and fails again.
    mx::array outside = mx::take(m, mx::array({3}), 0);
    // The index 3 is only seen at eval and is outside the 3 rows.
    EXPECT_THROW(outside.eval(), std::out_of_range);
    EXPECT_FALSE(outside.is_available());
    EXPECT_THROW(outside.eval(), std::out_of_range);
  }
  // Indices must have an integer dtype.
  EXPECT_THROW(mx::take(m, mx::array({1.f}), 0), std::invalid_argument);
  std::vector<uint32_t> ids{1, 2};
  // uint32 indices are accepted; row 1 starts at 4.
  EXPECT_EQ(floats(mx::take(m, mx::array(ids.data(), {2}, mx::uint32), 0))[0], 4.f);
}

TEST(TakeAlongAxis, BroadcastsOtherAxes) {
  mx::array m = iota({3, 4});
  // Each row takes one column: m(0, 3) = 3, m(1, 0) = 4, m(2, 1) = 9.
  EXPECT_EQ(floats(mx::take_along_axis(m, mx::array({3, 0, 1}, {3, 1}), 1)), (std::vector<float>{3, 4, 9}));
  mx::array rowIdx = mx::array({2, 0}, {2, 1});
  // The {2, 1} indices broadcast over the 4 columns and select whole rows 2 and 0.
  EXPECT_EQ(floats(mx::take_along_axis(m, rowIdx, 0)), (std::vector<float>{8, 9, 10, 11, 0, 1, 2, 3}));
  // The indices must have the same rank as m.
  EXPECT_THROW(mx::take_along_axis(m, mx::array({0}), 1), std::invalid_argument);
  if (onMlxcpu) {
    // 4 is past the last column, and -5 is below -4.
    EXPECT_THROW(evaluated(mx::take_along_axis(m, mx::array({4}, {1, 1}), 1)), std::out_of_range);
    EXPECT_THROW(evaluated(mx::put_along_axis(m, mx::array({-5}, {1, 1}), mx::array(0.f), 1)), std::out_of_range);
  }
  // -1 is written at (0, 1), (1, 2) and (2, 3), which are flat indices 1, 6 and 11.
  mx::array put = mx::put_along_axis(m, mx::array({1, 2, 3}, {3, 1}), mx::array(-1.f), 1);
  EXPECT_EQ(floats(put), (std::vector<float>{0, -1, 2, 3, 4, 5, -1, 7, 8, 9, 10, -1}));
}

TEST(Creation, RangesFillsAndIdentities) {
  EXPECT_EQ(values<int32_t>(mx::arange(1, 10, 3)), (std::vector<int32_t>{1, 4, 7}));
  // The start is above the stop with the default positive step, so the range is empty.
  EXPECT_EQ(mx::arange(5.0, 0.0).size(), 0u);
  EXPECT_EQ(floats(mx::arange(0.0, 1.0, 0.25)), (std::vector<float>{0, 0.25, 0.5, 0.75}));
  EXPECT_EQ(floats(mx::arange(3.0, 0.0, -1.0)), (std::vector<float>{3, 2, 1}));
  // A zero step is rejected.
  EXPECT_THROW(mx::arange(0.0, 1.0, 0.0), std::invalid_argument);
  // The endpoint is included, so the step is (1 - 0) / (5 - 1) = 0.25. With a count of 1, only the
  // start is returned.
  EXPECT_EQ(floats(mx::linspace(0.0, 1.0, 5)), (std::vector<float>{0, 0.25, 0.5, 0.75, 1}));
  EXPECT_EQ(floats(mx::linspace(2.0, 3.0, 1)), (std::vector<float>{2}));
  EXPECT_EQ(floats(mx::full({2, 2}, mx::array({1.f, 2.f}))), (std::vector<float>{1, 2, 1, 2}));
  // A double fill value still yields float32.
  EXPECT_EQ(mx::full({3}, 0.0).dtype(), mx::float32);
  EXPECT_EQ(values<int16_t>(mx::ones({2}, mx::int16)), (std::vector<int16_t>{1, 1}));
  EXPECT_EQ(mx::zeros_like(mx::array({1, 2})).dtype(), mx::int32);
  // k = 1 moves the ones to (0, 1) and (1, 2).
  EXPECT_EQ(floats(mx::eye(2, 3, 1)), (std::vector<float>{0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(floats(mx::tri(3, 3, 0, mx::float32)), (std::vector<float>{1, 0, 0, 1, 1, 0, 1, 1, 1}));
  // triu clears below the diagonal, so element (1, 0) = 2 becomes 0.
  EXPECT_EQ(floats(mx::triu(iota({2, 2}))), (std::vector<float>{0, 1, 0, 3}));
  // A 3-element fill cannot broadcast to {2}.
  EXPECT_THROW(mx::full({2}, mx::array({1.f, 2.f, 3.f})), std::invalid_argument);
  EXPECT_TRUE(evaluated(mx::contiguous(mx::transpose(iota({2, 3})))).flags().row_contiguous);
  mx::array x = iota({2});
  if (onMlxcpu) {  // mlx may share it
    EXPECT_NE(evaluated(mx::copy(x)).data<float>(), evaluated(x).data<float>());
  }
}

}  // namespace
