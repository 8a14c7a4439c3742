// The IR runtime's cost per infer on a GRU-sized network (161 in, a GRU cell
// of 161 with its state in a variable, a 161x161 dense layer with sigmoid,
// 161 out), against the same arithmetic called directly on OpenBLAS.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ir_writer.h"
#include "ovrt/ovrt.h"

namespace {

// Runs one recurrent step plus a dense sigmoid layer in two ways, so that the runtime's overhead
// shows as the difference between the two rows. Both take their numbers from the shared weights()
// and the same sine input; network() wraps them in a graph for the runtime, while BM_DirectBlas
// does the steps by hand. In both, the hidden state starts at zero and carries over from one
// iteration to the next.
constexpr size_t kN = 161;

struct Weights {
  std::vector<float> W, R, B, D, Db;
  // The fixed seed makes the weights repeat between runs, but the values also depend on the order
  // of the fill calls.
  Weights() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-0.1f, 0.1f);
    auto fill = [&](std::vector<float>& v, size_t n) {
      v.resize(n);
      for (auto& x : v) x = u(rng);
    };
    fill(W, 3 * kN * kN);
    fill(R, 3 * kN * kN);
    fill(B, 3 * kN);
    fill(D, kN * kN);
    fill(Db, kN);
  }
};

const Weights& weights() {
  static const Weights w;
  return w;
}

irtest::IrWriter network() {
  const Weights& w = weights();
  irtest::IrWriter ir;
  auto x = ir.parameter("in", {1, kN});
  auto h = ir.read_value(ir.constant(std::vector<float>(kN, 0.0f), {1, kN}), "h");
  auto cell = ir.op("GRUCell",
                    {x, h, ir.constant(w.W, {3 * kN, kN}), ir.constant(w.R, {3 * kN, kN}), ir.constant(w.B, {3 * kN})},
                    {{"hidden_size", std::to_string(kN)}}, "opset3");
  // Storing the cell's output under the name that read_value uses is what feeds it back as the
  // state of the next infer.
  ir.assign(cell, "h");
  auto d = ir.op("MatMul", {cell, ir.constant(w.D, {kN, kN})}, {{"transpose_b", "true"}});
  auto y = ir.op("Sigmoid", {ir.op("Add", {d, ir.constant(w.Db, {kN})})});
  ir.name(y, {"mask"});
  ir.result(y);
  return ir;
}

void BM_OvrtInfer(benchmark::State& state) {
  ovrt::Core core;
  auto ir = network();
  auto req = core.compile_model(core.read_model(ir.xml(), ir.weights_tensor()), "CPU").create_infer_request();
  auto in = req.get_tensor("in");
  for (size_t i = 0; i < kN; ++i) in.data<float>()[i] = std::sin(float(i));
  for (auto _ : state) {
    req.infer();
    benchmark::DoNotOptimize(req.get_tensor("mask").data<float>()[0]);
  }
}
BENCHMARK(BM_OvrtInfer);

float sigm(float x) { return 1.0f / (1.0f + std::exp(-x)); }

void BM_DirectBlas(benchmark::State& state) {
  openblas_set_num_threads(1);
  const Weights& w = weights();
  std::vector<float> x(kN), h(kN, 0.0f), g(3 * kN), r(3 * kN), t(kN), y(kN);
  for (size_t i = 0; i < kN; ++i) x[i] = std::sin(float(i));
  const int n = int(kN);
  for (auto _ : state) {
    // The first product adds onto g (beta 1), so the biases must be copied in afresh each time or
    // the sums would pile up.
    std::memcpy(g.data(), w.B.data(), g.size() * sizeof(float));
    cblas_sgemv(CblasRowMajor, CblasNoTrans, 3 * n, n, 1.0f, w.W.data(), n, x.data(), 1, 1.0f, g.data(), 1);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, 2 * n, n, 1.0f, w.R.data(), n, h.data(), 1, 0.0f, r.data(), 1);
    for (size_t j = 0; j < 2 * kN; ++j) g[j] = sigm(g[j] + r[j]);
    // g holds three blocks of 161: update gate, reset gate and candidate input. The reset gate
    // scales the old state before the candidate's recurrent product, whose weights start at row
    // 322 of R.
    for (size_t j = 0; j < kN; ++j) t[j] = g[kN + j] * h[j];
    cblas_sgemv(CblasRowMajor, CblasNoTrans, n, n, 1.0f, w.R.data() + 2 * kN * kN, n, t.data(), 1, 0.0f, r.data(), 1);
    // Updating in place works because element j needs only its own old value, and t was already
    // taken from the old state.
    for (size_t j = 0; j < kN; ++j) h[j] = (1 - g[j]) * std::tanh(g[2 * kN + j] + r[j]) + g[j] * h[j];
    cblas_sgemv(CblasRowMajor, CblasNoTrans, n, n, 1.0f, w.D.data(), n, h.data(), 1, 0.0f, y.data(), 1);
    for (size_t j = 0; j < kN; ++j) y[j] = sigm(y[j] + w.Db[j]);
    benchmark::DoNotOptimize(y[0]);
  }
}
BENCHMARK(BM_DirectBlas);

}  // namespace

BENCHMARK_MAIN();
