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
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "aec_bench_ours.h"
#include "signal_metrics.h"
#include "test_signals.h"

// The system library's legacy canceller (webrtc-audio-processing 0.3).
extern "C" {
struct LegacyAecConfig {
  int16_t nlpMode;
  int16_t skewMode;
  int16_t metricsMode;
  int delay_logging;
};
void* WebRtcAec_Create();
void WebRtcAec_Free(void* handle);
int32_t WebRtcAec_Init(void* handle, int32_t rate, int32_t sound_card_rate);
int WebRtcAec_set_config(void* handle, LegacyAecConfig config);
int32_t WebRtcAec_BufferFarend(void* handle, const float* far, size_t n);
int32_t WebRtcAec_Process(void* handle, const float* const* near, size_t num_bands,
                          float* const* out, size_t n, int16_t delay_ms, int32_t skew);
}

namespace {

constexpr int kRate = 16000;
constexpr size_t kCall = 160;

using Scene = aectest::DoubleTalkScene;

Scene make_scene() { return aectest::double_talk_scene(kRate, 21); }

struct Canceller {
  std::string name;
  std::function<void()> reset;
  // One 10 ms call: far, mic in; out.
  std::function<void(const float*, const float*, float*)> process;
  std::function<void()> release;
};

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
  auto* h = new void*(nullptr);
  return {delay_logging ? "system legacy+dl" : "system legacy",
          [=] {
            if (*h) WebRtcAec_Free(*h);
            *h = WebRtcAec_Create();
            WebRtcAec_Init(*h, kRate, kRate);
            // Same suppression level as ours by default (aggressive).
            WebRtcAec_set_config(*h, LegacyAecConfig{2, 0, 0, delay_logging ? 1 : 0});
          },
          [=](const float* f, const float* m, float* o) {
            WebRtcAec_BufferFarend(*h, f, kCall);
            const float* near[1] = {m};
            float* out[1] = {o};
            WebRtcAec_Process(*h, near, 1, out, kCall, 0, 0);
          },
          [=] {
            if (*h) WebRtcAec_Free(*h);
            delete h;
          }};
}

// speexdsp works on 16-bit samples; with_preprocess adds its preprocessor
// (noise and residual-echo suppression).
Canceller speex(bool with_preprocess) {
  struct State {
    SpeexEchoState* echo = nullptr;
    SpeexPreprocessState* pre = nullptr;
    int16_t f[kCall], m[kCall], o[kCall];
  };
  auto* st = new State;
  auto destroy = [st] {
    if (st->echo) speex_echo_state_destroy(st->echo);
    if (st->pre) speex_preprocess_state_destroy(st->pre);
    st->echo = nullptr;
    st->pre = nullptr;
  };
  return {with_preprocess ? "speexdsp mdf+pre" : "speexdsp mdf",
          [=] {
            destroy();
            st->echo = speex_echo_state_init(kCall, 1280);
            int rate = kRate;
            speex_echo_ctl(st->echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
            if (with_preprocess) {
              // Its residual-echo suppression works inside the denoiser's
              // gain, so the denoiser stays on.
              st->pre = speex_preprocess_state_init(kCall, kRate);
              speex_preprocess_ctl(st->pre, SPEEX_PREPROCESS_SET_ECHO_STATE, st->echo);
            }
          },
          [=](const float* f, const float* m, float* o) {
            for (size_t i = 0; i < kCall; ++i) {
              st->f[i] = static_cast<int16_t>(std::clamp(f[i], -32768.0f, 32767.0f));
              st->m[i] = static_cast<int16_t>(std::clamp(m[i], -32768.0f, 32767.0f));
            }
            speex_echo_cancellation(st->echo, st->m, st->f, st->o);
            if (st->pre) speex_preprocess_run(st->pre, st->o);
            for (size_t i = 0; i < kCall; ++i) o[i] = st->o[i];
          },
          [=] {
            destroy();
            delete st;
          }};
}

struct Result {
  double erle, sdr_doubletalk, sdr_near_only, near_only_gain_db, rtf;
};

Result evaluate(Canceller& c, const Scene& s) {
  std::vector<float> out(s.total);
  double best_seconds = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    c.reset();
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t p = 0; p + kCall <= s.total; p += kCall) c.process(&s.far[p], &s.mic[p], &out[p]);
    const auto t1 = std::chrono::steady_clock::now();
    best_seconds = std::min(best_seconds, std::chrono::duration<double>(t1 - t0).count());
  }
  Result r;
  const double echo_in = aectest::energy(&s.mic[2 * kRate], s.dt_begin - 2 * kRate) +
                         aectest::energy(&s.mic[s.dt_end], s.echo2_end - s.dt_end);
  const double echo_out = aectest::energy(&out[2 * kRate], s.dt_begin - 2 * kRate) +
                          aectest::energy(&out[s.dt_end], s.echo2_end - s.dt_end);
  r.erle = 10.0 * std::log10(echo_in / std::max(echo_out, 1e-9));
  r.sdr_doubletalk = qktest::sdr_db(s.talker, out, s.dt_begin, s.dt_end);
  r.sdr_near_only = qktest::sdr_db(s.talker, out, s.echo2_end, s.total - 600);
  r.near_only_gain_db =
      10.0 * std::log10(aectest::energy(&out[s.echo2_end + 600], s.total - s.echo2_end - 600) /
                        aectest::energy(&s.mic[s.echo2_end + 600], s.total - s.echo2_end - 600));
  r.rtf = best_seconds / (static_cast<double>(s.total) / kRate);
  return r;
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
    const Result r = evaluate(c, scene);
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
