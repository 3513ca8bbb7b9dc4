#include "ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "CpuBudget.h"

namespace mlx::core::detail {

namespace {

thread_local bool insidePoolJob = false;

// How long a thread polls before it sleeps: longer than the longest gap inside a decoding loop (the calling
// thread builds the next step's graph between two evaluations, 100-200 us without a job, and a worker asleep
// then costs the step's first product a wake-up), short enough that an idle worker gives its core back within a
// millisecond.
constexpr auto kSpinTime = std::chrono::microseconds(500);
// The job word's low bits count the workers asked to join (below 1024 threads); the rest is the sequence.
constexpr uint32_t kHelperBits = 10, kHelperMask = (1u << kHelperBits) - 1u;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls until pred() holds or `deadline` has passed; returns pred().
template <typename Pred>
bool spinUntil(std::chrono::steady_clock::time_point deadline, Pred pred) {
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
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { workerLoop(uint32_t(i - 1)); });
}

ThreadPool::~ThreadPool() {
  stop_.store(true);
  job_.fetch_add(1u << kHelperBits);
  for (size_t i = 0; i < workers_.size(); ++i) {
    slots_[i].wake.store(1);
    slots_[i].wake.notify_one();
  }
  for (auto& t : workers_) t.join();
}

void ThreadPool::runChunks() {
  uint32_t ran = 0;
  for (;;) {
    const uint64_t c = claim_.fetch_add(1, std::memory_order_acquire);
    const uint64_t next = c & 0xFFFFFFFFu, chunks = c >> 32;
    if (next >= chunks) break;
    const int64_t b = int64_t(next) * chunk_, e = std::min(n_, b + chunk_);
    insidePoolJob = true;
    try {
      fn_.call(fn_.self, b, e);
    } catch (...) {
      std::lock_guard<std::mutex> lock(errorMutex_);
      if (!error_) error_ = std::current_exception();
    }
    insidePoolJob = false;
    ++ran;
  }
  // After this the job may end and its fields be rewritten: nothing of it is read again.
  if (ran && unfinished_.fetch_sub(ran) == ran && callerSleeping_.load()) unfinished_.notify_one();
}

void ThreadPool::workerLoop(uint32_t index) {
  using Clock = std::chrono::steady_clock;
  uint32_t seen = 0;
  Slot& slot = slots_[index];
  // A worker polls for kSpinTime after the last job it joined; jobs it is not asked to join do not keep it
  // awake.
  auto deadline = Clock::now() + kSpinTime;
  for (;;) {
    uint32_t s = seen;
    if (!spinUntil(deadline, [&] { return (s = job_.load(std::memory_order_acquire)) != seen; })) {
      // Cleared before `sleeping` is set: a late wake from an earlier sleep only makes this one end early.
      slot.wake.store(0);
      slot.sleeping.store(true);
      // Both sequentially consistent, against the caller's store of the job word and its load of `sleeping`.
      if ((s = job_.load()) == seen) slot.wake.wait(0);
      slot.sleeping.store(false);
      s = job_.load(std::memory_order_acquire);
    }
    if (stop_.load()) return;
    seen = s;
    if (index < (s & kHelperMask)) {
      runChunks();
      deadline = Clock::now() + kSpinTime;
    }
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
  unfinished_.store(chunks, std::memory_order_relaxed);
  claim_.store(uint64_t(chunks) << 32, std::memory_order_release);
  // Only the helpers the chunks can keep busy; the lowest-numbered ones, so the same few stay warm.
  const auto helpers = uint32_t(std::min<size_t>(chunks - 1, workers_.size()));
  if (((++seq_) & (~0u >> kHelperBits)) == 0) ++seq_;  // a job word of 0 is every worker's initial "seen"
  // Both sequentially consistent, against a worker's store of `sleeping` and its load of the job word:
  // either it sees the new job or this sees it asleep.
  job_.store(seq_ << kHelperBits | helpers);
  for (uint32_t i = 0; i < helpers; ++i)
    if (slots_[i].sleeping.load()) {
      slots_[i].wake.store(1);
      slots_[i].wake.notify_one();
    }
  runChunks();
  uint32_t left = 0;
  if (!spinUntil(std::chrono::steady_clock::now() + kSpinTime,
                 [&] { return (left = unfinished_.load(std::memory_order_acquire)) == 0; })) {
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
