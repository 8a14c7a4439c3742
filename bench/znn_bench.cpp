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

// The fixed seed makes each call return the same sequence, so runs are comparable, and the shorter
// of two buffers in a benchmark repeats the start of the longer. The cast keeps the low 16 bits,
// which covers the whole int16 range.
std::vector<int16_t> random_s16(size_t n) {
  std::mt19937 rng(1);
  std::vector<int16_t> v(n);
  for (auto& x : v) x = int16_t(rng());
  return v;
}

// Dense layer: args n_in, n_out, rows (257 frequency bins into 256 units).
void BM_FcS16(benchmark::State& state) {
  const int n_in = int(state.range(0)), n_out = int(state.range(1)), rows = int(state.range(2));
  // Inputs are rounded up to blocks of 16, and each output's weights are stored at that padded
  // width: 257 inputs make 17 blocks, or 272 weights per output.
  const int chunks = (n_in + 15) / 16;
  const auto w = random_s16(size_t(n_out) * chunks * 16);
  const auto x = random_s16(size_t(n_in) * rows);
  std::vector<float> bias(size_t(n_out), 0.5f), out(size_t(n_out) * rows);
  for (auto _ : state) {
    znn::f32_fc_s16(x.data(), w.data(), bias.data(), out.data(), n_in, n_out, rows, 1e-6f);
    benchmark::DoNotOptimize(out.data());
  }
  // Items count the weights passed over, padding included: 257 inputs, 256 outputs and one row
  // give 256 * 17 * 16 = 69632 per iteration, not 65792.
  state.SetItemsProcessed(state.iterations() * int64_t(n_out) * chunks * 16 * rows);
}
BENCHMARK(BM_FcS16)->Args({257, 256, 1})->Args({256, 257, 1})->Args({257, 256, 2})->Args({256, 1024, 1});

// Same sizes as the first case of BM_FcS16 (257, 256, 1 row), so the two times compare directly.
// 17 * 16 is that case's padded input width.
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
  // The last window starts at 256 * 16 = 4096 and needs 48 values, so 4144 in all. Neighbouring
  // windows share 32 values.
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
  // The three frames lie back to back, 768 values, so the distance from one frame to the next
  // equals n_in.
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
  // One position is 64 values, one per channel. A tap plane has room for 64 + 3 positions, 4288
  // values, so the windows of the last positions stay inside their own plane.
  const int pos_stride = channels, tap_stride = channels * (positions + taps_in);
  // Just 64 * 3 * 2 = 384 weights: each channel has its own 3 x 2 taps and none are shared across
  // channels.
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
  // Each iteration computes two rows, so the time shown covers both.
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
  // A ramp from -8 to just under 8 in steps of 1/64, so both the flat ends and the steep middle of
  // the curve are computed.
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(i) / 64.0f - 8.0f;
  for (auto _ : state) {
    znn::f32_sigm_f32(x.data(), y.data(), x.size());
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_Sigmoid);

// The runtime's creation messages would mix with the benchmark table.
znn_graph* create_quiet(const std::vector<uint8_t>& image) {
  // Text already buffered must reach the real stdout before descriptor 1 is redirected, or it
  // would be lost in /dev/null.
  std::fflush(stdout);
  // Keeps the real stdout open under another descriptor, as the dup2 below closes descriptor 1
  // before reusing it.
  const int saved = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  znn_graph* g = znn_create(image.data(), image.size());
  // Flushes while descriptor 1 still points at /dev/null; messages left in the buffer would
  // otherwise appear once stdout is restored.
  std::fflush(stdout);
  dup2(saved, 1);
  close(null_fd);
  close(saved);
  return g;
}

// Runs a graph once per iteration; frames per second are 1 / the time shown.
void run_graph_bench(benchmark::State& state, const std::vector<uint8_t>& image,
                     const std::vector<const void*>& inputs) {
  znn_graph* g = create_quiet(image);
  // Creation can also fail with a graph that is not null but has a nonzero state, and that graph
  // still has to be released.
  if (!g || g->ctx.state != 0) {
    state.SkipWithError("graph refused");
    if (g) znn_release(g);
    return;
  }
  // Input i takes inputs[i], so the vector must follow the order of the writer's input calls. The
  // callers' sample buffers and the image stay alive until this function returns, after the
  // release.
  for (size_t i = 0; i < inputs.size(); ++i) set_graph_input_ptr(g, inputs[i], int(i));
  znn_set_flags(g, kZnnFlagEnable);
  for (auto _ : state) {
    // A result of 1 counts as success. SkipWithError does not leave the loop by itself, hence the
    // break; the release below then serves both outcomes.
    if (znn_run(g) != 1) {
      state.SkipWithError("run failed");
      break;
    }
  }
  znn_release(g);
}

// One frame of a copy graph: 257 float bins into an int16 history of three
// planes, copied out.
void BM_CopyGraphRun(benchmark::State& state) {
  using namespace zm2test;
  constexpr uint16_t kBins = 257;
  Zm2Writer w;
  w.data("hist", QOR_INT16, kZnnMemWork, 3, {kBins, 1, 3, 1}, 3 * kBins);
  w.data("out", QOR_INT16, kZnnMemWork, 3, {kBins, 3, 1, 1}, 3 * kBins);
  // Tensors are given here by literal index in the order of the data calls: 0 is hist, 1 is out.
  // The 2 selects the last of the three planes, so the new bins go there while the copy layer
  // reads all 771 values from plane 0 on.
  w.input("bins", kBins, QOR_FP32, {0, 0, 2, kBins});
  w.output("out", 3 * kBins, QOR_INT16, {1, 0, 0, 3 * kBins});
  w.layer({"copy", 105, 0, 0, {{0, 0, 0, 3 * kBins}, {1, 0, 0, 3 * kBins}}, -1, 0, {3 * kBins, 1}});
  std::vector<float> bins(kBins, 0.125f);
  run_graph_bench(state, w.build(), {bins.data()});
}
BENCHMARK(BM_CopyGraphRun);

// Weight tensors of random values at a modest scale, for the network
// benchmarks.
int s16_weights(zm2test::Zm2Writer& w, size_t n, uint16_t layout = 0) {
  // Seeding with the size makes the weights repeatable; two tensors of equal size also get
  // identical values.
  std::mt19937 rng(static_cast<uint32_t>(n));
  std::uniform_int_distribution<int> d(-2000, 2000);
  std::vector<int16_t> v(n);
  for (auto& x : v) x = int16_t(d(rng));
  return w.weight("w", QOR_INT16, 0, {uint16_t(n), 1, 1, 1}, zm2test::bytes_of(v), layout);
}
// T is deduced from the value and must match dtype: a plain 0.1 instead of 0.1f would store
// eight-byte doubles under a float type.
template <typename T>
int vec_weights(zm2test::Zm2Writer& w, uint16_t dtype, int16_t q, size_t n, T value) {
  return w.weight("b", dtype, q, {uint16_t(n), 1, 1, 1}, zm2test::bytes_of(std::vector<T>(n, value)));
}
// Weight count when each row is padded to a multiple of 16 inputs: 256 rows of 257 inputs take 256
// * 272 = 69632.
size_t plain_count(size_t rows, size_t n_in) { return rows * ((n_in + 15) / 16 * 16); }

constexpr uint16_t kOpTcn = 4, kOpFc = 6, kOpGru = 13, kOpAdd = 15;

// GRU(128): 128 inputs, 128 units, one stream; float (arg 1) or integer
// gates with plain weights (arg 0).
void BM_Gru128(benchmark::State& state) {
  using namespace zm2test;
  const bool is_float = state.range(0) != 0;
  constexpr uint16_t kI = 128, kH = 128;
  Zm2Writer w;
  w.rw_size = 256 * 1024;
  const int x = w.data("x", QOR_INT16, kZnnMemWork, 0, {kI, 1, 1, 1}, kI);
  const int h = w.data("h", QOR_INT16, kZnnMemState, 0, {kH, 1, 1, 1}, kH);
  w.input("x", kI, QOR_INT16, {x, 0, 0, kI});
  w.output("h", kH, QOR_INT16, {h, 0, 0, kH});
  // Three rows per unit: the two gates and the candidate state. As 128 is already a multiple of
  // 16, both forms give 384 * 128 = 49152 here, and the counter shows 98304.
  const size_t wx = is_float ? plain_count(3 * kH, kI) : 3 * kH * kI;
  const size_t wh = is_float ? plain_count(3 * kH, kH) : 3 * kH * kH;
  // The layer names just its first weight tensor and the count 4, so input weights, recurrent
  // weights and the two vectors must be added one after the other in this order.
  const int first = s16_weights(w, wx);
  s16_weights(w, wh);
  // The two variants differ only in the type, scale and values of these vectors; the layer and the
  // int16 weights are the same, so the vectors are what selects float or integer gates.
  if (is_float) {
    vec_weights(w, QOR_FP32, 0, 3 * kH, 0.1f);
    vec_weights(w, QOR_FP32, 0, 3 * kH, 0.1f);
  } else {
    vec_weights(w, uint16_t(0x0400), 4, 3 * kH, int32_t(1 << 20));
    vec_weights(w, uint16_t(0x0400), 4, 3 * kH, int32_t(1 << 20));
  }
  w.layer({"gru", kOpGru, 0, 0, {{x, 0, 0, kI}, {h, 0, 0, kH}}, first, 4, {kI, kH, 1, 0}});
  std::vector<int16_t> in(kI);
  // Spreads the input over -2000 to 1999 without a random generator: i = 0 gives -2000, i = 1
  // gives -1903, i = 42 wraps to -1926.
  for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(int(i * 97 % 4000) - 2000);
  run_graph_bench(state, w.build(), {in.data()});
  state.counters["weights"] = double(wx + wh);
}
BENCHMARK(BM_Gru128)->Arg(1)->Arg(0);

// A small TCN block over 128 channels: two dilated temporal convolutions
// (3 taps, dilation 1 then 2, relu) over frame histories and a residual sum.
void BM_TcnBlock(benchmark::State& state) {
  using namespace zm2test;
  constexpr uint16_t kC = 128, kTaps = 3;
  Zm2Writer w;
  w.rw_size = 256 * 1024;
  // Histories: 3 frames (dilation 1) and 5 frames (dilation 2).
  const int x = w.data("x", QOR_INT16, kZnnMemWork, 2, {kC, 1, 1, 1}, 3 * kC);
  // Three taps at dilation 2 read frames 0, 2 and 4, so the history spans (3 - 1) * 2 + 1 = 5
  // frames. tcn1 writes its result to frame 4, the newest.
  const int y = w.data("y", QOR_INT16, kZnnMemState, 2, {kC, 1, 1, 1}, 5 * kC);
  const int z = w.data("z", QOR_INT16, kZnnMemState, 2, {kC, 1, 1, 1}, kC);
  const int out = w.data("out", QOR_INT16, kZnnMemState, 2, {kC, 1, 1, 1}, kC);
  w.input("x", kC, QOR_INT16, {x, 0, 2, kC});
  w.output("out", kC, QOR_INT16, {out, 0, 0, kC});
  const int w1 = s16_weights(w, kC * kTaps * kC);
  vec_weights(w, QOR_FP32, 0, kC, 0.01f);
  const int w2 = s16_weights(w, kC * kTaps * kC);
  vec_weights(w, QOR_FP32, 0, kC, 0.01f);
  w.layer({"tcn1", kOpTcn, 6, 0, {{x, 0, 0, 3 * kC}, {y, 0, 4, kC}}, w1, 2, {kC, kC, kTaps, 1}});
  w.layer({"tcn2", kOpTcn, 6, 0, {{y, 0, 0, 5 * kC}, {z, 0, 0, kC}}, w2, 2, {kC, kC, kTaps, 2}});
  // The sum takes only the newest frame of x (frame 2), the one that belongs to the z just
  // computed. It comes last because it needs the output of tcn2 from the same run.
  w.layer({"res", kOpAdd, 0, 0, {{x, 0, 2, kC}, {z, 0, 0, kC}, {out, 0, 0, kC}}, -1, 0, {kC}});
  std::vector<int16_t> in(kC, 1000);
  run_graph_bench(state, w.build(), {in.data()});
  state.counters["weights"] = double(2 * kC * kTaps * kC);
}
BENCHMARK(BM_TcnBlock);

// A noise-suppression-sized network per 10 ms frame: 257 float bins ->
// fc 256 (relu) -> float GRU(128) over a history -> tcn 128 (3 taps, relu) ->
// fc 257 sigmoid mask; about 300 000 weights.
void BM_NsNetwork(benchmark::State& state) {
  using namespace zm2test;
  constexpr uint16_t kBins = 257, kFc = 256, kH = 128, kTaps = 3;
  Zm2Writer w("ns network");
  w.rw_size = 512 * 1024;
  const int bins = w.data("bins", QOR_INT16, kZnnMemWork, 4, {kBins, 1, 1, 1}, kBins);
  const int e = w.data("embed", QOR_INT16, kZnnMemWork, 2, {kFc, 1, 1, 1}, kFc);
  // The shape describes one frame of 128 units, while the size reserves three: the GRU writes
  // frame 2 and the temporal convolution reads all 384 values.
  const int h = w.data("gru", QOR_INT16, kZnnMemState, 0, {kH, 1, 1, 1}, kTaps * kH);
  const int t = w.data("tcn", QOR_INT16, kZnnMemWork, 2, {kH, 1, 1, 1}, kH);
  const int m = w.data("mask", QOR_FP32, kZnnMemState, 0, {kBins, 1, 1, 1}, kBins);
  w.input("bins", kBins, QOR_FP32, {bins, 0, 0, kBins});
  w.output("mask", kBins, QOR_FP32, {m, 0, 0, kBins});
  size_t total = 0;
  // Returns its argument so that a size can be added to the total where the tensor is created.
  // Bias vectors are left out; the sum is 69632 + 98304 + 49152 + 49152 + 32896 = 299136.
  auto count = [&](size_t n) { total += n; return n; };
  const int w_fc1 = s16_weights(w, count(plain_count(kFc, kBins)));
  vec_weights(w, QOR_FP32, 0, kFc, 0.05f);
  // The four GRU tensors must stay consecutive, since the layer refers to them by w_gru and a
  // count of 4; each of the other layers uses a pair, weights then bias.
  const int w_gru = s16_weights(w, count(plain_count(3 * kH, kFc)));
  s16_weights(w, count(plain_count(3 * kH, kH)));
  vec_weights(w, QOR_FP32, 0, 3 * kH, 0.1f);
  vec_weights(w, QOR_FP32, 0, 3 * kH, 0.1f);
  const int w_tcn = s16_weights(w, count(kH * kTaps * kH));
  vec_weights(w, QOR_FP32, 0, kH, 0.01f);
  const int w_fc2 = s16_weights(w, count(plain_count(kBins, kH)));
  vec_weights(w, QOR_FP32, 0, kBins, 0.0f);
  w.layer({"fc1", kOpFc, 6, 0, {{bins, 0, 0, kBins}, {e, 0, 0, kFc}}, w_fc1, 2, {kBins, kFc, 1}});
  // The GRU output keeps the last three frames for the temporal convolution.
  w.layer({"gru", kOpGru, 0, 0, {{e, 0, 0, kFc}, {h, 0, kTaps - 1, kH}}, w_gru, 4, {kFc, kH, 1, 0}});
  // Runs after the GRU so that the newest of the three frames is the current one and the mask
  // gains no extra frame of delay.
  w.layer({"tcn", kOpTcn, 6, 0, {{h, 0, 0, kTaps * kH}, {t, 0, 0, kH}}, w_tcn, 2, {kH, kH, kTaps, 1}});
  w.layer({"fc2", kOpFc, 4, 0, {{t, 0, 0, kH}, {m, 0, 0, kBins}}, w_fc2, 2, {kH, kBins, 1}});
  std::vector<float> in(kBins);
  // Repeats 13 levels from -3 to 3 in steps of 0.5, so the bins have both signs.
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(i % 13) * 0.5f - 3.0f;
  run_graph_bench(state, w.build(), {in.data()});
  state.counters["weights"] = double(total);
}
BENCHMARK(BM_NsNetwork);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
