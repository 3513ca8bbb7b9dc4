// Throughput of the array layer's compute families at the recognizer's sizes, with OpenBLAS's own sgemm as
// the yardstick for the products. Every figure is wall-clock time (the kernels are multi-threaded) and a
// GFLOP/s counter where a flop count is meaningful.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <mlx/mlx.h>

#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace mx = mlx::core;

namespace {

std::vector<float> randomValues(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-1.f, 1.f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

mx::array randomArray(mx::Shape shape, unsigned seed, mx::Dtype dtype = mx::float32) {
  size_t n = 1;
  for (auto d : shape) n *= size_t(d);
  const auto v = randomValues(n, seed);
  return mx::astype(mx::array(v.data(), shape, mx::float32), dtype);
}

void setFlops(benchmark::State& state, double flops) {
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// x [M, K] · Wᵀ with W stored [N, K], as a Linear layer computes it.
void linear(benchmark::State& state, int M, int K, int N, mx::Dtype dtype) {
  const auto x = randomArray({M, K}, 1, dtype), w = randomArray({N, K}, 2, dtype);
  mx::matmul(x, mx::transpose(w));  // the float32 copy of a half-precision weight is made once, here
  for (auto _ : state) {
    auto y = mx::matmul(x, mx::transpose(w));
    y.eval();
    y.eval();
    benchmark::DoNotOptimize(y.data<void>());
  }
  setFlops(state, 2.0 * M * K * N);
}

// OpenBLAS on its own, threaded over as many cores as the layer's pool has (the layer itself keeps OpenBLAS
// single-threaded and splits products into tiles on its pool).
void cblasReference(benchmark::State& state, int M, int K, int N) {
  const auto x = randomValues(size_t(M) * K, 1), w = randomValues(size_t(N) * K, 2);
  std::vector<float> y(size_t(M) * N);
  mx::matmul(mx::zeros({2, 2}), mx::zeros({2, 2}));  // lets the layer apply its OpenBLAS setting first
  const int layerThreads = openblas_get_num_threads();
  openblas_set_num_threads(int(std::thread::hardware_concurrency()));
  if (const char* env = std::getenv("VESK_THREADS")) openblas_set_num_threads(std::atoi(env));
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K, 1.f, x.data(), K, w.data(), K, 0.f, y.data(), N);
    benchmark::DoNotOptimize(y.data());
  }
  openblas_set_num_threads(layerThreads);
  setFlops(state, 2.0 * M * K * N);
}

void BM_MatmulEncoderF32(benchmark::State& s) { linear(s, 1500, 1024, 4096, mx::float32); }
void BM_MatmulEncoderBf16(benchmark::State& s) { linear(s, 1500, 1024, 4096, mx::bfloat16); }
void BM_CblasSgemmEncoder(benchmark::State& s) { cblasReference(s, 1500, 1024, 4096); }
void BM_MatmulDecodeF32(benchmark::State& s) { linear(s, 1, 1024, 16384, mx::float32); }
void BM_MatmulDecodeBf16(benchmark::State& s) { linear(s, 1, 1024, 16384, mx::bfloat16); }
void BM_CblasSgemmDecode(benchmark::State& s) { cblasReference(s, 1, 1024, 16384); }

// The encoder's products over 10 s of audio (129 frames after subsampling) at d_model 512: few rows, so the
// split must give every thread columns to work on.
void BM_MatmulFrames129x512x2048(benchmark::State& s) { linear(s, 129, 512, 2048, mx::float32); }
void BM_MatmulFrames129x2048x512(benchmark::State& s) { linear(s, 129, 2048, 512, mx::float32); }
void BM_MatmulFrames129x512x512(benchmark::State& s) { linear(s, 129, 512, 512, mx::float32); }
// A decoder step's matrix-vector products at hidden size 384.
void BM_MatVec384x1536(benchmark::State& s) { linear(s, 1, 384, 1536, mx::float32); }
void BM_MatVec1536x384(benchmark::State& s) { linear(s, 1, 1536, 384, mx::float32); }
void BM_MatVec384x16384(benchmark::State& s) { linear(s, 1, 384, 16384, mx::float32); }

// Element-wise transcendental functions over one encoder activation of 10 s ([129, 2048]) and of 30 s.
template <mx::array (*Op)(const mx::array&, mx::StreamOrDevice)>
void unary(benchmark::State& state) {
  const auto x = randomArray({int(state.range(0)), 2048}, 24);
  for (auto _ : state) {
    auto y = Op(x, {});
    y.eval();
    benchmark::DoNotOptimize(y.data<void>());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0) * 2048);
}

// A conformer feed-forward's element-wise tail over [rows, 2048] activations and its [rows, 512] residual: the
// bias and swish of the first product, then the half-step residual after the second, as the encoder builds
// them (five ops in two chains that evaluation may run as one pass each).
void BM_ElementwiseChain(benchmark::State& state) {
  const int rows = int(state.range(0));
  const auto h = randomArray({rows, 2048}, 25), b1 = randomArray({2048}, 26);
  const auto r = randomArray({rows, 512}, 27), y = randomArray({rows, 512}, 28), b2 = randomArray({512}, 29);
  for (auto _ : state) {
    auto a = mx::add(h, b1);
    auto swish = mx::multiply(a, mx::sigmoid(a));
    auto residual = mx::add(r, mx::multiply(mx::add(y, b2), mx::array(0.5f)));
    mx::eval({swish, residual});
    benchmark::DoNotOptimize(swish.data<void>());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * rows * (2048 + 512));
}

// The encoder's positional bias added to a query viewed head-first ([1, 8, 126, 64] over a [1, 126, 8, 64]
// product): an element-wise op over a thousand rows of 64 values each.
void BM_TransposedBiasAdd(benchmark::State& state) {
  const auto q = randomArray({1, 126, 8, 64}, 30), u = randomArray({8, 1, 64}, 31);
  for (auto _ : state) {
    auto y = mx::add(mx::transpose(q, {0, 2, 1, 3}), u);
    y.eval();
    benchmark::DoNotOptimize(y.data<void>());
  }
}

void BM_Exp(benchmark::State& s) { unary<mx::exp>(s); }
void BM_Tanh(benchmark::State& s) { unary<mx::tanh>(s); }
void BM_Erf(benchmark::State& s) { unary<mx::erf>(s); }
void BM_Sigmoid(benchmark::State& s) { unary<mx::sigmoid>(s); }
void BM_Log(benchmark::State& s) { unary<mx::log>(s); }

// Arguments K, N: a wide output head, and a decoder layer's products (attention, fused projections, feed-forward)
// and output head.
void BM_QuantizedMatmulDecode4Bit(benchmark::State& state) {
  const int K = int(state.range(0)), N = int(state.range(1));
  const auto q = mx::quantize(randomArray({N, K}, 3), 64, 4);
  const auto x = randomArray({1, K}, 4);
  for (auto _ : state) {
    auto y = mx::quantized_matmul(x, q[0], q[1], q[2], true, 64, 4);
    y.eval();
    benchmark::DoNotOptimize(y.data<void>());
  }
  setFlops(state, 2.0 * K * N);
}

void BM_Conv1dDepthwise(benchmark::State& state) {
  const int L = 1500, C = 1024, K = 9;
  const auto x = randomArray({1, L, C}, 5), w = randomArray({C, K, 1}, 6);
  for (auto _ : state) {
    auto y = mx::conv1d(x, w, 1, K / 2, 1, C);
    y.eval();
    benchmark::DoNotOptimize(y.data<void>());
  }
  setFlops(state, 2.0 * L * C * K);
}

// Kernel-1 convolution against the same product as a matmul: the two should cost the same.
void BM_Conv1dPointwise3072(benchmark::State& state) {
  const int L = 1000, C = 3072;
  const auto x = randomArray({1, L, C}, 17), w = randomArray({C, 1, C}, 18);
  for (auto _ : state) {
    auto y = mx::conv1d(x, w);
    y.eval();
    benchmark::DoNotOptimize(y.data<void>());
  }
  setFlops(state, 2.0 * L * C * C);
}

void BM_MatmulPointwise3072(benchmark::State& state) {
  const int L = 1000, C = 3072;
  const auto x = randomArray({L, C}, 17), w = randomArray({C, C}, 18);
  for (auto _ : state) {
    auto y = mx::matmul(x, mx::transpose(w));
    y.eval();
    benchmark::DoNotOptimize(y.data<void>());
  }
  setFlops(state, 2.0 * L * C * C);
}

// A convolution whose weight is a transposed view (as a checkpoint stored in another layout gives).
void BM_Conv1dTransposedWeight(benchmark::State& state) {
  const int L = 1500, C = 512, K = 3;
  const auto x = randomArray({1, L, C}, 19), w = mx::transpose(randomArray({C, K, C}, 20), {2, 1, 0});
  for (auto _ : state) {
    auto y = mx::conv1d(x, w, 1, 1);
    y.eval();
    benchmark::DoNotOptimize(y.data<void>());
  }
  setFlops(state, 2.0 * L * C * C * K);
}

// One decoder step's key-value cache update: the cache of 900 positions gains one.
void BM_ConcatenateKvCache900(benchmark::State& state) {
  const auto cache = randomArray({1, 6, 900, 64}, 21), step = randomArray({1, 6, 1, 64}, 22);
  for (auto _ : state) {
    auto y = mx::concatenate({cache, step}, 2);
    y.eval();
    benchmark::DoNotOptimize(y.data<void>());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * 6 * 901 * 64 * 4);
}

// A whole decode's cache growth, one position per step, as the memory cache sees it.
void BM_ConcatenateGrowingCache(benchmark::State& state) {
  const auto step = randomArray({1, 16, 1, 64}, 23);
  for (auto _ : state) {
    auto cache = step;
    for (int i = 0; i < 500; ++i) cache = mx::concatenate({cache, step}, 2);
    cache.eval();
    benchmark::DoNotOptimize(cache.data<void>());
  }
}

void BM_Conv2dStride2FirstLayer(benchmark::State& state) {
  const auto x = randomArray({1, 3000, 128, 1}, 7), w = randomArray({256, 3, 3, 1}, 8);
  for (auto _ : state) {
    auto y = mx::conv2d(x, w, {2, 2}, {1, 1});
    y.eval();
    benchmark::DoNotOptimize(y.data<void>());
  }
  setFlops(state, 2.0 * 1500 * 64 * 256 * 9);
}

void BM_Conv2dStride2Depthwise(benchmark::State& state) {
  const auto x = randomArray({1, 1500, 64, 256}, 9), w = randomArray({256, 3, 3, 1}, 10);
  for (auto _ : state) {
    auto y = mx::conv2d(x, w, {2, 2}, {1, 1}, {1, 1}, 256);
    y.eval();
    benchmark::DoNotOptimize(y.data<void>());
  }
  setFlops(state, 2.0 * 750 * 32 * 256 * 9);
}

void BM_Conv2dStride2Dense(benchmark::State& state) {
  const auto x = randomArray({1, 376, 32, 256}, 11), w = randomArray({256, 3, 3, 256}, 12);
  for (auto _ : state) {
    auto y = mx::conv2d(x, w, {2, 2}, {1, 1});
    y.eval();
    benchmark::DoNotOptimize(y.data<void>());
  }
  setFlops(state, 2.0 * 188 * 16 * 256 * 9 * 256);
}

void BM_Rfft512Frames3000(benchmark::State& state) {
  const int frames = 3000, hop = 160, n = 512, total = hop * (frames - 1) + n;
  const auto signal = randomArray({total}, 13);
  const auto framed = mx::as_strided(signal, {frames, n}, {hop, 1}, 0);
  for (auto _ : state) {
    auto spectrum = mx::fft::rfft(framed, n, -1);
    spectrum.eval();
    benchmark::DoNotOptimize(spectrum.data<void>());
  }
}

void BM_Sdpa375x375Heads16(benchmark::State& state) {
  const int H = 16, L = 375, D = 64;
  const auto q = randomArray({1, H, L, D}, 14), k = randomArray({1, H, L, D}, 15), v = randomArray({1, H, L, D}, 16);
  for (auto _ : state) {
    auto y = mx::fast::scaled_dot_product_attention(q, k, v, 0.125f);
    y.eval();
    benchmark::DoNotOptimize(y.data<void>());
  }
  setFlops(state, 4.0 * H * L * L * D);
}

// One decoding step's self-attention: a query per head against the first L positions of a 448-position cache.
void BM_SdpaDecodeStep(benchmark::State& state) {
  const int H = 6, L = int(state.range(0)), D = 64;
  const auto q = randomArray({1, H, 1, D}, 17), cacheK = randomArray({1, H, 448, D}, 18),
             cacheV = randomArray({1, H, 448, D}, 19);
  const auto k = mx::slice(cacheK, {0, 0, 0, 0}, {1, H, L, D}), v = mx::slice(cacheV, {0, 0, 0, 0}, {1, H, L, D});
  for (auto _ : state) {
    auto y = mx::fast::scaled_dot_product_attention(q, k, v, 0.125f);
    y.eval();
    benchmark::DoNotOptimize(y.data<void>());
  }
  setFlops(state, 4.0 * H * L * D);
}

// A decoding step's choice of token: argmax over the scores of a vocabulary (the benchmark model's 16 384, and a
// large one's 51 865).
void BM_ArgmaxScores(benchmark::State& state) {
  const auto x = randomArray({int(state.range(0))}, 32);
  for (auto _ : state) benchmark::DoNotOptimize(mx::argmax(x, -1).item<uint32_t>());
}

// An encoder attention's probabilities: softmax over the rows of eight heads' scores, 126 keys a row (10 s of
// speech) or 375 (30 s).
void BM_SoftmaxAttention(benchmark::State& state) {
  const int L = int(state.range(0));
  const auto x = randomArray({1, 8, L, L}, 33);
  for (auto _ : state) {
    auto y = mx::softmax(x, -1);
    y.eval();
    benchmark::DoNotOptimize(y.data<void>());
  }
}

// The cost of a graph node itself: a decoding step's residual stream of 384 values through 64 rounds of the
// small operations between its products (a view, an addition, a normalisation), evaluated once.
void BM_SmallOpGraph(benchmark::State& state) {
  const auto x0 = randomArray({1, 1, 384}, 20), bias = randomArray({384}, 21), weight = randomArray({384}, 22);
  for (auto _ : state) {
    auto x = x0;
    for (int i = 0; i < 64; ++i) {
      auto h = mx::reshape(mx::add(x, bias), {1, 1, 6, 64});
      x = mx::fast::layer_norm(mx::reshape(mx::transpose(h, {0, 2, 1, 3}), {1, 1, 384}), weight, bias, 1e-5f);
    }
    x.eval();
    benchmark::DoNotOptimize(x.data<void>());
  }
  // Seconds per node.
  state.counters["per_node"] = benchmark::Counter(double(state.iterations()) * 64 * 5,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_ArgmaxScores)->Arg(16384)->Arg(51865)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinWarmUpTime(0.2);
BENCHMARK(BM_SoftmaxAttention)->Arg(126)->Arg(375)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinWarmUpTime(0.2);
BENCHMARK(BM_SmallOpGraph)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinWarmUpTime(0.2);
BENCHMARK(BM_SdpaDecodeStep)->Arg(126)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinWarmUpTime(0.2);
BENCHMARK(BM_MatmulFrames129x512x2048)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_MatmulFrames129x2048x512)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_MatmulFrames129x512x512)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_MatVec384x1536)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinWarmUpTime(0.2);
BENCHMARK(BM_MatVec1536x384)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinWarmUpTime(0.2);
BENCHMARK(BM_MatVec384x16384)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinWarmUpTime(0.2);
BENCHMARK(BM_TransposedBiasAdd)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinWarmUpTime(0.2);
BENCHMARK(BM_ElementwiseChain)->Arg(129)->Arg(375)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinWarmUpTime(0.2);
BENCHMARK(BM_Exp)->Arg(129)->Arg(375)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinWarmUpTime(0.2);
BENCHMARK(BM_Tanh)->Arg(129)->Arg(375)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinWarmUpTime(0.2);
BENCHMARK(BM_Erf)->Arg(129)->Arg(375)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinWarmUpTime(0.2);
BENCHMARK(BM_Sigmoid)->Arg(129)->Arg(375)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinWarmUpTime(0.2);
BENCHMARK(BM_Log)->Arg(129)->Arg(375)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinWarmUpTime(0.2);
BENCHMARK(BM_MatmulEncoderF32)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_MatmulEncoderBf16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_CblasSgemmEncoder)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_MatmulDecodeF32)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_MatmulDecodeBf16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_CblasSgemmDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_QuantizedMatmulDecode4Bit)
    ->Args({1024, 16384})
    ->Args({384, 384})
    ->Args({384, 1152})
    ->Args({384, 1536})
    ->Args({1536, 384})
    ->Args({384, 16384})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(0.5);
BENCHMARK(BM_Conv1dDepthwise)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_Conv1dPointwise3072)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_MatmulPointwise3072)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_Conv1dTransposedWeight)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_ConcatenateKvCache900)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_ConcatenateGrowingCache)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_Conv2dStride2FirstLayer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_Conv2dStride2Depthwise)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_Conv2dStride2Dense)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_Rfft512Frames3000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_Sdpa375x375Heads16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);

BENCHMARK_MAIN();
