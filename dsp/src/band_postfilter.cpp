// Band post-filter (FB_NS) of the DNN mask noise suppressors.
#include "qk_band_postfilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qk::dnn {

// Grid with one bin per 50 Hz: 80 bins span 4 kHz at a rate of 8 kHz. Above the low band, 32 bands
// of 5 bins run from bin 160 to 320, then 8 bands of 20 bins reach 480.
const FbGrid kFbGrid50Hz{
    {80, 160, 320, 480},  // gain bins
    {80, 160, 160, 160},  // low bins
    LB_BANDS,
    0.0f,  // bin 0 weighs nothing
    2,     // bin 1 gives its weight to band 0 only
    4, 49,
    41, 59, 20,
    100,
    kFbNsRamps50Hz,
    5, 32,
    320, 20,
};

// One bin per 31.25 Hz. bands_of reads rows[k - 1], so starting the pointer one row in makes bin k
// land on row k of the table.
const FbGrid kFbGrid31Hz{
    {128, 256, 512, 768},  // gain bins
    {128, 256, 256, 256},  // low bins
    LB_BANDS_31HZ.rows + 1,  // row k is bin k
    1.0f,                  // bins 0-2 lie under band 0's centre
    0,
    6, 79,
    65, 95, 32,
    160,
    {{17, 75, 151}, {23, 85, 169}},
    8, 32,
    512, 32,
};

namespace {

// Tuning values are stored as 16-bit fixed-point words: 6553 * kQ15 is about 0.2, 16383 * kQ14
// just under 1, 4914 * kQ12 about 1.2.
constexpr float kQ15 = 1.0f / 32768.0f;
constexpr float kQ14 = 1.0f / 16384.0f;
constexpr float kQ12 = 1.0f / 4096.0f;

constexpr int kRates[4] = {8000, 16000, 32000, 48000};
// Bands averaged as the lower group of the global presence.
constexpr int kLowerGroup = 25;
// The band prior moves from its low set to its high set over these bands.
constexpr int kPriorFirst = 23, kPriorLast = 27;
// High-band tracking before the warm-up is over.
constexpr int kWarmupWindow = 15;
constexpr float kWarmupSmooth = 0.9f;

int rate_index(int rate) {
  for (int i = 0; i < 4; ++i) {
    if (kRates[i] == rate) return i;
  }
  return -1;
}

// Keeps the loops inside the fixed arrays. low_bands must exceed kLowerGroup because low_band
// divides by the number of bands above that group.
bool sizes_valid(const FB_NS* s) {
  return s->gain_bins > 0 && s->gain_bins <= kFbMaxGainBins && s->low_bins > 0 &&
         s->low_bins <= kFbMaxLowBins && s->low_bins <= s->gain_bins && s->low_bands > kLowerGroup &&
         s->low_bands <= kFbLowBands && s->high_bands >= 0 && s->high_bands <= kFbHighBands;
}

void set_defaults(FB_NS* s) {
  for (int16_t& d : s->decay) d = 327;
  s->sens_lb = s->sens_hb = s->post_sens_lb = s->post_sens_hb = 16383;
  s->presence_mode = 1;
  s->ratio_bias = 6553;
  s->presence_floor = 3276;
  s->presence_slope = 614;
  s->prior_l[0] = s->prior_l[1] = 6553;
  s->prior_k[0] = s->prior_k[1] = 4914;
  s->hb_window = 200;
  s->hb_smooth = 26213;
  s->hb_threshold = 10237;
  s->hb_prior_floor = 3276;
  s->hb_noise_scale = 4095;
  s->hb_snr_exponent = 16383;
  s->hb_gain_exponent = 16383;
  s->hb_snr_smooth = 6553;
  s->hb_prior_l = 6553;
  s->hb_prior_k = 4914;
}

// D is derived from the decay words, the grid's ramps and low_bins, so this has to run again after
// a change to one of them.
void update_floor(FB_NS* s) {
  if (s->grid != nullptr) fbns_decay_curve(s->decay, s->grid->ramps, s->D, s->low_bins);
}

// Lower band, its weight and the upper band's weight of bin k.
struct BinBands {
  int lower;
  float w_lower, w_upper;
};
// A bin splits its weight between a band and the next one up: a row weight of 0.7 leaves 0.3 for
// the upper band. Bins below lower_only_end give the upper band nothing.
BinBands bands_of(const FbGrid& g, int k) {
  if (k == 0) return {0, g.bin0_weight, 0.0f};
  const FbNsBandWeight& row = g.rows[k - 1];
  return {row.band, row.weight, k < g.lower_only_end ? 0.0f : 1.0f - row.weight};
}

// A NaN or infinite power counts as 0; otherwise it would stay in the recursive averages of
// high_band for good.
float bin_power(const float* spectrum, int k) {
  const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
  const float p = re * re + im * im;
  return std::isfinite(p) ? p : 0.0f;
}

// Turns the mask M and the powers P into the gains G. It also sets the noise share e and the
// global presence I, which high_band reads, so it has to run first in a frame.
void low_band(FB_NS* s) {
  const FbGrid& g = *s->grid;
  const int nb = s->low_bins, nbands = s->low_bands;
  const float* P = s->P;
  const float* M = s->M;

  // The small seeds prevent 0 / 0: with no power at all, e comes out as 0.5.
  float speech = 1e-7f, noise = 1e-7f;
  for (int k = g.fraction_first; k <= g.fraction_last && k < nb; ++k) {
    const float q = 1.0f - M[k];
    speech += M[k] * M[k] * P[k];
    noise += q * q * P[k];
  }
  s->e = noise / (noise + speech);

  float p[kFbLowBands + 1];
  if (s->presence_mode == 1) {
    float Sb[kFbLowBands + 1] = {}, Nb[kFbLowBands + 1] = {};
    for (int k = 1; k < nb; ++k) {
      const BinBands b = bands_of(g, k);
      const float q = 1.0f - M[k];
      const float sp = M[k] * M[k] * P[k], np = q * q * P[k];
      Sb[b.lower] += b.w_lower * sp;
      Nb[b.lower] += b.w_lower * np;
      Sb[b.lower + 1] += b.w_upper * sp;
      Nb[b.lower + 1] += b.w_upper * np;
    }
    const float bias = s->ratio_bias * kQ15;
    // The noisier the frame, the slower A_bar follows. With a bias of 0.2 and e = 0.5, alpha is
    // 0.6; the limit of 0.95 keeps the average moving even in pure noise.
    const float alpha = std::min(0.95f, bias + (1.0f - bias) * s->e);
    float A[kFbLowBands];
    float sum_lo = 0.0f, sum_hi = 0.0f;
    for (int b = 0; b < nbands; ++b) {
      A[b] = std::min(std::sqrt(Sb[b] / (Nb[b] + 1e-7f)), 100.0f);
      s->A_bar[b] = (1.0f - alpha) * A[b] + alpha * s->A_bar[b];
      (b < kLowerGroup ? sum_lo : sum_hi) += s->A_bar[b];
    }
    const float mL = sum_lo / float(kLowerGroup), mH = sum_hi / float(nbands - kLowerGroup);
    const float floor = s->presence_floor * kQ15, slope = s->presence_slope * kQ12;
    // Presence climbs from floor toward 1 as the band averages grow. With floor 0.1 and slope
    // 0.15, a mean of 0.15 gives 0.1 + 0.9 / 2 = 0.55, and a mean of 0 leaves the floor.
    s->I = floor + (1.0f - floor) / (slope / std::max(mL, 0.7f * mH) + 1.0f);

    const float L_lo = s->prior_l[0] * kQ15, L_hi = s->prior_l[1] * kQ15;
    const float K_lo = s->prior_k[0] * kQ12, K_hi = s->prior_k[1] * kQ12;
    const float beta6 = s->post_sens_lb * kQ14;
    float L = L_lo, K = K_lo;
    for (int b = 0; b < nbands; ++b) {
      // Five steps of one fifth each, so band 27 is the first to use the full high set.
      if (b >= kPriorFirst && b <= kPriorLast) {
        L += (L_hi - L_lo) / 5.0f;
        K += (K_hi - K_lo) / 5.0f;
      }
      // q is the prior probability that the band holds no speech; the next line weighs it against
      // the ratio A. For q = 0.5 and A = 1 the result before the exponent is 1 / (1 + 2 / e),
      // about 0.58.
      const float q = 1.0f - (L + (1.0f - L) / (K / s->A_bar[b] + 1.0f)) * s->I;
      p[b] = std::pow(1.0f / (1.0f + q / (1.0f - q) * (1.0f + A[b]) * std::exp(-A[b])), beta6);
    }
    p[nbands] = 0.0f;  // no band above; its weight is 0
  } else {
    // In the other modes presence is 1 everywhere, so it does not lower the gains.
    std::fill_n(p, kFbLowBands + 1, 1.0f);
  }

  const float beta4 = s->sens_lb * kQ14, beta5 = s->sens_hb * kQ14;
  const float beta_step = (beta5 - beta4) / float(g.exponent_steps);
  float beta = beta4;
  for (int k = 0; k < nb; ++k) {
    // beta keeps the value it has reached for the bins above the ramp.
    if (k >= g.exponent_first && k <= g.exponent_last) beta += beta_step;
    const BinBands b = bands_of(g, k);
    const float v = std::pow(M[k] + 1e-7f, beta) * (b.w_lower * p[b.lower] + b.w_upper * p[b.lower + 1]);
    // D is the lowest gain: v = 0 gives D and v = 1 gives 1. With D = 0.01 and v = 0.5 the gain is
    // 0.505.
    s->G[k] = s->D[k] + (1.0f - s->D[k]) * v;
  }
}

// Band energy over 2 * half - 1 bins from first (below the gain bins) with
// the triangle of that half.
float band_energy(const float* spectrum, int first, int half, int end) {
  float e = 0.0f;
  // Neighbouring bands of equal width overlap: with half = 5 a band covers 9 bins and the next
  // starts 5 bins on. Bins at or past end are dropped, which cuts the last band short.
  for (int m = 0; m < 2 * half - 1 && first + m < end; ++m) {
    e += fbns_triangle_weight(m, half) * bin_power(spectrum, first + m);
  }
  return e;
}

// The mask ends at low_bins, so these bands estimate their own noise from tracked energy minima
// and borrow e, I, D and the top gains from low_band of the same frame.
void high_band(FB_NS* s, const float* spectrum) {
  const FbGrid& g = *s->grid;
  const int nh = s->high_bands, nb = s->low_bins;
  for (int i = 0; i < nh; ++i) {
    s->E[i] = i < g.narrow_count
                  ? band_energy(spectrum, nb + g.narrow_step * i, g.narrow_step, s->gain_bins)
                  : band_energy(spectrum, g.wide_first + g.wide_step * (i - g.narrow_count), g.wide_step,
                                s->gain_bins);
  }

  // Noise: short windows and fast updates until the tracker has seen the
  // long window's worth of frames.
  s->counter += 1;
  const bool warm = s->warmup >= s->hb_window;
  const int window = warm ? s->hb_window : kWarmupWindow;
  const float f = warm ? s->hb_smooth * kQ15 : kWarmupSmooth;
  if (!warm) s->warmup += 1;
  // Min2 holds the minimum since the last restart and Min1 also covers the window before it.
  // Handing Min2 over lets an old minimum expire, so the noise estimate can follow a rising
  // background.
  const bool restart = s->counter > window;
  if (restart) s->counter = 0;
  const float th = s->hb_threshold * kQ12;
  for (int i = 0; i < nh; ++i) {
    s->S[i] = 0.8f * s->S[i] + 0.2f * s->E[i];
    if (restart) {
      s->Min1[i] = std::min(s->Min2[i], s->S[i]);
      s->Min2[i] = s->S[i];
    } else {
      s->Min1[i] = std::min(s->Min1[i], s->S[i]);
      s->Min2[i] = std::min(s->Min2[i], s->S[i]);
    }
    // Noise is updated while the smoothed energy stays near its minimum, by default within about
    // 2.5 * 2.5 = 6.25 times, or when the estimate lies above the current energy and has to come
    // down.
    if (th * th * (s->Min1[i] + 2e-5f) > s->S[i] || s->Nh[i] > s->E[i]) {
      s->Nh[i] = (1.0f - f) * s->E[i] + f * s->Nh[i];
    }
  }

  float r_max = 0.0f;
  for (int k = g.evidence_first; k < nb; ++k) r_max = std::max(r_max, s->M[k]);
  // The strongest mask value near the top of the low band limits the ratios above it: without
  // speech there, the high bands stay low. The 1.001 avoids dividing by zero at a mask of 1, where
  // 1000 is then cut to 100.
  const float rho = std::min(r_max / (1.001f - r_max), 100.0f);
  const float cap = std::pow(rho + 1e-7f, s->hb_snr_exponent * kQ14);
  const float snr_smooth = s->hb_snr_smooth * kQ15;
  const float r = snr_smooth + (1.0f - snr_smooth) * s->e;
  const float noise_scale = s->hb_noise_scale * kQ12, prior_floor = s->hb_prior_floor * kQ15;
  const float Lh = s->hb_prior_l * kQ15, Kh = s->hb_prior_k * kQ12;
  const float beta7 = s->post_sens_hb * kQ14, gain_exp = s->hb_gain_exponent * kQ14;
  const float d_top = s->D[nb - 1];

  float gain[kFbHighBands];
  for (int i = 0; i < nh; ++i) {
    const float Nn = noise_scale * s->Nh[i] + 1e-7f;
    const float F = std::min(s->E[i] / Nn - 1.0f, cap);
    const float c = prior_floor + (1.0f - prior_floor) * s->Sh[i] / (s->Nh[i] + s->Sh[i] + 1e-7f);
    // When the band is no louder than its noise, F gives no usable ratio, so the previous speech
    // estimate Sh stands in for it.
    float xi = c * F > 0.0f ? F : (1.0f - c) * s->Sh[i] / Nn;
    xi = std::min(xi, cap);
    // Wiener gain: a ratio of 1 gives 0.5, a ratio of 3 gives 0.75.
    const float W = xi / (xi + 1.0f);
    s->Sh[i] = 0.8f * W * W * s->E[i] + 0.2f * s->Sh[i];
    float J = 1.0f;
    if (s->presence_mode == 1) {
      s->Xh[i] = (1.0f - r) * xi + r * s->Xh[i];
      const float q = 1.0f - (Lh + (1.0f - Lh) / (Kh / s->Xh[i] + 1.0f)) * s->I;
      J = std::pow(1.0f / (1.0f + q / (1.0f - q) * (F + 1.0f) * std::exp(-(F + 1.0f) * W)), beta7);
    }
    gain[i] = d_top + (1.0f - d_top) * std::pow(W + 1e-7f, gain_exp) * J;
  }

  // Linear ramps from the top of the low band through the band gains.
  float v = 0.5f * (s->G[nb - 2] + s->G[nb - 1]);
  for (int i = 0; i < nh; ++i) {
    const bool narrow = i < g.narrow_count;
    const int width = narrow ? g.narrow_step : g.wide_step;
    float* out = s->G + (narrow ? nb + g.narrow_step * i : g.wide_first + g.wide_step * (i - g.narrow_count));
    // Each ramp stops one step before its band's gain, and the next band starts there. From v =
    // 0.2 to a gain of 0.7 over 5 bins it writes 0.2 to 0.6, then v is 0.7.
    const float step = (gain[i] - v) / float(width) + 1e-7f;
    for (int k = 0; k < width; ++k) out[k] = v + float(k) * step;
    v += float(width) * step;
  }
}

}  // namespace

// Keeps a pointer to grid, which must outlive s. A rate outside kRates leaves valid earlier sizes
// in place while the tuning values and history still start over.
void FB_NS_reset(FB_NS* s, int rate, const FbGrid& grid) {
  set_defaults(s);
  s->grid = &grid;
  const int idx = rate_index(rate);
  if (idx >= 0) {
    s->rate = rate;
    s->gain_bins = grid.gain_bins[idx];
    s->low_bins = grid.low_bins[idx];
    s->low_bands = rate == 8000 ? 32 : 40;
    // At 8 and 16 kHz the low band already covers all gain bins, so there are no high bands.
    s->high_bands = rate == 32000 ? 32 : rate == 48000 ? 40 : 0;
  } else if (!sizes_valid(s)) {
    // Never set up: no sizes rather than whatever the memory held.
    s->rate = s->gain_bins = s->low_bins = s->low_bands = s->high_bands = 0;
  }
  std::fill_n(s->G, kFbMaxGainBins, 1.0f);
  std::fill_n(s->M, kFbMaxLowBins, 1.0f);
  std::fill_n(s->P, kFbMaxLowBins, 0.0f);
  std::fill_n(s->A_bar, kFbLowBands, 0.0f);
  for (float* a : {s->E, s->S, s->Min1, s->Min2, s->Nh, s->Sh, s->Xh}) std::fill_n(a, kFbHighBands, 0.0f);
  s->I = 0.0f;
  s->e = 0.0f;
  s->counter = 0;
  s->warmup = 0;
  update_floor(s);
}

void Qorvak_NS_set_dnn_param(FB_NS* s, int type, float value, LogFn log) {
  static const char* const kNames[4] = {"NS_NOISE_SENSITIVITY_LB", "NS_NOISE_SENSITIVITY_HB",
                                        "NS_POST_NOISE_SENSITIVITY_LB", "NS_POST_NOISE_SENSITIVITY_HB"};
  // Types 0 to 3 are decay words and need D rebuilt; types 4 to 7 are exponents read afresh in
  // each frame.
  if (type >= 0 && type < 4) {
    s->decay[type] = fbns_q_word(value, 32767.0f);
    update_floor(s);
    return;
  }
  if (type >= 4 && type < 8) {
    log("%s: %f", kNames[type - 4], static_cast<double>(value));
    int16_t* words[4] = {&s->sens_lb, &s->sens_hb, &s->post_sens_lb, &s->post_sens_hb};
    *words[type - 4] = fbns_q_word(value, 16383.0f);
    return;
  }
  log("Error, Qorvak_NS_set_dnn_param set unknow param!");
}

// M and P must hold the current frame before the call, as they are only read here. Without a grid
// or valid sizes G stays untouched.
void FB_NS_process(FB_NS* s, const float* spectrum) {
  if (s->grid == nullptr || !sizes_valid(s)) return;
  low_band(s);
  if (s->high_bands > 0) high_band(s, spectrum);
}

}  // namespace qk::dnn
