// Hot paths of the network runtime: the plain-layout kernels at model sizes
// and one frame of a copy graph.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <vector>

#include "zm2_writer.h"
#include "znn/graph.h"
#include "znn/kernels.h"
#include "znn/vec.h"
#include "znn/znn.h"

namespace {

std::vector<int16_t> random_s16(size_t n) {
  std::mt19937 rng(1);
  std::vector<int16_t> v(n);
  for (auto& x : v) x = int16_t(rng());
  return v;
}

// Dense layer: args n_in, n_out, rows (257 frequency bins into 256 units).
void BM_FcS16(benchmark::State& state) {
  const int n_in = int(state.range(0)), n_out = int(state.range(1)), rows = int(state.range(2));
  const int chunks = (n_in + 15) / 16;
  const auto w = random_s16(size_t(n_out) * chunks * 16);
  const auto x = random_s16(size_t(n_in) * rows);
  std::vector<float> bias(size_t(n_out), 0.5f), out(size_t(n_out) * rows);
  for (auto _ : state) {
    znn::f32_fc_s16(x.data(), w.data(), bias.data(), out.data(), n_in, n_out, rows, 1e-6f);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(n_out) * chunks * 16 * rows);
}
BENCHMARK(BM_FcS16)->Args({257, 256, 1})->Args({256, 257, 1})->Args({257, 256, 2})->Args({256, 1024, 1});

void BM_FcS16Reference(benchmark::State& state) {
  const int n_in = 257, n_out = 256;
  const auto w = random_s16(size_t(n_out) * 17 * 16);
  const auto x = random_s16(size_t(n_in));
  std::vector<float> bias(size_t(n_out), 0.5f), out(static_cast<size_t>(n_out));
  for (auto _ : state) {
    znn::ref::f32_fc_s16(x.data(), w.data(), bias.data(), out.data(), n_in, n_out, 1, 1e-6f);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FcS16Reference);

// 1-D convolution: 257 positions of a 48-value window, 32 channels.
void BM_Conv1S16(benchmark::State& state) {
  const int len = 48, step = 16, n_out = 32, rows = 257;
  const auto w = random_s16(size_t(n_out) * 48);
  const auto x = random_s16(size_t((rows - 1) * step + len));
  std::vector<float> bias(static_cast<size_t>(n_out)), out(size_t(n_out) * rows);
  for (auto _ : state) {
    znn::f32_conv1_s16(x.data(), w.data(), bias.data(), out.data(), len, step, n_out, rows, 1e-6f);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Conv1S16);

// Temporal convolution over three frames of 256 channels.
void BM_TcnS16(benchmark::State& state) {
  const int taps = 3, n_in = 256, n_out = 256;
  const auto w = random_s16(size_t(n_out) * taps * n_in);
  const auto x = random_s16(size_t(taps) * n_in);
  std::vector<float> bias(static_cast<size_t>(n_out)), out(static_cast<size_t>(n_out));
  for (auto _ : state) {
    znn::f32_tcn_s16(x.data(), w.data(), bias.data(), out.data(), taps, n_in, n_in, n_out, 1e-6f);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_TcnS16);

void BM_Cnn2hS16(benchmark::State& state) {
  const int channels = 64, taps_in = 3, taps_out = 2, positions = 64;
  const int pos_stride = channels, tap_stride = channels * (positions + taps_in);
  const auto w = random_s16(size_t(channels) * taps_in * taps_out);
  const auto x = random_s16(size_t(tap_stride) * taps_out + channels * 2);
  std::vector<float> bias(static_cast<size_t>(channels)), out(size_t(channels) * positions);
  for (auto _ : state) {
    znn::f32_cnn2h_s16(x.data(), w.data(), bias.data(), out.data(), taps_in, taps_out, pos_stride,
                       tap_stride, channels, positions, 1e-6f);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Cnn2hS16);

void BM_FcF32(benchmark::State& state) {
  const int n_in = 256, n_out = 257, rows = 2;
  std::vector<float> w(size_t(n_out) * n_in, 0.01f), x(size_t(n_in) * rows, 0.5f),
      bias(static_cast<size_t>(n_out)), out(size_t(n_out) * rows);
  for (auto _ : state) {
    znn::f32_fc_f32(x.data(), w.data(), bias.data(), out.data(), n_in, n_out, rows);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FcF32);

void BM_F32ToS16(benchmark::State& state) {
  std::vector<float> x(257 * 4, 0.25f);
  std::vector<int16_t> y(x.size());
  for (auto _ : state) {
    znn::f32_to_s16(x.data(), y.data(), x.size(), 4096.0f);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_F32ToS16);

void BM_Sigmoid(benchmark::State& state) {
  std::vector<float> x(1024), y(1024);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(i) / 64.0f - 8.0f;
  for (auto _ : state) {
    znn::f32_sigm_f32(x.data(), y.data(), x.size());
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_Sigmoid);

// One frame of a copy graph: 257 float bins into an int16 history of three
// planes, copied out.
void BM_CopyGraphRun(benchmark::State& state) {
  using namespace zm2test;
  constexpr uint16_t kBins = 257;
  Zm2Writer w;
  w.data("hist", QOR_INT16, kZnnMemWork, 3, {kBins, 1, 3, 1}, 3 * kBins);
  w.data("out", QOR_INT16, kZnnMemWork, 3, {kBins, 3, 1, 1}, 3 * kBins);
  w.input("bins", kBins, QOR_FP32, {0, 0, 2, kBins});
  w.output("out", 3 * kBins, QOR_INT16, {1, 0, 0, 3 * kBins});
  w.layer({"copy", 105, 0, 0, {{0, 0, 0, 3 * kBins}, {1, 0, 0, 3 * kBins}}, -1, 0, {3 * kBins, 1}});
  const std::vector<uint8_t> image = w.build();
  // The runtime's creation messages would mix with the benchmark table.
  std::fflush(stdout);
  const int saved = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  znn_graph* g = znn_create(image.data(), image.size());
  std::fflush(stdout);
  dup2(saved, 1);
  close(null_fd);
  close(saved);
  std::vector<float> bins(kBins, 0.125f);
  set_graph_input_ptr(g, bins.data(), 0);
  znn_set_flags(g, kZnnFlagEnable);
  for (auto _ : state) benchmark::DoNotOptimize(znn_run(g));
  znn_release(g);
}
BENCHMARK(BM_CopyGraphRun);

}  // namespace

BENCHMARK_MAIN();
