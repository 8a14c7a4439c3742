// The four-microphone engine per 10 ms frame (without the echo canceller
// and the S1M passes), one mask-beamformer block of 3 frames, the gain
// stage against direct calls of the library's legacy AGC, the echo
// canceller per frame and the S1M front end per frame.
//
// First, on the echo scene of the engine's tests (48 kHz, stereo far end,
// four microphones, 150 ms room; resampled to 16 kHz for every
// contender), the engine's canceller with and without its residual stage
// side by side with speexdsp's multichannel canceller (4 microphones, 2
// loudspeakers, 320 ms; alone and with its preprocessor's residual-echo
// suppression) and webrtc-audio-processing's AudioProcessing echo
// canceller (stereo render, four-channel capture): ERLE on the far-end-only
// stretch after 3 s, near-talker SDR in double talk and near only (best lag
// and gain, above 200 Hz), real-time factor.
//
// Then the task's noise suppression: the type-5 network per frame, the
// worker's step per 10 ms block, and both modes of the noise-suppression
// object beside speexdsp's preprocessor and WebRTC noise suppression on
// one recording.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "blocks.h"
#include "echo4_scene.h"
#include "ns_object.h"
#include "qorvak_voxcore4.h"
#include "s1m_models.h"
#include "scenes.h"
#include "side_by_side.h"
#include "signal_metrics.h"
#include "test_root.h"
#include "test_signals.h"

namespace {

using qkbench::quiet;  // the blocks log their set-up on stdout

std::vector<int16_t> pcm_noise(size_t n, int amp, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amp, amp);
  std::vector<int16_t> v(n);
  for (int16_t& x : v) x = static_cast<int16_t>(d(rng));
  return v;
}

// 50 frames of four microphones and two references, played in a loop.
void BM_AiotTestPerFrame(benchmark::State& state) {
  AiotHandle* e = qorvak_aiot_init();
  e->aec_en = 0;
  qorvak_aiot_config(e);
  const std::vector<int16_t> mic = pcm_noise(50 * 1920, 6000, 1), ref = pcm_noise(50 * 960, 2000, 2);
  std::vector<float> out(800);
  size_t f = 0;
  for (auto _ : state) {
    qorvak_aiot_test(e, mic.data() + (f % 50) * 1920, ref.data() + (f % 50) * 960, out.data(), nullptr);
    benchmark::DoNotOptimize(out.data());
    ++f;
  }
  state.counters["us_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  qorvak_aiot_free(e);
}
BENCHMARK(BM_AiotTestPerFrame)->Unit(benchmark::kMicrosecond);

// Three frames in, one block of full beamforming out.
void BM_BeamformerBlock(benchmark::State& state) {
  MaskBeamformer* bf = maskBeamformer_create();
  maskBeamformer_set_frames(bf, static_cast<int>(state.range(0)));
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0.0f, 1000.0f);
  // 60 different frames, so the statistics see changing input.
  constexpr int kFrames = 60;
  std::vector<float> mics(4 * 160 * kFrames), est(160 * kFrames), spec(2 * 801), out(800);
  for (float& v : mics) v = g(rng);
  for (float& v : est) v = 0.5f * g(rng);
  const int frames = static_cast<int>(state.range(0));
  int f = 0;
  for (auto _ : state) {
    for (int i = 0; i < frames; ++i, f = (f + 1) % kFrames) {
      maskBeamformer_process(bf, mics.data() + f * 640, est.data() + f * 160, spec.data(), out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  maskBeamformer_free(bf);
}
BENCHMARK(BM_BeamformerBlock)->Arg(3)->Arg(5)->Unit(benchmark::kMicrosecond);

std::vector<float> quiet_speech_like(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(1200 * std::sin(0.08 * i) * (1 + std::sin(0.002 * i)));
  return x;
}

// 480 samples (three chunks) through the stage: rounding, the AGC and back.
void BM_GainStage480(benchmark::State& state) {
  AgcWrapper* agc = webrtc_agc_create(16000);
  webrtc_agc_set_gain(agc, 12.0f);
  const std::vector<float> src = quiet_speech_like(480);
  std::vector<float> x(480);
  for (auto _ : state) {
    x = src;
    webrtc_agc_process(agc, x.data(), 480);
    benchmark::DoNotOptimize(x.data());
  }
  webrtc_agc_free(agc);
}
BENCHMARK(BM_GainStage480)->Unit(benchmark::kMicrosecond);

// The same three chunks as three direct library calls on 16-bit samples.
void BM_DirectAgc480(benchmark::State& state) {
  void* agc = WebRtcAgc_Create();
  WebRtcAgc_Init(agc, 0, 255, kAgcModeFixedDigital, 16000);
  WebRtcAgcConfig c{};
  c.targetLevelDbfs = 3;
  c.compressionGaindB = 12;
  c.limiterEnable = 1;
  WebRtcAgc_set_config(agc, c);
  const std::vector<float> src = quiet_speech_like(480);
  std::vector<int16_t> in(480), out(480);
  for (size_t i = 0; i < 480; ++i) in[i] = static_cast<int16_t>(std::lround(src[i]));
  int32_t level = 0;
  uint8_t sat = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const int16_t* bi[1] = {in.data() + 160 * k};
      int16_t* bo[1] = {out.data() + 160 * k};
      WebRtcAgc_Process(agc, bi, 1, 160, bo, level, &level, 0, &sat);
    }
    benchmark::DoNotOptimize(out.data());
  }
  WebRtcAgc_Free(agc);
}
BENCHMARK(BM_DirectAgc480)->Unit(benchmark::kMicrosecond);


// ---- Echo canceller and S1M per frame ------------------------------------

// 100 frames of a far end and its echo on four microphones, in a loop.
struct EchoFrames {
  std::vector<float> mic, ref;
  EchoFrames() : mic(100 * 640), ref(100 * 320) {
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 2000.0f);
    std::vector<float> far(100 * 160 + 64);
    for (float& v : far) v = g(rng);
    for (int f = 0; f < 100; ++f)
      for (int i = 0; i < 160; ++i) {
        const int n = f * 160 + i + 64;
        ref[f * 320 + i] = std::round(far[n]);
        ref[f * 320 + 160 + i] = std::round(0.8f * far[n - 12]);
        for (int c = 0; c < 4; ++c) mic[f * 640 + c * 160 + i] = std::round(0.4f * far[n - 20 - c] + 0.1f * far[n - 60]);
      }
  }
};

void BM_MdfEcho4(benchmark::State& state) {
  static const EchoFrames frames;
  MdfEcho4* st = mdfEcho_create();
  st->aecnlp_en = static_cast<uint8_t>(state.range(0));
  std::vector<float> lin(640), out(640), gain(161);
  int f = 0;
  for (auto _ : state) {
    mdfEcho_process(st, frames.mic.data() + f * 640, frames.ref.data() + f * 320, lin.data(), out.data(),
                    gain.data());
    benchmark::DoNotOptimize(out.data());
    f = (f + 1) % 100;
  }
  mdfEcho_free(st);
}
BENCHMARK(BM_MdfEcho4)->ArgName("residual")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_SpeexMc4x2(benchmark::State& state) {
  static const EchoFrames frames;
  SpeexEchoState* st = speex_echo_state_init_mc(160, 5120, 4, 2);
  int rate = 16000;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  std::vector<spx_int16_t> m(640), r(320), o(640);
  int f = 0;
  for (auto _ : state) {
    for (int i = 0; i < 160; ++i) {
      for (int c = 0; c < 4; ++c) m[4 * i + c] = static_cast<spx_int16_t>(frames.mic[f * 640 + c * 160 + i]);
      for (int k = 0; k < 2; ++k) r[2 * i + k] = static_cast<spx_int16_t>(frames.ref[f * 320 + k * 160 + i]);
    }
    speex_echo_cancellation(st, m.data(), r.data(), o.data());
    benchmark::DoNotOptimize(o.data());
    f = (f + 1) % 100;
  }
  speex_echo_state_destroy(st);
}
BENCHMARK(BM_SpeexMc4x2)->Unit(benchmark::kMicrosecond);

// The front end's own work: a network of two constant layers, so the
// figure is the analysis, the mask product and the synthesis.
void BM_S1mFrame(benchmark::State& state) {
  qktest::ScopedRoot root;
  const float masks[4] = {0.5f, 0.0f, 0.5f, 0.0f};
  const std::string path = root.path() + "/s1m.zm2";
  qk::vc4test::write_bytes(path, qk::vc4test::s1m_model(masks, 1.0f));
  S1mState* st = quiet([&] { return s1m_load_model(path.c_str()); });
  if (!st) {
    state.SkipWithError("no S1M test model");
    return;
  }
  std::mt19937 rng(8);
  std::normal_distribution<float> g(0.0f, 1000.0f);
  std::vector<float> in(160 * 50), spec(322), out(160);
  for (float& v : in) v = g(rng);
  int f = 0;
  for (auto _ : state) {
    s1m_process_frame(st, in.data() + f * 160, spec.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    f = (f + 1) % 50;
  }
  s1m_free(st);
}
BENCHMARK(BM_S1mFrame)->Unit(benchmark::kMicrosecond);

// ---- Side by side on the echo scene --------------------------------------

using qkbench::EchoRow;
using qkbench::seconds_of;

// 48 kHz to 16 kHz, rounded to 16-bit sample values.
std::vector<float> to16k(const std::vector<float>& x) {
  std::vector<float> y = qkbench::to16k(x);
  for (float& v : y) v = std::round(std::clamp(v, -32768.0f, 32767.0f));
  return y;
}

struct Inputs16 {
  std::vector<float> mic[4], ref[2], near;
  qkbench::Channels mics() const { return {&mic[0], &mic[1], &mic[2], &mic[3]}; }
  qkbench::Channels refs() const { return {&ref[0], &ref[1]}; }
};

constexpr qkbench::EchoMarks kMarks{qk::vc4test::kEchoNearFrame, qk::vc4test::kEchoFarEndFrame,
                                    qk::vc4test::kEchoFrames, 600};
constexpr size_t kSamples = static_cast<size_t>(qk::vc4test::kEchoFrames) * 160;

// out: the contender's microphone-0 output at 16 kHz.
EchoRow measure(const std::string& name, const Inputs16& in, const std::vector<float>& out, double seconds) {
  const size_t a = 300 * 160, b = static_cast<size_t>(kMarks.near_frame) * 160;
  return qkbench::echo_row(name, out, qktest::energy(in.mic[0], a, b) / static_cast<double>(b - a), in.near, kMarks,
                           seconds);
}

EchoRow run_ours(const Inputs16& in, bool residual) {
  MdfEcho4* st = mdfEcho_create();
  st->aecnlp_en = residual;
  std::vector<float> out(kSamples), mic(640), ref(320), lin(640), o(640), gain(161);
  const double sec = seconds_of([&] {
    for (int f = 0; f < kMarks.frames; ++f) {
      for (int c = 0; c < 4; ++c) std::copy_n(in.mic[c].data() + f * 160, 160, mic.data() + c * 160);
      for (int k = 0; k < 2; ++k) std::copy_n(in.ref[k].data() + f * 160, 160, ref.data() + k * 160);
      mdfEcho_process(st, mic.data(), ref.data(), lin.data(), o.data(), gain.data());
      std::copy_n(o.data(), 160, out.data() + f * 160);
    }
  });
  mdfEcho_free(st);
  return measure(residual ? "engine canceller + residual stage" : "engine canceller, linear stage", in, out, sec);
}

EchoRow run_speex(const Inputs16& in, bool residual) {
  double sec = 0;
  // The preprocessor runs on microphone 0, the channel measured.
  const std::vector<float> out =
      qkbench::speex_aec(in.mics(), in.refs(), kSamples, 5120,
                         residual ? qkbench::Residual::kFirstMic : qkbench::Residual::kNone, 32768.0f, &sec);
  return measure(residual ? "speexdsp 4x2 320 ms + preprocessor" : "speexdsp 4x2 320 ms", in, out, sec);
}

EchoRow run_webrtc(const Inputs16& in) {
  double sec = 0;
  const std::vector<float> out = qkbench::webrtc_aec(in.mics(), in.refs(), kSamples, 32768.0f, &sec);
  return measure("webrtc-audio-processing AEC, 2 render, 4 capture", in, out, sec);
}

void side_by_side() {
  if (!qktest::speech_tools_available()) {
    std::printf("espeak-ng and sox not found: no side-by-side figures\n");
    return;
  }
  qktest::ScopedRoot root;
  const qk::vc4test::EchoScene4 s = qk::vc4test::make_echo_scene4();
  if (!s.ok()) return;
  Inputs16 in;
  for (int c = 0; c < 4; ++c) in.mic[c] = to16k(s.mic[c]);
  for (int k = 0; k < 2; ++k) in.ref[k] = to16k(s.ref[k]);
  in.near = to16k(s.near[0]);
  const auto rows = quiet([&] {
    return std::vector<EchoRow>{run_ours(in, true), run_ours(in, false), run_speex(in, false), run_speex(in, true),
                                run_webrtc(in)};
  });
  qkbench::print_echo_rows("echo scene, 150 ms room (10 s)", rows);
}

// ---- Noise suppression of the task --------------------------------------

std::vector<float> random_spectrum(int bins, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 0.05f);
  std::vector<float> x(2 * size_t(bins));
  for (float& v : x) v = g(rng);
  return x;
}

// One type-5 network frame with the post-filter at 16 kHz.
void BM_DnnNs5Run(benchmark::State& state) {
  auto st = std::make_unique<qk::dnn::DnnNs5State>();
  quiet([&] { qk::dnn::dnn5_reset(st.get(), 16000, nullptr, front_log_print); });
  const std::vector<float> s1 = random_spectrum(257, 1), s2(514, 0.0f);
  std::vector<float> out(514);
  for (auto _ : state) {
    qk::dnn::dnn5_run(st.get(), 16000, s1.data(), s2.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DnnNs5Run)->Unit(benchmark::kMicrosecond);

// The worker's step on one 10 ms block at 48 kHz: down to 16 kHz, the
// noise-suppression object in mask mode, back to 48 kHz.
void BM_WorkerStep48k(benchmark::State& state) {
  NsState* ns = quiet([] { return arrayProcessNS_create(); });
  int err = 0;
  SpeexResamplerState* down = speex_resampler_init(1, 48000, 16000, 8, &err);
  SpeexResamplerState* up = speex_resampler_init(1, 16000, 48000, 8, &err);
  std::vector<float> block(480), back(480), in16(160), out16(160), spec(322), gain(161);
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0.0f, 3000.0f);
  for (float& v : block) v = g(rng);
  for (auto _ : state) {
    spx_uint32_t in_len = 480, out_len = 160;
    speex_resampler_process_float(down, 0, block.data(), &in_len, in16.data(), &out_len);
    arrayProcessNS_process(ns, in16.data(), spec.data(), out16.data(), 1.0f, gain.data(), 1);
    in_len = 160;
    out_len = 480;
    speex_resampler_process_float(up, 0, out16.data(), &in_len, back.data(), &out_len);
    benchmark::DoNotOptimize(back.data());
  }
  speex_resampler_destroy(down);
  speex_resampler_destroy(up);
  arrayProcessNS_free(ns);
}
BENCHMARK(BM_WorkerStep48k)->Unit(benchmark::kMicrosecond);

// 3 s of pink noise at -55 dBFS, then a spoken sentence at -35 dBFS in the
// same noise, 16 kHz. Noise attenuation over the noise alone, distortion of
// the talker (SDR after a 200 Hz high-pass, best lag and gain), real-time
// factor.
void noise_side_by_side() {
  if (!qktest::speech_tools_available()) return;
  qktest::ScopedRoot root;
  const qkbench::TalkerInNoise talker = qkbench::talker_in_pink_noise(16000);
  if (!talker.ok()) return;
  const std::vector<float>& in = talker.mic;
  const size_t lead = talker.lead, frames = in.size() / 160;

  auto ns_object = [&](int mode) {
    return [&, mode](std::vector<float>& out) {
      NsState* ns = quiet([] { return arrayProcessNS_create(); });
      std::vector<float> spec(322), g(161);
      out.assign(in.size(), 0.0f);
      for (size_t f = 0; f < frames; ++f)
        arrayProcessNS_process(ns, in.data() + f * 160, spec.data(), out.data() + f * 160, 1.0f, g.data(), mode);
      arrayProcessNS_free(ns);
    };
  };
  auto speex = [&](std::vector<float>& out) { out = qkbench::speex_denoise(in, false, 32768.0f); };
  auto webrtc_ns = [&](std::vector<float>& out) { out = qkbench::webrtc_ns(in, false, 32768.0f); };
  struct Contender {
    const char* name;
    std::function<void(std::vector<float>&)> run;
  };
  const Contender rows[] = {{"NS object, mask mode", ns_object(1)},
                            {"NS object, OM-LSA mode", ns_object(0)},
                            {"speexdsp preprocessor (denoise)", speex},
                            {"webrtc-audio-processing NS high", webrtc_ns}};
  const std::vector<float> ref = qkbench::above200(talker.clean);
  std::printf("%-52s %9s %9s %8s\n", "talker at -35 dBFS in pink noise at -55 dBFS", "atten dB", "SDR dB", "RTF");
  for (const Contender& c : rows) {
    std::vector<float> out;
    const double sec = seconds_of([&] { c.run(out); });
    const double atten = qkbench::pause_atten_db(in, out, lead);
    const double sdr = qktest::sdr_db(ref, qkbench::above200(out), lead, in.size() - 800, 600);
    std::printf("%-52s %9.1f %9.1f %8.4f\n", c.name, atten, sdr, sec / (double(in.size()) / 16000.0));
  }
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
