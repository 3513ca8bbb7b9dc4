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
// A dispatch costs a few microseconds: chunks are claimed with one atomic counter, only as many workers as
// there are chunks beyond the caller's own are signalled (each on its own flag, so the rest stay asleep),
// and a worker polls its flag for a short time before it sleeps, since operations arrive back to back.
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

  // One worker's wake-up flag, on its own cache line: the job sequence number it was last asked to join.
  // `sleeping` spares the notify (a system call whenever any thread waits, since the C++ library shares
  // its wait table between addresses) when the worker is still polling.
  struct alignas(64) Slot {
    std::atomic<uint32_t> signal{0};
    std::atomic<bool> sleeping{false};
  };

  explicit ThreadPool(int threads);
  void run(int64_t n, int64_t grain, ChunkFn fn);
  void workerLoop(Slot& slot);
  // Claims and runs chunks of job `seq` until none is left.
  void runChunks(uint32_t seq);

  std::vector<std::thread> workers_;
  std::unique_ptr<Slot[]> slots_;
  std::mutex submit_;  // one parallel job at a time
  std::atomic<bool> stop_{false};

  // The current job. Its fields are written only while no chunk of the previous job is unfinished, and read
  // only by a thread holding a claimed chunk, so they need no lock.
  ChunkFn fn_{nullptr, nullptr};
  int64_t n_ = 0, chunk_ = 0;
  uint32_t chunks_ = 0;
  // (sequence number << 32) | next unclaimed chunk: a claim is one compare-and-swap, and a worker that
  // arrives after its job ended sees another sequence number and leaves without touching it.
  alignas(64) std::atomic<uint64_t> claim_{0};
  alignas(64) std::atomic<uint32_t> unfinished_{0};
  std::atomic<bool> callerSleeping_{false};
  std::mutex errorMutex_;
  std::exception_ptr error_;
  uint32_t seq_ = 0;
};

}  // namespace mlx::core::detail
