// Per-frame cost of the TCNN members' own work (the network switched off by
// "disable_nn", so a frame is the strategy's features, caches and output
// alone), and of the tensor operations the monitor strategy runs per frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine.h"
#include "nd_tensor.h"
#include "qorvak_neuro.h"
#include "tcnn_nets.h"
#include "zone_bwe_nets.h"

namespace {

using neuro::NdTensor;

// Times single frames through the inference engine for several modes, then a few NdTensor
// operations on their own. For a mode, save() writes the network and a settings file into a
// per-process temporary folder, and run_mode() creates an engine from that path, warms it up and
// times the process call. The folder is made on first use, becomes QORVAK_ROOT before the engine
// exists, and is deleted at normal program exit.
struct Folder {
  std::string dir;
  Folder() {
    dir = (std::filesystem::temp_directory_path() / ("neuro_tcnn_bench_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    setenv("QORVAK_ROOT", dir.c_str(), 1);
  }
  ~Folder() { std::filesystem::remove_all(dir); }
};

Folder& folder() {
  static Folder f;
  return f;
}

// Each mode has a subfolder, such as m18 for mode 18, so the settings files stay apart. The
// ofstream is a temporary that closes at the end of its statement, so the JSON is complete before
// the path is returned.
std::string save(const irtest::IrWriter& w, int mode) {
  std::string d = folder().dir + "/m" + std::to_string(mode);
  std::filesystem::create_directories(d);
  std::ofstream(d + "/QOR_CG_bench.json") << "{\"disable_nn\": true}";
  return w.save(d + "/model");
}

void run_mode(benchmark::State& state, int mode, const irtest::IrWriter& net) {
  void* e = new_gna_inference_engine(save(net, mode).c_str(), mode);
  // Mode 36 reads and writes 962 floats.
  std::vector<float> in(4 * 322), spec(962), mask(161);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.3f * std::sin(0.01f * float(i));
  int flag = 0, kind = 0;
  // Past the warm-up frames of modes 12 to 14.
  for (int i = 0; i < 3; ++i)
    qorvak_inference_engine_process(e, 0, mask.data(), spec.data(), in.data(), 4, 322, &flag, &kind);
  for (auto _ : state) {
    qorvak_inference_engine_process(e, 0, mask.data(), spec.data(), in.data(), 4, 322, &flag, &kind);
    benchmark::DoNotOptimize(spec.data());
  }
  // kind still holds what the last process call reported; with any value but 2 the row is marked
  // as failed instead of showing a misleading time.
  if (kind != 2) state.SkipWithError("the strategy did not run");
  free_gna_inference_engine(e);
  // The flag is a global that outlives the engine, so it is cleared for whatever runs next in the
  // process.
  neuro::g_disable_nn = 0;
}

void BM_Mode18FourMic3D(benchmark::State& s) { run_mode(s, 18, tcnntest::four_mic_3d_net()); }
void BM_Mode12SingleDualMic(benchmark::State& s) { run_mode(s, 12, tcnntest::single_dual_mic_net()); }
void BM_Mode23SingleMic(benchmark::State& s) { run_mode(s, 23, tcnntest::single_mic_net()); }
BENCHMARK(BM_Mode18FourMic3D);
BENCHMARK(BM_Mode12SingleDualMic);
BENCHMARK(BM_Mode23SingleMic);

void BM_Mode28ThreeMicVoiceZone(benchmark::State& s) { run_mode(s, 28, zonetest::voice_zone_3mic_net()); }
void BM_Mode17BandwidthExtension(benchmark::State& s) { run_mode(s, 17, zonetest::bwe_net()); }
void BM_Mode36SingleMic48K(benchmark::State& s) { run_mode(s, 36, zonetest::single_mic_48k_net()); }
BENCHMARK(BM_Mode28ThreeMicVoiceZone);
BENCHMARK(BM_Mode17BandwidthExtension);
BENCHMARK(BM_Mode36SingleMic48K);

std::vector<float> values(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::cos(0.1f * float(i));
  return v;
}

void BM_NdTensorShiftHistory(benchmark::State& state) {
  NdTensor h({5, 2, 160}, values(1600));
  NdTensor frame({2, 160}, values(320));
  const int E = NdTensor::SLICE_END;
  for (auto _ : state) {
    // Rows 1 to 4 move down to rows 0 to 3 within the same tensor, then the new frame fills row 4.
    // Writing row 4 first would lose its old contents and leave the new frame in row 3 too.
    h.assign_slice({0, 4}, {}, {}, {}, {}, h, {1, E}, {}, {}, {}, {});
    h.assign_slice({4}, {}, {}, {}, {}, frame, {}, {}, {}, {}, {});
    benchmark::DoNotOptimize(h.data().data());
  }
}
BENCHMARK(BM_NdTensorShiftHistory);

void BM_NdTensorComplexNormalize(benchmark::State& state) {
  NdTensor t({160, 2}, values(320));
  for (auto _ : state) {
    NdTensor r = NdTensor::complex_normalize(t, 1e-7f);
    benchmark::DoNotOptimize(r.data().data());
  }
}
BENCHMARK(BM_NdTensorComplexNormalize);

void BM_NdTensorComplexMulConj(benchmark::State& state) {
  NdTensor a({160, 2}, values(320)), b({160, 2}, values(320));
  for (auto _ : state) {
    NdTensor r = NdTensor::complex_mul_conj(a, b);
    benchmark::DoNotOptimize(r.data().data());
  }
}
BENCHMARK(BM_NdTensorComplexMulConj);

}  // namespace

BENCHMARK_MAIN();
