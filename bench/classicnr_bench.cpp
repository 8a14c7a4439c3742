// qorvak_classicnr: the cost of one 10 ms frame (48 kHz, two microphones)
// and of its parts, and a side-by-side with speexdsp's preprocess
// denoiser and webrtc-audio-processing's noise suppression (level high) on
// one recording: espeak-ng speech after 3 s of pink noise, 15 dB SNR.
#include <benchmark/benchmark.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "ClassicAlgo.h"
#include "FrameBuffer.h"
#include "scenes.h"
#include "signal_metrics.h"
#include "test_root.h"

namespace {

using namespace qk::classicnr;
constexpr int kRate = 48000;
constexpr int kFrame = 480;

// The module between a frame buffer's input and its output, as the host
// runs it.
class Harness {
 public:
  // Both module descriptions start from the same values, so rate, microphone count and frame size
  // agree between the "input" module and the denoiser. The dependency makes the denoiser read
  // "mic" of "input", the same pair of names that frame() stores under.
  explicit Harness(const std::string& param = "{}") {
    ModuleConfig in;
    in.samplerate = kRate;
    in.mic_num = 2;
    in.module_frame_ms = 10;
    in.module_frame_size = kFrame;
    in.module_name = "input";
    ModuleConfig cfg = in;
    cfg.module_name = "qorvak_classicnr";
    cfg.param = param;
    cfg.dependencies.push_back({"input", "mic", 3, kFrame});
    fb_ = fb_create({in, cfg});
    algo_ = std::make_unique<ClassicAlgo>(cfg);
  }
  // The module is dropped by hand because members are destroyed only after this body has run; left
  // to that, it would outlive the frame buffer that its run() works on.
  ~Harness() {
    algo_.reset();
    fb_release(fb_);
  }
  // Two planar channels in, channel 0 of the output back.
  void frame(const float* planar, float* out) {
    // The descriptor's pointer is mutable because the same type also receives data in the load
    // below, hence the cast on this store.
    FbDataDesc d{"input", "mic", const_cast<float*>(planar), FB_FLOAT, 2, kFrame};
    fb_store_data(fb_, &d);
    // The increment happens here, so the load below asks for index_ - 1, the frame just run: the
    // first call runs frame 0, leaves index_ at 1 and loads frame 0.
    algo_->run(&fb_, index_++);
    FbDataDesc o{"qorvak_classicnr", "output", out_.data(), FB_FLOAT, 2, kFrame};
    fb_load_data(fb_, &o, index_ - 1, kFrame);
    // out_ holds 960 floats, channel 0 in the first 480 and channel 1 after it, so the caller's
    // buffer needs room for only one channel.
    std::copy(out_.begin(), out_.begin() + kFrame, out);
  }

 private:
  FrameBuffer* fb_ = nullptr;
  std::unique_ptr<ClassicAlgo> algo_;
  uint32_t index_ = 0;
  std::vector<float> out_ = std::vector<float>(2 * kFrame);
};

// White Gaussian noise with level as its standard deviation. The fixed seed gives every run of the
// same build the same input, so timings stay comparable.
std::vector<float> noise(size_t n, float level, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, level);
  std::vector<float> x(n);
  for (float& v : x) v = d(rng);
  return x;
}

// Set-up and noise generation stay outside the timed loop. The input holds 50 different
// two-channel frames (48000 floats) and repeats after them, while the module's state carries on
// from one iteration to the next.
void BM_ClassicNrFrame(benchmark::State& state) {
  Harness h;
  const std::vector<float> x = noise(2 * kFrame * 50, 0.05f, 1);
  std::vector<float> out(kFrame);
  size_t f = 0;
  for (auto _ : state) {
    h.frame(&x[(f % 50) * 2 * kFrame], out.data());
    ++f;
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ClassicNrFrame)->Unit(benchmark::kMicrosecond);

// Times the gain estimation alone, fed directly with random spectra of 2 * kBins floats instead of
// the output of a transform.
void BM_Omlsa481(benchmark::State& state) {
  qk::omlsa::OmlsaState* st = qk::omlsa::create(qk::omlsa::classic_params());
  const std::vector<float> in = noise(2 * kBins * 50, 100.0f, 2);
  std::vector<float> out(2 * kBins), gain(kBins);
  size_t f = 0;
  for (auto _ : state) {
    qk::omlsa::process(st, &in[(f % 50) * 2 * kBins], out.data(), gain.data());
    ++f;
    benchmark::DoNotOptimize(out.data());
  }
  qk::omlsa::destroy(st);
}
BENCHMARK(BM_Omlsa481)->Unit(benchmark::kMicrosecond);

// Times the two-microphone stage alone: 2 * kFrame time samples go in and a spectrum of 2 * kBins
// floats comes out, so the cost includes its way into the frequency domain.
void BM_GscProcess(benchmark::State& state) {
  TfGscState* g = tfgsc_init();
  const std::vector<float> in = noise(2 * kFrame * 50, 0.05f, 3);
  std::vector<float> out(2 * kBins);
  size_t f = 0;
  for (auto _ : state) {
    gsc_process(g, &in[(f % 50) * 2 * kFrame], out.data());
    ++f;
    benchmark::DoNotOptimize(out.data());
  }
  tfgsc_free(g);
}
BENCHMARK(BM_GscProcess)->Unit(benchmark::kMicrosecond);

void BM_SpxWrappers960(benchmark::State& state) {
  qk::common::SpxSetup* s = qk::common::spx_setup_create(960, 960, nullptr);
  const std::vector<float> x = noise(960, 0.1f, 4);
  // A real transform of 960 samples has 960 / 2 + 1 = 481 complex bins, which take 962 floats.
  std::vector<float> spec(962), back(960);
  const bool inverse = state.range(0) != 0;
  // Fills spec before the timing starts, so the inverse case works on the spectrum of real noise
  // and not on zeros.
  Qorvak_spxfft_float(s, x.data(), spec.data());
  for (auto _ : state) {
    if (inverse)
      Qorvak_spxIfft_float(s, spec.data(), back.data());
    else
      Qorvak_spxfft_float(s, x.data(), spec.data());
    benchmark::DoNotOptimize(back.data());
    benchmark::DoNotOptimize(spec.data());
  }
  qk::common::spx_setup_destroy(s);
  state.SetLabel(inverse ? "inverse" : "forward");
}
BENCHMARK(BM_SpxWrappers960)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---- Side by side -------------------------------------------------------

// Pink noise (Paul Kellet's filter over white noise), fixed seed.
std::vector<float> pink(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> w(0.0, 1.0);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  std::vector<float> y(n);
  for (size_t i = 0; i < n; ++i) {
    const double x = w(rng);
    b0 = 0.99886 * b0 + x * 0.0555179;
    b1 = 0.99332 * b1 + x * 0.0750759;
    b2 = 0.96900 * b2 + x * 0.1538520;
    b3 = 0.86650 * b3 + x * 0.3104856;
    b4 = 0.55000 * b4 + x * 0.5329522;
    b5 = -0.7616 * b5 - x * 0.0168980;
    y[i] = float(b0 + b1 + b2 + b3 + b4 + b5 + b6 + x * 0.5362);
    // Updated after y[i] is formed, so this term enters the sum one sample late; moving the line
    // up would change the filter.
    b6 = x * 0.115926;
  }
  return y;
}

// atten and sdr are in dB; rtf is processing time over audio time, so below 1 is faster than real
// time.
struct Row {
  std::string name;
  double atten = 0, sdr = 0, rtf = 0;
};

// Returns without a table when the speech tools or the spoken sentence are not available; the
// timed benchmarks in main() still run.
void side_by_side() {
  if (!qktest::speech_tools_available()) return;
  qktest::ScopedRoot root;
  const auto talk = qktest::spoken("en", "Please send the quarterly report to the whole team by Friday.", kRate);
  if (talk.empty()) return;
  const std::vector<float> speech = qktest::fill_to(talk, 6 * kRate, kRate);
  const size_t lead = 3 * kRate;
  std::vector<float> clean(lead + speech.size(), 0.0f);
  // Brings 16-bit sample values to a quarter of full scale: 32768 becomes 0.25. The first 3 s stay
  // zero, so only noise is heard there.
  for (size_t i = 0; i < speech.size(); ++i) clean[lead + i] = speech[i] * (0.25f / 32768.0f);
  std::vector<float> n = pink(clean.size(), 5);
  // The speech power is averaged over the talker's part only; counting the silent lead would lower
  // it and with it the noise level.
  const double ps = qktest::energy(clean, lead, clean.size()) / double(speech.size());
  const double pn = qktest::energy(n, 0, n.size()) / double(n.size());
  // 15 dB is a power ratio of 10^1.5, about 31.6. With equal powers ps and pn, g would be about
  // 0.178.
  const double g = std::sqrt(ps / pn / std::pow(10.0, 1.5));
  std::vector<float> mic(clean.size());
  for (size_t i = 0; i < mic.size(); ++i) mic[i] = clean[i] + float(g * n[i]);
  const size_t frames = mic.size() / kFrame;

  // Times one denoiser over the whole recording and measures its output. The run callback also
  // creates and frees the denoiser, so that set-up counts in the RTF.
  auto row = [&](const std::string& name, const std::function<void(std::vector<float>&)>& run) {
    Row r;
    r.name = name;
    std::vector<float> out(mic.size(), 0.0f);
    const auto t0 = std::chrono::steady_clock::now();
    run(out);
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Noise alone from 1 s to the talker (skipping a frame of latency).
    const size_t a = kRate, b = lead - 2 * kFrame;
    // The input window is samples 48000 to 143040 and the output window lies one frame later,
    // ending at 143520, still before the talker at 144000. The tiny addend keeps the division
    // defined when the output is all zeros.
    r.atten = 10.0 * std::log10(qktest::energy(mic, a, b) / (qktest::energy(out, a + kFrame, b + kFrame) + 1e-20));
    r.sdr = qktest::sdr_db(clean, out, lead, clean.size() - 2 * kFrame, 1200);
    r.rtf = sec / (double(mic.size()) / kRate);
    return r;
  };

  const Row rows[] = {
      row("qorvak_classicnr (two identical microphones)",
          [&](std::vector<float>& out) {
            Harness h;
            std::vector<float> planar(2 * kFrame);
            for (size_t f = 0; f < frames; ++f) {
              std::copy_n(&mic[f * kFrame], kFrame, planar.begin());
              std::copy_n(&mic[f * kFrame], kFrame, planar.begin() + kFrame);
              h.frame(planar.data(), &out[f * kFrame]);
            }
          }),
      row("speexdsp preprocess denoiser",
          [&](std::vector<float>& out) {
            SpeexPreprocessState* p = speex_preprocess_state_init(kFrame, kRate);
            int one = 1;
            speex_preprocess_ctl(p, SPEEX_PREPROCESS_SET_DENOISE, &one);
            std::vector<spx_int16_t> ch(kFrame);
            for (size_t f = 0; f < frames; ++f) {
              // Clamping comes before the cast because a float outside the 16-bit range has no
              // defined conversion; a sample of 1.0 would give 32768, one too many.
              for (int i = 0; i < kFrame; ++i)
                ch[size_t(i)] = spx_int16_t(std::clamp(mic[f * kFrame + size_t(i)] * 32768.0f, -32768.0f, 32767.0f));
              // Works in place: ch holds the denoised frame afterwards.
              speex_preprocess_run(p, ch.data());
              for (int i = 0; i < kFrame; ++i) out[f * kFrame + size_t(i)] = float(ch[size_t(i)]) / 32768.0f;
            }
            speex_preprocess_state_destroy(p);
          }),
      row("webrtc-audio-processing NS, level high",
          [&](std::vector<float>& out) {
            std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
            apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
            apm->noise_suppression()->Enable(true);
            // One channel in and out. ProcessStream takes 10 ms per call, which is kFrame at this
            // rate, as an array of channel pointers.
            const webrtc::StreamConfig cfg(kRate, 1);
            for (size_t f = 0; f < frames; ++f) {
              const float* src[1] = {&mic[f * kFrame]};
              float* dst[1] = {&out[f * kFrame]};
              apm->ProcessStream(src, cfg, cfg, dst);
            }
          }),
  };
  std::printf("%-48s %9s %9s %8s\n", "speech after 3 s of pink noise, 15 dB SNR", "atten dB", "SDR dB", "RTF");
  std::printf("%-48s %9s %9.1f %8s\n", "(input)", "", qktest::sdr_db(clean, mic, lead, clean.size() - 2 * kFrame, 0),
              "");
  for (const Row& r : rows) std::printf("%-48s %9.1f %9.1f %8.4f\n", r.name.c_str(), r.atten, r.sdr, r.rtf);
}

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the comparison table is printed first, whatever
// benchmark filter is given.
int main(int argc, char** argv) {
  side_by_side();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
