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
// How long the caller, done with its own chunks, leaves the helpers' chunks to them: a polling helper starts
// within a microsecond, a sleeping one needs tens.
constexpr auto kStealTime = std::chrono::microseconds(30);
constexpr uint64_t kFieldMask = 0xFFFF;  // chunk counts are below 4 * 1024 threads

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls until pred() holds or `time` is over; returns pred().
template <typename Pred>
bool spinUntil(Pred pred, std::chrono::microseconds time = kSpinTime) {
  const auto deadline = std::chrono::steady_clock::now() + time;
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
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { workerLoop(size_t(i - 1)); });
}

ThreadPool::~ThreadPool() {
  stop_.store(true);
  for (size_t i = 0; i < workers_.size(); ++i) {
    slots_[i].signal.fetch_add(1);
    slots_[i].signal.notify_one();
  }
  for (auto& t : workers_) t.join();
}

void ThreadPool::runChunk(int64_t chunk) {
  const int64_t b = chunk * chunk_, e = std::min(n_, b + chunk_);
  insidePoolJob = true;
  try {
    fn_.call(fn_.self, b, e);
  } catch (...) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (!error_) error_ = std::current_exception();
  }
  insidePoolJob = false;
}

void ThreadPool::wakeCaller() {
  // Sequentially consistent, against the caller's store of `callerSleeping_` and its loads of the progress:
  // either it sees this chunk done or this sees it asleep.
  if (callerSleeping_.load()) {
    callerWake_.fetch_add(1);
    callerWake_.notify_one();
  }
}

bool ThreadPool::runOwned(size_t index, uint32_t seq) {
  Slot& slot = slots_[index];
  // A claim for this job succeeds only over an earlier one: a worker still holding an old sequence number
  // finds a later one here and leaves the fields, which may already be another job's, alone.
  uint32_t v = slot.claimed.load(std::memory_order_acquire);
  do {
    if (int32_t(v - seq) >= 0) return false;
  } while (!slot.claimed.compare_exchange_weak(v, seq, std::memory_order_acq_rel));
  runChunk(int64_t(index) + 1);
  // After this the job may end and its fields be rewritten: nothing of it is read again.
  slot.done.store(seq);
  wakeCaller();
  return true;
}

void ThreadPool::runShared(uint32_t seq) {
  uint64_t c = claim_.load(std::memory_order_acquire);
  for (;;) {
    if (uint32_t(c >> 32) != seq) return;
    const uint64_t next = c & kFieldMask, chunks = (c >> 16) & kFieldMask;
    if (next >= chunks) return;
    if (!claim_.compare_exchange_weak(c, c + 1, std::memory_order_acquire)) continue;
    runChunk(int64_t(next));
    if (unfinished_.fetch_sub(1) == 1) wakeCaller();
    c = claim_.load(std::memory_order_acquire);
  }
}

bool ThreadPool::finished(uint32_t seq, size_t helpers) const {
  if (unfinished_.load() != 0) return false;
  for (size_t i = 0; i < helpers; ++i)
    if (slots_[i].done.load() != seq) return false;
  return true;
}

void ThreadPool::workerLoop(size_t index) {
  Slot& slot = slots_[index];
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
    runOwned(index, s);
    runShared(s);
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
  // Chunk 0 is the caller's, chunk i + 1 helper i's; the rest go to whoever comes first.
  const size_t helpers = std::min<size_t>(chunks - 1, workers_.size());
  const auto firstRound = uint32_t(helpers + 1);
  error_ = nullptr;
  if (++seq_ == 0) ++seq_;  // 0 is every worker's initial "seen"
  const uint32_t seq = seq_;
  unfinished_.store(chunks - firstRound, std::memory_order_relaxed);
  claim_.store(uint64_t(seq) << 32 | uint64_t(chunks) << 16 | firstRound, std::memory_order_release);
  // The lowest-numbered helpers, so the same few stay warm. A helper found asleep needs tens of microseconds
  // to wake: the caller takes its chunk as soon as it is done with its own.
  uint64_t asleep = 0;
  for (size_t i = 0; i < helpers; ++i) {
    slots_[i].claimed.store(seq - 1, std::memory_order_relaxed);
    // Both sequentially consistent, against the worker's store of `sleeping` and its load of `signal`:
    // either it sees the new job or this sees it asleep.
    slots_[i].signal.store(seq);
    if (slots_[i].sleeping.load()) {
      slots_[i].signal.notify_one();
      if (i < 64) asleep |= uint64_t(1) << i;
    }
  }
  runChunk(0);
  runShared(seq);
  for (size_t i = 0; asleep != 0; ++i, asleep >>= 1)
    if (asleep & 1) runOwned(i, seq);
  const auto done = [&] { return finished(seq, helpers); };
  if (!spinUntil(done, kStealTime)) {
    for (size_t i = 0; i < helpers; ++i) runOwned(i, seq);
    if (!spinUntil(done)) {
      callerSleeping_.store(true);
      for (;;) {
        const uint32_t w = callerWake_.load();
        if (done()) break;
        callerWake_.wait(w);
      }
      callerSleeping_.store(false);
    }
  }
  if (error_) {
    std::exception_ptr error = error_;
    error_ = nullptr;
    std::rethrow_exception(error);
  }
}

}  // namespace mlx::core::detail
