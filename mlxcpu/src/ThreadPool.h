#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace mlx::core::detail {

// A hint to the processor inside a spinning wait: it yields to the core's other thread and saves power.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The one pool every kernel shares. Its size is what this process may use (usableCores: the physical cores of
// its affinity mask within its cgroup CPU quota), or VESK_THREADS when set. A parallelFor issued from inside a
// worker (or while another one runs) executes inline, so nested parallelism never deadlocks and never
// oversubscribes.
//
// A dispatch writes no word that every thread must take in turn, since moving a cache line between cores can
// cost hundreds of nanoseconds: the caller publishes a job with one store to a word every polling worker
// reads, only the lowest-numbered workers the chunks can keep busy join it, each thread takes the chunks of its
// own contiguous range (which the job word alone determines) from a word on its own cache line, then takes
// what is left of the others' ranges one chunk at a time (so a late or descheduled thread holds nobody up), and
// reports the chunks it ran on its own line. A worker polls for a short time before it sleeps, since
// operations arrive back to back.
class ThreadPool {
 public:
  static ThreadPool& instance();

  int size() const { return int(workers_.size()) + 1; }

  // Calls fn(begin, end) over [0, n) in contiguous chunks of at least `grain` items. The caller takes part.
  template <typename F>
  void parallelFor(int64_t n, int64_t grain, F&& fn) {
    using Fn = std::remove_reference_t<F>;
    run(n, grain, {const_cast<void*>(static_cast<const void*>(&fn)), [](void* f, int64_t b, int64_t e) {
                     (*static_cast<Fn*>(f))(b, e);
                   }});
  }

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

 private:
  // A borrowed callable: no allocation per dispatch.
  struct ChunkFn {
    void* self;
    void (*call)(void*, int64_t, int64_t);
  };

  // One per thread taking part (slot 0 is the caller's), on cache lines of its own so that the thread it
  // belongs to mostly writes lines no other thread has.
  struct alignas(64) Slot {
    // (job sequence << 32) | this thread's next unclaimed chunk; where its range ends follows from the job
    // word. A claim is a compare-and-swap: from an earlier job's value, the first claim of the current job
    // takes the range's first chunk; it fails once the range is a later job's, so a thread that arrives after
    // its job ended runs nothing, and a successful claim means the job has a chunk unfinished: its fields are
    // still that job's.
    std::atomic<uint64_t> range{0};
    // Chunks this thread has run, over the pool's life; only the worker (for slot 0, the caller) writes it. On
    // a line apart from `range`: the caller polls it, and reads `sleeping` on every job, while the thread claims
    // from its range.
    alignas(64) std::atomic<uint64_t> ran{0};
    // A worker's way to sleep: it waits on `wake` with `sleeping` set, and a job that needs it (and finds it
    // asleep) sets `wake`.
    std::atomic<bool> sleeping{false};
    std::atomic<uint32_t> wake{0};
  };

  explicit ThreadPool(int threads);
  void run(int64_t n, int64_t grain, ChunkFn fn);
  void workerLoop(uint32_t index);
  // Claims and runs chunks of the job `job` (a value of the job word) as participant `self` until none is left,
  // and adds them to its slot's count.
  void runChunks(uint64_t job, uint32_t self);
  // Claims one chunk of job `job` from participant k's range and runs it; false when that range has none left.
  bool runChunk(uint64_t job, uint32_t k);
  // Adds `ran` chunks to participant self's count.
  void report(uint32_t self, uint64_t ran);
  // Chunks run over the pool's life, by every thread.
  uint64_t chunksRun() const;

  std::vector<std::thread> workers_;
  std::unique_ptr<Slot[]> slots_;  // size() of them: the caller's, then one per worker
  std::mutex submit_;  // one parallel job at a time
  std::atomic<bool> stop_{false};

  // The current job, on one line so that a worker that sees the job word has its fields in the same trip.
  // (sequence number << 32) | (chunks << 16) | number of workers asked to join: what every worker polls. The
  // fields are written only when every chunk of the previous job has been reported, and read only by a thread
  // holding a claimed chunk, so they need no lock.
  struct alignas(64) Job {
    std::atomic<uint64_t> word{0};
    ChunkFn fn{nullptr, nullptr};
    int64_t n = 0, chunk = 0;
  } job_;
  // Chunks published so far (written under submit_): a job has ended when the threads' counts add up to it.
  uint64_t published_ = 0;
  std::atomic<bool> callerSleeping_{false};
  alignas(64) std::atomic<uint32_t> callerWake_{0};
  std::mutex errorMutex_;
  std::exception_ptr error_;
};

}  // namespace mlx::core::detail
