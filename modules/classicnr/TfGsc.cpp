#include "TfGsc.h"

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
    h[0] += float(double(mu * (ur * yr + ui * yi)) / p);
    h[1] += float(double(mu * (ui * yr - ur * yi)) / p);
  }
  return 1;
}
