/*
 * Levels speech in a spectrum and turns it back into samples. For each frame, presence judges from
 * the mask how speech-like it is; that figure decides how strongly the frame's weighted level
 * enters a running loudness average, and the average yields the gain to aim for. The gain moves
 * there in limited steps, scales the bins, and the inverse transform is overlap-added. Averages,
 * gain and overlap persist in the record, so one record serves one stream, in frame order.
 */
#include "meeting_agc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine_log.h"

namespace {

constexpr int kBins = 161;
constexpr int kHop = 160;

struct SqrtHann {
  SqrtHann() {
    for (int n = 0; n < 2 * kHop; ++n) w[n] = static_cast<float>(std::sin(M_PI * n / (2.0 * kHop)));
  }
  float w[2 * kHop];
};
const SqrtHann kWindow;

void set_up(MeetingAgc* st) {
  st->frame_count = 0;
  st->target = 1000.0f;
  st->presence_weight = 1e-15f;
  for (int k = 0; k < kBins; ++k) {
    // Bins are 50 Hz apart. Bin 76 (3800 Hz) gets b = 0.73 + 0.35 - 0.083 = 0.997; bin 160 (8000
    // Hz) only about 0.175, which is stored squared as 0.031.
    const double f = 50.0 * k;
    float b = static_cast<float>(0.73 * std::exp(-0.5 * (f - 3800.0) * (f - 3800.0) / 900000.0) + 0.35 -
                                 0.35 * f / 16000.0);
    b = std::max(b, 0.01f);
    st->wt[k] = b * b;
  }
  st->level_power = 1e-15f;
  st->gain = 1.0f;
  st->max_gain = 8.0f;
  st->rise = 1.01f;
  st->fall = 0.992f;
  st->prev_level = 1.0f;
  st->ceiling = 1.0f;
  st->ratio_avg = 0.0f;
  std::memset(st->overlap, 0, sizeof st->overlap);
}

}  // namespace

namespace qk::agc {

float presence(const float* Y, const float* m, float& g) {
  float sumS = 0.0f, sumN = 0.0f;
  for (int k = 2; k <= 69; ++k) {
    const float p = Y[2 * k] * Y[2 * k] + Y[2 * k + 1] * Y[2 * k + 1];
    sumS += p * m[k] * m[k];
    sumN += std::max(0.0f, p * (1.0f - m[k]) * (1.0f - m[k]));
  }
  // The more energy the mask rejects, the slower g moves. With sumS = 3 and sumN = 1, beta is
  // 0.325 and v is 1.73, so g goes from 0 to 1.17 and the presence is about 0.90.
  float beta = 0.1f + 0.9f * sumN / (sumN + sumS);
  // An all-zero frame gives 0/0: it carries no evidence either way.
  if (!(beta == beta)) beta = 0.95f;
  beta = std::min(beta, 0.95f);
  const float v = std::min(std::sqrt(sumS / (sumN + 1e-10f)), 100.0f);
  g = beta * g + (1.0f - beta) * v;
  return presence_from_ratio(g);
}

}  // namespace qk::agc

MeetingAgc* meetingSpeakAGC_create() {
  auto* st = static_cast<MeetingAgc*>(std::calloc(1, sizeof(MeetingAgc)));
  if (!st) {
    front_log_print("meetingSpeakAGC_create: out of memory\n");
    return nullptr;
  }
  meetingSpeakAGC_init(st);
  return st;
}

void meetingSpeakAGC_init(MeetingAgc* st) {
  set_up(st);
  st->fft = Qorvak_spxfft_init(2 * kHop);
  if (!st->fft) front_log_print("Init spx_fft error!");
}

// Keeps the transform, which init would overwrite with a new one.
void meetingSpeakAGC_reset(MeetingAgc* st) { set_up(st); }

void meetingSpeakAGC_free(MeetingAgc* st) {
  if (!st) return;
  Qorvak_spxfft_destroy(st->fft);
  std::free(st);
}

int meetingSpeakAGC_process(MeetingAgc* st, const float* spec, const float* mask, float*, float* out_spec,
                            float* out) {
  if (!st->fft) {
    std::memcpy(out_spec, spec, 2 * kBins * sizeof(float));
    return 0;
  }
  float Y[2 * kBins];
  for (int i = 0; i < 2 * kBins; ++i) Y[i] = spec[i] / 320.0f;
  st->frame_count = std::min(st->frame_count + 1, 20000);
  const float P = qk::agc::presence(Y, mask, st->ratio_avg);
  float E = 1.0f;
  // 102400 is 320 squared and undoes the scaling of Y; starting E at 1 keeps the level above zero
  // on silence.
  for (int k = 0; k < kBins; ++k) E += (Y[2 * k] * Y[2 * k] + Y[2 * k + 1] * Y[2 * k + 1]) * 102400.0f * st->wt[k];
  const float level = std::sqrt(E) / 161.0f;
  if (P > 0.3f) {
    const float w = 0.03f * P * P;
    st->level_power = w * std::pow(0.001f * level, 5.0f) + (1.0f - w) * st->level_power;
    // Accumulates the same weights as level_power, so their ratio is a true weighted mean even
    // after few speech frames. A steady level of 500 gives 0.5^5 = 0.03125, whose -0.2 power is a
    // gain of 2.
    st->presence_weight = (1.0f - w) * st->presence_weight + w;
    if (st->max_gain > st->ceiling && st->frame_count > 20) st->ceiling *= 1.0f + 0.1f * P * P;
  }
  const float G = std::pow(st->level_power / (st->presence_weight + 0.0001f), -0.2f) * 0.001f * st->target;
  if ((P > 0.5f && st->frame_count > 20) || st->gain > G) {
    const float down = st->gain * st->fall;
    const float up = std::min(st->gain * st->rise, G);
    // With gain 4 and G = 2 the gain falls to 3.968, but it drops straight to 2 when the level is
    // at least ten times the previous frame's.
    const float next = (down > up && 10.0f * st->prev_level > level) ? down : up;
    st->gain = std::min({st->ceiling, st->max_gain, next});
  }
  // A non-finite level (a broken input frame) must not stick in the gain.
  if (!(st->gain > 1.0f)) st->gain = 1.0f;
  for (int i = 0; i < 2 * kBins; ++i) out_spec[i] = spec[i] * st->gain;
  st->prev_level = level;
  Qorvak_spx_check_nan(st->fft, out_spec, "meetingSpeakAGC_process output_spec");
  Qorvak_spxIfft_float(st->fft, out_spec, st->frame);
  for (int n = 0; n < 2 * kHop; ++n) st->frame[n] *= kWindow.w[n];
  // Adds the tail of the previous frame, so it must run before the overlap is replaced. The
  // squared sine windows of two overlapping halves sum to 1.
  for (int n = 0; n < kHop; ++n) out[n] = st->frame[n] + st->overlap[n];
  std::memcpy(st->overlap, st->frame + kHop, kHop * sizeof(float));
  return 1;
}
