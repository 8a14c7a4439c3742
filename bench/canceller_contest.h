// What the echo-canceller benchmarks share: a canceller as they drive it
// (reset, one 10 ms call at 16 kHz, release), the system library's legacy
// canceller and speexdsp's MDF as such, and the figures on the double-talk
// scene of the test signals.
#pragma once

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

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
int32_t WebRtcAec_Process(void* handle, const float* const* near, size_t num_bands, float* const* out, size_t n,
                          int16_t delay_ms, int32_t skew);
}

namespace cancelbench {

constexpr int kRate = 16000;
constexpr size_t kCall = 160;

struct Canceller {
  std::string name;
  std::function<void()> reset;
  // One 10 ms call: far, mic in; out.
  std::function<void(const float*, const float*, float*)> process;
  std::function<void()> release;
};

inline Canceller legacy(const std::string& name, LegacyAecConfig config) {
  auto* h = new void*(nullptr);
  return {name,
          [=] {
            if (*h) WebRtcAec_Free(*h);
            *h = WebRtcAec_Create();
            WebRtcAec_Init(*h, kRate, kRate);
            WebRtcAec_set_config(*h, config);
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
inline Canceller speex(bool with_preprocess) {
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

// ERLE over the echo-only stretches after the first two seconds, near-end
// SDR in double talk and near only, the level change of the near talker
// alone, and the real-time factor of the best of three runs.
inline Result evaluate(Canceller& c, const aectest::DoubleTalkScene& s) {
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

}  // namespace cancelbench
