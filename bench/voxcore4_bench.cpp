// The four-microphone engine per 10 ms frame (without the echo canceller
// and the S1M passes), one mask-beamformer block of 3 frames, and the
// gain stage against direct calls of the library's legacy AGC; the task's
// noise suppression: the type-5 network per frame, the worker's step per
// 10 ms block, and both modes of the noise-suppression object beside
// speexdsp's preprocessor and WebRTC noise suppression on one recording.
#include <benchmark/benchmark.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "blocks.h"
#include "ns_object.h"
#include "qorvak_voxcore4.h"
#include "scenes.h"
#include "signal_metrics.h"
#include "test_root.h"
#include "test_signals.h"

namespace {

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



// ---- Noise suppression of the task --------------------------------------

// Silences the engine log of the blocks (stdout) around set-up.
template <class F>
auto quiet(F&& f) {
  std::FILE* keep = stdout;
  stdout = std::fopen("/dev/null", "w");
  auto r = f();
  std::fclose(stdout);
  stdout = keep;
  return r;
}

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
  quiet([&] {
    qk::dnn::dnn5_reset(st.get(), 16000, nullptr, front_log_print);
    return 0;
  });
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

std::vector<float> above200(std::vector<float> x) {
  for (const double q : {0.5411961, 1.3065630}) {
    const double w = 2.0 * M_PI * 200.0 / 16000.0, al = std::sin(w) / (2.0 * q), c = std::cos(w);
    const double b0 = (1 + c) / 2, b1 = -(1 + c), b2 = (1 + c) / 2, a0 = 1 + al, a1 = -2 * c, a2 = 1 - al;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (float& v : x) {
      const double y = (b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2) / a0;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      v = static_cast<float>(y);
    }
  }
  return x;
}

// 3 s of pink noise at -55 dBFS, then a spoken sentence at -35 dBFS in the
// same noise, 16 kHz. Noise attenuation over the noise alone, distortion of
// the talker (SDR after a 200 Hz high-pass, best lag and gain), real-time
// factor.
void noise_side_by_side() {
  if (!qktest::speech_tools_available()) return;
  qktest::ScopedRoot root;
  const auto talk = qktest::spoken("en", "Please send the quarterly report to the whole team by Friday.", 16000);
  if (talk.empty()) return;
  const auto speech = qktest::fill_to(talk, 6 * 16000, 16000);
  double e = 0.0;
  size_t n = 0;
  for (float v : speech)
    if (std::fabs(v) > 30.0f) e += double(v) * v, ++n;
  const double gain = 32768.0 * std::pow(10.0, -35.0 / 20.0) / std::sqrt(e / double(n));
  const size_t lead = 3 * 16000;
  std::vector<float> clean(lead + speech.size(), 0.0f);
  for (size_t i = 0; i < speech.size(); ++i) clean[lead + i] = static_cast<float>(speech[i] * gain);
  const auto pink = aectest::pink_noise(clean.size(), static_cast<float>(32768.0 * std::pow(10.0, -55.0 / 20.0)), 5);
  std::vector<float> in(clean.size());
  for (size_t i = 0; i < in.size(); ++i) in[i] = clean[i] + pink[i];
  const size_t frames = in.size() / 160;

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
  auto speex = [&](std::vector<float>& out) {
    SpeexPreprocessState* p = speex_preprocess_state_init(160, 16000);
    int one = 1;
    speex_preprocess_ctl(p, SPEEX_PREPROCESS_SET_DENOISE, &one);
    out.assign(in.size(), 0.0f);
    std::vector<spx_int16_t> ch(160);
    for (size_t f = 0; f < frames; ++f) {
      for (int i = 0; i < 160; ++i)
        ch[i] = static_cast<spx_int16_t>(std::clamp(in[f * 160 + i], -32768.0f, 32767.0f));
      speex_preprocess_run(p, ch.data());
      for (int i = 0; i < 160; ++i) out[f * 160 + i] = ch[i];
    }
    speex_preprocess_state_destroy(p);
  };
  auto webrtc_ns = [&](std::vector<float>& out) {
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm->noise_suppression()->Enable(true);
    const webrtc::StreamConfig cfg(16000, 1);
    out.assign(in.size(), 0.0f);
    float m[160], o[160];
    for (size_t f = 0; f < frames; ++f) {
      for (int i = 0; i < 160; ++i) m[i] = in[f * 160 + i] / 32768.0f;
      const float* src[1] = {m};
      float* dst[1] = {o};
      apm->ProcessStream(src, cfg, cfg, dst);
      for (int i = 0; i < 160; ++i) out[f * 160 + i] = o[i] * 32768.0f;
    }
  };
  struct Contender {
    const char* name;
    std::function<void(std::vector<float>&)> run;
  };
  const Contender rows[] = {{"NS object, mask mode (untrained network)", ns_object(1)},
                            {"NS object, OM-LSA mode", ns_object(0)},
                            {"speexdsp preprocessor (denoise)", speex},
                            {"webrtc-audio-processing NS high", webrtc_ns}};
  const std::vector<float> ref = above200(clean);
  std::printf("%-52s %9s %9s %8s\n", "talker at -35 dBFS in pink noise at -55 dBFS", "atten dB", "SDR dB", "RTF");
  for (const Contender& c : rows) {
    std::vector<float> out;
    const auto t0 = std::chrono::steady_clock::now();
    c.run(out);
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const size_t a = 16000, b = lead - 800;
    const double atten =
        10.0 * std::log10(qktest::energy(in, a, b) / (qktest::energy(out, a + 160, b + 160) + 1e-9));
    const double sdr = qktest::sdr_db(ref, above200(out), lead, in.size() - 800, 600);
    std::printf("%-52s %9.1f %9.1f %8.4f\n", c.name, atten, sdr, sec / (double(in.size()) / 16000.0));
  }
}

}  // namespace

int main(int argc, char** argv) {
  noise_side_by_side();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
