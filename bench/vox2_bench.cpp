// qorvak_vox2 and qorvak_litenr per 10 ms frame, and side by side with
// webrtc-audio-processing's AudioProcessing (echo cancellation plus noise
// suppression high) and speexdsp (MDF canceller plus preprocessor) on one
// 48 kHz echo scene (espeak-ng far end through a synthetic room, near
// talker, sox pink noise): ERLE on the far-end-only stretch, noise
// attenuation on the noise-only stretch, near-speech distortion (SDR on the
// near-only stretch, best lag and gain) and real-time factor. qorvak_litenr
// beside the peers' noise suppressors alone on the noise-only stretch.
// The cblas path of the type-2 network against plain loops is in
// dnn_ns2_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "litenr_harness.h"
#include "log.h"
#include "signal_metrics.h"
#include "test_root.h"
#include "vox2_harness.h"
#include "vox2_scene.h"

namespace {

using qk::vox2test::kSceneFrame;
using qk::vox2test::Vox2Scene;

// The engines print their configuration lines: standard output goes to
// /dev/null while they are set up.
struct Quiet {
  // Flushes first, so that text already buffered still reaches the real output. If /dev/null
  // cannot be opened, descriptor 1 stays as it is and the engine's lines are simply printed.
  Quiet() {
    std::fflush(stdout);
    saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1), ::close(null);
  }
  // The flush has to come before the descriptor is put back: lines the engine left in the stdio
  // buffer then still go to /dev/null instead of showing up among the results.
  ~Quiet() {
    std::fflush(stdout);
    if (saved >= 0) ::dup2(saved, 1), ::close(saved);
  }
  // Copy of the original descriptor 1, owned by this object; -1 means there is nothing to restore.
  int saved = -1;
};

// A sine of amplitude 0.1 plus noise from a linear congruential generator, the same for the same
// seed. The top 24 bits of s become a value in [0, 1), shifted and scaled to -0.025 to 0.025: s >>
// 8 = 8388608 gives 0.5 and so no noise. The sum stays within 0.125 of zero, well below clipping.
std::vector<float> tone_noise(size_t n, unsigned seed) {
  std::vector<float> v(n);
  unsigned s = seed;
  for (size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    v[i] = 0.1f * std::sin(0.02f * float(i)) + (float(s >> 8) / 16777216.0f - 0.5f) * 0.05f;
  }
  return v;
}

// The whole module frame (loads, clip and scale, engine, resampler, store).
void BM_Vox2ModuleFrame(benchmark::State& state) {
  // Declared before the harness and therefore destroyed after it.
  qktest::ScopedRoot root;
  std::unique_ptr<qk::vox2test::Harness> h;
  {
    // Lives only in this block: standard output must be back before the benchmark library prints
    // its results.
    Quiet q;
    h = std::make_unique<qk::vox2test::Harness>(qk::vox2test::Scenario{});
  }
  const std::vector<float> mic = tone_noise(960, 1), ref = tone_noise(960, 2);
  for (auto _ : state) h->frame(mic.data(), ref.data());
}
BENCHMARK(BM_Vox2ModuleFrame)->Unit(benchmark::kMicrosecond);

// The engine and resampler alone on the same input: the module's own cost
// is the difference.
void BM_Vox2EngineAlone(benchmark::State& state) {
  AiotHandle* e = nullptr;
  {
    Quiet q;
    e = qorvak_aiot_init();
    // The switches and levels are written into the handle first, and qorvak_aiot_config is called
    // once they are all set.
    e->aec_en = e->aecnlp_en = e->ffns_en = e->agc_en = 1;
    e->eq_en = 0;
    e->residualecho_min = 0.5f;
    e->bf_alpha = 0.999f;
    e->bf_gamma = 0.8f;
    e->mask_min = 0.5f;
    e->agc_maxgain = 6.0f;
    qorvak_aiot_config(e);
  }
  std::vector<float> mic = tone_noise(960, 1), ref = tone_noise(960, 2), y(160), y48(480);
  // Scaled once, outside the loop, to the 16-bit range the engine works in (0.1 becomes 3276.8),
  // so the module's own scaling is not part of this figure.
  for (float& v : mic) v *= 32768.0f;
  for (float& v : ref) v *= 32768.0f;
  for (auto _ : state) {
    qorvak_aiot_test(e, mic.data(), ref.data(), y.data(), nullptr);
    // Brings the engine's 160 samples at 16 kHz back to 480 at 48 kHz, the same 10 ms.
    resampler_16_48_spx(e, y.data(), y48.data(), 1);
    benchmark::DoNotOptimize(y48.data());
  }
  qorvak_aiot_free(e);
}
BENCHMARK(BM_Vox2EngineAlone)->Unit(benchmark::kMicrosecond);

// qorvak_litenr per frame: range(0) Hz, range(1) channels.
void BM_LiteNrFrame(benchmark::State& state) {
  qktest::ScopedRoot root;
  const int rate = int(state.range(0)), mics = int(state.range(1));
  std::unique_ptr<qk::litenrtest::Harness> h;
  {
    Quiet q;
    // rate / 100 is the number of samples in 10 ms: 480 at 48000 Hz, 160 at 16000 Hz.
    h = std::make_unique<qk::litenrtest::Harness>(qk::litenrtest::Scenario{mics, rate, rate / 100, "{}"});
  }
  std::vector<std::vector<float>> frames;
  // Sixteen frames are made ahead and then used in rotation, so generating the signal is not
  // timed.
  for (int f = 0; f < 16; ++f) frames.push_back(qk::litenrtest::signal_frame(mics, rate / 100, rate, f));
  size_t f = 0;
  for (auto _ : state) h->frame(frames[f++ % frames.size()].data());
}
BENCHMARK(BM_LiteNrFrame)->Args({48000, 2})->Args({48000, 1})->Args({16000, 1})->Unit(benchmark::kMicrosecond);

// ---- Side by side on the echo scene -------------------------------------

double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The floor keeps the logarithm finite: a ratio of 0 gives -300 dB.
double db(double r) { return 10.0 * std::log10(std::max(r, 1e-30)); }

// One engine's figures on one scene. The first three are in dB; rtf is processing time over scene
// time, so 0.05 means 10 s of audio took 0.5 s.
struct Row {
  std::string name;
  double erle = 0, noise_drop = 0, sdr_near = 0, rtf = 0;
};

// Takes the ratios from channel 0 of the microphone and near-talker signals, so out must hold the
// engine's channel 0. Scene marks count 10 ms frames and are turned into sample positions here.
Row measure(const std::string& name, const Vox2Scene& s, const std::vector<float>& out, double sec) {
  Row r;
  r.name = name;
  const size_t F = kSceneFrame;
  // Starts 150 frames (1.5 s) after the far end begins, which leaves the canceller time to adapt,
  // and stops where the near talker starts, whose speech would count as leftover echo.
  const size_t ea = size_t(s.far_start + 150) * F, eb = size_t(s.near_start) * F;
  r.erle = db(qktest::energy(s.mic[0], ea, eb) / qktest::energy(out, ea, eb));
  // Leaves out the first 20 frames (200 ms) and ends before any far-end signal, so only noise is
  // compared.
  const size_t na = 20 * F, nb = size_t(s.far_start) * F;
  r.noise_drop = db(qktest::energy(s.mic[0], na, nb) / qktest::energy(out, na, nb));
  // Begins 30 frames (300 ms) after the far end stops. Ending 4000 samples before the end leaves
  // room for an output that lags the near talker by up to 3500 samples.
  r.sdr_near = qktest::sdr_db(s.near[0], out, size_t(s.far_end + 30) * F, s.samples() - 4000, 3500);
  r.rtf = sec / (double(s.samples()) / qk::vox2test::kSceneRate);
  return r;
}

Row run_vox2(const Vox2Scene& s) {
  qktest::ScopedRoot root;
  std::unique_ptr<qk::vox2test::Harness> h;
  {
    Quiet q;
    h = std::make_unique<qk::vox2test::Harness>(qk::vox2test::Scenario{});
  }
  std::vector<float> out(s.samples()), mic(960), ref(960);
  // The time includes copying frames in and out, here and in the other runs.
  const double sec = seconds_of([&] {
    for (int f = 0; f < s.frames; ++f) {
      const size_t at = size_t(f) * kSceneFrame;
      for (int c = 0; c < 2; ++c) {
        // Channels lie one after the other, not interleaved: channel 0 fills samples 0 to 479 and
        // channel 1 fills 480 to 959.
        std::copy_n(s.mic[c].begin() + long(at), kSceneFrame, mic.begin() + c * kSceneFrame);
        std::copy_n(s.ref[c].begin() + long(at), kSceneFrame, ref.begin() + c * kSceneFrame);
      }
      h->frame(mic.data(), ref.data());
      const std::vector<float> y = h->stored();
      // Only the first 480 stored samples, channel 0, are kept for measure.
      std::copy_n(y.begin(), kSceneFrame, out.begin() + long(at));
    }
  });
  return measure("qorvak_vox2 pipeline module", s, out, sec);
}

Row run_speex(const Vox2Scene& s) {
  // The filter spans 9600 samples, 200 ms at 48 kHz, for two microphones and two loudspeakers.
  SpeexEchoState* st = speex_echo_state_init_mc(kSceneFrame, 9600, 2, 2);
  int rate = 48000;
  // The init call takes no rate, so the echo state has to be told about 48 kHz separately.
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* pre = speex_preprocess_state_init(kSceneFrame, rate);
  // Lets the preprocessor use the canceller's estimate to suppress residual echo. It keeps a
  // pointer to st, so st must outlive pre.
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, st);
  int on = 1;
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
  std::vector<float> out(s.samples());
  std::vector<spx_int16_t> m(2 * kSceneFrame), r(2 * kSceneFrame), o(2 * kSceneFrame), ch(kSceneFrame);
  // Full scale 1.0 would become 32768, one more than 16 bits can hold, so the value is clamped to
  // 32767 before the cast.
  auto q16 = [](float x) { return spx_int16_t(std::clamp(x * 32768.0f, -32768.0f, 32767.0f)); };
  const double sec = seconds_of([&] {
    for (int f = 0; f < s.frames; ++f) {
      const size_t at = size_t(f) * kSceneFrame;
      for (int i = 0; i < kSceneFrame; ++i)
        for (int c = 0; c < 2; ++c) {
          // speexdsp wants interleaved channels: sample i of channel c goes to 2 * i + c.
          m[size_t(2 * i + c)] = q16(s.mic[c][at + size_t(i)]);
          r[size_t(2 * i + c)] = q16(s.ref[c][at + size_t(i)]);
        }
      speex_echo_cancellation(st, m.data(), r.data(), o.data());
      // The preprocessor handles a single channel, so only channel 0 of the canceller's output
      // goes through it.
      for (int i = 0; i < kSceneFrame; ++i) ch[size_t(i)] = o[size_t(2 * i)];
      speex_preprocess_run(pre, ch.data());
      for (int i = 0; i < kSceneFrame; ++i) out[at + size_t(i)] = ch[size_t(i)] / 32768.0f;
    }
  });
  // Destroyed before the echo state it refers to.
  speex_preprocess_state_destroy(pre);
  speex_echo_state_destroy(st);
  return measure("speexdsp MDF 2x2 200 ms + preprocess", s, out, sec);
}

// aec: echo cancellation on; ns: noise suppression high.
Row run_webrtc(const Vox2Scene& s, bool aec, const char* name, const std::vector<float>* mono = nullptr) {
  // With mono given, the run uses that one signal as its only channel; otherwise it takes both
  // scene microphones. A fresh instance per call means nothing learned in one run reaches the
  // next.
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  if (aec) {
    // Compensation would need a drift value before each frame, and the loop supplies none.
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
    apm->echo_cancellation()->Enable(true);
  }
  apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
  apm->noise_suppression()->Enable(true);
  const int chans = mono ? 1 : 2;
  const webrtc::StreamConfig cfg(48000, chans);
  std::vector<float> out(s.samples());
  std::vector<float> m[2], r[2], o[2];
  // Both channels are allocated even for a mono run, because the pointer arrays below name two;
  // cfg's channel count decides how many are used.
  for (int c = 0; c < 2; ++c) m[c].resize(kSceneFrame), r[c].resize(kSceneFrame), o[c].resize(kSceneFrame);
  const double sec = seconds_of([&] {
    for (int f = 0; f < s.frames; ++f) {
      const size_t at = size_t(f) * kSceneFrame;
      for (int c = 0; c < chans; ++c) {
        const std::vector<float>& src = mono ? *mono : s.mic[c];
        std::copy_n(src.begin() + long(at), kSceneFrame, m[c].begin());
        std::copy_n(s.ref[c].begin() + long(at), kSceneFrame, r[c].begin());
      }
      if (aec) {
        const float* rs[2] = {r[0].data(), r[1].data()};
        float* rd[2] = {r[0].data(), r[1].data()};
        // The far end goes in before the microphone frame it belongs to. The output is written
        // back over r, which is refilled for the next frame.
        apm->ProcessReverseStream(rs, cfg, cfg, rd);
        // With echo cancellation on, the library expects a delay before each ProcessStream call.
        // It is 0 because both signals are fed in the same step.
        apm->set_stream_delay_ms(0);
      }
      const float* ms[2] = {m[0].data(), m[1].data()};
      float* md[2] = {o[0].data(), o[1].data()};
      apm->ProcessStream(ms, cfg, cfg, md);
      std::copy_n(o[0].begin(), kSceneFrame, out.begin() + long(at));
    }
  });
  return measure(name, s, out, sec);
}

// The noise suppressors alone on microphone 0.
Row run_litenr(const Vox2Scene& s) {
  qktest::ScopedRoot root;
  std::unique_ptr<qk::litenrtest::Harness> h;
  {
    Quiet q;
    h = std::make_unique<qk::litenrtest::Harness>(qk::litenrtest::Scenario{1, 48000, 480, "{}"});
  }
  std::vector<float> out(s.samples());
  const double sec = seconds_of([&] {
    for (int f = 0; f < s.frames; ++f) {
      const size_t at = size_t(f) * kSceneFrame;
      // Reads straight from the scene's microphone buffer, one 480-sample channel per frame.
      h->frame(s.mic[0].data() + at);
      const std::vector<float> y = h->stored("out");
      std::copy_n(y.begin(), kSceneFrame, out.begin() + long(at));
    }
  });
  return measure("qorvak_litenr (mic 0)", s, out, sec);
}

Row run_speex_ns(const Vox2Scene& s) {
  SpeexPreprocessState* pre = speex_preprocess_state_init(kSceneFrame, 48000);
  int on = 1;
  // No echo state is attached here, unlike in run_speex, so only denoising is compared.
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
  std::vector<float> out(s.samples());
  std::vector<spx_int16_t> ch(kSceneFrame);
  const double sec = seconds_of([&] {
    for (int f = 0; f < s.frames; ++f) {
      const size_t at = size_t(f) * kSceneFrame;
      for (int i = 0; i < kSceneFrame; ++i)
        ch[size_t(i)] = spx_int16_t(std::clamp(s.mic[0][at + size_t(i)] * 32768.0f, -32768.0f, 32767.0f));
      speex_preprocess_run(pre, ch.data());
      for (int i = 0; i < kSceneFrame; ++i) out[at + size_t(i)] = ch[size_t(i)] / 32768.0f;
    }
  });
  speex_preprocess_state_destroy(pre);
  return measure("speexdsp preprocess denoise (mic 0)", s, out, sec);
}

void side_by_side() {
  if (!qktest::speech_tools_available()) {
    std::printf("espeak-ng and sox not found: no side-by-side figures\n");
    return;
  }
  qktest::ScopedRoot root;
  const Vox2Scene s = qk::vox2test::make_vox2_scene(1000);
  // A scene that could not be made ends the comparison without a message; the benchmarks still
  // run.
  if (!s.ok()) return;
  // The initializers run from left to right, so the engines work one after another and do not
  // compete for the processor while being timed.
  const Row rows[] = {run_vox2(s), run_webrtc(s, true, "webrtc AudioProcessing AEC + NS high"), run_speex(s)};
  std::printf("echo scene, 48 kHz, 10 s: noise only to %.1f s, far end to %.1f s, near talker from %.1f s\n",
              s.far_start / 100.0, s.far_end / 100.0, s.near_start / 100.0);
  std::printf("%-44s %9s %13s %13s %8s\n", "", "ERLE dB", "noise drop dB", "SDR near dB", "RTF");
  for (const Row& r : rows)
    std::printf("%-44s %9.1f %13.1f %13.1f %8.4f\n", r.name.c_str(), r.erle, r.noise_drop, r.sdr_near, r.rtf);
  // run_webrtc gets the microphone by pointer, which switches it to one channel like its two
  // neighbours.
  const Row ns[] = {run_litenr(s), run_webrtc(s, false, "webrtc NS high (mic 0)", &s.mic[0]), run_speex_ns(s)};
  std::printf("noise suppressors alone on microphone 0 (noise drop on the noise-only stretch)\n");
  // measure fills in every figure, but ERLE and SDR are left blank here because this table is
  // about noise alone.
  for (const Row& r : ns) std::printf("%-44s %9s %13.1f %13s %8.4f\n", r.name.c_str(), "", r.noise_drop, "", r.rtf);
}

}  // namespace

int main(int argc, char** argv) {
  log_set_quiet(1);  // the module host's log lines
  // Runs before the arguments are looked at, so the tables are printed whatever benchmark filter
  // is given.
  side_by_side();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
