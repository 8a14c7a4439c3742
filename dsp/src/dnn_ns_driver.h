// The parts the DNN mask noise suppressors' drivers share around their
// networks: the reset, the parameter setter, the frame refusal, the NaN
// recovery and the band post-filter on the mask. State is the
// suppressor's state record (tables, log, usable, refusal_logged,
// sample_rate, mask, mask_out, post, post_gain_out).
#pragma once

#include <cmath>

#include "qk_band_postfilter.h"

namespace qk::dnn::driver {

// The suppressor's texts and its post-filter grid.
struct Identity {
  const char* type_line;    // "dnn type N", the last line of every reset
  const char* nan_message;  // logged when the network produced NaN
  const FbGrid* grid;
};

template <class State, class Tables>
void reset(State* s, int samplerate, const Tables* tables, const Tables& builtin, LogFn log, const Identity& id,
           void (*clear_network)(State*)) {
  if (s == nullptr) return;
  if (samplerate == 8000) {
    log("unsupport 8k samplerate");
    log(id.type_line);
    return;
  }
  clear_network(s);
  s->tables = tables != nullptr ? tables : &builtin;
  s->log = log;
  s->refusal_logged = 0;
  if (samplerate == 16000 || samplerate == 32000 || samplerate == 48000) {
    s->sample_rate = samplerate;
    s->usable = 1;
  } else {
    log("unsupport samplerate : %d", samplerate);
    s->usable = 0;
  }
  s->mask_out = s->mask;
  FB_NS_reset(&s->post, samplerate, *id.grid);
  s->post_gain_out = s->post.G;
  log(id.type_line);
}

template <class State>
void set_param(State* s, int samplerate, int type, float value) {
  if (s == nullptr || samplerate == 8000 || s->log == nullptr) return;
  Qorvak_NS_set_dnn_param(&s->post, type, value, s->log);
}

// True when the frame cannot run (no supported rate since the last reset,
// a missing array); the first refusal since the reset is logged.
template <class State>
bool refused(State* s, const float* spec1, const float* spec2, const float* out) {
  if (s->usable == 1 && spec1 != nullptr && spec2 != nullptr && out != nullptr) return false;
  if (s->refusal_logged == 0 && s->log != nullptr) {
    s->log(s->usable != 1 ? "dnn_ns_run: no supported sample rate since the last reset, frame refused"
                          : "dnn_ns_run: missing spectrum, frame refused");
    s->refusal_logged = 1;
  }
  return true;
}

// After the network: a NaN mask resets the network (the mask becomes all
// ones) and makes the frame's result 0; then the post-filter gains for out.
template <class State>
int finish(State* s, const float* out, const Identity& id, void (*clear_network)(State*)) {
  int result = 1;
  float sum = 0.0f;
  for (float m : s->mask) sum += m;
  if (std::isnan(sum)) {
    clear_network(s);
    for (float& m : s->mask) m = 1.0f;
    s->log(id.nan_message);
    result = 0;
  }
  FB_NS& pf = s->post;
  for (int k = 0; k < pf.low_bins; ++k) {
    const float re = out[2 * k], im = out[2 * k + 1];
    const float p = re * re + im * im;
    // A bad bin must not poison the filter's smoothed statistics.
    pf.P[k] = std::isfinite(p) ? p : 0.0f;
    pf.M[k] = s->mask[k];
  }
  FB_NS_process(&pf, out);
  s->post_gain_out = pf.G;
  return result;
}

}  // namespace qk::dnn::driver
