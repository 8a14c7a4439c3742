// Per block: windowed spectra of near end (D), linear-stage error (E) and
// far end (X, delayed by the filter's main tap); smoothed auto and cross
// spectra give the near/error and near/far coherences; the NLP gain is
// formed from them (and, in echo state, from the LSA gain), raised to the
// overdrive and applied to E; the result is overlap-added into the low
// band, and the high bands get the delayed near end scaled by the mean gain
// of the upper half of the low band.
//
// The per-bin loops run over kBinsPad bins so that they vectorise; the
// padding bins hold zeros (spectra) or neutral start values (powers) and
// never reach an output.
#include "aec_suppress.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <numbers>

#include "aec_core_internal.h"
#include "qk_lsa.h"

namespace webrtc {
namespace {

// Square-root Hann window of the 128-sample blocks: w[i] = sin(pi i / 128),
// applied as w[i] to the first half and w[64 - i] to the second.
const std::array<float, kBins> kWindow = [] {
  std::array<float, kBins> w{};
  for (int i = 0; i < kBins; ++i)
    w[i] = static_cast<float>(std::sin(std::numbers::pi * i / kBlockLen2));
  return w;
}();

constexpr float kMinOverdrive[3] = {1.0f, 2.0f, 5.0f};  // by nlpMode
constexpr float kMinFarPower = 15.0f;  // keeps a silent far end from driving the coherence
constexpr float kDivergenceResetRatio = 19.95f;  // 13 dB
constexpr int kDivergenceResetRun = 5;
constexpr float kLsaSmooth = 0.93f;

// Windowed 128-point transform into 65 bins (re, im) plus zero padding.
void windowed_spectrum(const float* x, float* re, float* im) {
  float fft[kBlockLen2];
  for (int i = 0; i < kBlockLen; ++i) {
    fft[i] = x[i] * kWindow[i];
    fft[kBlockLen + i] = x[kBlockLen + i] * kWindow[kBlockLen - i];
  }
  aec_rdft_forward_128(fft);
  re[0] = fft[0];
  im[0] = 0.0f;
  re[kBlockLen] = fft[1];
  im[kBlockLen] = 0.0f;
  for (int k = 1; k < kBlockLen; ++k) {
    re[k] = fft[2 * k];
    im[k] = fft[2 * k + 1];
  }
  for (int k = kBins; k < kBinsPad; ++k) re[k] = im[k] = 0.0f;
}

// Index of the filter block with the most energy; the first wins a tie and
// an all-zero filter gives 0.
int filter_peak_block(const MdfState* mdf) {
  float max_energy = 0.0f;
  int peak = 0;
  for (int j = 0; j < mdf->M; ++j) {
    const float energy = mdf_block_energy(mdf, j);
    if (energy > max_energy) {
      max_energy = energy;
      peak = j;
    }
  }
  return peak;
}

// Limits to 16 bits; a NaN (from overflowed spectra) becomes silence.
float clamp16(float v) {
  if (v != v) return 0.0f;
  return std::min(std::max(v, -32768.0f), 32767.0f);
}

// The spectral state goes back to its start values after samples far outside
// 16-bit scale overflowed it; otherwise the smoothing would keep it non-finite.
void reset_spectral_state(SuppressState* s) {
  std::fill_n(s->S_ne_re, kBinsPad, 0.0f);
  std::fill_n(s->S_ne_im, kBinsPad, 0.0f);
  std::fill_n(s->S_fn_re, kBinsPad, 0.0f);
  std::fill_n(s->S_fn_im, kBinsPad, 0.0f);
  std::fill_n(s->P_n, kBinsPad, s->power_start);
  std::fill_n(s->P_e, kBinsPad, s->power_start);
  std::fill_n(s->P_f, kBinsPad, s->power_start);
  std::fill_n(s->Q_n, kBinsPad, 0.0f);
  std::fill_n(s->Q_e, kBinsPad, 0.0f);
  std::fill_n(s->Q_r, kBinsPad, 0.0f);
  std::fill_n(s->Z1, kBinsPad, 1.0f);
  std::fill_n(s->Z2, kBinsPad, 1.0f);
  memset(s->overlap_buf, 0, sizeof s->overlap_buf);
  memset(s->err_buf, 0, sizeof s->err_buf);
  memset(s->far_re, 0, sizeof s->far_re);
  memset(s->far_im, 0, sizeof s->far_im);
  s->hb_power = 0.0f;
}

float sum_bins(const float* v) {
  float s = 0.0f;
  for (int k = 0; k < kBins; ++k) s += v[k];
  return s;
}

}  // namespace

// Mutes blocks with little low-band error energy and little high-band
// output, and keeps muting through short gaps once most recent blocks were.
void suppress_gate(AecCore* core, const float* E_re, const float* E_im, int volume, float* gain) {
  SuppressState* s = &core->sup;
  float lo_energy = 0.0f, gain_sum = 0.0f, g2_sum = 0.0f;
  for (int k = 2; k <= 8; ++k) {
    const float re = gain[k] * E_re[k] / kBlockLen;
    const float im = gain[k] * E_im[k] / kBlockLen;
    lo_energy += re * re + im * im;
    gain_sum += gain[k];
    g2_sum += s->G2[k];
  }
  // Seven bins divided by eight, as the gate was tuned.
  const float m = (volume <= 80 ? gain_sum : g2_sum) / 8.0f;

  float g = 0.0f;
  for (int k = kBlockLen / 2; k < kBlockLen; ++k) g += gain[k];
  g /= kBlockLen / 2;
  const float* d1 = core->prev_near[1];
  float hb = 0.0f;
  for (int i = 0; i < kBlockLen; ++i) hb += (g * d1[i]) * (g * d1[i]);
  s->hb_power = 0.92f * s->hb_power + 0.08f * hb / kBlockLen;

  memmove(&s->gate_history[1], &s->gate_history[0], (kGateHistory - 1) * sizeof(int));
  bool mute = s->hb_power < 400.0f && lo_energy < 200.0f;
  if (!mute) {
    int muted = 0;
    for (int k = 1; k < kGateHistory; ++k) muted += s->gate_history[k];
    const bool quiet = volume <= 80 ? (s->hb_power < 200.0f) : (s->hb_power < 4000.0f);
    mute = m < 0.3f && lo_energy < 1200.0f && quiet && muted > 15;
  }
  s->gate_history[0] = mute ? 1 : 0;
  if (mute) std::fill_n(gain, kBinsPad, 0.0f);
}

void suppress_init(SuppressState* s, float power_start) {
  memset(s, 0, sizeof *s);
  s->power_start = power_start;
  std::fill_n(s->P_n, kBinsPad, power_start);
  std::fill_n(s->P_e, kBinsPad, power_start);
  std::fill_n(s->P_f, kBinsPad, power_start);
  std::fill_n(s->Z1, kBinsPad, 1.0f);
  std::fill_n(s->Z2, kBinsPad, 1.0f);
  s->gain_min = s->gain_local_min = s->far_avg_min = 1.0f;
  s->overdrive_target = s->overdrive = 2.0f;
}

float kth_smallest(float* v, int n, int k) {
  int lo = 0, hi = n;  // v[lo..hi) holds the k-th smallest
  while (hi - lo > 1) {
    const float x = v[lo], y = v[lo + (hi - lo) / 2], z = v[hi - 1];
    const float pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
    // Three groups: below the pivot, equal to it, above it. Each element is
    // swapped into place and the boundary moves by the comparison's result.
    int below = lo;
    for (int i = lo; i < hi; ++i) {
      const float t = v[i];
      v[i] = v[below];
      v[below] = t;
      below += t < pivot;
    }
    int equal = below;
    for (int i = below; i < hi; ++i) {
      const float t = v[i];
      v[i] = v[equal];
      v[equal] = t;
      equal += !(pivot < t);
    }
    if (k < below)
      hi = below;
    else if (k < equal)
      return pivot;
    else
      lo = equal;
  }
  return v[lo];
}

float lsa_gain(float xi, float gamma) { return qk::lsa::gain(xi, gamma, &qk::lsa::e1_from_ei); }

namespace {

// The per-bin kernels below take distinct arrays as non-aliasing pointers
// and stay out of line, so that the compiler vectorises them without
// run-time overlap checks.

// Stage 1 smoothing and SNRs: updates Q_n, Q_e; gamma = Q_n / Q_e; w, v.
__attribute__((noinline)) void lsa_stage1_snr(
    const float* __restrict E_re, const float* __restrict E_im, const float* __restrict D_re,
    const float* __restrict D_im, float* __restrict Q_n, float* __restrict Q_e,
    const float* __restrict Z1, float* __restrict gamma, double* __restrict w,
    double* __restrict v) {
  const float a = kLsaSmooth;
  const float b = 1.0f - kLsaSmooth;  // 0.06999999 in single precision
  for (int k = 0; k < kBinsPad; ++k) {
    Q_n[k] = 0.9f * Q_n[k] + 0.1f * (D_re[k] * D_re[k] + D_im[k] * D_im[k]);
    Q_e[k] = 0.9f * Q_e[k] + 0.1f * (E_re[k] * E_re[k] + E_im[k] * E_im[k]);
    gamma[k] = Q_n[k] / (Q_e[k] + 1e-10f);
    // In double: the floor is below the float range.
    const double xi = std::max(static_cast<double>(a * Z1[k] + b * std::max(gamma[k] - 1.0f, 0.0f)),
                               qk::lsa::kXiMin);
    w[k] = qk::lsa::wiener(xi);
    v[k] = w[k] * gamma[k];
  }
}

// Z1 from the stage-1 gain; residual R = E - (1 - G1) D; stage 2 SNRs.
__attribute__((noinline)) void lsa_stage2_snr(
    const float* __restrict E_re, const float* __restrict E_im, const float* __restrict D_re,
    const float* __restrict D_im, const float* __restrict g1, const float* __restrict Q_e,
    float* __restrict Q_r, float* __restrict Z1, const float* __restrict Z2,
    float* __restrict gamma, double* __restrict w, double* __restrict v) {
  const float a = kLsaSmooth;
  const float b = 1.0f - kLsaSmooth;
  for (int k = 0; k < kBinsPad; ++k) {
    Z1[k] = g1[k] * g1[k] * gamma[k];
    const float r_re = E_re[k] - (1.0f - g1[k]) * D_re[k];
    const float r_im = E_im[k] - (1.0f - g1[k]) * D_im[k];
    Q_r[k] = 0.9f * Q_r[k] + 0.1f * (r_re * r_re + r_im * r_im);
    gamma[k] = Q_e[k] / (Q_r[k] + 1e-10f);
    const double xi = std::max(static_cast<double>(a * Z2[k] + b * std::max(gamma[k] - 1.0f, 0.0f)),
                               qk::lsa::kXiMin);
    w[k] = qk::lsa::wiener(xi);
    v[k] = w[k] * gamma[k];
  }
}

// Smoothed auto and cross spectra of near end D, error E and far end X.
__attribute__((noinline)) void smooth_spectra(
    float ca, float cb, const float* __restrict D_re, const float* __restrict D_im,
    const float* __restrict E_re, const float* __restrict E_im, const float* __restrict X_re,
    const float* __restrict X_im, float* __restrict P_n, float* __restrict P_e,
    float* __restrict P_f, float* __restrict S_ne_re, float* __restrict S_ne_im,
    float* __restrict S_fn_re, float* __restrict S_fn_im) {
  for (int k = 0; k < kBinsPad; ++k) {
    P_n[k] = ca * P_n[k] + cb * (D_re[k] * D_re[k] + D_im[k] * D_im[k]);
    P_e[k] = ca * P_e[k] + cb * (E_re[k] * E_re[k] + E_im[k] * E_im[k]);
    P_f[k] = ca * P_f[k] + cb * std::max(X_re[k] * X_re[k] + X_im[k] * X_im[k], kMinFarPower);
    S_ne_re[k] = ca * S_ne_re[k] + cb * (D_re[k] * E_re[k] + D_im[k] * E_im[k]);
    S_ne_im[k] = ca * S_ne_im[k] + cb * (D_re[k] * E_im[k] - D_im[k] * E_re[k]);
    S_fn_re[k] = ca * S_fn_re[k] + cb * (D_re[k] * X_re[k] + D_im[k] * X_im[k]);
    S_fn_im[k] = ca * S_fn_im[k] + cb * (D_re[k] * X_im[k] - D_im[k] * X_re[k]);
  }
}

}  // namespace

void lsa_gain_stage(SuppressState* s, const float* E_re, const float* E_im, const float* D_re,
                    const float* D_im) {
  float gamma[kBinsPad], g1[kBinsPad];
  double w[kBinsPad], v[kBinsPad];
  // Stage 1: the error as an estimate of the echo-free near end.
  lsa_stage1_snr(E_re, E_im, D_re, D_im, s->Q_n, s->Q_e, s->Z1, gamma, w, v);
  qk::lsa::select(w, v, kBinsPad, g1, &qk::lsa::e1_from_ei);
  // Stage 2: what stage 1 leaves of the error is the residual echo.
  lsa_stage2_snr(E_re, E_im, D_re, D_im, g1, s->Q_e, s->Q_r, s->Z1, s->Z2, gamma, w, v);
  qk::lsa::select(w, v, kBinsPad, s->G2, &qk::lsa::e1_from_ei);
  for (int k = 0; k < kBinsPad; ++k) s->Z2[k] = s->G2[k] * s->G2[k] * gamma[k];
}

void nlp_gain(AecCore* core, const float* coh_ne, const float* coh_fn, const float* E_re,
              const float* E_im, const float* D_re, const float* D_im, int volume, float* gain) {
  SuppressState* s = &core->sup;
  const int rm = core->rate_mult;
  const int nlp = std::clamp(core->nlp_mode, 0, 2);
  lsa_gain_stage(s, E_re, E_im, D_re, D_im);

  float coh_ne_avg = 0.0f, coh_fn_avg = 0.0f;
  for (int k = rm; k < rm + kPrefBandSize; ++k) {
    coh_ne_avg += coh_ne[k];
    coh_fn_avg += coh_fn[k];
  }
  coh_ne_avg /= kPrefBandSize;
  coh_fn_avg = 1.0f - coh_fn_avg / kPrefBandSize;

  if (coh_fn_avg < 0.75f && coh_fn_avg < s->far_avg_min) s->far_avg_min = coh_fn_avg;
  if (coh_ne_avg > 0.98f && coh_fn_avg > 0.9f)
    s->near_only = 1;
  else if (coh_ne_avg < 0.95f || coh_fn_avg < 0.8f)
    s->near_only = 0;

  float gain_ref, gain_low;
  if (s->far_avg_min == 1.0f) {
    s->echo_status = 0;
    s->overdrive_target = kMinOverdrive[nlp];
    std::fill_n(s->gate_history, kGateHistory, 0);
    if (s->near_only == 1) {
      std::copy_n(coh_ne, kBinsPad, gain);
      gain_ref = gain_low = coh_ne_avg;
    } else {
      for (int k = 0; k < kBinsPad; ++k) gain[k] = 1.0f - coh_fn[k];
      gain_ref = gain_low = coh_fn_avg;
    }
  } else if (s->near_only == 1) {
    s->echo_status = 0;
    std::copy_n(coh_ne, kBinsPad, gain);
    std::fill_n(s->gate_history, kGateHistory, 0);
    gain_ref = gain_low = coh_ne_avg;
  } else {
    s->echo_status = 1;
    for (int k = 0; k < kBinsPad; ++k)
      gain[k] = std::min(std::min(coh_ne[k], 1.0f - coh_fn[k]), s->G2[k]);

    // Sixth smallest of the preferred band (insertion sort: 11 values).
    float pref[kPrefBandSize];
    for (int i = 0; i < kPrefBandSize; ++i) {
      const float v = gain[rm + i];
      int j = i;
      for (; j > 0 && pref[j - 1] > v; --j) pref[j] = pref[j - 1];
      pref[j] = v;
    }
    gain_low = pref[5];

    // Quantile over all bins: hnlFbIdx_L at normal volume, _H when loud.
    // Values were checked to lie in [0, 1] when configured.
    float q = volume <= 80 ? core->hnl_fb_idx_l : core->hnl_fb_idx_h;
    if (q == 0.0f) {
      gain_ref = 1.0f;
    } else {
      q = std::clamp(q, 0.0f, 1.0f);
      float sorted[kBins];
      std::copy_n(gain, kBins, sorted);
      const int idx = std::clamp(static_cast<int>(floorf(q * kBlockLen)), 0, kBlockLen);
      gain_ref = kth_smallest(sorted, kBins, idx);
    }
    if (core->band_count > 1) suppress_gate(core, E_re, E_im, volume, gain);
  }

  // Track the deepest recent suppression to set the overdrive.
  if (gain_low < 0.6f && gain_low < s->gain_local_min) {
    s->gain_local_min = gain_low;
    s->gain_min = gain_low;
    s->new_min_flag = 1;
    s->new_min_count = 0;
  }
  s->gain_local_min = std::min(s->gain_local_min + 0.0008f / rm, 1.0f);
  s->far_avg_min = std::min(s->far_avg_min + 0.0006f / rm, 1.0f);

  if (s->new_min_flag == 1) s->new_min_count++;
  if (s->new_min_count == 2) {
    s->new_min_flag = 0;
    s->new_min_count = 0;
    s->overdrive_target =
        std::max(s->gain_min / (logf(s->gain_min + 1e-10f) + 1e-10f), kMinOverdrive[nlp]);
  }
  if (s->overdrive_target < s->overdrive)
    s->overdrive = 0.99f * s->overdrive + 0.01f * s->overdrive_target;
  else
    s->overdrive = 0.9f * s->overdrive + 0.1f * s->overdrive_target;

  for (int k = 0; k < kBins; ++k) gain[k] = powf(std::min(gain[k], gain_ref), s->overdrive);
  for (int k = kBins; k < kBinsPad; ++k) gain[k] = 0.0f;
}

void suppress_block(AecCore* core, const float* near_ext, const float* far_ext, const float* e,
                    float (*out_block)[kBlockLen], int volume) {
  SuppressState* s = &core->sup;
  const int rm = core->rate_mult;
  memcpy(s->err_buf + kBlockLen, e, kBlockLen * sizeof(float));

  float D_re[kBinsPad], D_im[kBinsPad], E_re[kBinsPad], E_im[kBinsPad];
  windowed_spectrum(near_ext, D_re, D_im);
  windowed_spectrum(s->err_buf, E_re, E_im);
  s->far_head = (s->far_head + kFarHistoryBlocks - 1) % kFarHistoryBlocks;
  windowed_spectrum(far_ext, s->far_re[s->far_head], s->far_im[s->far_head]);

  // The far end is taken as delayed by the filter's main tap.
  if (++s->delay_counter == 10 * rm) {
    s->delay_counter = 0;
    s->far_delay = filter_peak_block(core->mdf);
  }
  const int xd_slot = (s->far_head + s->far_delay) % kFarHistoryBlocks;
  const float* X_re = s->far_re[xd_slot];
  const float* X_im = s->far_im[xd_slot];

  const float ca = rm == 1 ? 0.9f : 0.93f;
  const float cb = rm == 1 ? 0.1f : 0.07f;
  smooth_spectra(ca, cb, D_re, D_im, E_re, E_im, X_re, X_im, s->P_n, s->P_e, s->P_f, s->S_ne_re,
                 s->S_ne_im, s->S_fn_re, s->S_fn_im);
  const float near_sum = sum_bins(s->P_n);
  const float err_sum = sum_bins(s->P_e);
  if (!isfinite(near_sum) || !isfinite(err_sum) || !isfinite(sum_bins(s->P_f))) {
    // Overflowed by samples far outside 16-bit scale: start the spectral
    // state afresh and pass this block on muted.
    reset_spectral_state(s);
    for (int b = 0; b < core->band_count; ++b) std::fill_n(out_block[b], kBlockLen, 0.0f);
    return;
  }

  s->diverged = ((s->diverged ? 1.05f : 1.0f) * err_sum > near_sum) ? 1 : 0;
  int& run = core->mdf->run_counter;
  if (err_sum > kDivergenceResetRatio * near_sum) {
    if (++run >= kDivergenceResetRun) core->filter_reset_request = 1;
  } else {
    run = 0;
  }

  float coh_ne[kBinsPad], coh_fn[kBinsPad];
  for (int k = 0; k < kBinsPad; ++k) {
    coh_ne[k] = (s->S_ne_re[k] * s->S_ne_re[k] + s->S_ne_im[k] * s->S_ne_im[k]) /
                (s->P_n[k] * s->P_e[k] + 1e-10f);
    coh_fn[k] = (s->S_fn_re[k] * s->S_fn_re[k] + s->S_fn_im[k] * s->S_fn_im[k]) /
                (s->P_f[k] * s->P_n[k] + 1e-10f);
  }
  if (s->diverged) {
    memcpy(E_re, D_re, sizeof E_re);
    memcpy(E_im, D_im, sizeof E_im);
  }

  float gain[kBinsPad];
  nlp_gain(core, coh_ne, coh_fn, E_re, E_im, D_re, D_im, volume, gain);

  float fft[kBlockLen2];
  fft[0] = gain[0] * E_re[0];
  fft[1] = gain[kBlockLen] * E_re[kBlockLen];
  for (int k = 1; k < kBlockLen; ++k) {
    fft[2 * k] = gain[k] * E_re[k];
    fft[2 * k + 1] = gain[k] * E_im[k];
  }
  aec_rdft_inverse_128(fft);
  constexpr float kScale = 2.0f / kBlockLen2;
  for (int i = 0; i < kBlockLen; ++i) {
    const float t = fft[i] * kScale;
    out_block[0][i] = clamp16(t * kWindow[i] + s->overlap_buf[i] * kWindow[kBlockLen - i]);
    s->overlap_buf[i] = fft[kBlockLen + i] * kScale;
  }

  if (core->band_count > 1) {
    float g = 0.0f;
    for (int k = kBlockLen / 2; k < kBlockLen; ++k) g += gain[k];
    g /= kBlockLen / 2;
    for (int b = 1; b < core->band_count; ++b)
      for (int i = 0; i < kBlockLen; ++i) out_block[b][i] = clamp16(core->prev_near[b][i] * g);
  }

  memcpy(s->err_buf, s->err_buf + kBlockLen, kBlockLen * sizeof(float));
}

}  // namespace webrtc
