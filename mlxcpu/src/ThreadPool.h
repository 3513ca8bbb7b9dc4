#pragma once
#include <atomic>
#include <condition_variable>
#include <exception>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mlx::core::detail {

// The one pool every kernel shares. Its size comes from hardware_concurrency, or VESK_THREADS when set.
// A parallelFor issued from inside a worker (or while another one runs) executes inline, so nested
// parallelism never deadlocks and never oversubscribes.
class ThreadPool {
 public:
  static ThreadPool& instance();

  int size() const { return int(workers_.size()) + 1; }

  // Calls fn(begin, end) over [0, n) in contiguous chunks of at least `grain` items. The caller takes part.
  void parallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

 private:
  explicit ThreadPool(int threads);
  void workerLoop(int index);
  void runChunks();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::mutex submit_;  // one parallel job at a time
  const std::function<void(int64_t, int64_t)>* job_ = nullptr;
  int64_t n_ = 0;
  int64_t chunk_ = 0;
  int64_t chunks_ = 0;
  int64_t nextChunk_ = 0;
  int64_t finishedChunks_ = 0;
  uint64_t generation_ = 0;
  std::exception_ptr error_;
  bool stop_ = false;
  // Lock-free mirrors so workers and the caller can spin briefly before sleeping: ops arrive back to back,
  // and a futex sleep and wake costs more than most kernels.
  std::atomic<uint64_t> publishedGeneration_{0};
  std::atomic<int64_t> unfinishedChunks_{0};
  int sleepers_ = 0;
};

}  // namespace mlx::core::detail
