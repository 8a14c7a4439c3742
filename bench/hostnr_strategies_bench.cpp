// Per 10 ms frame of the module with a speaker-extraction strategy (119,
// 16 kHz), spatial rendering (110, 16 kHz) and bandwidth extension (111,
// 32 kHz), on generated networks with the port sizes the strategies bind
// (constant outputs: the time is the strategies' own work around the
// networks); and the speaker conditioning that type 112 computes on an
// embedding update.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "QKCNS.h"
#include "log.h"
#include "qk_se_condition.h"
#include "strategy_fixture.h"

namespace {

using namespace hostnrtest;

void run_frames(benchmark::State& state, int type, const std::string& path, int mics, int rate) {
  qktest::ScopedRoot root;
  log_set_level(LOG_WARN);
  if (type == 119) {
    write_model("b_C.raw", constant_model({160, 192}, {random_values(160, 1, 0, 1)}));
    write_model("b2_C.raw", constant_model({2880, 1, 1}, {random_values(320, 2)}));
  } else if (type == 110) {
    write_model("sp.raw", constant_model({960, 1600}, {random_values(640, 3), random_values(480, 4)}));
  } else {
    write_model("bw.raw", constant_model({1600}, {random_values(320, 5), random_values(160, 6, 0, 1), {0.9f}}));
    write_model("bw2.raw", constant_model({960}, {random_values(320, 7, 0, 1)}));
  }
  auto m = make_module(type, path, mics, rate);
  uint32_t n = 0;
  for (auto _ : state) {
    const int f = m->frame_len;
    for (int c = 0; c < mics; ++c)
      for (int i = 0; i < f; ++i)
        m->input_bufs[0][size_t(c * f + i)] =
            0.1f * std::sin(0.037f * float(n * f + i)) + 0.01f * float(c);
    m->input_bufs[1] = m->input_bufs[0];
    m->run();
    ++n;
  }
  log_set_level(LOG_TRACE);
}

void BM_SpeakerExtractionV52C(benchmark::State& s) {
  run_frames(s, 119, "C:\\QorvakModels\\b_C.raw", 2, 16000);
}
void BM_SpatialAudio2Mic(benchmark::State& s) {
  run_frames(s, 110, "C:\\QorvakModels\\sp.raw", 2, 16000);
}
void BM_BandwidthExtension(benchmark::State& s) {
  run_frames(s, 111, "C:\\QorvakModels\\bw.raw", 1, 32000);
}

void BM_SpeakerConditioning(benchmark::State& state) {
  const std::vector<float> params = random_values(qk::dsp::kSeParamFloats, 8, -0.1f, 0.1f);
  const std::vector<float> e = random_values(512, 9);
  qk::dsp::SeConditionMaps maps;
  for (auto _ : state) {
    qk::dsp::se_condition(params.data(), e.data(), maps);
    benchmark::DoNotOptimize(maps.layer4[0]);
  }
}

}  // namespace

BENCHMARK(BM_SpeakerExtractionV52C)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpatialAudio2Mic)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BandwidthExtension)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpeakerConditioning)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
