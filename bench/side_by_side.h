// What the engines' benchmarks share for their side-by-side figures against
// speexdsp and webrtc-audio-processing: timing, resampling to 16 kHz, the
// 200 Hz high-pass in front of the distortion figures, the echo table, the
// talker-in-noise recording, and the contenders that run alike in several
// benchmarks. The contenders take a channel (16 kHz unless a rate is
// given) and its full scale (32768 for 16-bit sample values, 1 for -1..1)
// and return their output on the same scale; seconds, when given, is the
// time of the frame loop alone.
#pragma once

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ns_scenes.h"
#include "scenes.h"
#include "signal_metrics.h"
#include "test_signals.h"

namespace qkbench {

inline double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs f with stdout sent to /dev/null (the engines print their settings
// there while they set up) and returns what f returns.
template <class F>
auto quiet(F&& f) {
  struct Restore {
    std::FILE* keep;
    ~Restore() {
      std::fclose(stdout);
      stdout = keep;
    }
  } restore{stdout};
  stdout = std::fopen("/dev/null", "w");
  return f();
}

// 48 kHz to 16 kHz through speexdsp's resampler (quality 8), in time with x.
inline std::vector<float> to16k(const std::vector<float>& x) { return qktest::resample(x, 48000, 16000, 8); }

// Fourth-order Butterworth high-pass at 200 Hz (16 kHz), applied alike to
// reference and output.
inline std::vector<float> above200(std::vector<float> x) {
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

// ---- Echo cancellers ------------------------------------------------------

struct EchoRow {
  std::string name;
  double erle = 0, sdr_dt = 0, sdr_near = 0, rtf = 0;
};

// Where an echo scene's stretches begin, in 10 ms frames at 16 kHz, and
// the longest output lag the distortion figures look for.
struct EchoMarks {
  int near_frame;     // the near talker starts (double talk)
  int far_end_frame;  // the far end stops (near only)
  int frames;
  size_t max_lag;
};

// out: a contender's 16 kHz output; in_power: the mean microphone power
// on the same scale over the far-end-only stretch after 3 s. ERLE over
// that stretch, near-talker SDR above 200 Hz in double talk and near only,
// real-time factor.
inline EchoRow echo_row(const std::string& name, const std::vector<float>& out, double in_power,
                        const std::vector<float>& near16, const EchoMarks& m, double seconds) {
  EchoRow r;
  r.name = name;
  const size_t a = 300 * 160, b = static_cast<size_t>(m.near_frame) * 160;
  const double res = qktest::energy(out, a, b) / static_cast<double>(b - a);
  r.erle = 10.0 * std::log10(in_power / (res + 1e-9));
  const std::vector<float> ref = above200(near16), o = above200(out);
  r.sdr_dt = qktest::sdr_db(ref, o, static_cast<size_t>(m.near_frame + 10) * 160,
                            static_cast<size_t>(m.far_end_frame) * 160, m.max_lag);
  r.sdr_near = qktest::sdr_db(ref, o, static_cast<size_t>(m.far_end_frame + 20) * 160,
                              static_cast<size_t>(m.frames - 20) * 160, m.max_lag);
  r.rtf = seconds / (m.frames * 0.01);
  return r;
}

inline void print_echo_rows(const char* title, std::span<const EchoRow> rows) {
  std::printf("%-52s %9s %12s %12s %8s\n", title, "ERLE dB", "SDR dt dB", "SDR near dB", "RTF");
  for (const EchoRow& r : rows)
    std::printf("%-52s %9.1f %12.1f %12.1f %8.4f\n", r.name.c_str(), r.erle, r.sdr_dt, r.sdr_near, r.rtf);
}

// Frame views of equal-length 16 kHz channels.
using Channels = std::vector<const std::vector<float>*>;

// webrtc-audio-processing's echo canceller (high suppression, no drift
// compensation, no stream delay) over the first `samples` samples.
inline std::vector<float> webrtc_aec(const Channels& mic, const Channels& ref, size_t samples, float full_scale,
                                     double* seconds) {
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
  apm->echo_cancellation()->Enable(true);
  const webrtc::StreamConfig render(16000, ref.size()), capture(16000, mic.size());
  std::vector<float> out(samples);
  std::vector<std::vector<float>> m(mic.size(), std::vector<float>(160)), r(ref.size(), std::vector<float>(160)),
      o(mic.size(), std::vector<float>(160));
  std::vector<const float*> msrc, rsrc;
  std::vector<float*> mdst, rdst;
  for (size_t c = 0; c < mic.size(); ++c) {
    msrc.push_back(m[c].data());
    mdst.push_back(o[c].data());
  }
  for (size_t k = 0; k < ref.size(); ++k) {
    rsrc.push_back(r[k].data());
    rdst.push_back(r[k].data());
  }
  const float scale = 1.0f / full_scale;
  *seconds = seconds_of([&] {
    for (size_t f = 0; f + 160 <= samples; f += 160) {
      for (size_t c = 0; c < mic.size(); ++c)
        for (int i = 0; i < 160; ++i) m[c][i] = (*mic[c])[f + i] * scale;
      for (size_t k = 0; k < ref.size(); ++k)
        for (int i = 0; i < 160; ++i) r[k][i] = (*ref[k])[f + i] * scale;
      apm->ProcessReverseStream(rsrc.data(), render, render, rdst.data());
      apm->set_stream_delay_ms(0);
      apm->ProcessStream(msrc.data(), capture, capture, mdst.data());
      for (int i = 0; i < 160; ++i) out[f + i] = o[0][i] * full_scale;
    }
  });
  return out;
}

// Which microphones speexdsp's preprocessor cleans of residual echo after
// its multichannel canceller.
enum class Residual { kNone, kFirstMic, kEveryMic };

// speexdsp's multichannel canceller with a tail of `tail` samples over the
// first `samples` samples.
inline std::vector<float> speex_aec(const Channels& mic, const Channels& ref, size_t samples, int tail,
                                    Residual residual, float full_scale, double* seconds) {
  const int mics = static_cast<int>(mic.size()), refs = static_cast<int>(ref.size());
  SpeexEchoState* st = speex_echo_state_init_mc(160, tail, mics, refs);
  int rate = 16000;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  const int cleaned = residual == Residual::kNone ? 0 : residual == Residual::kFirstMic ? 1 : mics;
  std::vector<SpeexPreprocessState*> pre(static_cast<size_t>(mics), nullptr);
  for (int c = 0; c < cleaned; ++c) {
    pre[c] = speex_preprocess_state_init(160, 16000);
    speex_preprocess_ctl(pre[c], SPEEX_PREPROCESS_SET_ECHO_STATE, st);
  }
  std::vector<float> out(samples);
  std::vector<spx_int16_t> m(160 * size_t(mics)), r(160 * size_t(refs)), o(160 * size_t(mics)), ch(160);
  const float k = 32768.0f / full_scale;
  auto s16 = [k](float v) { return static_cast<spx_int16_t>(std::clamp(v * k, -32768.0f, 32767.0f)); };
  *seconds = seconds_of([&] {
    for (size_t f = 0; f + 160 <= samples; f += 160) {
      for (int i = 0; i < 160; ++i) {
        for (int c = 0; c < mics; ++c) m[mics * i + c] = s16((*mic[c])[f + i]);
        for (int c = 0; c < refs; ++c) r[refs * i + c] = s16((*ref[c])[f + i]);
      }
      speex_echo_cancellation(st, m.data(), r.data(), o.data());
      for (int c = 0; c < std::max(cleaned, 1); ++c) {
        for (int i = 0; i < 160; ++i) ch[i] = o[mics * i + c];
        if (pre[c]) speex_preprocess_run(pre[c], ch.data());
        if (c == 0)
          for (int i = 0; i < 160; ++i) out[f + i] = ch[i] / k;
      }
    }
  });
  for (auto* p : pre)
    if (p) speex_preprocess_state_destroy(p);
  speex_echo_state_destroy(st);
  return out;
}

// ---- Noise suppression ----------------------------------------------------

// 3 s of pink noise at -55 dBFS, then a spoken sentence at -35 dBFS (over
// its voiced samples) in the same noise, at `rate`: clean is the talker
// alone, mic the talker in the noise, lead the talker's first sample.
// Empty when the speech tools made nothing.
struct TalkerInNoise {
  std::vector<float> clean, mic;
  size_t lead = 0;
  bool ok() const { return !mic.empty(); }
};

inline TalkerInNoise talker_in_pink_noise(int rate) {
  TalkerInNoise s;
  const auto talk = qktest::spoken("en", "Please send the quarterly report to the whole team by Friday.", rate);
  if (talk.empty()) return s;
  const auto speech = qktest::fill_to(talk, 6 * size_t(rate), rate);
  double e = 0.0;
  size_t n = 0;
  for (float v : speech)
    if (std::fabs(v) > 30.0f) e += double(v) * v, ++n;
  const double gain = 32768.0 * std::pow(10.0, -35.0 / 20.0) / std::sqrt(e / double(n));
  s.lead = 3 * size_t(rate);
  s.clean.assign(s.lead + speech.size(), 0.0f);
  for (size_t i = 0; i < speech.size(); ++i) s.clean[s.lead + i] = static_cast<float>(speech[i] * gain);
  const auto pink =
      aectest::pink_noise(s.clean.size(), static_cast<float>(32768.0 * std::pow(10.0, -55.0 / 20.0)), 5);
  s.mic.resize(s.clean.size());
  for (size_t i = 0; i < s.clean.size(); ++i) s.mic[i] = s.clean[i] + pink[i];
  return s;
}

// Noise attenuation over the noise alone of a 16 kHz talker-in-noise
// recording (from 1 s to 50 ms before the talker), the output one frame
// late.
inline double pause_atten_db(const std::vector<float>& in16, const std::vector<float>& out, size_t lead16) {
  const size_t a = 16000, b = lead16 - 800;
  return 10.0 * std::log10(qktest::energy(in16, a, b) / (qktest::energy(out, a + 160, b + 160) + 1e-9));
}

// speexdsp's preprocessor (denoise; and its AGC when agc) over 10 ms
// frames.
inline std::vector<float> speex_denoise(const std::vector<float>& in, bool agc, float full_scale,
                                        double* seconds = nullptr, int rate = 16000) {
  const size_t frame = size_t(rate / 100);
  SpeexPreprocessState* p = speex_preprocess_state_init(int(frame), rate);
  int one = 1;
  speex_preprocess_ctl(p, SPEEX_PREPROCESS_SET_DENOISE, &one);
  if (agc) speex_preprocess_ctl(p, SPEEX_PREPROCESS_SET_AGC, &one);
  std::vector<float> out(in.size(), 0.0f);
  std::vector<spx_int16_t> ch(frame);
  const float k = 32768.0f / full_scale;
  const double sec = seconds_of([&] {
    for (size_t f = 0; f + frame <= in.size(); f += frame) {
      for (size_t i = 0; i < frame; ++i)
        ch[i] = static_cast<spx_int16_t>(std::clamp(in[f + i] * k, -32768.0f, 32767.0f));
      speex_preprocess_run(p, ch.data());
      for (size_t i = 0; i < frame; ++i) out[f + i] = ch[i] / k;
    }
  });
  if (seconds) *seconds = sec;
  speex_preprocess_state_destroy(p);
  return out;
}

// webrtc-audio-processing's noise suppression at its high level (and its
// adaptive digital gain control when agc) over 10 ms frames.
inline std::vector<float> webrtc_ns(const std::vector<float>& in, bool agc, float full_scale,
                                    double* seconds = nullptr, int rate = 16000) {
  const size_t frame = size_t(rate / 100);
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
  apm->noise_suppression()->Enable(true);
  if (agc) {
    apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
    apm->gain_control()->Enable(true);
  }
  const webrtc::StreamConfig cfg(rate, 1);
  std::vector<float> out(in.size(), 0.0f);
  std::vector<float> m(frame), o(frame);
  const float scale = 1.0f / full_scale;
  const double sec = seconds_of([&] {
    for (size_t f = 0; f + frame <= in.size(); f += frame) {
      for (size_t i = 0; i < frame; ++i) m[i] = in[f + i] * scale;
      const float* src[1] = {m.data()};
      float* dst[1] = {o.data()};
      apm->ProcessStream(src, cfg, cfg, dst);
      for (size_t i = 0; i < frame; ++i) out[f + i] = o[i] * full_scale;
    }
  });
  if (seconds) *seconds = sec;
  return out;
}

}  // namespace qkbench
