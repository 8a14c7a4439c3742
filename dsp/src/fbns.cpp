// Full-band post filter: the network's mask below 8 kHz, band gains from
// its own noise tracking above.
#include "qk_fbns.h"

#include <algorithm>
#include <cmath>

#include "qk_dsp_log.h"

namespace {

constexpr float kQ15 = 1.0f / 32768.0f;
constexpr float kQ14 = 1.0f / 16384.0f;
constexpr float kQ12 = 1.0f / 4096.0f;

// High bands: 32 of five bins from bin 160 (9-tap windows), then bands of
// twenty bins from bin 320 (39-tap windows).
constexpr int kNarrowBands = 32;
// Windows start 5 bins apart but span 2 * 5 - 1 = 9 bins, so neighbours overlap by 4; the wide
// ones start 20 apart and overlap by 19.
constexpr int kNarrowFirstBin = 160, kNarrowStep = 5, kNarrowHalf = 5;
constexpr int kWideFirstBin = 320, kWideStep = 20, kWideHalf = 20;

struct Windows {
  float narrow[2 * kNarrowHalf - 1];
  float wide[2 * kWideHalf - 1];
};
constexpr Windows make_windows() {
  Windows w{};
  for (int m = 0; m < 2 * kNarrowHalf - 1; ++m) w.narrow[m] = fbns_triangle_weight(m, kNarrowHalf);
  for (int m = 0; m < 2 * kWideHalf - 1; ++m) w.wide[m] = fbns_triangle_weight(m, kWideHalf);
  return w;
}
constexpr Windows kWindows = make_windows();

// Noise-fraction range: 200-2500 Hz.
constexpr int kFractionFirst = 4, kFractionLast = 49;
// Low bands averaged as the lower group; the rest form the upper group.
constexpr int kLowerGroup = 25;
// Mask bins whose speech lets the high band trust high SNRs: 5-8 kHz.
constexpr int kHighEvidenceFirst = 100;
// Frames of one minimum-tracking window.
constexpr int kMinWindow = 16;

// Parameters are fixed-point words, scaled where they are read: band_smooth 6553 in Q15 is 0.2,
// min_scale 10237 in Q12 is 2.5, and an exponent of 16383 in Q14 is just under 1.
void set_defaults(FB_NS_State* s) {
  for (auto& d : s->decay_band) d = 327;
  s->noise_sensitivity_lb = 16383;
  s->noise_sensitivity_hb = 16383;
  s->min_scale = 10237;
  s->post_noise_sensitivity_lb = 16383;
  s->post_noise_sensitivity_hb = 16383;
  s->band_smooth = 6553;
  s->presence_floor = 6553;
  s->prior_weight = 3276;
  s->noise_over = 4095;
  s->cap_exponent = 16383;
  s->ksi_exponent = 16383;
  s->floor_min = 3276;
  s->floor_ratio = 614;
  s->bias_min = 6553;
  s->bias_scale = 4914;
}

// The floor depends on decay_band and nb, so it must be recomputed after either changes.
// FB_NS_set_rate does not do this itself; the reset that follows does.
void update_decay(FB_NS_State* s) {
  s->floor = fbns_decay_curve(s->decay_band, kFbNsRamps50Hz, s->decay_curve, s->nb);
}

// Splits each bin's power into speech and noise by the mask and copies the mask to the low gains.
// It must run before high_band, which reads the noise_fraction, gain_bias and top gains set here.
void low_band(FB_NS_State* s) {
  const int nb = s->nb, n_lb = s->n_lb;
  const float* p = s->power;
  const float* m = s->mask;

  // Equal seeds make a silent frame yield a noise fraction of 0.5 instead of 0 / 0.
  float sn = 1e-10f, ss = 1e-10f;
  for (int k = kFractionFirst; k <= kFractionLast; ++k) {
    // The mask acts on amplitude, hence the squares: at m = 0.8 speech takes 0.64 of the power and
    // noise 0.04, a fraction of about 0.06.
    const float q = 1.0f - m[k];
    sn += q * q * p[k];
    ss += m[k] * m[k] * p[k];
  }
  s->noise_fraction = sn / (sn + ss);

  // The extra element takes the upper-neighbour share of bins in the last band.
  float sp_band[kFbNsMaxLowBands + 1] = {};
  float sn_band[kFbNsMaxLowBands + 1] = {};
  for (int k = 1; k < nb; ++k) {
    const int b = LB_BANDS[k - 1].band;
    const float w = LB_BANDS[k - 1].weight, w_up = fbns_upper_weight(k);
    const float q = 1.0f - m[k];
    const float speech = p[k] * m[k] * m[k], noise = p[k] * q * q;
    sp_band[b] += w * speech;
    sn_band[b] += w * noise;
    sn_band[b + 1] += w_up * noise;
    sp_band[b + 1] += w_up * speech;
  }

  const float smooth = s->band_smooth * kQ15;
  // Noisier frames are smoothed more: with smooth 0.2 and a noise fraction of 0.5, alpha is 0.6.
  // The cap lets at least 5% of the new ratio in.
  const float alpha = std::min(smooth + (1.0f - smooth) * s->noise_fraction, 0.95f);
  float sum_lo = 0.0f, sum_hi = 0.0f;
  for (int j = 0; j < n_lb; ++j) {
    const float r = std::min(std::sqrt(sp_band[j] / (sn_band[j] + 1e-10f)), 100.0f);
    s->band_ratio[j] = (1.0f - alpha) * r + alpha * s->band_ratio[j];
    (j < kLowerGroup ? sum_lo : sum_hi) += s->band_ratio[j];
  }

  const float u = s->floor_min * kQ15, v = s->floor_ratio * kQ12;
  const float level =
      std::max(sum_lo / float(kLowerGroup), 0.7f * sum_hi / float(n_lb - kLowerGroup));
  // Rises from u towards 1 as the speech-to-noise level grows. With the defaults u = 0.1 and v =
  // 0.15, a level of 0.15 gives 0.9 / 2 + 0.1 = 0.55.
  s->gain_bias = (1.0f - u) / (v / level + 1.0f) + u;

  for (int k = 0; k < nb; ++k) s->gains[k] = m[k];
}

float band_energy(const float* spectrum, int first, int taps, const float* window, int frame_len) {
  float e = 0.0f;
  // The last window reaches past the spectrum and is cut: at 32 kHz it starts at bin 315 and would
  // end at 324, beyond the 320 bins of the frame.
  const int end = std::min(first + taps, frame_len);
  for (int k = first; k < end; ++k) {
    const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
    e += window[k - first] * (re * re + im * im);
  }
  return e;
}

void high_band(FB_NS_State* s, const float* spectrum) {
  const int n_high = s->n_high, nb = s->nb;

  for (int i = 0; i < n_high; ++i) {
    s->hb_energy[i] =
        i < kNarrowBands
            ? band_energy(spectrum, kNarrowFirstBin + kNarrowStep * i, 2 * kNarrowHalf - 1,
                          kWindows.narrow, s->frame_len)
            : band_energy(spectrum, kWideFirstBin + kWideStep * (i - kNarrowBands),
                          2 * kWideHalf - 1, kWindows.wide, s->frame_len);
  }

  // Noise: follow the band energy while it sits near the minimum of the
  // last one or two windows, or when the estimate overshoots.
  s->frame_count += 1;
  const bool restart = s->frame_count > kMinWindow - 1;
  if (restart) s->frame_count = 0;
  // Squared because it is compared with powers: 2.5 becomes a factor of about 6.25.
  const float scale = s->min_scale * kQ12, min_gain = scale * scale;
  for (int i = 0; i < n_high; ++i) {
    const float es = 0.2f * s->hb_energy[i] + 0.8f * s->energy_smooth[i];
    s->energy_smooth[i] = es;
    // Every 16th frame the finished window's minimum moves to min_energy and a new window starts,
    // so a minimum is forgotten after at most two windows. Both arrays are zero after a reset, so
    // min_energy can first leave zero at frame 32.
    if (restart) {
      s->min_energy[i] = std::min(s->min_running[i], es);
      s->min_running[i] = es;
    } else {
      s->min_energy[i] = std::min(s->min_energy[i], es);
      s->min_running[i] = std::min(s->min_running[i], es);
    }
    if ((s->min_energy[i] + 2e-5f) * min_gain > es || s->noise[i] > s->hb_energy[i])
      s->noise[i] = 0.1f * s->hb_energy[i] + 0.9f * s->noise[i];
  }

  // A network that hears speech at 5-8 kHz allows high SNRs above 8 kHz.
  float m = 0.0f;
  for (int k = kHighEvidenceFirst; k < nb; ++k) m = std::max(m, s->mask[k]);
  m = std::min(m, 1.0f);
  // The 1.001 keeps the divisor positive at m = 1, where the odds would be about 1000 and are
  // limited to 100; m = 0.5 gives about 1.
  const float odds = std::min(m / (1.001f - m), 100.0f);
  const float cap = std::pow(odds + 1e-7f, s->cap_exponent * kQ14);

  const float a = s->prior_weight * kQ15, f = s->noise_over * kQ12;
  const float l = s->presence_floor * kQ15;
  const float t = l + (1.0f - l) * s->noise_fraction;
  const float e = s->bias_min * kQ15, g = s->bias_scale * kQ12;
  const float eta = s->post_noise_sensitivity_hb * kQ14, kappa = s->ksi_exponent * kQ14;
  const float bias = s->gain_bias;

  float band_gain[kFbNsMaxHighBands];
  for (int i = 0; i < n_high; ++i) {
    const float E = s->hb_energy[i], N = s->noise[i], X = s->prior_power[i];
    // Weight between a and 1: with no earlier speech power it equals a, and it nears 1 when X far
    // exceeds the noise.
    const float A = (1.0f - a) * X / (N + X + 1e-10f) + a;
    // Excess of the band's power over the noise: E = 4 N gives about 3 when f is 1, and a band
    // below the noise goes negative.
    const float gamma = std::min(E / (N * f + 1e-10f) - 1.0f, cap);
    // Without a usable excess, the estimate falls back on the previous speech power over noise.
    // The added 1e-6 keeps C positive, and so Q, which is a divisor below.
    float C = A * gamma > 1e-6f ? gamma : X / (N * f + 1e-7f) * (1.0f - A) + 1e-6f;
    C = std::min(C, cap);
    const float xi = C / (C + 1.0f);
    // X still holds the previous frame's value; the new estimate is for the next frame.
    s->prior_power[i] = 0.8f * xi * xi * E + 0.2f * X;
    const float Q = t * s->ksi_smooth[i] + (1.0f - t) * C;
    s->ksi_smooth[i] = Q;
    // Chance that speech is absent: with e = 0.2, g = 1.2, Q = 1.2 and bias 1, it is 1 - 0.6 =
    // 0.4. The lower limits e and u keep 1 - P above zero for the division below.
    const float P = 1.0f - ((1.0f - e) / (g / Q + 1.0f) + e) * bias;
    const float J = std::exp(-(gamma + 1.0f) * xi);
    const float K = std::pow(1.0f / (J * P / (1.0f - P) * (gamma + 1.0f) + 1.0f), eta);
    const float L = std::pow(xi + 1e-7f, kappa);
    // K * L moves the gain from the decay floor at 0 to unity at 1, so a band judged as noise is
    // lowered only to the floor.
    band_gain[i] = (1.0f - K * L) * s->floor + K * L;
  }

  // Linear ramps between band gains, starting from the top of the mask.
  float* gains = s->gains;
  float c = (gains[nb - 1] + gains[nb - 2]) * 0.5f;
  gains[nb] = c;
  for (int i = 0; i < std::min(n_high, kNarrowBands); ++i) {
    // Each ramp ends on its band's gain, and c carries that end value into the next band, so the
    // gains have no jumps.
    const float step = (band_gain[i] - c) / float(kNarrowStep) + 1e-7f;
    // The last narrow band's end bin is the first bin of the wide bands.
    const int count = (i == kNarrowBands - 1 && n_high == kNarrowBands) ? kNarrowStep - 1 : kNarrowStep;
    float v = c;
    for (int k = 1; k <= count; ++k) {
      v += step;
      gains[nb + kNarrowStep * i + k] = v;
    }
    c = c + float(kNarrowStep) * step;
  }
  for (int i = kNarrowBands; i < n_high; ++i) {
    const float step = (band_gain[i] - c) / float(kWideStep) + 1e-7f;
    // Wide ramps start on c itself, so the first rewrites bin 320, where the last narrow ramp
    // ended; at 48 kHz the last one ends at bin 479.
    float* out = gains + nb + kNarrowStep * kNarrowBands + kWideStep * (i - kNarrowBands);
    for (int k = 0; k < kWideStep; ++k) out[k] = c + float(k) * step;
    c = c + float(kWideStep) * step;
  }
}

}  // namespace

// Sets sizes and restores default parameters but keeps the history, so a reset should follow. An
// unsupported rate leaves frame_len at 0, which turns FB_NS_process into a no-op.
void FB_NS_set_rate(FB_NS_State* state, int rate) {
  if (!state) return;
  switch (rate) {
    case 8000: state->frame_len = 80; state->rate_class = 1; break;
    case 16000: state->frame_len = 160; state->rate_class = 1; break;
    case 32000: state->frame_len = 320; state->rate_class = 2; break;
    case 48000: state->frame_len = 480; state->rate_class = 3; break;
    default:
      // No band layout exists for other rates: refuse them rather than run
      // the filter on sizes of another rate.
      QK_DSP_LOG_ERROR("FB_NS: unsupported sample rate %d, the filter is off", rate);
      state->frame_len = state->nb = state->n_high = state->n_lb = 0;
      state->rate_class = 0;
      state->rate = rate;
      set_defaults(state);
      return;
  }
  state->nb = rate < 16000 ? 80 : 160;
  state->n_lb = rate == 8000 ? 32 : 40;
  state->n_high = rate == 32000 ? 32 : 40;
  state->rate = rate;
  set_defaults(state);
}

void FB_NS_reset(FB_NS_State* state) {
  if (!state) return;
  const int n = state->frame_len > 0 ? state->frame_len : kFbNsMaxBins;
  std::fill_n(state->gains, n, 1.0f);
  std::fill_n(state->mask, state->nb, 1.0f);
  std::fill_n(state->band_ratio, kFbNsMaxLowBands, 0.0f);
  for (float* a : {state->hb_energy, state->prior_power, state->noise, state->ksi_smooth,
                   state->energy_smooth, state->min_energy, state->min_running})
    std::fill_n(a, kFbNsMaxHighBands, 0.0f);
  state->frame_count = 0;
  update_decay(state);
}

// The order matters: the reset fills arrays by the frame_len and nb that the rate sets.
void FB_NS_init(FB_NS_State* state, int rate) {
  if (!state) return;
  FB_NS_set_rate(state, rate);
  FB_NS_reset(state);
}

// Leaves its result in state->gains and does not alter the spectrum. In rate class 1 the mask
// covers the whole frame, so the high band is skipped.
void FB_NS_process(FB_NS_State* state, const float* spectrum, const float* mask) {
  if (!state || state->frame_len <= 0 || !spectrum || !mask) return;
  for (int k = 0; k < state->nb; ++k) {
    const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
    state->power[k] = re * re + im * im;
    state->mask[k] = mask[k];
  }
  low_band(state);
  if (state->rate_class == 1) return;
  high_band(state, spectrum);
}

// Types 0 to 3 set a decay band and rebuild the floor at once; 4 to 7 set a sensitivity word. A
// later FB_NS_set_rate or FB_NS_init overwrites these values with the defaults.
void Qorvak_NS_set_dnn_param(FB_NS_State* state, int type, float value) {
  if (!state) return;
  static const char* const kNames[8] = {
      "NS_NOISE_DECAY_BAND_0_600HZ_DB",    "NS_NOISE_DECAY_BAND_600_2500HZ_DB",
      "NS_NOISE_DECAY_BAND_2500_5000HZ_DB", "NS_NOISE_DECAY_BAND_GREATE_THAN_5000HZ_DB",
      "NS_NOISE_SENSITIVITY_LB",           "NS_NOISE_SENSITIVITY_HB",
      "NS_POST_NOISE_SENSITIVITY_LB",      "NS_POST_NOISE_SENSITIVITY_HB"};
  if (type < 0 || type > 7) {
    QK_DSP_LOG_ERROR("Error, Qorvak_NS_set_dnn_param set unknow param!");
    return;
  }
  QK_DSP_LOG_INFO("%s: %f", kNames[type], double(value));
  if (type < 4) {
    state->decay_band[type] = fbns_q_word(value, 32767.0f);
    update_decay(state);
    return;
  }
  int16_t* words[4] = {&state->noise_sensitivity_lb, &state->noise_sensitivity_hb,
                       &state->post_noise_sensitivity_lb, &state->post_noise_sensitivity_hb};
  *words[type - 4] = fbns_q_word(value, 16383.0f);
}
