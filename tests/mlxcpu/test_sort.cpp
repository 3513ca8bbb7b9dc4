// Sorting and selection against std::stable_sort / std::nth_element references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "TestUtil.h"

namespace {

// Ramp values with every fifth element forced to 0.5 give ties at indices 0, 5, 10, 15 and 20. In
// the 4×6 layout, row 0 holds two of them (columns 0 and 5), so sorting along axis 1 can show
// whether tied elements keep their original order.
TEST(Sort, ValuesAndStableIndicesAlongEachAxis) {
  std::vector<float> v = ramp(4 * 6, 11);
  for (size_t i = 0; i < v.size(); i += 5) v[i] = 0.5f;  // ties, to expose an unstable argsort
  mx::array x = farr(v, {4, 6});
  for (int axis : {0, 1, -1}) {
    // Maps a negative axis onto the rank-2 array, so axis -1 is checked against the same reference
    // as axis 1.
    int ax = axis < 0 ? axis + 2 : axis;
    auto sorted = floats(mx::sort(x, axis));
    auto order = values<uint32_t>(mx::argsort(x, axis));
    // Along axis 1 there are 4 rows of 6 elements each. Along axis 0 there are 6 columns of 4
    // elements each.
    int n = ax == 1 ? 6 : 4, lines = ax == 1 ? 4 : 6;
    for (int l = 0; l < lines; ++l) {
      // Maps position i within line l to its row-major flat index. For example, along axis 0 with
      // column l=2 and i=3, the index is 3*6+2 = 20.
      auto at = [&](int i) { return ax == 1 ? l * 6 + i : i * 6 + l; };
      std::vector<uint32_t> want(static_cast<size_t>(n));
      std::iota(want.begin(), want.end(), 0u);
      // A stable sort of positions gives the expected argsort. Tied values keep ascending index
      // order, so an argsort that reorders ties fails here.
      std::stable_sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) { return v[size_t(at(int(a)))] < v[size_t(at(int(b)))]; });
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(order[size_t(at(i))], want[size_t(i)]) << "axis " << axis;
        // The sorted value at position i must be the original value that the reference order puts
        // at i.
        ASSERT_EQ(sorted[size_t(at(i))], v[size_t(at(int(want[size_t(i)])))]) << "axis " << axis;
      }
    }
  }
  // With no axis, the sort runs over the whole array and gives 0,1,2,3. Sorting each row would
  // give 1,3,0,2 instead.
  EXPECT_EQ(floats(mx::sort(mx::array({3.f, 1.f, 2.f, 0.f}, {2, 2}))), (std::vector<float>{0, 1, 2, 3}));
}

TEST(Sort, ResultsAreComputedOnlyWhenEvaluated) {
  // The input is evaluated before the ops are built, so each case's unavailability comes only from
  // its own sort-type op.
  const mx::array x = evaluated(farr(ramp(2 * 8, 13), {2, 8}));
  const std::pair<const char*, mx::array> cases[] = {
      {"sort", mx::sort(x, 1)},           {"argsort", mx::argsort(x, 0)},
      {"partition", mx::partition(x, 3, 1)}, {"argpartition", mx::argpartition(x, -2)},
      {"topk", mx::topk(x, 2, 1)},
  };
  // Each result must stay unavailable when it is built and become available once evaluated.
  for (const auto& [name, r] : cases) {
    EXPECT_FALSE(r.is_available()) << name;
    EXPECT_TRUE(evaluated(r).is_available()) << name;
  }
  // An axis of length 8 allows kth values from 0 to 7.
  EXPECT_THROW(mx::partition(x, 8, 1), std::invalid_argument);  // the shape alone rules out kth
}

TEST(Sort, NanGoesLast) {
  // The three finite values fill positions 0 to 2 in ascending order, so the NaN must land in
  // position 3.
  auto s = floats(mx::sort(mx::array({2.f, std::nanf(""), -1.f, 0.f})));
  EXPECT_EQ(s[0], -1.f);
  EXPECT_EQ(s[2], 2.f);
  EXPECT_TRUE(std::isnan(s[3]));
  // Index 2 holds -1 and index 0 holds 2. The NaN's index, 1, must come last.
  EXPECT_EQ(values<uint32_t>(mx::argsort(mx::array({2.f, std::nanf(""), -1.f}))), (std::vector<uint32_t>{2, 0, 1}));
}

TEST(TopK, TheKLargestInAnyOrder) {
  std::vector<float> v = ramp(3 * 50, 12);
  mx::array x = farr(v, {3, 50});
  // k=49 is one less than the row length of 50.
  for (int k : {1, 5, 49}) {
    mx::array t = mx::topk(x, k, -1);
    ASSERT_EQ(t.shape(), (mx::Shape{3, k}));
    auto got = floats(t);
    for (int r = 0; r < 3; ++r) {
      // Row r occupies flat positions 50r to 50r+49 of the input and k positions of the result.
      // Both are sorted descending through reverse iterators, so the order topk returns does not
      // matter.
      std::vector<float> row(v.begin() + r * 50, v.begin() + r * 50 + 50), mine(got.begin() + r * k, got.begin() + r * k + k);
      std::sort(row.rbegin(), row.rend());
      std::sort(mine.rbegin(), mine.rend());
      ASSERT_EQ(mine, std::vector<float>(row.begin(), row.begin() + k)) << "k=" << k;
    }
  }
  // When k equals the axis length, the input array itself comes back, with the same id.
  EXPECT_EQ(mx::topk(x, 50, 1).id(), x.id());
  // Axis 0 has length 3, so k=2 there gives shape {2, 50}.
  EXPECT_EQ(mx::topk(x, 2, 0).shape(), (mx::Shape{2, 50}));
  EXPECT_THROW(mx::topk(x, 51, 1), std::invalid_argument);
  EXPECT_THROW(mx::topk(x, -1, 1), std::invalid_argument);
  // k=0 is allowed and yields an empty {3, 0} array.
  mx::array none = mx::topk(x, 0, 1);
  EXPECT_EQ(none.shape(), (mx::Shape{3, 0}));
  EXPECT_EQ(floats(none), std::vector<float>{});
}

TEST(Partition, KthElementInPlaceWithSmallerBefore) {
  std::vector<float> v = ramp(40, 13);
  mx::array x = farr(v, {40});
  for (int kth : {0, 7, 39, -3}) {
    // kth=-3 counts from the end, which gives position 37 of 40.
    int k = kth < 0 ? kth + 40 : kth;
    auto p = floats(mx::partition(x, kth));
    auto idx = values<uint32_t>(mx::argpartition(x, kth));
    std::vector<float> s = v;
    std::sort(s.begin(), s.end());
    // The kth position must hold exactly the value a full sort puts there.
    EXPECT_EQ(p[size_t(k)], s[size_t(k)]);
    // The index at position k must point back to that same value in the input.
    EXPECT_EQ(v[idx[size_t(k)]], s[size_t(k)]);
    // Elements before k must be no greater, and elements after k no smaller. Ties are allowed, and
    // order within each side is free.
    for (int i = 0; i < 40; ++i) {
      if (i < k) {
        ASSERT_LE(p[size_t(i)], p[size_t(k)]);
      }
      if (i > k) {
        ASSERT_GE(p[size_t(i)], p[size_t(k)]);
      }
    }
  }
  // kth=40 equals the length, one past the last valid position.
  EXPECT_THROW(mx::partition(x, 40), std::invalid_argument);
}

}  // namespace
