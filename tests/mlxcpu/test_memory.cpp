// Memory statistics follow the bytes of live array storage.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "TestUtil.h"

TEST(Memory, ActiveAndPeakTrackLiveStorage) {
  if (!onMlxcpu) GTEST_SKIP() << "the figures and reuse of mlxcpu's own allocator";
  size_t before = mx::get_active_memory();
  size_t peakBefore;
  {
    mx::array a = mx::zeros({1024, 256});  // 1 MiB
    EXPECT_EQ(mx::get_active_memory(), before + 1024 * 256 * 4);
    mx::array view = mx::transpose(mx::slice(a, {0, 0}, {10, 10}));
    EXPECT_EQ(mx::get_active_memory(), before + 1024 * 256 * 4);  // views add nothing
    peakBefore = mx::get_peak_memory();
    EXPECT_GE(peakBefore, mx::get_active_memory());
  }
  EXPECT_EQ(mx::get_active_memory(), before);
  EXPECT_GE(mx::get_peak_memory(), peakBefore);
  mx::reset_peak_memory();
  EXPECT_EQ(mx::get_peak_memory(), mx::get_active_memory());
  mx::clear_cache();
  EXPECT_EQ(mx::get_cache_memory(), 0u);
}

TEST(Memory, LimitsReturnThePreviousValue) {
  size_t old = mx::set_memory_limit(12345);
  EXPECT_EQ(mx::get_memory_limit(), 12345u);
  EXPECT_EQ(mx::set_memory_limit(old), 12345u);
  size_t oldCache = mx::set_cache_limit(0);
  EXPECT_EQ(mx::set_cache_limit(oldCache), 0u);
}

TEST(Memory, EvalAndDevicesAreAcceptedAndHarmless) {
  mx::array a = mx::add(mx::array({1.f}), mx::array({2.f}), mx::Device::cpu);
  mx::eval(a);
  mx::eval(std::vector<mx::array>{a, a});
  mx::async_eval(a);
  a.eval();
  EXPECT_EQ(a.item<float>(), 3.f);
  EXPECT_EQ(mx::sum(a, false, mx::default_stream(mx::Device::cpu)).item<float>(), 3.f);
  EXPECT_TRUE(mx::is_available(mx::Device::cpu));
  EXPECT_FALSE(mx::is_available(mx::Device::gpu));
  mx::StreamContext ctx(mx::Device::cpu);
  EXPECT_EQ(mx::default_device(), mx::Device(mx::Device::cpu));
}

TEST(Memory, FreedBuffersAreCachedForReuseWithinTheLimit) {
  if (!onMlxcpu) GTEST_SKIP() << "the figures and reuse of mlxcpu's own allocator";
  mx::clear_cache();
  const float* first;
  {
    mx::array a = evaluated(mx::ones({512, 512}));
    first = a.data<float>();
  }
  EXPECT_EQ(mx::get_cache_memory(), 512u * 512 * 4);
  {
    mx::array b = evaluated(mx::ones({512, 512}));  // same size: the cached block comes back
    EXPECT_EQ(b.data<float>(), first);
    EXPECT_EQ(mx::get_cache_memory(), 0u);
  }
  size_t old = mx::set_cache_limit(0);  // a zero limit empties and disables the cache
  EXPECT_EQ(mx::get_cache_memory(), 0u);
  { mx::array c = evaluated(mx::ones({512, 512})); }
  EXPECT_EQ(mx::get_cache_memory(), 0u);
  mx::set_cache_limit(old);
}

namespace {

constexpr size_t kMiB = size_t(1) << 20;

// A float32 array of exactly `bytes` (a multiple of 4) that has been written, so its block is a dirty one.
mx::array filled(size_t bytes) { return evaluated(mx::full({int(bytes / 4)}, mx::array(7.f))); }

size_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

}  // namespace

TEST(Memory, CachedBlocksServeSmallerRequests) {
  if (!onMlxcpu) GTEST_SKIP() << "the figures and reuse of mlxcpu's own allocator";
  mx::clear_cache();
  struct Case {
    size_t freed, asked;
    bool reused;
  };
  const Case cases[] = {
      {1 * kMiB, 1 * kMiB, true},
      {1 * kMiB, 1 * kMiB - 4096, true},      // same size class
      {1 * kMiB, 900 * 1024, true},           // two classes down
      {1 * kMiB, 512 * 1024, true},           // a mapping of its own, cut down to the request
      {4 * kMiB, 300 * 1024, true},
      {1 * kMiB, 1 * kMiB + 4096, false},     // too small
      {64 * 1024, 60 * 1024, true},
      {128 * 1024, 64 * 1024, false},         // a heap block cannot be cut: half of it would sit idle
  };
  for (const auto& c : cases) {
    const void* freedAt;
    {
      mx::array a = filled(c.freed);
      freedAt = a.data<void>();
    }
    const size_t cached = mx::get_cache_memory();
    EXPECT_GE(cached, c.freed);
    {
      mx::array b = filled(c.asked);
      EXPECT_EQ(b.data<void>() == freedAt, c.reused) << c.freed << " -> " << c.asked;
      // A block that serves a request leaves the cache whole, the tail of a cut one included.
      EXPECT_EQ(cached - mx::get_cache_memory() >= c.freed, c.reused) << c.freed << " -> " << c.asked;
    }
    mx::clear_cache();
  }
}

TEST(Memory, ACutBlockGivesItsTailBackToTheSystem) {
  if (!onMlxcpu) GTEST_SKIP() << "the figures and reuse of mlxcpu's own allocator";
  mx::clear_cache();
  { mx::array large = filled(32 * kMiB); }  // written, so every page of it is resident while it is cached
  const size_t resident = residentBytes();
  mx::array small = filled(1 * kMiB);
  EXPECT_EQ(mx::get_cache_memory(), 0u);
  EXPECT_LT(residentBytes(), resident - 24 * kMiB);
  mx::clear_cache();
}

TEST(Memory, GrowingBufferRecyclesFreedBlocks) {
  if (!onMlxcpu) GTEST_SKIP() << "the figures and reuse of mlxcpu's own allocator";
  mx::clear_cache();
  // A key-value cache rebuilt by concatenation, one position (16 heads x 64 floats, 4 KiB) per step: the
  // block freed one step is a little smaller than the next request, yet should serve it.
  const mx::array step = mx::full({1, 16, 1, 64}, mx::array(1.f));
  mx::array cache = step;
  std::set<const void*> seen;
  int recycled = 0, steps = 0;
  for (int i = 0; i < 400; ++i) {
    cache = evaluated(mx::concatenate({cache, step}, 2));
    if (i < 8) continue;  // below the cached sizes
    ++steps;
    recycled += !seen.insert(cache.data<void>()).second;
  }
  EXPECT_EQ(cache.shape(2), 401);
  EXPECT_EQ(floats(mx::sum(cache))[0], 401.f * 16 * 64);
  EXPECT_GT(recycled, steps * 3 / 4);
  mx::clear_cache();
}

TEST(Memory, CacheIsBoundedByActiveMemoryAndEvictsOldestFirst) {
  if (!onMlxcpu) GTEST_SKIP() << "the figures and reuse of mlxcpu's own allocator";
  mx::clear_cache();
  const size_t old = mx::set_cache_limit(size_t(1) << 30);
  {
    // Far more freed than active: the cache keeps no more than the larger of a floor and the active memory.
    std::vector<mx::array> freed;
    for (int i = 0; i < 20; ++i) freed.push_back(filled(16 * kMiB));
    freed.clear();
    EXPECT_LE(mx::get_cache_memory(), std::max<size_t>(256 * kMiB, mx::get_active_memory()));
    EXPECT_GT(mx::get_cache_memory(), 0u);
  }
  mx::clear_cache();
  mx::set_cache_limit(3 * kMiB);
  {
    mx::array a = filled(kMiB), b = filled(kMiB + kMiB / 2), c = filled(kMiB / 2), d = filled(kMiB);
    a = mx::array(0.f);  // freed in the order a, b, c, d; d pushes out a, the oldest
    b = mx::array(0.f);
    c = mx::array(0.f);
    d = mx::array(0.f);
  }
  EXPECT_EQ(mx::get_cache_memory(), 3 * kMiB);  // b, c, d
  {
    mx::array again = filled(kMiB + kMiB / 2);  // b's block
    EXPECT_EQ(mx::get_cache_memory(), 3 * kMiB / 2);
  }
  mx::set_cache_limit(kMiB);  // lowering the limit evicts down to it at once
  EXPECT_LE(mx::get_cache_memory(), kMiB);
  mx::set_cache_limit(old);
  mx::clear_cache();
}

TEST(Memory, ZerosAreZeroWhateverBlockTheyGet) {
  struct Case {
    const char* name;
    mx::Shape shape;
    mx::Dtype dtype;
  };
  const Case cases[] = {
      {"tiny", {3}, mx::float32},          {"below the cache", {3000}, mx::int32},
      {"cached size", {40000}, mx::float32}, {"mapped size", {300000}, mx::float16},
      {"large", {1024, 2048}, mx::float32},  {"empty", {0, 5}, mx::float32},
  };
  for (const auto& c : cases) {
    mx::array dirty = evaluated(mx::ones(c.shape, c.dtype));  // a written block of the same size, freed into the cache
    dirty = mx::array(0.f);
    mx::array z = mx::zeros(c.shape, c.dtype);
    ASSERT_EQ(z.shape(), c.shape) << c.name;
    ASSERT_EQ(z.dtype(), c.dtype) << c.name;
    for (float v : floats(z)) ASSERT_EQ(v, 0.f) << c.name;
    mx::array shifted = mx::add(z, mx::array(2.f));  // a usable buffer, not just readable
    EXPECT_EQ(floats(mx::sum(shifted))[0], 2.f * float(z.size())) << c.name;
  }
}

TEST(Memory, LargeZerosTakeNoResidentMemoryUntilWritten) {
  if (!onMlxcpu) GTEST_SKIP() << "the figures and reuse of mlxcpu's own allocator";
  const size_t before = residentBytes();
  std::vector<mx::array> params;
  for (int i = 0; i < 16; ++i) params.push_back(mx::zeros({2048, 2048}));  // 256 MiB of parameters
  EXPECT_LT(residentBytes(), before + 32 * kMiB);
  EXPECT_GE(mx::get_active_memory(), 256 * kMiB);
  params.clear();
  mx::clear_cache();
}

TEST(Memory, ClearCacheGivesHeapBlocksBackToTheSystem) {
  if (!onMlxcpu) GTEST_SKIP() << "the figures and reuse of mlxcpu's own allocator";
  mx::clear_cache();
  // 32 MiB of cached sizes below the mapped ones, so they come from the C library's heap; a small live
  // allocation after each keeps them from merging into the heap's top, which the C library would give back
  // on its own.
  std::vector<mx::array> blocks;
  std::vector<std::unique_ptr<char[]>> pins;
  for (int i = 0; i < 512; ++i) {
    blocks.push_back(filled(64 * 1024));
    pins.push_back(std::make_unique<char[]>(512));
  }
  const size_t resident = residentBytes();
  blocks.clear();
  EXPECT_GE(mx::get_cache_memory(), 32 * kMiB);
  mx::clear_cache();
  EXPECT_EQ(mx::get_cache_memory(), 0u);
  EXPECT_LT(residentBytes(), resident - 24 * kMiB);
}
