// The small blocks recycled per thread: every block is as large as asked for, whichever list it comes from, and
// arrays may be freed on any thread, also after the thread that made them has exited.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <thread>
#include <vector>

#include "BlockCache.h"
#include "TestUtil.h"

namespace {

using mx::detail::giveSmallBlock;
using mx::detail::kSmallBlockBytes;
using mx::detail::takeSmallBlock;

TEST(SmallBlocks, EveryBlockHoldsWhatWasAskedForFreshOrRecycled) {
  // Sizes across every class boundary, given back in a different order than taken, then taken again in a
  // third order, so recycled blocks are handed to requests of other sizes of the same class.
  std::vector<size_t> sizes;
  for (size_t bytes = 1; bytes <= kSmallBlockBytes; bytes += bytes < 256 ? 7 : 61) sizes.push_back(bytes);
  sizes.push_back(kSmallBlockBytes);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::pair<void*, size_t>> taken;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const size_t bytes = sizes[(i * 7 + size_t(round) * 3) % sizes.size()];
      void* p = takeSmallBlock(bytes);
      ASSERT_GE(malloc_usable_size(p), bytes);
      std::memset(p, 0xA5, bytes);
      taken.emplace_back(p, bytes);
    }
    for (size_t i = taken.size(); i-- > 0;) giveSmallBlock(taken[i].first, taken[i].second);
  }
}

TEST(SmallBlocks, AGivenBackBlockIsTheNextOneTakenOfItsClass) {
  void* p = takeSmallBlock(100);
  giveSmallBlock(p, 100);
  void* larger = takeSmallBlock(129);  // the next class up: p is too small for it
  EXPECT_NE(larger, p);
  void* same = takeSmallBlock(128);  // p's class
  EXPECT_EQ(same, p);
  giveSmallBlock(larger, 129);
  giveSmallBlock(same, 128);
}

TEST(SmallBlocks, ArraysOutliveTheThreadThatMadeThemAndDieOnAnother) {
  // More small arrays than a thread keeps blocks for, so both the lists and the C library take them back.
  constexpr int kArrays = 4000;
  std::vector<mx::array> made;
  std::thread([&] {
    for (int i = 0; i < kArrays; ++i) {
      mx::array a = mx::add(farr({float(i), 1.f, 2.f}, {3}), mx::array(0.5f));
      a.eval();
      made.push_back(a);
    }
  }).join();
  for (int i = 0; i < kArrays; i += 997)
    EXPECT_EQ(floats(made[size_t(i)]), (std::vector<float>{float(i) + 0.5f, 1.5f, 2.5f}));
  std::thread([&] { made.clear(); }).join();

  std::vector<mx::array> mine;
  for (int i = 0; i < 64; ++i) mine.push_back(mx::multiply(farr({float(i), 3.f}, {2}), mx::array(2.f)));
  mx::eval(mine);
  EXPECT_EQ(floats(mine[63]), (std::vector<float>{126.f, 6.f}));
}

}  // namespace
