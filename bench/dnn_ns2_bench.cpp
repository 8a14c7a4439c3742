// Per-frame cost of qorvak_voxcore2's DNN mask suppressor (one BLAS
// thread, set when the library loads), of the network's matrix products on
// OpenBLAS against plain loops (the ratio is the loops counter
// "loops_over_blas"), and of the framing's push and pop.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "qorvak_voxcore2_dnn.h"

namespace {

// Times three separate things on noise from fixed seeds: the suppressor call, the network's matrix
// products and the framing's push and pop. The two product functions walk the same shape table
// over the same Operands layout and overwrite its outputs, so either can run on operands the other
// has used. The loops benchmark first times both by hand for the ratio, then lets the library time
// the loops alone. Set-up stays outside the timed loops, and one state object serves all
// iterations of a run.
std::vector<float> noise(size_t n, unsigned seed, float level = 1000.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, level);
  std::vector<float> v(n);
  for (float& x : v) x = g(rng);
  return v;
}

void BM_DnnNsRun(benchmark::State& st) {
  // A rate of 16000 gives 161 bins and 48000 gives 481; the buffers hold two floats per bin, so
  // 322 and 962 floats.
  const int rate = int(st.range(0)), bins = rate / 100 + 1;
  auto s = std::make_unique<DnnNsState>();
  dnn_ns_reset(s.get(), rate);
  const auto x = noise(2 * size_t(bins), 1);
  const std::vector<float> zeros(2 * size_t(bins), 0.0f);
  std::vector<float> out(2 * size_t(bins));
  for (auto _ : st) benchmark::DoNotOptimize(dnn_ns_run(s.get(), rate, x.data(), zeros.data(), out.data()));
}
BENCHMARK(BM_DnnNsRun)->Arg(16000)->Arg(48000)->Unit(benchmark::kMicrosecond);

// The products of one frame: (M, N, K) of every convolution (im2col x
// weight) and the LSTM matrix-vector products (N = 1).
struct Product {
  int m, n, k;
};
constexpr Product kProducts[] = {
    {161, 8, 7},                                                                  // input convolution
    {81, 8, 24},   {41, 8, 24},  {21, 16, 24}, {11, 16, 48}, {5, 16, 48}, {2, 32, 48},  // encoder
    {256, 1, 64},  {256, 1, 64}, {256, 1, 64}, {256, 1, 64},                      // LSTM
    {5, 16, 192},  {11, 16, 96}, {21, 16, 96}, {41, 8, 96},  {81, 8, 48}, {161, 1, 48},  // decoder
};

struct Operands {
  std::vector<float> a[std::size(kProducts)], b[std::size(kProducts)], c[std::size(kProducts)];
  Operands() {
    for (size_t i = 0; i < std::size(kProducts); ++i) {
      const Product& p = kProducts[i];
      // The left operand is M x K and the right one K x N. Seeds i and 100 + i stay distinct over
      // the 17 table rows, so no two operands repeat the same noise sequence.
      a[i] = noise(size_t(p.m) * p.k, unsigned(i), 1.0f);
      b[i] = noise(size_t(p.k) * p.n, unsigned(100 + i), 1.0f);
      c[i].assign(size_t(p.m) * p.n, 0.0f);
    }
  }
};

void blas_products(Operands& o) {
  for (size_t i = 0; i < std::size(kProducts); ++i) {
    const Product& p = kProducts[i];
    // Besides the LSTM rows, the last decoder row {161, 1, 48} also has N = 1 and takes the
    // matrix-vector call.
    if (p.n == 1) {
      cblas_sgemv(CblasRowMajor, CblasNoTrans, p.m, p.k, 1.0f, o.a[i].data(), p.k, o.b[i].data(), 1, 0.0f,
                  o.c[i].data(), 1);
    } else {
      // In row-major order the leading dimensions are the column counts: K for a, N for b and c.
      // The zero beta makes each call overwrite c, so results do not build up over iterations.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, p.m, p.n, p.k, 1.0f, o.a[i].data(), p.k,
                  o.b[i].data(), p.n, 0.0f, o.c[i].data(), p.n);
    }
  }
}

void loop_products(Operands& o) {
  for (size_t i = 0; i < std::size(kProducts); ++i) {
    const Product& p = kProducts[i];
    const float* a = o.a[i].data();
    const float* b = o.b[i].data();
    float* c = o.c[i].data();
    for (int r = 0; r < p.m; ++r) {
      for (int j = 0; j < p.n; ++j) {
        float acc = 0.0f;
        // Row r of a is contiguous, while column j of b is read with stride N. For {81, 8, 24}
        // with r = 2 and j = 3 this reads a[48] to a[71] and b[3], b[11] up to b[187].
        for (int q = 0; q < p.k; ++q) acc += a[r * p.k + q] * b[q * p.n + j];
        c[r * p.n + j] = acc;
      }
    }
  }
}

double seconds_per_call(void (*f)(Operands&), Operands& o) {
  // These untimed calls warm the caches first; the clock is then read only twice around 3000
  // calls, so its own cost hardly shows in the mean.
  for (int i = 0; i < 200; ++i) f(o);
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int kCalls = 3000;
  for (int i = 0; i < kCalls; ++i) f(o);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kCalls;
}

void BM_NetworkProductsBlas(benchmark::State& st) {
  Operands o;
  for (auto _ : st) {
    blas_products(o);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_NetworkProductsBlas)->Unit(benchmark::kMicrosecond);

void BM_NetworkProductsLoops(benchmark::State& st) {
  Operands o;
  // A ratio above 1 means the BLAS calls were faster: 30 us against 10 us reports 3.
  const double blas = seconds_per_call(blas_products, o), loops = seconds_per_call(loop_products, o);
  for (auto _ : st) {
    loop_products(o);
    benchmark::ClobberMemory();
  }
  st.counters["loops_over_blas"] = loops / blas;
}
BENCHMARK(BM_NetworkProductsLoops)->Unit(benchmark::kMicrosecond);

void BM_FeaturePushPop(benchmark::State& st) {
  // A frame is 20 ms long: 320 samples give a rate of 16000, 960 give 48000.
  const int n = int(st.range(0)), rate = n * 50;
  auto f = std::make_unique<QorvakFeature>();
  feature_reset(f.get(), rate);
  const auto x = noise(size_t(n), 4);
  for (auto _ : st) {
    benchmark::DoNotOptimize(feature_push_one_frame(f.get(), x.data()));
    benchmark::DoNotOptimize(feature_pop_one_frame(f.get()));
  }
}
BENCHMARK(BM_FeaturePushPop)->Arg(320)->Arg(960)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
