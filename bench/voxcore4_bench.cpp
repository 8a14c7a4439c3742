// The four-microphone engine per 10 ms frame (without the echo canceller
// and the S1M passes), one mask-beamformer block of 3 frames, and the
// gain stage against direct calls of the library's legacy AGC.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "blocks.h"
#include "qorvak_voxcore4.h"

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

}  // namespace

BENCHMARK_MAIN();
