// Memory statistics follow the bytes of live array storage.
#include <gtest/gtest.h>

#include "TestUtil.h"

TEST(Memory, ActiveAndPeakTrackLiveStorage) {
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
  mx::clear_cache();
  const float* first;
  {
    mx::array a = mx::zeros({512, 512});
    first = a.data<float>();
  }
  EXPECT_EQ(mx::get_cache_memory(), 512u * 512 * 4);
  {
    mx::array b = mx::ones({512, 512});  // same size: the cached block comes back
    EXPECT_EQ(b.data<float>(), first);
    EXPECT_EQ(mx::get_cache_memory(), 0u);
  }
  size_t old = mx::set_cache_limit(0);  // a zero limit empties and disables the cache
  EXPECT_EQ(mx::get_cache_memory(), 0u);
  { mx::array c = mx::zeros({512, 512}); }
  EXPECT_EQ(mx::get_cache_memory(), 0u);
  mx::set_cache_limit(old);
}
