#include "TfGsc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "NsFrontLog.h"

using namespace qk::classicnr;

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kSound = 343.0f;
constexpr float kRate = 48000.0f;

// The settings the state starts with (and returns to on reset).
constexpr float kInitDistance = 0.066f;
constexpr float kInitAlphaY12 = 0.5f;
constexpr float kInitLookAngle = kPi / 3.0f;
constexpr float kInitHnlFbIdx = 0.85f;
constexpr float kInitGamma = 0.83f;

// The values tfgsc_config puts in place of out-of-range settings.
constexpr float kDefDistance = 0.05f;
constexpr float kDefAlphaY12 = 0.5f;
constexpr float kDefAngleDeg = 80.0f;
constexpr float kDefGamma = 0.93f;
constexpr float kDefHnlFbIdx = 0.75f;

// Largest |H|: cancelling a talker that leaks only a little into the
// blocking signal takes a large filter, cancelling noise seldom does.
constexpr float kMaxAnc = 1.0f;
// Smoothing step of the talker's transfer per frame of kept speech (about
// half a second), and the range of its magnitude: microphones of one
// array differ by a few dB, not by tens.
constexpr float kTalkerStep = 0.05f;
constexpr float kTalkerMinGain = 0.25f, kTalkerMaxGain = 4.0f;

void update_phase_table(TfGscState* st) {
  const float c = std::cos(st->look_angle);
  for (int j = 0; j < kGscBins; ++j)
    st->phase_table[j] = c * (float(j) * 2.0f * kPi * kRate * 0.5f / float(kGscHop) * st->mic_distance) / kSound;
}

// Steering toward 90 degrees, fixed-beam and blocking weights: they depend
// only on the distance, so they are computed when it changes.
void update_steering(TfGscState* st) {
  const float theta = 90.0f / 180.0f * kPi;
  const float ct = std::cos(theta);
  for (int c = 0; c < 2; ++c) {
    for (int j = 0; j < kGscBins; ++j) {
      const float phi = (float(j) * (-2.0f * kPi) * kRate * 0.5f / float(kGscHop) * float(c)) * st->mic_distance * ct / kSound;
      st->steer[c][2 * j] = std::cos(phi);
      st->steer[c][2 * j + 1] = std::sin(phi);
    }
  }
  for (int j = 0; j < kGscBins; ++j) {
    const float* a0 = &st->steer[0][2 * j];
    const float* a1 = &st->steer[1][2 * j];
    const double pa = double(a0[0] * a0[0] + a0[1] * a0[1] + a1[0] * a1[0] + a1[1] * a1[1]) + 1e-16;
    for (int c = 0; c < 2; ++c) {
      const float* a = &st->steer[c][2 * j];
      st->fbf_weight[c][2 * j] = float(double(a[0]) / pa);
      st->fbf_weight[c][2 * j + 1] = float(double(-a[1]) / pa);
    }
    st->block[0][2 * j] = -a1[0];
    st->block[0][2 * j + 1] = a1[1];  // -conj(a1)
    st->block[1][2 * j] = 1.0f;
    st->block[1][2 * j + 1] = 0.0f;
  }
}

void reset_values(TfGscState* st) {
  for (int n = 0; n < kGscBins; ++n)
    st->window[n] = std::sqrt(0.5f * (1.0f - std::cos(2.0f * kPi * float(n) / float(kGscFft))));
  std::memset(st->history, 0, sizeof st->history);
  st->mic_distance = kInitDistance;
  st->mu = 0.31f;
  st->beta = 0.8f;
  std::memset(st->in_power, 0, sizeof st->in_power);
  std::memset(st->anc, 0, sizeof st->anc);
  std::memset(st->kept, 0, sizeof st->kept);
  std::memset(st->talker_cross, 0, sizeof st->talker_cross);
  std::memset(st->talker_power, 0, sizeof st->talker_power);
  st->alpha_y12 = kInitAlphaY12;
  st->look_angle = kInitLookAngle;
  st->hnlFbIdx = kInitHnlFbIdx;
  st->gamma = kInitGamma;
  update_phase_table(st);
  update_steering(st);
}

bool in_range(float v, float lo, float hi) { return v >= lo && v <= hi; }  // false for NaN

}  // namespace

QK_API TfGscState* tfgsc_init(void) {
  auto* st = static_cast<TfGscState*>(std::calloc(1, sizeof(TfGscState)));
  if (!st) return nullptr;
  st->fft_setup = qk::common::spx_setup_create(kGscFft, kGscFft, ns_front_line);
  if (!st->fft_setup) {
    std::free(st);
    return nullptr;
  }
  reset_values(st);
  return st;
}

QK_API void tfgsc_config(TfGscState* st, const float* s) {
  if (!st || !s) return;
  st->mic_distance = in_range(s[0], 0.0f, 1.0f) ? s[0] : kDefDistance;
  st->alpha_y12 = in_range(s[1], 0.0f, 1.0f) ? s[1] : kDefAlphaY12;
  const float angle = in_range(s[2], 0.0f, 90.0f) ? s[2] : kDefAngleDeg;
  st->look_angle = angle * kPi / 180.0f;
  st->gamma = in_range(s[3], 0.0f, 1.0f) ? s[3] : kDefGamma;
  st->hnlFbIdx = in_range(s[4], 0.0f, 1.0f) ? s[4] : kDefHnlFbIdx;
  update_phase_table(st);
  update_steering(st);
}

QK_API void tfgsc_reset(TfGscState* st) {
  if (st) reset_values(st);
}

QK_API void tfgsc_free(TfGscState* st) {
  if (!st) return;
  qk::common::spx_setup_destroy(st->fft_setup);
  std::free(st);
}

QK_API void tfgsc_set_suppressor_gains(TfGscState* st, const float* gains) {
  if (!st || !gains) return;
  for (int j = 0; j < kGscBins; ++j) {
    const float g = gains[j];
    st->kept[j] = g >= 0.0f && g <= 1.0f ? g : 0.0f;  // NaN: no word on the bin
  }
}

namespace {

// Learns the talker's transfer in bin j from this frame, by how much of it
// the suppressor kept, and steers the fixed beam and the blocking signal by
// it: a_1 = the broadside phasor times the transfer.
void steer_to_talker(TfGscState* st, int j, float x0r, float x0i, float x1r, float x1i) {
  const float s = st->kept[j] * st->kept[j];
  if (s <= 0.0f) return;
  const float step = kTalkerStep * s;
  float* c = &st->talker_cross[2 * j];
  c[0] += step * ((x1r * x0r + x1i * x0i) - c[0]);
  c[1] += step * ((x1i * x0r - x1r * x0i) - c[1]);
  st->talker_power[j] += step * ((x0r * x0r + x0i * x0i) - st->talker_power[j]);
  const float p = st->talker_power[j];
  if (!(p > 1e-20f)) return;
  float tr = c[0] / p, ti = c[1] / p;
  const float mag = std::hypot(tr, ti);
  if (!std::isfinite(mag) || mag <= 0.0f) return;
  const float limited = std::clamp(mag, kTalkerMinGain, kTalkerMaxGain);
  tr *= limited / mag;
  ti *= limited / mag;
  const float* base = &st->steer[1][2 * j];
  const float a1r = base[0] * tr - base[1] * ti, a1i = base[0] * ti + base[1] * tr;
  const float* a0 = &st->steer[0][2 * j];
  const double pa = double(a0[0] * a0[0] + a0[1] * a0[1] + a1r * a1r + a1i * a1i) + 1e-16;
  st->fbf_weight[0][2 * j] = float(double(a0[0]) / pa);
  st->fbf_weight[0][2 * j + 1] = float(double(-a0[1]) / pa);
  st->fbf_weight[1][2 * j] = float(double(a1r) / pa);
  st->fbf_weight[1][2 * j + 1] = float(double(-a1i) / pa);
  st->block[0][2 * j] = -a1r;
  st->block[0][2 * j + 1] = a1i;  // -conj(a1)
}

}  // namespace

QK_API int gsc_process(TfGscState* st, const float* in, float* out) {
  if (!st || !in || !out) return 0;
  for (int c = 0; c < 2; ++c) {
    const float* x = in + c * kGscHop;
    for (int n = 0; n < kGscHop; ++n) st->frame[n] = st->history[c][n] * st->window[n];
    st->frame[kGscHop] = x[0] * st->window[kGscHop];
    for (int n = kGscHop + 1; n < kGscFft; ++n) st->frame[n] = x[n - kGscHop] * st->window[kGscFft - n];
    std::memcpy(st->history[c], x, sizeof st->history[c]);
    Qorvak_spxfft_float(st->fft_setup, st->frame, st->spec[c]);
  }
  const float mu = st->mu, beta = st->beta;
  for (int j = 0; j < kGscBins; ++j) {
    const float x0r = st->spec[0][2 * j], x0i = st->spec[0][2 * j + 1];
    const float x1r = st->spec[1][2 * j], x1i = st->spec[1][2 * j + 1];
    steer_to_talker(st, j, x0r, x0i, x1r, x1i);
    const float* w0 = &st->fbf_weight[0][2 * j];
    const float* w1 = &st->fbf_weight[1][2 * j];
    const float* b0 = &st->block[0][2 * j];
    const float* b1 = &st->block[1][2 * j];
    // Fixed beam and blocking signal (conj(B) X).
    const float yfr = w0[0] * x0r - w0[1] * x0i + w1[0] * x1r - w1[1] * x1i;
    const float yfi = w0[0] * x0i + w0[1] * x0r + w1[0] * x1i + w1[1] * x1r;
    const float ur = b0[0] * x0r + b0[1] * x0i + b1[0] * x1r + b1[1] * x1i;
    const float ui = b0[0] * x0i - b0[1] * x0r + b1[0] * x1i - b1[1] * x1r;
    // Y = Yf - conj(H) U.
    float* h = &st->anc[2 * j];
    const float yr = yfr - (h[0] * ur + h[1] * ui);
    const float yi = yfi - (h[0] * ui - h[1] * ur);
    out[2 * j] = yr;
    out[2 * j + 1] = yi;
    st->in_power[j] = (1.0f - beta) * (x0r * x0r + x0i * x0i + x1r * x1r + x1i * x1i) + beta * st->in_power[j];
    const double p = double(st->in_power[j]) + 1e-16;
    const float noise = 1.0f - st->kept[j];
    const float step = mu * noise * noise;
    h[0] += float(double(step * (ur * yr + ui * yi)) / p);
    h[1] += float(double(step * (ui * yr - ur * yi)) / p);
    const float norm2 = h[0] * h[0] + h[1] * h[1];
    if (norm2 > kMaxAnc * kMaxAnc) {
      const float scale = kMaxAnc / std::sqrt(norm2);
      h[0] *= scale;
      h[1] *= scale;
    }
  }
  return 1;
}
