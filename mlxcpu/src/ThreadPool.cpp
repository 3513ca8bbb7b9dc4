#include "ThreadPool.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>

namespace mlx::core::detail {

namespace {

thread_local bool insidePoolJob = false;

// About 20-50 microseconds of polling.
constexpr int kSpinIterations = 20000;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

int configuredThreads() {
  if (const char* env = std::getenv("VESK_THREADS"); env && *env) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end && *end == '\0' && v >= 1 && v <= 1024) return int(v);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : int(hw);
}

}  // namespace

ThreadPool& ThreadPool::instance() {
  static ThreadPool pool(configuredThreads());
  return pool;
}

ThreadPool::ThreadPool(int threads) {
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::runChunks() {
  std::exception_ptr error;
  for (;;) {
    int64_t b, e;
    const std::function<void(int64_t, int64_t)>* job;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (nextChunk_ >= chunks_) break;
      b = nextChunk_++ * chunk_;
      e = std::min(n_, b + chunk_);
      job = job_;
    }
    try {
      insidePoolJob = true;
      (*job)(b, e);
      insidePoolJob = false;
    } catch (...) {
      insidePoolJob = false;
      if (!error) error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (error && !error_) error_ = error;
    ++finishedChunks_;
    if (unfinishedChunks_.fetch_sub(1) == 1) done_.notify_all();
  }
}

void ThreadPool::workerLoop(int) {
  uint64_t seen = 0;
  for (;;) {
    for (int i = 0; i < kSpinIterations && publishedGeneration_.load(std::memory_order_acquire) == seen; ++i)
      cpuRelax();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++sleepers_;
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      --sleepers_;
      if (stop_) return;
      seen = generation_;
    }
    runChunks();
  }
}

void ThreadPool::parallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  int64_t wanted = std::min<int64_t>((n + grain - 1) / grain, int64_t(size()) * 4);
  if (wanted <= 1 || workers_.empty() || insidePoolJob) {
    fn(0, n);
    return;
  }
  std::unique_lock<std::mutex> submit(submit_, std::try_to_lock);
  if (!submit.owns_lock()) {  // another thread's job holds the pool: work alone rather than wait
    fn(0, n);
    return;
  }
  bool wakeSleepers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &fn;
    n_ = n;
    chunk_ = (n + wanted - 1) / wanted;
    chunks_ = (n + chunk_ - 1) / chunk_;
    nextChunk_ = 0;
    finishedChunks_ = 0;
    unfinishedChunks_.store(chunks_);
    error_ = nullptr;
    ++generation_;
    publishedGeneration_.store(generation_, std::memory_order_release);
    wakeSleepers = sleepers_ > 0;
  }
  if (wakeSleepers) wake_.notify_all();
  runChunks();
  for (int i = 0; i < kSpinIterations && unfinishedChunks_.load(std::memory_order_acquire) > 0; ++i) cpuRelax();
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return finishedChunks_ == chunks_; });
    job_ = nullptr;
    error = error_;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace mlx::core::detail
