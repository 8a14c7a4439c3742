// Per-frame cost of the inference engine against the bare runtime on a
// 161-bin GRU-sized network: the difference is the engine's overhead.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "ir_writer.h"
#include "mode_table.h"
#include "qorvak_neuro.h"

namespace {

constexpr size_t kBins = 161, kHidden = 161;

// input1 [1,161] -> GRU cell (hidden 161, state carried) -> dense -> sigmoid -> output1
irtest::IrWriter gru_net() {
  irtest::IrWriter w;
  std::vector<float> W(3 * kHidden * kBins), R(3 * kHidden * kHidden), B(3 * kHidden), D(kBins * kHidden);
  for (size_t i = 0; i < W.size(); ++i) W[i] = 0.01f * float(int(i % 13) - 6);
  for (size_t i = 0; i < R.size(); ++i) R[i] = 0.01f * float(int(i % 11) - 5);
  for (size_t i = 0; i < D.size(); ++i) D[i] = 0.01f * float(int(i % 7) - 3);
  auto x = w.parameter("input1", {1, kBins});
  auto h = w.read_value(w.constant(std::vector<float>(kHidden, 0.0f), {1, kHidden}), "gru_state");
  auto cell = w.op("GRUCell", {x, h, w.constant(W, {3 * kHidden, kBins}), w.constant(R, {3 * kHidden, kHidden}),
                               w.constant(B, {3 * kHidden})},
                   {{"hidden_size", std::to_string(kHidden)}}, "opset3");
  w.assign(cell, "gru_state");
  auto mm = w.op("MatMul", {cell, w.constant(D, {kBins, kHidden})}, {{"transpose_a", "false"}, {"transpose_b", "true"}});
  auto s = w.op("Sigmoid", {mm});
  w.name(s, {"output1"});
  w.result(s);
  return w;
}

class MaskStrategy : public neuro::Strategy {
 public:
  MaskStrategy() {
    in_ = declare_input({.text = "input1", .size = kBins});
    out_ = declare_output({.text = "output1", .size = kBins});
  }
  void fill_inputs(neuro::Engine*, const float* in, int, int) override {
    std::copy(in, in + kBins, port_data(in_));
  }
  void read_outputs(neuro::Engine*, float* mask_out, float*, const float*, int* out_flag, int* out_kind) override {
    const float* o = port_data(out_);
    std::copy(o, o + kBins, mask_out);
    *out_flag = 0;
    *out_kind = 1;
  }

 private:
  int in_ = 0, out_ = 0;
};

struct Model {
  std::string dir, xml;
  Model() {
    dir = (std::filesystem::temp_directory_path() / ("neuro_bench_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    setenv("QORVAK_ROOT", dir.c_str(), 1);
    xml = gru_net().save(dir + "/model");
  }
  ~Model() { std::filesystem::remove_all(dir); }
};

Model& model() {
  static Model m;
  return m;
}

std::vector<float> frame() {
  std::vector<float> v(322);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.001f * float(i % 97);
  return v;
}

void BM_BareRuntime(benchmark::State& state) {
  ovrt::Core core;
  auto compiled = core.compile_model(core.read_model(model().xml), "CPU");
  auto req = compiled.create_infer_request();
  auto in_port = compiled.inputs()[0];
  auto out_port = compiled.outputs()[0];
  std::vector<float> in = frame(), mask(kBins);
  for (auto _ : state) {
    float* t = req.get_tensor(in_port).data<float>();
    std::copy(in.begin(), in.begin() + kBins, t);
    req.infer();
    req.wait();
    const float* o = req.get_tensor(out_port).data<float>();
    std::copy(o, o + kBins, mask.begin());
    benchmark::DoNotOptimize(mask.data());
  }
}
BENCHMARK(BM_BareRuntime);

void BM_EngineProcess(benchmark::State& state) {
  neuro::register_strategy(9, [](neuro::Engine*) { return std::make_unique<MaskStrategy>(); });
  void* e = new_gna_inference_engine(model().xml.c_str(), 9);
  std::vector<float> in = frame(), mask(kBins), spec(322);
  int flag = 0, kind = 1;
  for (auto _ : state) {
    qorvak_inference_engine_process(e, 0, mask.data(), spec.data(), in.data(), 1, 322, &flag, &kind);
    benchmark::DoNotOptimize(mask.data());
  }
  free_gna_inference_engine(e);
  neuro::clear_registered_strategies();
}
BENCHMARK(BM_EngineProcess);

}  // namespace

BENCHMARK_MAIN();
