// qorvak_unmixer's engine and its parts on generated scenes.
//
// Printed first: the unmixer's echo canceller beside the system library's
// legacy canceller (webrtc-audio-processing 0.3) and speexdsp's MDF on one
// 16 kHz scene (echo only, double talk, near talker alone): ERLE after the
// first two seconds, near-speech distortion (signal to distortion against
// the near talker) in double talk and near only, real-time factor. Then
// the separation's SIR improvement on two talkers 5 samples apart at the
// two microphones: the separation adapts on the mixture, then frozen
// copies run on each talker alone split every output into its talkers.
//
// Google Benchmark: one 10 ms engine frame at 48 kHz (alternating active
// and silent reference), a frame that completes a separation block, and
// one separation block.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "canceller_contest.h"
#include "signal_metrics.h"
#include "test_signals.h"
#include "unmixer_bench_canceller.h"
#include "unmixer_bss.h"
#include "unmixer_engine.h"

namespace {

using cancelbench::Canceller;
using cancelbench::kRate;
using Scene = aectest::DoubleTalkScene;

Scene make_scene() { return aectest::double_talk_scene(kRate, 31); }

Canceller unmixer_canceller() {
  auto* c = new unmixbench::Canceller*(nullptr);
  return {"unmixer",
          [=] {
            unmixbench::canceller_free(*c);
            *c = unmixbench::canceller_create();
          },
          [=](const float* f, const float* m, float* o) { unmixbench::canceller_process(*c, f, m, o); },
          [=] {
            unmixbench::canceller_free(*c);
            delete c;
          }};
}

// The legacy canceller in the unmixer's mode.
Canceller legacy() { return cancelbench::legacy("system legacy", LegacyAecConfig{0, 0, 0, 0}); }

// Two talkers at 16 kHz, each louder and 5 samples earlier at its own
// microphone: images[t][m].
struct TwoTalkers {
  std::vector<float> images[2][2];
};
TwoTalkers two_talkers(size_t n) {
  TwoTalkers t;
  const std::vector<float> s[2] = {aectest::speech_like(kRate, double(n) / kRate, 41, 3000.0f),
                                   aectest::speech_like(kRate, double(n) / kRate, 42, 3000.0f)};
  const int delay[2][2] = {{0, 5}, {5, 0}};
  const float gain[2][2] = {{1.0f, 0.5f}, {0.5f, 1.0f}};
  for (int a = 0; a < 2; ++a)
    for (int m = 0; m < 2; ++m) {
      t.images[a][m] = aectest::convolve(s[a], aectest::room_ir(delay[a][m], 160, gain[a][m], 43 + unsigned(2 * a + m)));
      t.images[a][m].resize(n);
    }
  return t;
}

// SIR improvement (dB) of the separation on the best output assignment.
double separation_sir_improvement() {
  using namespace qk::unmixer;
  const size_t blocks = 1500, eval = 300, n = (blocks + eval) * kBssHop;
  const TwoTalkers t = two_talkers(n);
  UnmixBssState* st = bss_create(0.05f);
  st->bf_alpha = 0.999f;
  std::vector<float> in(2 * kBssHop), z(4 * kBssBins), out(2 * kBssHop);
  for (size_t b = 0; b < blocks; ++b) {
    for (int m = 0; m < 2; ++m)
      for (int i = 0; i < kBssHop; ++i)
        in[size_t(m * kBssHop + i)] = t.images[0][m][b * kBssHop + size_t(i)] + t.images[1][m][b * kBssHop + size_t(i)];
    arrayProcessBSS(st, in.data(), z.data(), out.data());
  }
  // Frozen copies (same transform, used one after the other) per talker.
  double e[2][2] = {};  // e[output][talker]
  for (int a = 0; a < 2; ++a) {
    auto* copy = static_cast<UnmixBssState*>(std::malloc(sizeof(UnmixBssState)));
    std::memcpy(copy, st, sizeof(UnmixBssState));
    copy->bf_alpha = 1.0f;
    std::memset(copy->hist, 0, sizeof copy->hist);
    std::memset(copy->ola, 0, sizeof copy->ola);
    for (size_t b = blocks; b < blocks + eval; ++b) {
      for (int m = 0; m < 2; ++m)
        for (int i = 0; i < kBssHop; ++i) in[size_t(m * kBssHop + i)] = t.images[a][m][b * kBssHop + size_t(i)];
      arrayProcessBSS(copy, in.data(), z.data(), out.data());
      if (b < blocks + 2) continue;
      for (int o = 0; o < 2; ++o) e[o][a] += aectest::energy(&out[size_t(o * kBssHop)], kBssHop);
    }
    std::free(copy);
  }
  const size_t from = blocks * kBssHop;
  const double in_sir = 10.0 * std::log10(aectest::energy(&t.images[0][0][from], eval * kBssHop) /
                                          aectest::energy(&t.images[1][0][from], eval * kBssHop));
  auto sir = [](double a, double b) { return 10.0 * std::log10(a / std::max(b, 1e-9)); };
  const double straight = 0.5 * (sir(e[0][0], e[0][1]) - in_sir + sir(e[1][1], e[1][0]) + in_sir);
  const double swapped = 0.5 * (sir(e[0][1], e[0][0]) + in_sir + sir(e[1][0], e[1][1]) - in_sir);
  bss_free(st);
  return std::max(straight, swapped);
}

// ---- Google Benchmark ---------------------------------------------------

struct EngineScene {
  std::vector<std::vector<float>> near, far;
};
const EngineScene& engine_scene() {
  static const EngineScene s = [] {
    EngineScene e;
    const size_t frames = 400, n = frames * 480;
    const std::vector<float> far = aectest::speech_like(48000, double(n) / 48000, 51, 0.2f);
    const std::vector<float> m0 = aectest::speech_like(48000, double(n) / 48000, 52, 0.1f);
    const std::vector<float> m1 = aectest::speech_like(48000, double(n) / 48000, 53, 0.1f);
    for (size_t f = 0; f < frames; ++f) {
      std::vector<float> x(960), r(960, 0.0f);
      std::copy_n(&m0[f * 480], 480, x.data());
      std::copy_n(&m1[f * 480], 480, x.data() + 480);
      if ((f / 50) % 2 == 0) std::copy_n(&far[f * 480], 480, r.data());  // half a second each
      e.near.push_back(std::move(x));
      e.far.push_back(std::move(r));
    }
    return e;
  }();
  return s;
}

AiotHandle* make_engine() {
  AiotHandle* a = qorvak_aiot_init(0.05f);
  a->aec_nlpMode = 0;
  a->aec_alpha_dts = 0.9f;
  a->aec_hnlFbIdx_L = 0.8f;
  a->aec_hnlFbIdx_H = 0.85f;
  a->bf_alpha = 0.999f;
  a->bf_gamma = 0.8f;
  a->bf_chgamma = 0.998f;
  a->bf_chfrq = 1200;
  a->vad_mode = 0;
  a->alpha_y12 = 0.5f;
  a->band_edge = 80.0f;
  a->gamma_post = 0.998f;
  a->cohth = 0.8f;
  qorvak_aiot_config(a);
  return a;
}

void BM_UnmixerFrame48k(benchmark::State& state) {
  const EngineScene& s = engine_scene();
  AiotHandle* a = make_engine();
  std::vector<float> out(960);
  size_t f = 0;
  for (auto _ : state) {
    qorvak_aiot_process(a, s.near[f].data(), s.far[f].data(), out.data());
    benchmark::DoNotOptimize(out.data());
    f = (f + 1) % s.near.size();
  }
  qorvak_aiot_free(a);
}
BENCHMARK(BM_UnmixerFrame48k);

// Silent reference: every second frame completes a block; only those are
// timed.
void BM_UnmixerFrameWithSeparation(benchmark::State& state) {
  const EngineScene& s = engine_scene();
  AiotHandle* a = make_engine();
  const std::vector<float> silent(960, 0.0f);
  std::vector<float> out(960);
  size_t f = 0;
  for (auto _ : state) {
    qorvak_aiot_process(a, s.near[f].data(), silent.data(), out.data());
    f = (f + 1) % s.near.size();
    const auto t0 = std::chrono::steady_clock::now();
    qorvak_aiot_process(a, s.near[f].data(), silent.data(), out.data());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(out.data());
    f = (f + 1) % s.near.size();
  }
  qorvak_aiot_free(a);
}
BENCHMARK(BM_UnmixerFrameWithSeparation)->UseManualTime();

void BM_ArrayProcessBSS(benchmark::State& state) {
  using namespace qk::unmixer;
  const TwoTalkers t = two_talkers(200 * kBssHop);
  UnmixBssState* st = bss_create(0.05f);
  st->bf_alpha = 0.999f;
  std::vector<float> in(2 * kBssHop), z(4 * kBssBins), out(2 * kBssHop);
  size_t b = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int m = 0; m < 2; ++m)
      for (int i = 0; i < kBssHop; ++i)
        in[size_t(m * kBssHop + i)] = t.images[0][m][b * kBssHop + size_t(i)] + t.images[1][m][b * kBssHop + size_t(i)];
    std::fill(z.begin(), z.end(), 0.0f);
    state.ResumeTiming();
    arrayProcessBSS(st, in.data(), z.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    b = (b + 1) % 200;
  }
  bss_free(st);
}
BENCHMARK(BM_ArrayProcessBSS);

}  // namespace

int main(int argc, char** argv) {
  const Scene scene = make_scene();
  std::vector<std::string> lines;
  char buf[256];
  std::snprintf(buf, sizeof buf, "16 kHz, %zu s: echo only 0-8 s and 13-16 s, double talk 8-13 s, near only 16-20 s",
                scene.total / kRate);
  lines.push_back(buf);
  std::snprintf(buf, sizeof buf, "%-16s %10s %14s %14s %10s", "canceller", "ERLE dB", "DT near SDR", "near SDR", "RTF");
  lines.push_back(buf);
  Canceller all[] = {unmixer_canceller(), legacy(), cancelbench::speex(false)};
  for (Canceller& c : all) {
    const cancelbench::Result r = cancelbench::evaluate(c, scene);
    std::snprintf(buf, sizeof buf, "%-16s %10.1f %14.1f %14.1f %10.5f", c.name.c_str(), r.erle, r.sdr_doubletalk,
                  r.sdr_near_only, r.rtf);
    lines.push_back(buf);
    c.release();
  }
  std::snprintf(buf, sizeof buf, "separation SIR improvement (best assignment): %.1f dB", separation_sir_improvement());
  lines.push_back(buf);
  for (const std::string& l : lines) std::printf("%s\n", l.c_str());
  std::fflush(stdout);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
