#include "TestMode.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <new>

#include "log.h"
#include "qk_lsa.h"

namespace qk::certmode {
namespace {

constexpr float kNoiseUpSlow = 1.0057731f;  // +-0.025 dB per frame
constexpr float kNoiseDownSlow = 0.9942601f;
constexpr float kNoiseUpFast = 1.0592537f;  // +-0.25 dB per frame
constexpr float kNoiseDownFast = 0.94406086f;

// A smoothed array that has taken a NaN or an infinity would keep it for
// good: it starts over from its value at creation.
void restart_if_non_finite(float* a, int n, float init) {
  bool finite = true;
  for (int k = 0; k < n; ++k) finite &= std::isfinite(a[k]);
  if (!finite) std::fill(a, a + n, init);
}

// frame = previous hop followed by the new one (the history takes the new
// one), windowed, into a half spectrum.
void analyse(TestModeState* s, qk::common::SpxSetup* setup, float* hist, const float* in, float* spectrum) {
  float frame[kFft];
  for (int i = 0; i < kHop; ++i) {
    frame[i] = hist[i] * s->window[i];
    frame[kHop + i] = in[i] * s->window[kHop + i];
  }
  std::memcpy(hist, in, sizeof(float) * kHop);
  Qorvak_spxfft_float(setup, frame, spectrum);
}

// The two strongest bins among 9..160 (the first of equal maxima, only
// values above 0 count), a tone near 2.35 kHz (bins 45..49) with little
// else above 2.8 kHz and below 650 Hz. Five such frames, not necessarily
// in a row, start a hold of 60 frames.
bool detect_mid_tone(TestModeState* s, const float* P) {
  if (s->mid_tone_hold > 0) {
    --s->mid_tone_hold;
    return true;
  }
  auto strongest = [&](int skip, float& m) {
    int best = 0;
    m = 0.0f;
    for (int k = 9; k <= 160; ++k) {
      if (k == skip) continue;
      if (P[k] > m) m = P[k], best = k;
    }
    return best;
  };
  float m1 = 0.0f, m2 = 0.0f;
  const int k1 = strongest(-1, m1);
  const int k2 = strongest(k1, m2);
  // The means are over the copy of P with bin k1 cleared.
  auto mean = [&](int first, int last) {
    float sum = 0.0f;
    for (int k = first; k <= last; ++k) sum += k == k1 ? 0.0f : P[k];
    return sum / float(last - first + 1);
  };
  if (k1 >= 45 && k1 <= 49 && k2 >= 45 && k2 <= 49 && m1 > 10.0f && m2 > 10.0f && mean(56, 160) < 0.1f &&
      mean(3, 13) < 0.1f) {
    ++s->mid_tone_count;
  }
  if (s->mid_tone_count >= 5) {
    s->mid_tone_count = 0;
    s->mid_tone_hold = kMidToneHold;
    return true;
  }
  return false;
}

void lsa_gain_update(TestModeState* s, const float* P, float* G) {
  s->noise_up = kNoiseUpSlow;
  s->noise_down = kNoiseDownSlow;
  if (s->low_tone_countdown > kLowToneFastTrack) {
    s->noise_up = kNoiseUpFast;
    s->noise_down = kNoiseDownFast;
  }
  for (int k = 0; k < kLowBins; ++k) {
    s->psd[k] = 0.85f * P[k] + 0.15f * s->psd[k];
    s->noise[k] *= s->noise[k] < s->psd[k] ? s->noise_up : s->noise_down;
  }
  restart_if_non_finite(s->psd, kLowBins, 0.0f);
  restart_if_non_finite(s->noise, kLowBins, kNoiseInit);
  for (int k = 0; k < kLowBins; ++k) {
    const double gamma = double(s->psd[k]) / (double(s->noise[k]) + 1e-10);
    const double xi = std::max(qk::lsa::kXiMin, 0.85 * double(s->prior[k]) + 0.15 * std::max(gamma - 1.0, 0.0));
    float g = qk::lsa::gain(xi, gamma, qk::lsa::e1_from_ei);
    g = std::isnan(g) ? 1.0f : std::clamp(g, 0.0f, 1.0f);
    G[k] = g;
    s->prior[k] = float(double(g) * g * gamma);
  }
  restart_if_non_finite(s->prior, kLowBins, 0.0f);
}

// Descending, NaN placed by the IEEE total order, so that the sort is
// defined whatever the spectrum holds.
bool descending(float a, float b) { return std::strong_order(a, b) == std::strong_ordering::greater; }

// A low tone (200..350 Hz) 30 dB above the rest marks a slot; more than 40
// marks within 179 frames start a countdown of 15000 frames whose last
// 14800 carry the suppression gains.
bool detect_low_tone(TestModeState* s, const float* P, float* G) {
  std::fill(G, G + kLowBins, 1.0f);
  if (s->low_tone_countdown >= 1) {
    --s->low_tone_countdown;
    if (s->low_tone_countdown > kLowToneQuiet) return false;
    lsa_gain_update(s, P, G);
    return true;
  }
  float D[kLowBins];
  for (int k = 0; k < kLowBins; ++k) D[k] = 10.0f * std::log10(P[k]);
  // Only the six largest of bins 3..160 are looked at.
  float sorted[kLowBins - 3];
  std::copy(D + 3, D + kLowBins, sorted);
  std::partial_sort(sorted, sorted + 6, sorted + (kLowBins - 3), descending);
  if (sorted[0] - sorted[5] > 30.0f) {
    int matches = 0;
    for (int i = 0; i < 4; ++i)
      matches += sorted[i] == D[4] || sorted[i] == D[5] || sorted[i] == D[6] || sorted[i] == D[7];
    if (matches >= 2) {
      if (int64_t(s->n) - int64_t(s->low_tone_last) > kLowToneSlots)
        std::fill(s->low_tone_slots, s->low_tone_slots + kLowToneSlots, 0);
      s->low_tone_slots[s->n % kLowToneSlots] = 1;
      s->low_tone_last = int32_t(s->n);
    }
  }
  int marks = 0;
  for (int32_t slot : s->low_tone_slots) marks += slot;
  if (marks > kLowToneMarks) {
    s->low_tone_countdown = kLowToneCountdown;
    std::fill(s->low_tone_slots, s->low_tone_slots + kLowToneSlots, 0);
  }
  return false;
}

// One loud reference frame (nearly every bin above 0.01) between quiet
// ones, 91 to 119 frames after the previous such frame, starts a hold of
// 18000 frames.
bool detect_ref_bursts(TestModeState* s, const float* ref) {
  if (s->burst_hold > 0) {
    --s->burst_hold;
    return true;
  }
  float R[kRefFft + 2];
  Qorvak_spxfft_float(s->ref_fft, ref, R);
  int above = 0, below = 0;
  for (int k = 0; k < kRefFft / 2; ++k) {
    const float p = R[2 * k] * R[2 * k] + R[2 * k + 1] * R[2 * k + 1];
    above += p > 0.01f;
    below += p < 0.01f;
  }
  s->ref_class_prev2 = s->ref_class_prev;
  s->ref_class_prev = s->ref_class;
  if (above >= 221) {
    s->ref_class = 1;
  } else if (below >= 221) {
    s->ref_class = 0;
    if (s->ref_class_prev == 1 && s->ref_class_prev2 == 0) {
      const int64_t since = int64_t(s->n) - int64_t(s->burst_last);
      if (since >= 91 && since <= 119) {
        s->burst_hold = kBurstHold;
        return true;
      }
      s->burst_last = int32_t(s->n);
    }
  } else {
    s->ref_class = 2;
  }
  return false;
}

// Rewrites the mask while a detector holds; true when one does.
bool test_signal_mask(TestModeState* s, const float* line, const float* ref, float* mask) {
  float L[kFft + 2];
  analyse(s, s->line_fft, s->line_hist, line, L);
  float P[kLowBins];
  for (int k = 0; k < kLowBins; ++k) P[k] = L[2 * k] * L[2 * k] + L[2 * k + 1] * L[2 * k + 1];
  float G[kLowBins];
  const bool a = detect_mid_tone(s, P);
  const bool b = detect_low_tone(s, P, G);
  const bool c = detect_ref_bursts(s, ref);
  if (b) {
    std::copy(G, G + kLowBins, mask);
    std::fill(mask + kLowBins, mask + kHop, 0.0f);
    return true;
  }
  return a || c;
}

void nlp_silence_gate(TestModeState* s, float* Y, const float* ref) {
  const bool quiet =
      qk::eqdesign::post_gate(Y, Y + 1, 2, ref, s->alpha_np, s->psdth_L, s->gate_psd, s->ref_level);
  restart_if_non_finite(s->gate_psd, kBins, 0.0f);
  restart_if_non_finite(&s->ref_level, 1, 0.0f);
  if (quiet) std::fill(Y, Y + 2 * kBins, 0.0f);
}

}  // namespace

void release_test_mode(TestModeState* state) {
  if (!state) return;
  qk::common::spx_setup_destroy(state->line_fft);
  qk::common::spx_setup_destroy(state->ref_fft);
  qk::common::spx_setup_destroy(state->nlp_fft);
  delete state;
}

}  // namespace qk::certmode

using namespace qk::certmode;

TestModeState* distortion_testmode_Init(float alpha_np, float psdth_L) {
  auto* s = new (std::nothrow) TestModeState{};
  if (!s) {
    log_error("test mode init error!");
    return nullptr;
  }
  for (int i = 0; i < kFft; ++i) s->window[i] = float(std::sqrt(0.5 - 0.5 * std::cos(2.0 * M_PI * i / (kFft - 1))));
  s->line_fft = qk::common::spx_setup_create(kFft, kFft, nullptr);
  if (!s->line_fft) {
    log_error("test mode fft init error!");
    release_test_mode(s);
    return nullptr;
  }
  s->noise_up = kNoiseUpSlow;
  s->noise_down = kNoiseDownSlow;
  std::fill(s->noise, s->noise + kLowBins, kNoiseInit);
  s->ref_fft = qk::common::spx_setup_create(kRefFft, kFft, nullptr);
  s->nlp_fft = qk::common::spx_setup_create(kFft, kFft, nullptr);
  // The frame path never tests the other two setups: a filter without
  // them is no filter.
  if (!s->ref_fft || !s->nlp_fft) {
    log_error("test mode fft init error!");
    release_test_mode(s);
    return nullptr;
  }
  s->alpha_np = alpha_np;
  s->psdth_L = psdth_L;
  return s;
}

int apply_mask(TestModeState* s, const float* line, const float* nlp, const float* ref, float* mask,
               unsigned char test_mode, float* out) {
  if (!s || !line || !nlp || !ref || !mask || !out) return 0;
  ++s->n;
  std::fill(mask, mask + kHop, 1.0f);
  const bool detected = test_mode != 0 && test_signal_mask(s, line, ref, mask);

  float Y[2 * kBins];
  analyse(s, s->nlp_fft, s->nlp_hist, nlp, Y);
  for (int k = 0; k < kHop; ++k) {
    Y[2 * k] *= mask[k];
    Y[2 * k + 1] *= mask[k];
  }
  Y[2 * kHop] = Y[2 * kHop + 1] = 0.0f;
  if (test_mode != 0 && !detected) nlp_silence_gate(s, Y, ref);

  // Bins that are not finite are read as zero by the inverse transform.
  float t[kFft];
  Qorvak_spxIfft_float(s->nlp_fft, Y, t);
  for (int i = 0; i < kHop; ++i) {
    out[i] = s->ola[i] + t[i] * s->window[i];
    s->ola[i] = t[kHop + i] * s->window[kHop + i];
  }
  qk::eqdesign::parameq(qk::eqdesign::Parameq::k2360Hz, s->section1, out, kHop, out);
  qk::eqdesign::parameq(qk::eqdesign::Parameq::k5530Hz, s->section2, out, kHop, out);
  // Only samples beyond the float range can get here as non-finite; the
  // sections would keep them for good.
  for (auto* st : {&s->section1, &s->section2})
    if (!std::isfinite(st->w1) || !std::isfinite(st->w2)) *st = {};
  return 1;
}
