// The capture APO's rate converter per 10 ms two-channel block from
// 44.1 kHz to 48 kHz, beside speexdsp called directly on the same blocks;
// and the loopback capture's packet read without a thread, as the speech
// engine makes it on the real-time thread (simulated machine, audio clock
// in fast mode, one 480-frame stereo packet per call).
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <vector>

#include "AudioProcessEngine.h"
#include "LogPrint.h"
#include "SpeexSampConvert.h"
#include "WasapiLoopbackCapture.h"
#include "platform/audio_clock.h"
#include "platform/files.h"
#include "test_root.h"
#include "wav_writer.h"

namespace {

using namespace micfx;

std::vector<float> tone(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.5f * std::sin(0.01f * float(i));
  return v;
}

void BM_SampConvert_44k1To48k_Stereo(benchmark::State& state) {
  auto conv = SpeexSampConvert::Make(2, 44100, 48000);
  const std::vector<float> in = tone(882);
  std::vector<float> out(960);
  for (auto _ : state) {
    conv->Convert(in.data(), 882, out.data(), 960, 1);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SampConvert_44k1To48k_Stereo);

// One quality-9 state per channel on planar blocks: the converter's
// resampling work without its layout copies.
void BM_DirectSpeexdsp_44k1To48k_Stereo(benchmark::State& state) {
  int err = 0;
  SpeexResamplerState* s[2] = {speex_resampler_init(1, 44100, 48000, 9, &err),
                               speex_resampler_init(1, 44100, 48000, 9, &err)};
  const std::vector<float> in = tone(882);
  std::vector<float> out(960);
  for (auto _ : state) {
    for (int c = 0; c < 2; ++c) {
      spx_uint32_t n = 441, m = 480;
      speex_resampler_process_float(s[c], 0, in.data() + 441 * c, &n, out.data() + 480 * c, &m);
    }
    benchmark::DoNotOptimize(out.data());
  }
  speex_resampler_destroy(s[0]);
  speex_resampler_destroy(s[1]);
}
BENCHMARK(BM_DirectSpeexdsp_44k1To48k_Stereo);

class NullSink : public AudioProcessEngine {
 public:
  NullSink() : AudioProcessEngine("default", "{0.0.1.00000000}.{bench}") {}
  void AsyncWriteFarInput(float* samples, uint32_t* count) override {
    benchmark::DoNotOptimize(samples);
    samples_ += *count;
  }
  uint64_t samples_ = 0;
};

void BM_LoopbackSpeechPacketRead(benchmark::State& state) {
  qktest::ScopedRoot root;
  const std::string speakers = "{0.0.0.00000000}.{f0000000-0001-4000-8000-000000000001}";
  const std::string mic = "{0.0.1.00000000}.{f0000000-0002-4000-8000-000000000002}";
  qktest::WavLayout w;
  w.rate = 48000;
  w.channels = 2;
  qktest::write_wav(root.path() + "/far.wav", w, tone(96000));
  platform::replace_file(root.path() + "/machine.json",
                         R"({"endpoints": [{"id": ")" + speakers + R"(", "wav": "far.wav"}, {"id": ")" + mic +
                             R"("}], "defaults": {"render": {"console": ")" + speakers +
                             R"("}, "capture": {"console": ")" + mic + R"("}}})");
  SetLogLevel(0);
  platform::audio_clock::start(true);
  NullSink sink;
  WasapiLoopbackCapture capture;
  if (capture.Init() != 0 || capture.Start() != 0) {
    state.SkipWithError("no loopback client");
    return;
  }
  int64_t t = 0;
  for (auto _ : state) {
    t += 10000000;
    platform::audio_clock::advance_to(t);
    capture.ReadSpeechPacket(&sink);
  }
  state.counters["samples_per_call"] =
      benchmark::Counter(double(sink.samples_) / double(std::max<int64_t>(state.iterations(), 1)));
  capture.Stop();
}
BENCHMARK(BM_LoopbackSpeechPacketRead);

}  // namespace

BENCHMARK_MAIN();
