// What the bundled array layer's thread pool adds to every operation it runs in parallel. Its header is internal,
// so this program is built only with the bundled layer.
#include <benchmark/benchmark.h>

#include "ThreadPool.h"

#include <algorithm>
#include <vector>

namespace mx = mlx::core;

namespace {

// One parallelFor of `chunks` trivial chunks: what the pool adds to every operation it runs in parallel, with
// as many threads taking part as there are chunks (up to the pool's size).
void BM_PoolDispatch(benchmark::State& state) {
  auto& pool = mx::detail::ThreadPool::instance();
  const int64_t chunks = state.range(0);
  struct alignas(64) Line {
    int64_t value = 0;
  };
  // One cache line per chunk: only the pool's own traffic is measured.
  std::vector<Line> sink(static_cast<size_t>(chunks));
  for (auto _ : state) pool.parallelFor(chunks, 1, [&](int64_t b, int64_t e) { sink[size_t(b)].value += e - b; });
  state.counters["threads"] = double(std::min<int64_t>(chunks, pool.size()));
}

}  // namespace

// Up to a pool of 15 threads, and 60: four chunks for each of them, the most a job is cut into there.
BENCHMARK(BM_PoolDispatch)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Arg(8)->Arg(10)->Arg(15)->Arg(60)
    ->UseRealTime()
    ->MinWarmUpTime(0.2);

BENCHMARK_MAIN();
