// Echo cancellers side by side on one generated 16 kHz recording pair: our
// canceller, the system libwebrtc's unchanged legacy canceller and
// speexdsp's (its MDF alone, and with its preprocessor's residual-echo
// suppression). The legacy canceller runs once as configured by default and
// once with delay logging, the delay estimation ours always runs. The far end is speech-like; the microphone holds its echo
// through a room impulse response, then a stretch of double talk, more
// echo, and finally the near talker alone.
//
// Printed per canceller: ERLE over the echo-only stretches after the first
// two seconds, near-end distortion (signal to distortion of the output
// against the near talker, best lag and gain) in double talk and in the
// near-only stretch, and the real-time factor. The Google Benchmark
// timings of one 10 ms call follow.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "aec_bench_ours.h"
#include "canceller_contest.h"
#include "signal_metrics.h"
#include "test_signals.h"

namespace {

using cancelbench::Canceller;
using cancelbench::kCall;
using cancelbench::kRate;
using cancelbench::speex;
using Scene = aectest::DoubleTalkScene;

Scene make_scene() { return aectest::double_talk_scene(kRate, 21); }

Canceller ours() {
  auto* state = new aecbench::Ours*(nullptr);
  auto* lin = new std::vector<float>(kCall);
  return {"ours",
          [=] {
            aecbench::ours_free(*state);
            *state = aecbench::ours_create(kRate);
          },
          [=](const float* f, const float* m, float* o) {
            aecbench::ours_process(*state, f, m, o, lin->data());
          },
          [=] {
            aecbench::ours_free(*state);
            delete state;
            delete lin;
          }};
}

// delay_logging: run the delay estimator on every block, as ours always does.
Canceller legacy(bool delay_logging) {
  // Same suppression level as ours by default (aggressive).
  return cancelbench::legacy(delay_logging ? "system legacy+dl" : "system legacy",
                             LegacyAecConfig{2, 0, 0, delay_logging ? 1 : 0});
}

// Google Benchmark: one 10 ms call on the scene, cycling through it.
void bench_call(benchmark::State& state, Canceller (*make)()) {
  static const Scene scene = make_scene();
  Canceller c = make();
  c.reset();
  std::vector<float> out(kCall);
  size_t p = 0;
  for (auto _ : state) {
    c.process(&scene.far[p], &scene.mic[p], out.data());
    benchmark::DoNotOptimize(out.data());
    p += kCall;
    if (p + kCall > scene.total) p = 0;
  }
  c.release();
}

Canceller legacy_plain() { return legacy(false); }
Canceller speex_mdf() { return speex(false); }
Canceller speex_pre() { return speex(true); }

BENCHMARK_CAPTURE(bench_call, ours_10ms, ours);
BENCHMARK_CAPTURE(bench_call, system_legacy_10ms, legacy_plain);
BENCHMARK_CAPTURE(bench_call, speexdsp_mdf_10ms, speex_mdf);
BENCHMARK_CAPTURE(bench_call, speexdsp_mdf_pre_10ms, speex_pre);

}  // namespace

int main(int argc, char** argv) {
  const Scene scene = make_scene();
  std::printf("16 kHz, %zu s: echo only 0-8 s and 13-16 s, double talk 8-13 s, near only 16-20 s\n",
              scene.total / kRate);
  std::printf("%-18s %10s %14s %14s %14s %10s\n", "canceller", "ERLE dB", "DT near SDR", "near SDR",
              "near gain dB", "RTF");
  Canceller all[] = {ours(), legacy(false), legacy(true), speex(false), speex(true)};
  for (Canceller& c : all) {
    const cancelbench::Result r = cancelbench::evaluate(c, scene);
    std::printf("%-18s %10.1f %14.1f %14.1f %14.2f %10.5f\n", c.name.c_str(), r.erle,
                r.sdr_doubletalk, r.sdr_near_only, r.near_only_gain_db, r.rtf);
    c.release();
  }
  std::fflush(stdout);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
