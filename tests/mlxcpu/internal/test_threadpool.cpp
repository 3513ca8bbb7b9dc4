// The shared thread pool: coverage of the range, nesting, errors, and concurrent submitters.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ThreadPool.h"

namespace {

using mlx::core::detail::ThreadPool;

TEST(ThreadPool, VisitsEveryIndexExactlyOnce) {
  for (int64_t n : {0, 1, 7, 1000, 100003}) {
    for (int64_t grain : {1, 64, 1 << 20}) {
      std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
      ThreadPool::instance().parallelFor(n, grain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) hits[size_t(i)]++;
      });
      for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[size_t(i)].load(), 1) << "n=" << n << " grain=" << grain;
    }
  }
}

// With every core kept busy by other threads, workers are often descheduled mid-job and come back after their
// job has ended, or after the next one began: every index must still be visited once per job.
TEST(ThreadPool, VisitsEveryIndexOnceWhileTheCoresAreBusy) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> hogs;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    hogs.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  auto& pool = ThreadPool::instance();
  const int64_t n = 4 * pool.size() + 3;
  std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
  for (int round = 1; round <= 2000; ++round) {
    pool.parallelFor(n, 1, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) hits[size_t(i)]++;
    });
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[size_t(i)].load(), round) << "index " << i;
  }
  stop.store(true);
  for (auto& t : hogs) t.join();
}

// Each thread starts on a range of its own; a thread that stalls in its first chunk must not keep the rest of
// its range from running: the others take them, and the stalled chunk sees every other chunk finish. The
// caller's first chunk waits for a worker to stall, so the case is always the one under test.
TEST(ThreadPool, ARangeOfAStalledThreadIsTakenByTheOthers) {
  auto& pool = ThreadPool::instance();
  if (pool.size() < 2) GTEST_SKIP() << "a pool of one thread has no workers";
  const auto caller = std::this_thread::get_id();
  const int64_t n = 4 * pool.size();
  std::atomic<int64_t> finished{0};
  std::atomic<bool> stalled{false}, callerWaited{false}, tookOver{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const auto waitFor = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  pool.parallelFor(n, 1, [&](int64_t, int64_t) {
    if (std::this_thread::get_id() == caller) {
      if (!callerWaited.exchange(true)) waitFor([&] { return stalled.load(); });
    } else if (!stalled.exchange(true)) {
      waitFor([&] { return finished.load() == n - 1; });
      tookOver.store(finished.load() == n - 1);
    }
    finished++;
  });
  EXPECT_EQ(finished.load(), n);
  ASSERT_TRUE(stalled.load()) << "no worker ran a chunk";
  EXPECT_TRUE(tookOver.load());
}

// Workers that found no job for longer than they poll sleep; the next job that needs them must wake them, or
// the caller ends up doing all of it alone.
TEST(ThreadPool, SleepingWorkersJoinTheNextJob) {
  auto& pool = ThreadPool::instance();
  if (pool.size() < 2) GTEST_SKIP() << "a pool of one thread has no workers";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::mutex mutex;
  std::set<std::thread::id> threads;
  const auto joined = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return threads.size();
  };
  // Each chunk waits for a second thread to take one, for a few seconds at most in all.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  pool.parallelFor(2 * pool.size(), 1, [&](int64_t, int64_t) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    while (joined() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  });
  EXPECT_GE(joined(), 2u);
}

TEST(ThreadPool, NestedCallsRunInline) {
  std::atomic<int64_t> total{0};
  ThreadPool::instance().parallelFor(64, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i)
      ThreadPool::instance().parallelFor(100, 1, [&](int64_t b2, int64_t e2) { total += e2 - b2; });
  });
  EXPECT_EQ(total.load(), 6400);
}

TEST(ThreadPool, ErrorsReachTheCaller) {
  EXPECT_THROW(ThreadPool::instance().parallelFor(1000, 1,
                                                  [&](int64_t, int64_t e) {
                                                    // Whatever the chunking (one chunk on a pool of one).
                                                    if (e > 500) throw std::runtime_error("boom");
                                                  }),
               std::runtime_error);
  // The pool still works afterwards.
  std::atomic<int64_t> n{0};
  ThreadPool::instance().parallelFor(1000, 1, [&](int64_t b, int64_t e) { n += e - b; });
  EXPECT_EQ(n.load(), 1000);
}

TEST(ThreadPool, ConcurrentSubmittersEachGetTheirWorkDone) {
  std::vector<std::thread> threads;
  std::atomic<int64_t> total{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int r = 0; r < 50; ++r)
        ThreadPool::instance().parallelFor(1000, 10, [&](int64_t b, int64_t e) { total += e - b; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(total.load(), 4 * 50 * 1000);
}

}  // namespace
