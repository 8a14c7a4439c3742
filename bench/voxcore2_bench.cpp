// The two-microphone engine per 10 ms frame (separation frames apart from
// the others), one separation block, the echo cancellers per frame, and the
// Speex-FFT wrapper against the raw packed transform it sits on.
//
// First, on the echo scene of the engine's tests (48 kHz, stereo far end,
// near talker in the last third; resampled to 16 kHz for the others), the
// engine's cancellers side by side with speexdsp's multichannel canceller
// (2 microphones, 2 loudspeakers, 300 ms; alone and with its
// preprocessor's residual-echo suppression) and webrtc-audio-processing's
// AudioProcessing echo canceller (stereo render, two-channel capture):
// ERLE on the far-end-only stretch after 3 s, near-talker SDR in double
// talk and near only (best lag and gain, above 200 Hz), real-time factor.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "blocks.h"
#include "percentiles.h"
#include "platform/log_writer.h"
#include "platform/paths.h"
#include "qk_packedfft.h"
#include "qorvak_voxcore2.h"
#include "qorvak_voxcore2_task.h"
#include "test_root.h"
#include "test_signals.h"
#include "scenes.h"
#include "side_by_side.h"
#include "tests/echo_scene.h"
#include "tests/engine_fields.h"

namespace {

std::vector<float> noise(int n, float amp, unsigned seed = 42) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amp, amp);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

AiotHandle* make_engine() {
  AiotHandle* e = qorvak_aiot_init();
  qk::vc2test::set_fields(e);
  qkbench::quiet([&] { qorvak_aiot_config(e); });
  return e;
}

// range(0): 1 = only the frames that run the separation block (every
// fourth), 0 = only the other three.
void BM_AiotTestFrame(benchmark::State& state) {
  const bool separation = state.range(0) == 1;
  AiotHandle* e = make_engine();
  const std::vector<float> mic = noise(960, 8000.0f), ref = noise(960, 800.0f, 7);
  std::vector<float> out(160), out48(480);
  long frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Step to the kind of frame being measured.
    while (((frame + 1) % 4 == 0) != separation) {
      qorvak_aiot_test(e, mic.data(), ref.data(), out.data(), nullptr);
      ++frame;
    }
    state.ResumeTiming();
    qorvak_aiot_test(e, mic.data(), ref.data(), out.data(), nullptr);
    resampler_16_48_spx(e, out.data(), out48.data(), 1);
    ++frame;
    benchmark::DoNotOptimize(out48.data());
  }
  qorvak_aiot_free(e);
}
BENCHMARK(BM_AiotTestFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Single frames with the engine log writing to its file against the log
// switched off: median and p99 of each frame's time. Every 20th frame
// carries a bad microphone sample, so the canceller resets and logs it
// (the engine logs nothing on clean frames). range(0): 1 = log on.
void BM_AiotTestFrameLog(benchmark::State& state) {
  const bool log_on = state.range(0) == 1;
  // One root for the process: the first task opens the engine's log file
  // there and the engine keeps it.
  static qktest::ScopedRoot root;
  const std::string file = root.path() + "/C/qorvaktest/qorvaklog_vesperra_speech.txt";
  platform::make_dirs(root.path() + "/C/qorvaktest");
  QKProcessTask* task = qkbench::quiet([] { return speech_qorvak_new_qktask(nullptr, true); });
  speech_qorvak_set_enable_log(task, log_on);
  AiotHandle* e = make_engine();
  const std::vector<float> clean = noise(960, 8000.0f), ref = noise(960, 800.0f, 7);
  std::vector<float> bad = clean;
  bad[100] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> out(160);
  long frame = 0;
  auto next = [&] {
    const std::vector<float>& mic = ++frame % 20 == 0 ? bad : clean;
    qorvak_aiot_test(e, mic.data(), ref.data(), out.data(), nullptr);
  };
  for (int f = 0; f < 40; ++f) next();
  platform::logw::flush();
  const size_t before = qktest::read_file(file).size();
  std::vector<double> us;
  us.reserve(size_t(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    next();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(out.data());
  }
  platform::logw::flush();
  state.counters["log_bytes_per_frame"] = double(qktest::read_file(file).size() - before) / double(us.size());
  qkbench::report_percentiles(state, us);
  qorvak_aiot_free(e);
  speech_qorvak_set_enable_log(task, true);
  qkbench::quiet([task] { speech_qorvak_delete_qktask(task); return 0; });
}
BENCHMARK(BM_AiotTestFrameLog)->Arg(0)->Arg(1)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// One OM-LSA frame on white-noise spectra (after its start-up phase).
void BM_Omlsa(benchmark::State& state) {
  qk::omlsa::OmlsaState* st = qk::omlsa::create(qk::omlsa::voxcore2_params());
  const std::vector<float> spec = noise(322, 3000.0f);
  std::vector<float> out(322), gain(161);
  for (int f = 0; f < 200; ++f) qk::omlsa::process(st, spec.data(), out.data(), gain.data());
  for (auto _ : state) {
    qk::omlsa::process(st, spec.data(), out.data(), gain.data());
    benchmark::DoNotOptimize(out.data());
  }
  qk::omlsa::destroy(st);
}
BENCHMARK(BM_Omlsa)->Unit(benchmark::kMicrosecond);

// One call of the combined noise suppressor in mask mode (network, post
// filter, two syntheses).
void BM_CnsMask(benchmark::State& state) {
  CnsState* st = arrayProcessCNS_create();
  const std::vector<float> in = noise(160, 3000.0f), side = noise(320, 3000.0f, 3);
  CnsOutput o;
  for (auto _ : state) {
    cns_process(st, side.data(), in.data(), 1.0f, &o, 1);
    benchmark::DoNotOptimize(o.floored_signal);
  }
  arrayProcessCNS_free(st);
}
BENCHMARK(BM_CnsMask)->Unit(benchmark::kMicrosecond);

void BM_BssBlock(benchmark::State& state) {
  BssState* st = arrayProcessBSS_create();
  st->alpha = 0.999f;
  st->gamma = 0.8f;
  const std::vector<float> in = noise(1280, 8000.0f);
  std::vector<float> work(1280), spec(2 * 641 * 2), out(1280);
  for (auto _ : state) {
    work = in;
    arrayProcessBSS_process(st, work.data(), spec.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  arrayProcessBSS_free(st);
}
BENCHMARK(BM_BssBlock)->Unit(benchmark::kMicrosecond);

// Forward then inverse through the wrapper (half spectrum, scaling,
// bad-bin scan) ...
void BM_WrapperRoundTrip(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  QorvakFftSetup* setup = Qorvak_spxfft_init(n);
  const std::vector<float> x = noise(n, 1000.0f);
  std::vector<float> spec(n + 2), back(n);
  for (auto _ : state) {
    Qorvak_spxfft_float(setup, x.data(), spec.data());
    Qorvak_spxIfft_float(setup, spec.data(), back.data());
    benchmark::DoNotOptimize(back.data());
  }
  Qorvak_spxfft_destroy(setup);
}
BENCHMARK(BM_WrapperRoundTrip)->Arg(320)->Arg(1280);

// ... and the raw packed transform it sits on.
void BM_RawRoundTrip(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  qk::pfft::Plan* plan = qk::pfft::init(n);
  const std::vector<float> x = noise(n, 1000.0f);
  std::vector<float> spec(n), back(n);
  for (auto _ : state) {
    qk::pfft::forward(plan, x.data(), spec.data());
    qk::pfft::inverse(plan, spec.data(), back.data());
    benchmark::DoNotOptimize(back.data());
  }
  qk::pfft::destroy(plan);
}
BENCHMARK(BM_RawRoundTrip)->Arg(320)->Arg(1280);

// ---- Echo cancellers per 10 ms frame ------------------------------------

// A 16 kHz frame pair with echo of both references.
struct EchoFrames {
  EchoFrames() {
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 3000.0f);
    ref.resize(320);
    mic.resize(320);
    for (float& v : ref) v = g(rng);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 160; ++i) mic[c * 160 + i] = 0.6f * ref[i] + 0.3f * ref[160 + i] + 0.01f * g(rng);
  }
  std::vector<float> mic, ref;
};

void BM_MdfEchoFarActive(benchmark::State& state) {
  MdfEcho* st = mdfEcho_create();
  EchoFrames fr;
  std::vector<float> lin(320), out(320), gain(161);
  for (int n = 0; n < 50; ++n) mdfEcho_process(st, fr.mic.data(), fr.ref.data(), lin.data(), out.data(), gain.data(), 1);
  for (auto _ : state) {
    mdfEcho_process(st, fr.mic.data(), fr.ref.data(), lin.data(), out.data(), gain.data(), 1);
    benchmark::DoNotOptimize(out.data());
  }
  mdfEcho_free(st);
}
BENCHMARK(BM_MdfEchoFarActive)->Unit(benchmark::kMicrosecond);

void BM_AecNlp(benchmark::State& state) {
  AecNlp* st = aecNlp_create();
  EchoFrames fr;
  std::vector<float> lin(320), out(320);
  for (int n = 0; n < 50; ++n) aecNlp_process(st, fr.ref.data(), fr.mic.data(), lin.data(), out.data(), 1);
  for (auto _ : state) {
    aecNlp_process(st, fr.ref.data(), fr.mic.data(), lin.data(), out.data(), 1);
    benchmark::DoNotOptimize(out.data());
  }
  aecNlp_free(st);
}
BENCHMARK(BM_AecNlp)->Unit(benchmark::kMicrosecond);

// speexdsp's 2 x 2 canceller with a 300 ms filter, the yardstick of the
// MDF canceller's cost.
void BM_SpeexMc2x2(benchmark::State& state) {
  SpeexEchoState* st = speex_echo_state_init_mc(160, 4800, 2, 2);
  int rate = 16000;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  EchoFrames fr;
  std::vector<spx_int16_t> mic(320), ref(320), out(320);
  for (int i = 0; i < 160; ++i)
    for (int c = 0; c < 2; ++c) {
      mic[2 * i + c] = static_cast<spx_int16_t>(fr.mic[c * 160 + i]);
      ref[2 * i + c] = static_cast<spx_int16_t>(std::clamp(fr.ref[c * 160 + i], -32768.0f, 32767.0f));
    }
  for (int n = 0; n < 50; ++n) speex_echo_cancellation(st, mic.data(), ref.data(), out.data());
  for (auto _ : state) {
    speex_echo_cancellation(st, mic.data(), ref.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  speex_echo_state_destroy(st);
}
BENCHMARK(BM_SpeexMc2x2)->Unit(benchmark::kMicrosecond);

// ---- Side by side on the echo scene -----------------------------------

using qk::vc2test::EchoScene;
using qkbench::EchoRow;
using qkbench::seconds_of;
using qkbench::to16k;

// 16 kHz inputs of one contender: mic[2], ref[2].
struct Inputs16 {
  std::vector<float> mic[2], ref[2], near;
  qkbench::Channels mics() const { return {&mic[0], &mic[1]}; }
  qkbench::Channels refs() const { return {&ref[0], &ref[1]}; }
};

constexpr qkbench::EchoMarks kMarks{qk::vc2test::kNearStartFrame, qk::vc2test::kFarEndFrame,
                                    qk::vc2test::kSceneFrames, 2600};

// Mean power of x over the far-end-only stretch after 3 s, at x's rate
// (samples a 10 ms frame).
double far_only_power(const std::vector<float>& x, size_t frame) {
  const size_t a = 300 * frame, b = static_cast<size_t>(kMarks.near_frame) * frame;
  return qktest::energy(x, a, b) / static_cast<double>(b - a);
}

EchoRow run_engine(const EchoScene& s, uint8_t aec_en, const std::vector<float>& near16) {
  AiotHandle* e = qorvak_aiot_init();
  qk::vc2test::set_fields(e, {.bf_alpha = 1.0f, .ffns_en = 0, .agc_en = 0, .eq_en = 0});
  e->aec_en = aec_en;
  e->residualecho_min = 0.1f;
  std::vector<float> out(static_cast<size_t>(kMarks.frames) * 160), mic(960), ref(960);
  const double sec = qkbench::quiet([&] {
    qorvak_aiot_config(e);
    return seconds_of([&] {
      for (int f = 0; f < kMarks.frames; ++f) {
        for (int c = 0; c < 2; ++c)
          for (int i = 0; i < 480; ++i) {
            mic[c * 480 + i] = s.mic[c][f * 480 + i];
            ref[c * 480 + i] = s.ref[c][f * 480 + i];
          }
        qorvak_aiot_test(e, mic.data(), ref.data(), out.data() + f * 160, nullptr);
      }
    });
  });
  qorvak_aiot_free(e);
  return qkbench::echo_row(aec_en ? "engine, aec_en 1 (MDF + residual)" : "engine, aec_en 0 (alternative)", out,
                           far_only_power(s.mic[0], 480), near16, kMarks, sec);
}

EchoRow run_speex(const Inputs16& in, bool residual) {
  double sec = 0;
  const std::vector<float> out =
      qkbench::speex_aec(in.mics(), in.refs(), in.mic[0].size() / 160 * 160, 4800,
                         residual ? qkbench::Residual::kEveryMic : qkbench::Residual::kNone, 32768.0f, &sec);
  return qkbench::echo_row(residual ? "speexdsp 2x2 300 ms + preprocessor" : "speexdsp 2x2 300 ms", out,
                           far_only_power(in.mic[0], 160), in.near, kMarks, sec);
}

EchoRow run_webrtc(const Inputs16& in) {
  double sec = 0;
  const std::vector<float> out = qkbench::webrtc_aec(in.mics(), in.refs(), in.mic[0].size() / 160 * 160, 32768.0f, &sec);
  return qkbench::echo_row("webrtc-audio-processing AEC, 2 render, 2 capture", out, far_only_power(in.mic[0], 160),
                           in.near, kMarks, sec);
}

void side_by_side() {
  if (!qktest::speech_tools_available()) {
    std::printf("espeak-ng and sox not found: no side-by-side figures\n");
    return;
  }
  qktest::ScopedRoot root;
  const EchoScene s = qk::vc2test::make_echo_scene(1200);
  if (!s.ok()) return;
  Inputs16 in;
  for (int c = 0; c < 2; ++c) {
    in.mic[c] = to16k(s.mic[c]);
    in.ref[c] = to16k(s.ref[c]);
  }
  in.near = to16k(s.near[0]);
  const EchoRow rows[] = {run_engine(s, 1, in.near), run_engine(s, 0, in.near), run_speex(in, false),
                          run_speex(in, true), run_webrtc(in)};
  qkbench::print_echo_rows("echo scene, 25 ms room (10 s)", rows);
}

// ---- Noise and gain on a spoken talker in pink noise --------------------

// The talker-in-noise recording at 48 kHz; clean16 is the talker at 16 kHz.
struct NoiseScene {
  std::vector<float> mic48, clean16;
  size_t speech_start16 = 0, speech_end16 = 0;
};

struct NoiseRow {
  std::string name;
  double atten = 0, sdr = 0, level = 0, rtf = 0;
};

double dbfs(const std::vector<float>& x, size_t b, size_t e) {
  return 10.0 * std::log10(qktest::energy(x, b, e) / double(e - b) + 1e-9) - 20.0 * std::log10(32768.0);
}

// run(agc_on, out16) runs a contender over the scene; timed with the gain
// control off.
NoiseRow noise_row(const std::string& name, const NoiseScene& s, const std::vector<float>& in16,
                   const std::function<void(bool, std::vector<float>&)>& run) {
  NoiseRow r;
  r.name = name;
  std::vector<float> off, on;
  const double sec = seconds_of([&] { run(false, off); });
  run(true, on);
  r.atten = qkbench::pause_atten_db(in16, off, 3 * 16000);
  r.sdr = qktest::sdr_db(qkbench::above200(s.clean16), qkbench::above200(off), s.speech_start16, s.speech_end16,
                         2600);
  r.level = dbfs(on, s.speech_start16 + 16000, s.speech_end16);
  r.rtf = sec / (double(in16.size()) / 16000.0);
  return r;
}

void noise_side_by_side() {
  if (!qktest::speech_tools_available()) return;
  qktest::ScopedRoot root;
  const qkbench::TalkerInNoise talker = qkbench::talker_in_pink_noise(48000);
  if (!talker.ok()) return;
  NoiseScene s;
  s.mic48 = talker.mic;
  s.clean16 = to16k(talker.clean);
  const std::vector<float> in16 = to16k(s.mic48);
  s.speech_start16 = talker.lead / 3;
  s.speech_end16 = in16.size() - 800;

  auto engine = [&](bool agc, std::vector<float>& out) {
    AiotHandle* h = qorvak_aiot_init();
    qk::vc2test::set_fields(h, {.agc_en = static_cast<uint8_t>(agc), .eq_en = 0});
    qkbench::quiet([&] { qorvak_aiot_config(h); });
    std::vector<float> mic(960), ref(960, 0.0f);
    out.assign(s.mic48.size() / 3, 0.0f);
    for (size_t f = 0; (f + 1) * 480 <= s.mic48.size(); ++f) {
      for (int i = 0; i < 480; ++i) mic[i] = mic[480 + i] = s.mic48[f * 480 + i];
      qorvak_aiot_test(h, mic.data(), ref.data(), out.data() + f * 160, nullptr);
    }
    qorvak_aiot_free(h);
  };
  auto speex = [&](bool agc, std::vector<float>& out) { out = qkbench::speex_denoise(in16, agc, 32768.0f); };
  auto webrtc_ns = [&](bool agc, std::vector<float>& out) { out = qkbench::webrtc_ns(in16, agc, 32768.0f); };
  const NoiseRow rows[] = {noise_row("engine, whole chain", s, in16, engine),
                           noise_row("speexdsp preprocessor (denoise + AGC)", s, in16, speex),
                           noise_row("webrtc-audio-processing NS high + AGC digital", s, in16, webrtc_ns)};
  std::printf("%-52s %9s %9s %14s %8s\n", "talker at -35 dBFS in pink noise at -55 dBFS", "atten dB", "SDR dB",
              "level dBFS", "RTF");
  for (const NoiseRow& r : rows)
    std::printf("%-52s %9.1f %9.1f %14.1f %8.4f\n", r.name.c_str(), r.atten, r.sdr, r.level, r.rtf);
}

}  // namespace

int main(int argc, char** argv) {
  side_by_side();
  noise_side_by_side();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
