// Per-frame cost of the speaker-extraction strategies' own work (the network
// switched off by "disable_nn", so a frame is features and copies alone),
// one utterance of the embedding features, and the conditioning network run
// on an embedding hand-over.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine.h"
#include "qorvak_neuro.h"
#include "se_fixtures.h"

namespace {

struct Folder {
  std::string dir;
  Folder() {
    dir = (std::filesystem::temp_directory_path() / ("neuro_se_bench_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    setenv("QORVAK_ROOT", dir.c_str(), 1);
  }
  ~Folder() { std::filesystem::remove_all(dir); }
};

Folder& folder() {
  static Folder f;
  return f;
}

struct Engine {
  void* e = nullptr;
  explicit Engine(int mode) {
    std::string d = folder().dir + "/m" + std::to_string(mode);
    std::filesystem::create_directories(d);
    std::ofstream(d + "/QOR_CG_bench.json") << "{\"disable_nn\": true}";
    e = new_gna_inference_engine(setest::se_model(mode, d).c_str(), mode);
  }
  ~Engine() { free_gna_inference_engine(e); }
};

void BM_SpeakerExtractionFrame(benchmark::State& state) {
  const int mode = int(state.range(0));
  Engine eng(mode);
  if (!static_cast<neuro::Engine*>(eng.e)->ready) {
    state.SkipWithError("engine not ready");
    return;
  }
  std::mt19937 rng(1);
  auto in = neurotest::random_values(rng, setest::se_in_floats(mode), -1.0f, 1.0f);
  std::vector<float> spec(setest::se_spec_floats(mode)), mask(161), emb(800, 0.1f);
  qorvak_set_spk_em(eng.e, emb.data());
  int flag = 0, kind = 0;
  for (auto _ : state) {
    qorvak_inference_engine_process(eng.e, 0, mask.data(), spec.data(), in.data(), 4, 322, &flag, &kind);
    benchmark::DoNotOptimize(spec.data());
  }
}
// 5 and 42: features and copies; 39: the 48,000-float history out; 8: the
// four-microphone histories and the 3 x 3 filter; 41: one utterance of
// 1501 frames of features and its 483,322-float copy.
BENCHMARK(BM_SpeakerExtractionFrame)->Arg(5)->Arg(42)->Arg(39)->Arg(8)->Arg(41)->Unit(benchmark::kMicrosecond);

void BM_ConditioningOnEmbedding(benchmark::State& state) {
  Engine eng(5);
  std::vector<float> emb(512);
  for (size_t i = 0; i < emb.size(); ++i) emb[i] = 0.001f * float(int(i % 17) - 8);
  for (auto _ : state) qorvak_set_spk_em(eng.e, emb.data());
}
BENCHMARK(BM_ConditioningOnEmbedding)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
