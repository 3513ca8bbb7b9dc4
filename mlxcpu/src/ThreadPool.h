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

// The one pool every kernel shares. Its size is what this process may use (usableCores: the physical cores of
// its affinity mask within its cgroup CPU quota), or VESK_THREADS when set. A parallelFor issued from inside a worker (or while another one
// runs) executes inline, so nested parallelism never deadlocks and never oversubscribes.
//
// A dispatch costs a microsecond or two: the caller publishes a job with one store to a word every polling
// worker reads (so waking them is one cache-line invalidation, not one per worker), only the lowest-numbered
// workers the chunks can keep busy join it, chunks are claimed with one atomic increment each, and a thread
// reports the chunks it ran once, when no chunk is left. A worker polls for a short time before it sleeps,
// since operations arrive back to back.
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

  // A worker's way to sleep: it waits on `wake` with `sleeping` set, and a job that needs it (and finds it
  // asleep) sets `wake`. On its own cache line, so a job that needs no sleeper only reads lines that stay put.
  struct alignas(64) Slot {
    std::atomic<bool> sleeping{false};
    std::atomic<uint32_t> wake{0};
  };

  explicit ThreadPool(int threads);
  void run(int64_t n, int64_t grain, ChunkFn fn);
  void workerLoop(uint32_t index);
  // Claims and runs chunks of the current job until none is left.
  void runChunks();

  std::vector<std::thread> workers_;
  std::unique_ptr<Slot[]> slots_;
  std::mutex submit_;  // one parallel job at a time
  std::atomic<bool> stop_{false};

  // The current job. Its fields are written only while no chunk of the previous job is unfinished, and read
  // only by a thread holding a claimed chunk, so they need no lock.
  ChunkFn fn_{nullptr, nullptr};
  int64_t n_ = 0, chunk_ = 0;
  // (sequence number << kHelperBits) | number of workers asked to join: what every worker polls.
  alignas(64) std::atomic<uint32_t> job_{0};
  // (chunk count << 32) | next unclaimed chunk. A worker that arrives after its job ended claims from
  // whatever job is current: past the end of a finished one it stops, within a new one it runs a chunk of it,
  // as any worker would. The count sits in the same word, so a claim never pairs one job's index with
  // another's count.
  alignas(64) std::atomic<uint64_t> claim_{0};
  alignas(64) std::atomic<uint32_t> unfinished_{0};
  std::atomic<bool> callerSleeping_{false};
  std::mutex errorMutex_;
  std::exception_ptr error_;
  uint32_t seq_ = 0;
};

}  // namespace mlx::core::detail
