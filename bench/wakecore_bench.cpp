// The keyword engine's costs: qorvak_aiot_test with the far end silent and
// active, one MDF filter with 2 and 20 blocks, the canceller of both
// microphones. Then, on the 16 kHz echo scene of the engine's tests, the
// engine (count in step with the frame index, so microphone 0 after echo
// cancellation) beside WebRTC's AEC (reference 0, microphone 0) and
// speexdsp's MDF with two loudspeakers: ERLE on the echo-only stretch,
// near-talker SDR in double talk and near only, real-time factor. Then
// the blocks of separation, suppression and gain, and on the near-only
// stretch of the same scene the engine's suppressor and gain control beside
// speexdsp's preprocessor and WebRTC's noise suppression with its AGC:
// noise attenuation in the talker's pauses, near-speech distortion, output
// level, real-time factor (figures only).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "engine_log.h"
#include "percentiles.h"
#include "platform/log_writer.h"
#include "side_by_side.h"
#include "test_root.h"
#include "tests/wake_scene.h"

namespace {

using namespace qk::waketest;

void noise(std::mt19937& rng, float* x, int n, float amp) {
  std::uniform_real_distribution<float> u(-amp, amp);
  for (int i = 0; i < n; ++i) x[i] = u(rng);
}

// 64 frames of two microphones (noise at 0.05) and two references (noise at
// far_amp), played in a loop.
std::vector<float> test_frames(unsigned seed, float far_amp) {
  std::mt19937 rng(seed);
  std::vector<float> in(640 * 64);
  for (int f = 0; f < 64; ++f) {
    noise(rng, in.data() + f * 640, 320, 0.05f);
    noise(rng, in.data() + f * 640 + 320, 320, far_amp);
  }
  return in;
}

// The engine with its defaults, or as set changes them, configured with its
// log off; free_engine turns the log back on.
AiotHandle* make_engine(const std::function<void(AiotHandle*)>& set = {}) {
  set_log_enabled(0);
  AiotHandle* e = qorvak_aiot_init();
  if (set) set(e);
  qorvak_aiot_config(e);
  return e;
}

void free_engine(AiotHandle* e) {
  qorvak_aiot_free(e);
  set_log_enabled(1);
}

void BM_AiotTest(benchmark::State& state) {
  const bool far = state.range(0) != 0;
  AiotHandle* e = make_engine();
  const std::vector<float> in = test_frames(5, far ? 0.3f : 0.0f);
  std::vector<float> out(160);
  int f = 0;
  for (int n = 0; n < 50; ++n) qorvak_aiot_test(e, in.data() + (n % 64) * 640, 640, out.data(), 0, 500);
  for (auto _ : state) {
    qorvak_aiot_test(e, in.data() + (f++ % 64) * 640, 640, out.data(), 0, 500);
    benchmark::DoNotOptimize(out.data());
  }
  free_engine(e);
}
BENCHMARK(BM_AiotTest)->ArgName("far_active")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Single frames with the engine log writing to a file against the log
// switched off: median and p99 of each frame's time. The detector's count
// stays at the decision count, so every frame logs the channel it chose.
// range(0): 1 = log on.
void BM_AiotTestLog(benchmark::State& state) {
  const bool log_on = state.range(0) == 1;
  qktest::ScopedRoot root;
  const std::string file = root.path() + "/engine_log.txt";
  std::FILE* target = std::fopen(file.c_str(), "w");
  set_log_target(target);
  AiotHandle* e = make_engine();
  set_log_enabled(log_on ? 1 : 0);
  const std::vector<float> in = test_frames(5, 0.0f);
  std::vector<float> out(160);
  int f = 0;
  for (int n = 0; n < 50; ++n) qorvak_aiot_test(e, in.data() + (f++ % 64) * 640, 640, out.data(), 0, 0);
  std::vector<double> us;
  us.reserve(size_t(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    qorvak_aiot_test(e, in.data() + (f++ % 64) * 640, 640, out.data(), 0, 0);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(out.data());
  }
  free_engine(e);
  set_log_target(nullptr);
  std::fclose(target);
  state.counters["log_bytes_per_frame"] = double(qktest::read_file(file).size()) / double(f);
  qkbench::report_percentiles(state, us);
}
BENCHMARK(BM_AiotTestLog)->Arg(0)->Arg(1)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// What one such line costs its caller: formatting and the hand-over to the
// log writer.
void BM_EngineLogLine(benchmark::State& state) {
  qktest::ScopedRoot root;
  const std::string file = root.path() + "/engine_log.txt";
  std::FILE* target = std::fopen(file.c_str(), "w");
  set_log_target(target);
  long long frame = 0;
  for (auto _ : state) {
    ++frame;
    front_log_print("channel: frm: %lld  %f   %f , %d\n", frame, 123456.789, 98765.4321, int(frame & 1));
  }
  set_log_target(nullptr);
  std::fclose(target);
}
BENCHMARK(BM_EngineLogLine)->Unit(benchmark::kNanosecond);

// The second frame path (short-block canceller, mask, beamformer, gain).
void BM_AiotProcess(benchmark::State& state) {
  AiotHandle* e = make_engine();
  const std::vector<float> in = test_frames(15, 0.3f);
  std::vector<float> out(160);
  int f = 0;
  for (int n = 0; n < 50; ++n) qorvak_aiot_process(e, in.data() + (n % 64) * 640, 640, out.data(), 0);
  for (auto _ : state) {
    qorvak_aiot_process(e, in.data() + (f++ % 64) * 640, 640, out.data(), 0);
    benchmark::DoNotOptimize(out.data());
  }
  free_engine(e);
}
BENCHMARK(BM_AiotProcess)->Unit(benchmark::kMicrosecond);

// The dearest frame: a quiet far end (below the activity level, so the
// canceller still works on it) and the separation's block, with the two
// measuring suppressors and the output path. Only frames that complete a
// separation block are timed.
void BM_AiotTestSeparationFrame(benchmark::State& state) {
  AiotHandle* e = make_engine();
  const std::vector<float> in = test_frames(6, 0.0002f);
  std::vector<float> out(160);
  int f = 0;
  for (int n = 0; n < 50; ++n) qorvak_aiot_test(e, in.data() + (f++ % 64) * 640, 640, out.data(), 0, 500);
  for (auto _ : state) {
    state.PauseTiming();
    while (e->state->bss_write_pos != kFrame)
      qorvak_aiot_test(e, in.data() + (f++ % 64) * 640, 640, out.data(), 0, 500);
    state.ResumeTiming();
    qorvak_aiot_test(e, in.data() + (f++ % 64) * 640, 640, out.data(), 0, 500);
    benchmark::DoNotOptimize(out.data());
  }
  if (e->state->far_level > qk::wake::kFarActiveLevel) state.SkipWithError("far end counted as active");
  free_engine(e);
}
BENCHMARK(BM_AiotTestSeparationFrame)->Unit(benchmark::kMicrosecond);

void BM_DnnNsRun(benchmark::State& state) {
  set_log_enabled(0);
  auto st = std::make_unique<DnnNsState>();
  dnn_ns_reset(st.get(), 16000);
  std::mt19937 rng(7);
  std::vector<float> spec(2 * 161), aux(2 * 161, 0.0f);
  noise(rng, spec.data(), 2 * 161, 0.3f);
  for (auto _ : state) {
    dnn_ns_run(st.get(), 16000, spec.data(), aux.data(), nullptr);
    benchmark::DoNotOptimize(st->mask);
  }
  set_log_enabled(1);
}
BENCHMARK(BM_DnnNsRun)->Unit(benchmark::kMicrosecond);

void BM_BssBlock(benchmark::State& state) {
  set_log_enabled(0);
  BssState* st = arrayProcessBSS_create();
  std::mt19937 rng(8);
  std::vector<float> in(640), spec(2 * 321 * 2), out(640);
  for (int n = 0; n < 20; ++n) {
    noise(rng, in.data(), 640, 3000.0f);
    arrayProcessBSS_process(st, in.data(), spec.data(), out.data());
  }
  for (auto _ : state) {
    arrayProcessBSS_process(st, in.data(), spec.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  arrayProcessBSS_free(st);
  set_log_enabled(1);
}
BENCHMARK(BM_BssBlock)->Unit(benchmark::kMicrosecond);

void BM_MeetingSpeakAgc(benchmark::State& state) {
  AgcState* st = qk::wake::meetingSpeakAGC_create();
  std::mt19937 rng(9);
  std::vector<float> spec(2 * 161), mask(161, 0.9f), psd(161), spec_out(2 * 161), out(160);
  noise(rng, spec.data(), 2 * 161, 3000.0f);
  for (auto _ : state) {
    qk::wake::meetingSpeakAGC_process(st, spec.data(), mask.data(), psd.data(), spec_out.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  qk::wake::meetingSpeakAGC_free(st);
}
BENCHMARK(BM_MeetingSpeakAgc)->Unit(benchmark::kMicrosecond);

void BM_MdfFilter(benchmark::State& state) {
  qk::echo::MdfOptions o;
  o.mics = 1;
  o.refs = 2;
  o.blocks = static_cast<int>(state.range(0));
  o.rer_guard = 1e-16;
  qk::echo::MdfFilter* f = qk::echo::mdf_create(o);
  std::mt19937 rng(3);
  std::vector<float> mic(160), ref(320), out(160);
  const float* m[1] = {mic.data()};
  const float* r[2] = {ref.data(), ref.data() + 160};
  float* y[1] = {out.data()};
  for (int n = 0; n < 60; ++n) {
    noise(rng, ref.data(), 320, 3000.0f);
    noise(rng, mic.data(), 160, 1000.0f);
    qk::echo::mdf_process(f, m, r, y);
  }
  for (auto _ : state) {
    qk::echo::mdf_process(f, m, r, y);
    benchmark::DoNotOptimize(out.data());
  }
  qk::echo::mdf_free(f);
}
BENCHMARK(BM_MdfFilter)->ArgName("M")->Arg(2)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_MdfEcho(benchmark::State& state) {
  MdfEchoState* st = mdfEcho_create(qk::wake::kWakeMdfEcho);
  std::mt19937 rng(4);
  std::vector<float> mic(320), ref(320), lin(320), out(320), gain(161);
  noise(rng, ref.data(), 320, 3000.0f);
  noise(rng, mic.data(), 320, 1000.0f);
  const int far = static_cast<int>(state.range(0));
  for (int n = 0; n < 60; ++n)
    mdfEcho_process(st, mic.data(), ref.data(), lin.data(), out.data(), gain.data(), far);
  for (auto _ : state) {
    mdfEcho_process(st, mic.data(), ref.data(), lin.data(), out.data(), gain.data(), far);
    benchmark::DoNotOptimize(out.data());
  }
  mdfEcho_free(st);
}
BENCHMARK(BM_MdfEcho)->ArgName("far_active")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The second canceller alone on one 10 ms frame: two references, two
// microphones.
void BM_AecNlp(benchmark::State& state) {
  set_log_enabled(0);
  AecNlpState* st = aecNlp_create();
  std::mt19937 rng(6);
  std::vector<float> ref(320 * 16), mic(320 * 16), out(320);
  noise(rng, ref.data(), static_cast<int>(ref.size()), 3000.0f);
  noise(rng, mic.data(), static_cast<int>(mic.size()), 1000.0f);
  int f = 0;
  for (int n = 0; n < 50; ++n) aecNlp_process(st, &ref[(n % 16) * 320], &mic[(n % 16) * 320], out.data(), 0);
  for (auto _ : state) {
    aecNlp_process(st, &ref[(f % 16) * 320], &mic[(f % 16) * 320], out.data(), 0);
    ++f;
    benchmark::DoNotOptimize(out.data());
  }
  aecNlp_free(st);
  set_log_enabled(1);
}
BENCHMARK(BM_AecNlp)->Unit(benchmark::kMicrosecond);

// ---- Side by side on the scene ----------------------------------------------

using qkbench::EchoRow;
using qkbench::seconds_of;

// out: the contender's microphone-0 output (-1..1), lagging by up to 800
// samples.
EchoRow measure(const std::string& name, const WakeScene& s, const std::vector<float>& out, double seconds) {
  EchoRow r;
  r.name = name;
  const size_t a = 200 * kFrame, b = static_cast<size_t>(kNearStartFrame) * kFrame;
  // The least output power over the lags the contenders have.
  double res = 1e30;
  for (size_t lag : {0, 160, 320, 480})
    res = std::min(res, qktest::energy(out, a + lag, b + lag) / static_cast<double>(b - a));
  r.erle = 10.0 * std::log10(qktest::energy(s.mic[0], a, b) / static_cast<double>(b - a) / (res + 1e-20));
  r.sdr_dt = qktest::sdr_db(s.near[0], out, b + 10 * kFrame, static_cast<size_t>(kFarEndFrame) * kFrame, 800);
  r.sdr_near = qktest::sdr_db(s.near[0], out, static_cast<size_t>(kFarEndFrame + 20) * kFrame,
                              static_cast<size_t>(kFrames - 10) * kFrame, 800);
  r.rtf = seconds / (kFrames * 0.01);
  return r;
}

// The whole engine over the scene (the keyword count in step with the
// frame index), set as `set` changes its defaults; microphone 0's output.
std::vector<float> engine_over_scene(const WakeScene& s, const std::function<void(AiotHandle*)>& set,
                                     double* seconds) {
  AiotHandle* e = make_engine(set);
  std::vector<float> out(s.samples());
  float in[640];
  *seconds = seconds_of([&] {
    for (int f = 0; f < kFrames; ++f) {
      s.frame(f, in);
      qorvak_aiot_test(e, in, 640, out.data() + f * kFrame, 0, f + 1);
    }
  });
  free_engine(e);
  return out;
}

EchoRow run_engine(const WakeScene& s) {
  double sec = 0;
  const std::vector<float> out = engine_over_scene(s, {}, &sec);
  return measure("qorvak_wakecore (whole frame, microphone 0)", s, out, sec);
}

EchoRow run_aec_nlp(const WakeScene& s) {
  set_log_enabled(0);
  AecNlpState* st = aecNlp_create();
  std::vector<float> out(s.samples());
  float mic[320], ref[320], o[320];
  const double sec = seconds_of([&] {
    for (int f = 0; f < kFrames; ++f) {
      const size_t at = static_cast<size_t>(f) * kFrame;
      for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kFrame; ++i) {
          mic[c * kFrame + i] = s.mic[c][at + i] * 32768.0f;
          ref[c * kFrame + i] = s.ref[c][at + i] * 32768.0f;
        }
      aecNlp_process(st, ref, mic, o, 0);
      for (int i = 0; i < kFrame; ++i) out[at + i] = o[i] / 32768.0f;
    }
  });
  aecNlp_free(st);
  set_log_enabled(1);
  return measure("aecNlp_process (64-sample MDF + residual gain, microphone 0)", s, out, sec);
}

EchoRow run_webrtc(const WakeScene& s) {
  double sec = 0;
  const std::vector<float> out = qkbench::webrtc_aec({&s.mic[0]}, {&s.ref[0]}, s.samples(), 1.0f, &sec);
  return measure("webrtc-audio-processing AEC, reference 0", s, out, sec);
}

EchoRow run_speex(const WakeScene& s) {
  double sec = 0;
  const std::vector<float> out = qkbench::speex_aec({&s.mic[0], &s.mic[1]}, {&s.ref[0], &s.ref[1]}, s.samples(),
                                                    3200, qkbench::Residual::kNone, 1.0f, &sec);
  return measure("speexdsp MDF 2 loudspeakers x 2 mics, 200 ms", s, out, sec);
}

// ---- Noise and gain on the near-only stretch ----------------------------------

struct NsRow {
  std::string name;
  double noise_att = 0, speech_gain = 0, sdr = 0, level = 0, rtf = 0;
};

// out lags the microphone by one of a few hops; the lag that fits the
// talker best is used for every figure.
NsRow measure_ns(const std::string& name, const WakeScene& s, const std::vector<float>& out, double seconds) {
  NsRow r;
  r.name = name;
  const int f0 = kFarEndFrame + 20, f1 = kFrames - 10;
  size_t lag = 0;
  double best = -1e9;
  for (size_t l : {0, 160, 320, 480, 640}) {
    const std::vector<float> shifted(out.begin() + static_cast<long>(l), out.end());
    const double d = qktest::sdr_db(s.near[0], shifted, static_cast<size_t>(f0) * kFrame,
                                    static_cast<size_t>(f1) * kFrame - l, 0);
    if (d > best) best = d, lag = l;
  }
  r.sdr = best;
  double mean = qktest::energy(s.near[0], static_cast<size_t>(f0) * kFrame, static_cast<size_t>(f1) * kFrame) /
                (f1 - f0);
  double in_pause = 0, out_pause = 0, in_speech = 0, out_speech = 0;
  for (int f = f0; f < f1; ++f) {
    const size_t b = static_cast<size_t>(f) * kFrame, e = b + kFrame;
    const double talk = qktest::energy(s.near[0], b, e);
    const double in = qktest::energy(s.mic[0], b, e), o = qktest::energy(out, b + lag, e + lag);
    if (talk < 1e-3 * mean) {
      in_pause += in;
      out_pause += o;
    } else if (talk > mean) {
      in_speech += in;
      out_speech += o;
    }
  }
  r.noise_att = 10.0 * std::log10((in_pause + 1e-20) / (out_pause + 1e-20));
  r.speech_gain = 10.0 * std::log10((out_speech + 1e-20) / (in_speech + 1e-20));
  r.level = 10.0 * std::log10(qktest::energy(out, static_cast<size_t>(f0) * kFrame + lag,
                                             static_cast<size_t>(f1) * kFrame + lag) /
                                  ((f1 - f0) * kFrame) + 1e-20);
  r.rtf = seconds / (kFrames * 0.01);
  return r;
}

NsRow run_engine_ns(const WakeScene& s, bool gain) {
  double sec = 0;
  const std::vector<float> out = engine_over_scene(s, [gain](AiotHandle* e) { e->agc_en = gain ? 1 : 0; }, &sec);
  return measure_ns(gain ? "qorvak_wakecore LSTM mask + gain control" : "qorvak_wakecore LSTM mask, no gain", s, out,
                    sec);
}

NsRow run_speex_pre(const WakeScene& s) {
  double sec = 0;
  const std::vector<float> out = qkbench::speex_denoise(s.mic[0], true, 1.0f, &sec);
  return measure_ns("speexdsp preprocessor, denoise + AGC", s, out, sec);
}

NsRow run_webrtc_ns(const WakeScene& s) {
  double sec = 0;
  const std::vector<float> out = qkbench::webrtc_ns(s.mic[0], true, 1.0f, &sec);
  return measure_ns("webrtc-audio-processing NS high + AGC digital", s, out, sec);
}

void side_by_side() {
  if (!qktest::speech_tools_available()) {
    std::printf("espeak-ng and sox not found: no side-by-side figures\n");
    return;
  }
  qktest::ScopedRoot root;
  const WakeScene s = make_wake_scene();
  if (!s.ok()) return;
  const EchoRow rows[] = {run_engine(s), run_aec_nlp(s), run_webrtc(s), run_speex(s)};
  std::printf("%-48s %8s %10s %12s %8s\n", "16 kHz echo scene (8 s)", "ERLE dB", "SDR dt dB", "SDR near dB", "RTF");
  for (const EchoRow& r : rows)
    std::printf("%-48s %8.1f %10.1f %12.1f %8.4f\n", r.name.c_str(), r.erle, r.sdr_dt, r.sdr_near, r.rtf);
  const NsRow ns[] = {run_engine_ns(s, true), run_engine_ns(s, false), run_speex_pre(s), run_webrtc_ns(s)};
  std::printf("\n%-48s %9s %9s %8s %9s %8s\n", "near-only stretch (noise, gain)", "noise dB", "speech dB",
              "SDR dB", "out dBFS", "RTF");
  for (const NsRow& r : ns)
    std::printf("%-48s %9.1f %+9.1f %8.1f %9.1f %8.4f\n", r.name.c_str(), r.noise_att, r.speech_gain, r.sdr,
                r.level, r.rtf);
  std::printf("(noise dB: attenuation in the talker's pauses; speech dB: level change while the talker speaks)\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  side_by_side();
  benchmark::Shutdown();
  return 0;
}
