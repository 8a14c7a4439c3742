// QorvakVoiceId hot paths: the CPU network over 15 s of features and the
// V6 feature pass over a whole utterance.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "extractors.h"
#include "sv_model.h"

namespace {

// Width 159 down to 5: even layers kernel 3, padding 1, stride 2.
const int kTable[10][8] = {{159, 80, 64, 64, 3, 2, 1, 0}, {80, 80, 64, 64, 1, 1, 0, 0}, {80, 40, 64, 64, 3, 2, 1, 0},
                           {40, 40, 64, 64, 1, 1, 0, 0},  {40, 20, 64, 64, 3, 2, 1, 0}, {20, 20, 64, 64, 1, 1, 0, 0},
                           {20, 10, 64, 64, 3, 2, 1, 0},  {10, 10, 64, 64, 1, 1, 0, 0}, {10, 5, 64, 64, 3, 2, 1, 0},
                           {5, 5, 64, 32, 1, 1, 0, 0}};

// Weights are uniform in -0.05 to 0.05 from a fixed seed, so each run of the benchmark computes on
// the same network.
std::unique_ptr<qkvid::SvParams> params() {
  auto p = std::make_unique<qkvid::SvParams>();
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-0.05f, 0.05f);
  for (size_t i = 0; i < qkvid::kSvParamFloats; ++i) p->data[i] = d(rng);
  // Copied after the random fill, so that the fill cannot overwrite the layer table. The integers
  // go in as raw bytes and are not converted to float.
  std::memcpy(p->data + qkvid::svoff::kTable, kTable, sizeof kTable);
  p->norm_type = 2;
  return p;
}

void BM_SvModelForward15s(benchmark::State& state) {
  auto p = params();
  qkvid::SvModelState* st = qkvid::sv_model_create(p.get());
  if (st == nullptr) {
    state.SkipWithError("no model");
    return;
  }
  std::mt19937 rng(2);
  std::normal_distribution<float> n(0.0f, 0.1f);
  float* a16 = qkvid::sv_audio16(st);
  // 240160 is 1501 * 160, one step of 160 samples more than the 1500 frames asked for below.
  for (size_t i = 0; i < 240160; ++i) a16[i] = n(rng);
  std::vector<float> emb(512);
  // The audio is filled once, but the features are computed again in each iteration, so the figure
  // covers features and network together.
  for (auto _ : state) {
    qkvid::sv_compute_features(st, 1500, p.get());
    qkvid::sv_model_forward(st, 1500, p.get(), emb.data());
    benchmark::DoNotOptimize(emb.data());
  }
  qkvid::sv_model_destroy(st);
}
BENCHMARK(BM_SvModelForward15s)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_V6FeaturePass1501(benchmark::State& state) {
  std::vector<float> x(1502 * 160);
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0.0f, 0.1f);
  for (auto& v : x) v = n(rng);
  // 322 floats per frame match the 161 bins of a 320-point real transform, two floats each.
  std::vector<float> spectra(1501 * 322);
  StftState st{};
  for (auto _ : state) {
    // The state carries samples from one frame to the next, so each pass starts it afresh; this
    // setup is part of the measured time.
    qk::stft::init(&st, 320, 1, 320, 160);
    for (int i = 0; i < 1501; ++i) qk::stft::time_to_frequency(&st, x.data() + i * 160, 160, spectra.data() + i * 322, nullptr);
    benchmark::DoNotOptimize(spectra.data());
  }
}
BENCHMARK(BM_V6FeaturePass1501)->Unit(benchmark::kMillisecond);

void BM_V5FeaturePass1501(benchmark::State& state) {
  std::vector<float> x(1501 * 160);
  std::mt19937 rng(4);
  std::normal_distribution<float> n(0.0f, 0.1f);
  for (auto& v : x) v = n(rng);
  StftState st{};
  for (auto _ : state) {
    qk::stft::init(&st, 320, 1, 320, 160);
    // One call covers all 1501 frames and returns the features, while the V6 pass fills a buffer
    // allocated before its loop. Compare the two figures with that in mind.
    auto f = qkvid::v5_features(&st, x.data(), 1501);
    benchmark::DoNotOptimize(f.data());
  }
}
BENCHMARK(BM_V5FeaturePass1501)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
