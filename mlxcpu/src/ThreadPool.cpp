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
// A pool has at most kMaxThreads threads, so a job's helpers and its chunks (four a thread) fit the job word's
// 16-bit fields.
constexpr int kMaxThreads = 1 << 10;

uint32_t sequenceOf(uint64_t word) { return uint32_t(word >> 32); }
uint32_t chunksOf(uint64_t job) { return uint32_t(job >> 16) & 0xFFFFu; }
uint32_t helpersOf(uint64_t job) { return uint32_t(job) & 0xFFFFu; }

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
    if (end && *end == '\0' && v >= 1 && v <= kMaxThreads) return int(v);
  }
  return std::min(usableCores(), kMaxThreads);
}

}  // namespace

ThreadPool& ThreadPool::instance() {
  static ThreadPool pool(configuredThreads());
  return pool;
}

ThreadPool::ThreadPool(int threads) : slots_(new Slot[size_t(std::max(threads, 1))]) {
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { workerLoop(uint32_t(i - 1)); });
}

ThreadPool::~ThreadPool() {
  stop_.store(true);
  job_.word.fetch_add(uint64_t(1) << 32);
  for (size_t i = 1; i <= workers_.size(); ++i) {
    slots_[i].wake.store(1);
    slots_[i].wake.notify_one();
  }
  for (auto& t : workers_) t.join();
}

bool ThreadPool::runChunk(uint64_t job, uint32_t k) {
  const uint32_t seq = sequenceOf(job), participants = helpersOf(job) + 1, chunks = chunksOf(job);
  const uint64_t begin = uint64_t(k) * chunks / participants, end = uint64_t(k + 1) * chunks / participants;
  std::atomic<uint64_t>& range = slots_[k].range;
  uint64_t r = range.load(std::memory_order_acquire), claimed;
  for (;;) {
    if (sequenceOf(r) == seq)
      claimed = uint32_t(r);
    else if (int32_t(sequenceOf(r) - seq) < 0)
      claimed = begin;  // still an earlier job's: no chunk of it has been claimed, and the job has not ended
    else
      return false;  // a later job's: this job has ended
    if (claimed >= end) return false;
    if (range.compare_exchange_weak(r, uint64_t(seq) << 32 | (claimed + 1), std::memory_order_acquire)) break;
  }
  const int64_t b = int64_t(claimed) * job_.chunk, e = std::min(job_.n, b + job_.chunk);
  insidePoolJob = true;
  try {
    job_.fn.call(job_.fn.self, b, e);
  } catch (...) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (!error_) error_ = std::current_exception();
  }
  insidePoolJob = false;
  return true;
}

void ThreadPool::report(uint32_t self, uint64_t ran) {
  // After this the job may end and its fields be rewritten: nothing of it is read again but through a claim.
  // Sequentially consistent, against the caller's store of callerSleeping_ and its reading of the counts.
  Slot& slot = slots_[self];
  slot.ran.store(slot.ran.load(std::memory_order_relaxed) + ran);
  if (self != 0 && callerSleeping_.load()) {
    callerWake_.fetch_add(1);
    callerWake_.notify_one();
  }
}

void ThreadPool::runChunks(uint64_t job, uint32_t self) {
  const uint32_t participants = helpersOf(job) + 1;
  uint64_t ran = 0;
  while (runChunk(job, self)) ++ran;
  // The thread's own range is reported before it looks at the others': when every thread has run its own,
  // the job has ended, and the caller need not wait for the others' look at ranges that are empty.
  if (ran) report(self, ran);
  for (uint32_t i = 1; i < participants; ++i) {
    const uint32_t k = (self + i) % participants;
    while (runChunk(job, k)) report(self, 1);
  }
}

uint64_t ThreadPool::chunksRun() const {
  uint64_t total = 0;
  for (int i = 0; i < size(); ++i) total += slots_[i].ran.load();
  return total;
}

void ThreadPool::workerLoop(uint32_t index) {
  using Clock = std::chrono::steady_clock;
  uint64_t seen = 0;
  Slot& slot = slots_[index + 1];
  // A worker polls for kSpinTime after the last job it joined; jobs it is not asked to join do not keep it
  // awake.
  auto deadline = Clock::now() + kSpinTime;
  for (;;) {
    uint64_t s = seen;
    if (!spinUntil(deadline, [&] { return (s = job_.word.load(std::memory_order_acquire)) != seen; })) {
      // Cleared before `sleeping` is set: a late wake from an earlier sleep only makes this one end early.
      slot.wake.store(0);
      slot.sleeping.store(true);
      // Both sequentially consistent, against the caller's store of the job word and its load of `sleeping`.
      if ((s = job_.word.load()) == seen) slot.wake.wait(0);
      slot.sleeping.store(false);
      s = job_.word.load(std::memory_order_acquire);
    }
    if (stop_.load()) return;
    seen = s;
    if (index < helpersOf(s)) {
      runChunks(s, index + 1);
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
  job_.fn = fn;
  job_.n = n;
  job_.chunk = (n + wanted - 1) / wanted;
  const auto chunks = uint32_t((n + job_.chunk - 1) / job_.chunk);
  error_ = nullptr;
  // Only the helpers the chunks can keep busy; the lowest-numbered ones, so the same few stay warm.
  const auto helpers = uint32_t(std::min<size_t>(chunks - 1, workers_.size()));
  // The next sequence number after the last job's (only callers write the word), never 0: a job word of 0 is
  // every worker's initial "seen", and every range is first an earlier job's. Each participant's range is
  // written by the first thread to claim from it, not here: the caller's stores to every participant's line
  // came before any of them could start.
  uint32_t seq = sequenceOf(job_.word.load(std::memory_order_relaxed)) + 1;
  if (seq == 0) ++seq;
  const uint64_t word = uint64_t(seq) << 32 | uint64_t(chunks) << 16 | helpers;
  published_ += chunks;
  // Both sequentially consistent, against a worker's store of `sleeping` and its load of the job word:
  // either it sees the new job or this sees it asleep.
  job_.word.store(word);
  for (uint32_t i = 1; i <= helpers; ++i)
    if (slots_[i].sleeping.load()) {
      slots_[i].wake.store(1);
      slots_[i].wake.notify_one();
    }
  runChunks(word, 0);
  if (!spinUntil(std::chrono::steady_clock::now() + kSpinTime, [&] { return chunksRun() == published_; })) {
    callerSleeping_.store(true);
    for (;;) {
      const uint32_t wake = callerWake_.load();
      if (chunksRun() == published_) break;
      callerWake_.wait(wake);
    }
    callerSleeping_.store(false);
  }
  if (error_) {
    std::exception_ptr error = error_;
    error_ = nullptr;
    std::rethrow_exception(error);
  }
}

}  // namespace mlx::core::detail
