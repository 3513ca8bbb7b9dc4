#include "ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "CpuBudget.h"

namespace mlx::core::detail {

namespace {

thread_local bool insidePoolJob = false;

// How long a thread polls before it sleeps: longer than the gap between the operations of a decode step,
// short enough that an idle worker gives its core back at once on a shared machine.
constexpr auto kSpinTime = std::chrono::microseconds(100);
constexpr uint64_t kFieldMask = 0xFFFF;  // chunk counts are below 4 * 1024 threads

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls until pred() holds or the spin time is over; returns pred().
template <typename Pred>
bool spinUntil(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
  for (unsigned i = 1;; ++i) {
    if (pred()) return true;
    cpuRelax();
    if (i % 32 == 0 && std::chrono::steady_clock::now() > deadline) return pred();
  }
}

int configuredThreads() {
  if (const char* env = std::getenv("VESK_THREADS"); env && *env) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end && *end == '\0' && v >= 1 && v <= 1024) return int(v);
  }
  return usableCores();
}

}  // namespace

ThreadPool& ThreadPool::instance() {
  static ThreadPool pool(configuredThreads());
  return pool;
}

ThreadPool::ThreadPool(int threads) : slots_(new Slot[size_t(std::max(threads - 1, 0))]) {
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { workerLoop(slots_[size_t(i - 1)]); });
}

ThreadPool::~ThreadPool() {
  stop_.store(true);
  for (size_t i = 0; i < workers_.size(); ++i) {
    slots_[i].signal.fetch_add(1);
    slots_[i].signal.notify_one();
  }
  for (auto& t : workers_) t.join();
}

void ThreadPool::runChunks(uint32_t seq) {
  uint64_t c = claim_.load(std::memory_order_acquire);
  for (;;) {
    if (uint32_t(c >> 32) != seq) return;
    const uint64_t next = c & kFieldMask, chunks = (c >> 16) & kFieldMask;
    if (next >= chunks) return;
    if (!claim_.compare_exchange_weak(c, c + 1, std::memory_order_acquire)) continue;
    const int64_t b = int64_t(next) * chunk_, e = std::min(n_, b + chunk_);
    insidePoolJob = true;
    try {
      fn_.call(fn_.self, b, e);
    } catch (...) {
      std::lock_guard<std::mutex> lock(errorMutex_);
      if (!error_) error_ = std::current_exception();
    }
    insidePoolJob = false;
    // After this the job may end and its fields be rewritten: nothing of it is read again.
    if (unfinished_.fetch_sub(1) == 1 && callerSleeping_.load()) unfinished_.notify_one();
    c = claim_.load(std::memory_order_acquire);
  }
}

void ThreadPool::workerLoop(Slot& slot) {
  uint32_t seen = 0;
  for (;;) {
    uint32_t s = seen;
    if (!spinUntil([&] { return (s = slot.signal.load(std::memory_order_acquire)) != seen; })) {
      slot.sleeping.store(true);
      slot.signal.wait(seen);
      slot.sleeping.store(false);
      s = slot.signal.load(std::memory_order_acquire);
    }
    if (stop_.load()) return;
    seen = s;
    runChunks(s);
  }
}

void ThreadPool::run(int64_t n, int64_t grain, ChunkFn fn) {
  if (n <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  const int64_t wanted = std::min<int64_t>((n + grain - 1) / grain, int64_t(size()) * 4);
  if (wanted <= 1 || workers_.empty() || insidePoolJob) {
    fn.call(fn.self, 0, n);
    return;
  }
  std::unique_lock<std::mutex> submit(submit_, std::try_to_lock);
  if (!submit.owns_lock()) {  // another thread's job holds the pool: work alone rather than wait
    fn.call(fn.self, 0, n);
    return;
  }
  fn_ = fn;
  n_ = n;
  chunk_ = (n + wanted - 1) / wanted;
  const auto chunks = uint32_t((n + chunk_ - 1) / chunk_);
  error_ = nullptr;
  if (++seq_ == 0) ++seq_;  // 0 is every worker's initial "seen"
  const uint32_t seq = seq_;
  unfinished_.store(chunks, std::memory_order_relaxed);
  claim_.store(uint64_t(seq) << 32 | uint64_t(chunks) << 16, std::memory_order_release);
  // Wake only the helpers the chunks can keep busy; the lowest-numbered ones, so the same few stay warm.
  const size_t helpers = std::min<size_t>(chunks - 1, workers_.size());
  for (size_t i = 0; i < helpers; ++i) {
    // Both sequentially consistent, against the worker's store of `sleeping` and its load of `signal`:
    // either it sees the new job or this sees it asleep.
    slots_[i].signal.store(seq);
    if (slots_[i].sleeping.load()) slots_[i].signal.notify_one();
  }
  runChunks(seq);
  uint32_t left = 0;
  if (!spinUntil([&] { return (left = unfinished_.load(std::memory_order_acquire)) == 0; })) {
    callerSleeping_.store(true);
    while ((left = unfinished_.load()) != 0) unfinished_.wait(left);
    callerSleeping_.store(false);
  }
  if (error_) {
    std::exception_ptr error = error_;
    error_ = nullptr;
    std::rethrow_exception(error);
  }
}

}  // namespace mlx::core::detail
