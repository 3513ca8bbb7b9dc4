// The Shape and Strides container: its elements stay intact as it outgrows its inline room and as it is
// copied, moved, grown and shrunk in the middle.
#include <gtest/gtest.h>

#include <numeric>
#include <utility>
#include <vector>

#include "TestUtil.h"

namespace {

std::vector<int64_t> elements(const mx::Strides& s) { return std::vector<int64_t>(s.begin(), s.end()); }

std::vector<int64_t> counting(int64_t n) {
  std::vector<int64_t> v(size_t(n), 0);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// Lengths on both sides of the ten elements real mlx keeps inline.
class SmallVectorLength : public ::testing::TestWithParam<int> {};

TEST_P(SmallVectorLength, GrowsCopiesAndMovesWithItsElements) {
  const int n = GetParam();
  mx::Strides grown;
  for (int64_t i = 0; i < n; ++i) grown.push_back(i);
  ASSERT_EQ(elements(grown), counting(n));

  mx::Strides copy = grown;
  EXPECT_EQ(copy, grown);
  mx::Strides assigned{99};
  assigned = grown;
  EXPECT_EQ(elements(assigned), counting(n));

  mx::Strides moved = std::move(copy);
  EXPECT_EQ(elements(moved), counting(n));
  mx::Strides moveAssigned(3, 7);
  moveAssigned = std::move(moved);
  EXPECT_EQ(elements(moveAssigned), counting(n));

  // A copy is its own: changing it leaves the source as it was.
  assigned.push_back(-1);
  assigned[0] = 42;
  EXPECT_EQ(elements(grown), counting(n));
  EXPECT_NE(assigned, grown);
}

INSTANTIATE_TEST_SUITE_P(Lengths, SmallVectorLength, ::testing::Values(0, 1, 10, 11, 25));

TEST(SmallVector, InsertsAndErasesInTheMiddleAcrossTheInlineRoom) {
  mx::Strides s(8, 1);
  s.insert(s.begin() + 2, 5, 7);
  EXPECT_EQ(elements(s), (std::vector<int64_t>{1, 1, 7, 7, 7, 7, 7, 1, 1, 1, 1, 1, 1}));
  const std::vector<int64_t> more{4, 5, 6};
  s.insert(s.end() - 1, more.begin(), more.end());
  EXPECT_EQ(elements(s), (std::vector<int64_t>{1, 1, 7, 7, 7, 7, 7, 1, 1, 1, 1, 1, 4, 5, 6, 1}));
  s.erase(s.begin() + 1, s.begin() + 7);
  EXPECT_EQ(elements(s), (std::vector<int64_t>{1, 1, 1, 1, 1, 1, 4, 5, 6, 1}));
  s.erase(s.begin());
  s.resize(12, 3);
  EXPECT_EQ(elements(s), (std::vector<int64_t>{1, 1, 1, 1, 1, 4, 5, 6, 1, 3, 3, 3}));
  s.resize(2);
  EXPECT_EQ(elements(s), (std::vector<int64_t>{1, 1}));
}

TEST(SmallVector, ShapesBuiltFromRangesCompareByElements) {
  const mx::Shape shape{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  const mx::Shape tail(shape.begin() + 9, shape.end()), reversed(shape.rbegin(), shape.rend());
  EXPECT_EQ(tail, (mx::Shape{11, 12, 13}));
  EXPECT_EQ(reversed.front(), 13);
  EXPECT_EQ(reversed.back(), 2);
  EXPECT_NE(tail, (mx::Shape{11, 12}));
  EXPECT_EQ(mx::Shape(shape.begin(), shape.end()), shape);
}

}  // namespace
