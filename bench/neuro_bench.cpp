// Per-frame cost of the inference engine against the bare runtime on a
// 161-bin GRU-sized network: the difference is the engine's overhead.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "deep_aec/deep_echo_cancellation.h"
#include "engine.h"
#include "ir_writer.h"
#include "mode_table.h"
#include "port_nets.h"
#include "qorvak_neuro.h"

namespace {

constexpr size_t kBins = 161, kHidden = 161;

// input1 [1,161] -> GRU cell (hidden 161, state carried) -> dense -> sigmoid -> output1
irtest::IrWriter gru_net() {
  irtest::IrWriter w;
  // A GRU cell stacks the weights of its three gates, so W, R and B have 3 * 161 = 483 rows.
  std::vector<float> W(3 * kHidden * kBins), R(3 * kHidden * kHidden), B(3 * kHidden), D(kBins * kHidden);
  // A repeating pattern from -0.06 to 0.06 keeps runs identical. The cast to int comes before the
  // subtraction, since an unsigned 0 - 6 would wrap to a huge number.
  for (size_t i = 0; i < W.size(); ++i) W[i] = 0.01f * float(int(i % 13) - 6);
  for (size_t i = 0; i < R.size(); ++i) R[i] = 0.01f * float(int(i % 11) - 5);
  for (size_t i = 0; i < D.size(); ++i) D[i] = 0.01f * float(int(i % 7) - 3);
  auto x = w.parameter("input1", {1, kBins});
  // The read here and the assign below share the name "gru_state", which is what carries the
  // hidden state from one inference to the next.
  auto h = w.read_value(w.constant(std::vector<float>(kHidden, 0.0f), {1, kHidden}), "gru_state");
  auto cell = w.op("GRUCell", {x, h, w.constant(W, {3 * kHidden, kBins}), w.constant(R, {3 * kHidden, kHidden}),
                               w.constant(B, {3 * kHidden})},
                   {{"hidden_size", std::to_string(kHidden)}}, "opset3");
  w.assign(cell, "gru_state");
  // D is stored as bins by hidden, so it is transposed here: [1,161] times [161,161] gives one
  // value per bin.
  auto mm = w.op("MatMul", {cell, w.constant(D, {kBins, kHidden})}, {{"transpose_a", "false"}, {"transpose_b", "true"}});
  auto s = w.op("Sigmoid", {mm});
  w.name(s, {"output1"});
  w.result(s);
  return w;
}

// Does the same copies in and out as BM_BareRuntime, so the two benchmarks differ by the engine's
// own work. The port names and sizes must match those in gru_net.
class MaskStrategy : public neuro::Strategy {
 public:
  MaskStrategy() {
    in_ = declare_input({.text = "input1", .size = kBins});
    out_ = declare_output({.text = "output1", .size = kBins});
  }
  // The frame passed in holds 322 floats, but the network takes only the first 161.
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

// The process id in the folder name keeps simultaneous runs apart. The destructor removes the
// whole tree, including the per-mode folders the other benchmarks add to it.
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

// Built on first use and kept until exit. Benchmarks that need a folder go through here too, which
// also ensures that QORVAK_ROOT is set before they open an engine.
Model& model() {
  static Model m;
  return m;
}

std::vector<float> frame() {
  std::vector<float> v(322);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.001f * float(i % 97);
  return v;
}

// The baseline for BM_EngineProcess: copy in, infer, copy out, with the tensors fetched again for
// every frame inside the measured loop.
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

// Registers MaskStrategy under mode 9 before the engine is created. The registration must be
// cleared at the end, because BM_StrategyWork opens mode 9 with a network whose ports are "input"
// and "output", which MaskStrategy does not declare.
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

// The strategies' own work per frame (inference skipped): features, window
// copies, parameter-file beams and the output stages.
std::vector<float> uniform(std::mt19937& rng, size_t n, float lo, float hi) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Writes the raw values in the machine's byte order, with no count or header; whoever calls this
// writes any record name first.
void write_floats(std::ofstream& f, const std::vector<float>& v) {
  f.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
}

// A network with the mode's ports (outputs fixed) and its parameter file.
std::string strategy_model(int mode) {
  // One folder per mode, so the parameter file of one mode never lies beside the model of another.
  // Repeated entries simply write the same files again.
  std::string d = model().dir + "/mode" + std::to_string(mode);
  std::filesystem::create_directories(d);
  // Seeding with the mode makes weights and parameters the same in every run. The generator is
  // shared by reference, so reordering the draws below changes the values.
  std::mt19937 rng{uint32_t(mode)};
  irtest::IrWriter w;
  // Multiplies a random constant by ones, so the output does not depend on the inputs, which stay
  // unconnected. The element count follows from the shape: {1, 640} gives 640 values.
  auto output = [&](const char* name, const ovrt::Shape& shape) {
    size_t n = ovrt::shape_size(shape);
    auto c = w.constant(uniform(rng, n, -1.0f, 1.0f), shape);
    auto y = w.op("Multiply", {c, w.constant(std::vector<float>(n, 1.0f), shape)});
    w.name(y, {name});
    w.result(y);
  };
  switch (mode) {
    case 2:
      w.parameter("input", {1, 640});
      output("output", {1, 161});
      break;
    case 7:
      w.parameter("input1", {1, 163, 32});
      w.parameter("input2", {1, 64});
      w.parameter("input3", {1, 64});
      output("output1", {1, 640});
      break;
    case 9:
      w.parameter("input", {1, 164, 8});
      output("output", {1, 644});
      break;
    case 11:
      w.parameter("input1", {1, 164, 8});
      output("output1", {1, 640});
      break;
  }
  // Each record is a 64-byte name field followed by its floats. The eight records hold 1722
  // floats, so the file is 8 * 64 + 1722 * 4 = 7400 bytes.
  if (mode == 2) {
    std::ofstream f(d + "/QOR_DMIC_a.dat", std::ios::binary);
    const std::pair<const char*, size_t> records[] = {
        {"dma_h1_abs_mean_float_161", 161}, {"dma_h1_imag_float_322", 322}, {"dma_h1_real_float_322", 322},
        {"dma_h2_abs_mean_float_161", 161}, {"dma_h2_imag_float_322", 322}, {"dma_h2_real_float_322", 322},
        {"module_cnn_norm_frq_cnn_bias_float_4", 4}, {"module_cnn_norm_frq_cnn_weight_float_108", 108}};
    for (const auto& [name, n] : records) {
      // The zeroed field and the copy limit of 63 keep every name terminated and padded with
      // zeros.
      char field[64] = {};
      std::strncpy(field, name, sizeof field - 1);
      f.write(field, sizeof field);
      write_floats(f, uniform(rng, n, 0.5f, 1.5f));
    }
  }
  if (mode == 11) {
    // This file has no names, just kParams floats in a row, so position alone tells them apart.
    // The four values from kAlpha on are set to 0.2, since the random range also yields negative
    // ones.
    std::ofstream f(d + "/QOR_DAEC_DMIC.dat", std::ios::binary);
    auto p = uniform(rng, size_t(neuro::DeepEchoCancellation::kParams), -0.1f, 0.1f);
    for (int s = 0; s < 4; ++s) p[size_t(neuro::DeepEchoCancellation::kAlpha + s)] = 0.2f;
    write_floats(f, p);
  }
  return w.save(d + "/model");
}

// The channel count follows the mode: two for 2, four for 7 and 11, one for 9. The input holds 322
// floats per channel, so four channels need 1288.
void BM_StrategyWork(benchmark::State& state) {
  int mode = int(state.range(0));
  int channels = mode == 2 ? 2 : (mode == 7 || mode == 11) ? 4 : 1;
  std::string path = strategy_model(mode);
  void* e = new_gna_inference_engine(path.c_str(), mode);
  if (!static_cast<neuro::Engine*>(e)->ready) {
    state.SkipWithError("engine not ready");
    free_gna_inference_engine(e);
    return;
  }
  // A global switch, set only after the engine is known to be ready, so the early return above has
  // nothing to undo. It must go back to 0, or later benchmarks would skip their inference too.
  neuro::g_disable_nn = 1;
  std::mt19937 rng(1);
  std::vector<float> in = uniform(rng, size_t(322 * channels), -1.0f, 1.0f), mask(kBins), spec(322);
  int flag = 0, kind = 1;
  for (auto _ : state) {
    qorvak_inference_engine_process(e, 0, mask.data(), spec.data(), in.data(), channels, 322, &flag, &kind);
    benchmark::DoNotOptimize(spec.data());
  }
  neuro::g_disable_nn = 0;
  free_gna_inference_engine(e);
}
BENCHMARK(BM_StrategyWork)->Arg(2)->Arg(7)->Arg(9)->Arg(11);

// The spatial, curtain, headphone, voice-activity and monitor strategies
// alone (inference off), with a health value that keeps their state.
void BM_SpatialVadStrategyWork(benchmark::State& state) {
  const int mode = int(state.range(0));
  irtest::IrWriter w;
  // Picks the network whose ports suit the mode; modes 32 and 37 share one. A new Arg below needs
  // a case here, or an empty network is saved.
  switch (mode) {
    case 16: w = portnets::spatial_net(4); break;
    case 19: w = portnets::spatial_net(2); break;
    case 29: w = portnets::curtain_net(); break;
    case 31: w = portnets::pickup_net(); break;
    case 25: w = portnets::pcmic_net(); break;
    case 32: case 37: w = portnets::two_stage_net(); break;
    case 48: w = portnets::audio_vad_net(); break;
    case 27: w = portnets::vvad_audio_net(); break;
    case 26: w = portnets::vvad_video_net(); break;
    case 47: w = portnets::monitor_net(); break;
  }
  std::string d = model().dir + "/spatial_vad_mode" + std::to_string(mode);
  std::filesystem::create_directories(d);
  void* e = new_gna_inference_engine(w.save(d + "/model").c_str(), mode);
  auto* engine = static_cast<neuro::Engine*>(e);
  if (!engine->ready) {
    state.SkipWithError("engine not ready");
    free_gna_inference_engine(e);
    return;
  }
  // Writes the value once, before the loop: with inference off, the network does not overwrite it
  // between frames.
  for (const auto& port : engine->get_output_ports())
    if (port.get_any_name().find("nan_check") != std::string::npos)
      engine->get_infer_request().get_tensor(port).data<float>()[0] = 1.0f;
  neuro::g_disable_nn = 1;
  std::mt19937 rng(1);
  // One set of buffers serves all the modes. The call describes 4 * 322 = 1288 input floats; the
  // input buffer is far larger.
  std::vector<float> in = uniform(rng, 12288, -1.0f, 1.0f), mask(kBins), spec(1288);
  int flag = 0, kind = 1;
  for (auto _ : state) {
    qorvak_inference_engine_process(e, 0, mask.data(), spec.data(), in.data(), 4, 322, &flag, &kind);
    benchmark::DoNotOptimize(spec.data());
  }
  neuro::g_disable_nn = 0;
  free_gna_inference_engine(e);
}
BENCHMARK(BM_SpatialVadStrategyWork)
    ->Arg(19)->Arg(16)->Arg(29)->Arg(31)->Arg(25)->Arg(32)->Arg(37)->Arg(48)->Arg(27)->Arg(26)->Arg(47);

// The three 161 x 161 projections of mode 11: the BLAS product against a
// plain loop over the rows of the matrix.
struct Projection {
  // The fixed seed gives both projection benchmarks the same matrix, vector and bias, so their
  // times compare like with like.
  std::vector<float> m, x, bias, y;
  Projection() {
    std::mt19937 rng(3);
    m = uniform(rng, 161 * 161, -0.1f, 0.1f);
    x = uniform(rng, 161, -1.0f, 1.0f);
    bias = uniform(rng, 161, -0.1f, 0.1f);
    y.resize(161);
  }
};

void BM_DeepAecProjectionBlas(benchmark::State& state) {
  Projection p;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) neuro::daec_project(p.m.data(), p.x.data(), p.bias.data(), p.y.data());
    benchmark::DoNotOptimize(p.y.data());
  }
}
BENCHMARK(BM_DeepAecProjectionBlas);

void BM_DeepAecProjectionLoop(benchmark::State& state) {
  Projection p;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      // Starts from the bias and adds each matrix row scaled by one input, so y[i] = bias[i] + the
      // sum over j of x[j] * m[j * 161 + i]. Row 2, for example, starts at element 322. Walking
      // along rows keeps the memory access sequential.
      std::copy(p.bias.begin(), p.bias.end(), p.y.begin());
      for (int j = 0; j < 161; ++j) {
        const float xj = p.x[size_t(j)];
        const float* row = p.m.data() + j * 161;
        for (int i = 0; i < 161; ++i) p.y[size_t(i)] += xj * row[i];
      }
    }
    benchmark::DoNotOptimize(p.y.data());
  }
}
BENCHMARK(BM_DeepAecProjectionLoop);

}  // namespace

BENCHMARK_MAIN();
