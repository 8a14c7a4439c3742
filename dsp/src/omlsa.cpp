/*
 * Suppresses noise in a complex spectrum, one frame per call. Each frame first updates a noise
 * estimate from running minima of the smoothed power, then derives a speech probability per bin
 * from local, global and whole-frame SNR, and finally blends a log-spectral gain with a floor gain
 * by that probability. The state carries these averages from frame to frame, so frames must arrive
 * in order, with one state per stream. The first 14 frames only seed the minima.
 */
#include "qk_omlsa.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qk::omlsa {

namespace {

// Centred smoothing: y[k] = full convolution at k + (m - 1) / 2, the
// neighbours beyond the band edges counting as 0.
void smooth(const float* x, int n, const float* h, int m, float* y) {
  // m is expected to be odd. With m = 3, y[0] is x[0] * h[1] + x[1] * h[0]; the edges are not
  // rescaled. y must not overlap x, which is still read after y[k] is written.
  const int half = (m - 1) / 2;
  for (int k = 0; k < n; ++k) {
    const int i = k + half;
    const int j0 = std::max(0, i - (m - 1));
    const int j1 = std::min(n - 1, i);
    float acc = 0.0f;
    for (int j = j0; j <= j1; ++j) acc += x[j] * h[i - j];
    y[k] = acc;
  }
}

// Linear in dB from P_min to 1: with limits -10 and -5 and P_min 0.005, -7.5 dB gives 0.5025. An
// SNR of 0 arrives as minus infinity and gives P_min.
float presence(float zeta_db, float zmin, float zmax, float P_min) {
  if (zeta_db <= zmin) return P_min;
  if (zeta_db >= zmax) return 1.0f;
  return P_min + (zeta_db - zmin) / (zmax - zmin) * (1.0f - P_min);
}

float to_db(float x) { return 10.0f * std::log10(x); }

}  // namespace

OmlsaParams voxcore2_params() {
  return OmlsaParams{161, 0.9f, 1e-26f, 0.3f, lsa::e1_gsl, 1, 1, 0.015848933f, 0.12589253f, nullptr, 157};
}

OmlsaParams quad_params() {
  return OmlsaParams{161, 0.9f, 1e-10f, 0.1f, lsa::e1_gsl, 1, 1, 0.015848933f, 0.12589253f, nullptr, 157};
}

OmlsaParams classic_params() {
  return OmlsaParams{481, 0.95f, 1e-10f, 0.0f, lsa::e1_from_ei, 1, 1, 0.0158489f, 0.1258925f, nullptr, 157};
}

// y needs room for n + m - 1 values and must not overlap x or h, as it is cleared first.
void conv(const float* x, const float* h, int n, int m, float* y) {
  std::memset(y, 0, sizeof(float) * static_cast<size_t>(n + m - 1));
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) y[i + j] += x[j] * h[i];
}

OmlsaState* create(const OmlsaParams& p) {
  auto* st = static_cast<OmlsaState*>(std::malloc(sizeof(OmlsaState)));
  if (!st) {
    if (p.log) p.log("array omlsa Init error\n");
    return nullptr;
  }
  init(st, p);
  return st;
}

void destroy(OmlsaState* st) { std::free(st); }

// Clears the whole state first, so p must not refer to st->p. The bin count is clamped to the
// fixed array size here, and process relies on that.
void init(OmlsaState* st, const OmlsaParams& p) {
  std::memset(st, 0, sizeof *st);
  st->p = p;
  st->p.bins = std::clamp(p.bins, 1, kMaxBins);
  const int K = st->p.bins;
  st->smooth_mode = 1;
  st->V = 15;
  st->zeta0 = 1.67f;
  st->Bmin = 1.66f;
  st->gamma0 = 4.6f;
  st->gamma1 = 3.0f;
  st->band_upper = 160;
  st->band_lower = 1;
  st->P_min = 0.005f;
  st->local_max = st->global_max = st->frame_max = -5.0f;
  st->local_min = st->global_min = st->frame_min = -10.0f;
  st->peak_max = 10.0f;
  st->peak_min = 0.0f;
  st->q_max = 0.998f;
  st->alpha_d = 0.85f;
  st->alpha = 0.95f;
  st->alpha_xi = 0.7f;
  st->alpha_long = 0.99f;
  st->eta_min = p.eta_min;
  st->G_min = p.G_min;
  for (int k = 0; k < K; ++k) {
    st->DD[k] = 1.0f;
    st->Smin[k] = 1e10f;
  }
  st->b[0] = st->local_win[0] = 0.25f;
  st->b[1] = st->local_win[1] = 0.5f;
  st->b[2] = st->local_win[2] = 0.25f;
  double sum = 0.0;
  double w[kGlobalTaps];
  for (int i = 0; i < kGlobalTaps; ++i) {
    // i + 1 skips the zero end point of the Hann window; dividing by the sum keeps a flat input at
    // its level.
    w[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * (i + 1) / 32.0);
    sum += w[i];
  }
  for (int i = 0; i < kGlobalTaps; ++i) st->global_win[i] = static_cast<float>(w[i] / sum);
  st->low_lo = 10;
  st->low_hi = 70;
}

int process(OmlsaState* st, const float* in, float* out, float* gain) {
  const int K = st->p.bins;
  const float fl = st->p.floor;
  const float as = st->p.alpha_s;
  // Y2, I and IY are zeroed only to spare the compiler a false warning.
  float Y2[kMaxBins] = {}, I[kMaxBins] = {}, IY[kMaxBins] = {};
  float gam[kMaxBins], xi[kMaxBins], v[kMaxBins], Sf[kMaxBins];
  float den[kMaxBins], num[kMaxBins], zl[kMaxBins], zg[kMaxBins], Pl[kMaxBins], Pg[kMaxBins];

  st->frame_count += 1;
  const int64_t fc = st->frame_count;
  for (int k = 0; k < K; ++k) Y2[k] = in[2 * k] * in[2 * k] + in[2 * k + 1] * in[2 * k + 1];
  if (fc == 1) std::memcpy(st->lambda_d, Y2, sizeof(float) * K);

  // Decision-directed SNR: DD is the previous frame's clean-speech estimate, mixed with the
  // current excess over the noise. On the first frame lambda_d equals Y2, so for power above the
  // floor gam is 1, xi is 0.95 (unless eta_min is higher) and v about 0.487.
  auto snr = [&] {
    for (int k = 0; k < K; ++k) {
      gam[k] = Y2[k] / std::max(st->lambda_d[k], fl);
      xi[k] = std::max(st->alpha * st->DD[k] + (1.0f - st->alpha) * std::max(gam[k] - 1.0f, 0.0f), st->eta_min);
      v[k] = xi[k] * gam[k] / (1.0f + xi[k]);
    }
  };
  snr();

  smooth(Y2, K, st->b, 3, Sf);
  if (fc == 1) {
    std::memcpy(st->S, Sf, sizeof(float) * K);
    std::memcpy(st->St, Sf, sizeof(float) * K);
    std::memcpy(st->Ysm, Y2, sizeof(float) * K);
    std::memcpy(st->lambda_t, Y2, sizeof(float) * K);
  } else {
    for (int k = 0; k < K; ++k) st->S[k] = as * st->S[k] + (1.0f - as) * Sf[k];
  }
  for (int k = 0; k < K; ++k) {
    if (fc < 15) {
      st->Smin[k] = st->S[k];
      st->Smin_sw[k] = st->S[k];
    } else {
      st->Smin[k] = std::min(st->Smin[k], st->S[k]);
      st->Smin_sw[k] = std::min(st->Smin_sw[k], st->S[k]);
    }
  }
  const float BS = st->Bmin;
  for (int k = 0; k < K; ++k) {
    // Marks bins that look free of speech: power below 4.6 * 1.66 = 7.636 times the minimum and
    // smoothed power below 2.772 times it. Only these feed the second smoothing.
    I[k] = (Y2[k] < st->gamma0 * BS * st->Smin[k] && st->S[k] < st->zeta0 * BS * st->Smin[k]) ? 1.0f : 0.0f;
    IY[k] = I[k] * Y2[k];
  }
  smooth(I, K, st->b, 3, den);
  smooth(IY, K, st->b, 3, num);
  for (int k = 0; k < K; ++k) {
    // With no marked bin in reach, Stf stays at St and the average below holds its value.
    float Stf = st->St[k];
    if (den[k] != 0.0f) Stf = st->smooth_mode ? num[k] / (den[k] + fl) : Y2[k];
    if (fc < 15) {
      st->St[k] = st->S[k];
      st->Stmin[k] = st->S[k];
      st->Stmin_sw[k] = st->S[k];
    } else {
      st->St[k] = as * st->St[k] + (1.0f - as) * Stf;
      st->Stmin[k] = std::min(st->Stmin[k], st->St[k]);
      st->Stmin_sw[k] = std::min(st->Stmin_sw[k], st->St[k]);
    }
  }
  for (int k = 0; k < K; ++k) {
    const float gmin = (Y2[k] / BS) / std::max(st->Stmin[k], fl);
    const float zt = (st->S[k] / BS) / std::max(st->Stmin[k], fl);
    float pk = 0.0f;
    if (gmin > 1.0f && gmin < st->gamma1 && zt < st->zeta0) {
      // gmin lies strictly between 1 and gamma1 here, so 1 - qh cannot be 0. For gmin = 2, qh is
      // 0.5; with xi = 1 and v = 1, pk is about 0.576.
      const float qh = (st->gamma1 - gmin) / (st->gamma1 - 1.0f);
      pk = static_cast<float>(1.0 / (1.0 + static_cast<double>(qh / (1.0f - qh) * (1.0f + xi[k]) * std::exp(-v[k]))));
    }
    if (gmin >= st->gamma1 || zt >= st->zeta0) pk = 1.0f;

    // Certain speech (pk = 1) gives ad = 1 and freezes the noise estimate; pk = 0 gives 0.85.
    const float ad = st->alpha_d + (1.0f - st->alpha_d) * pk;
    st->lambda_t[k] = ad * st->lambda_t[k] + (1.0f - ad) * Y2[k];
    if (fc < 15) {
      st->Nlong[k] = st->lambda_t[k];
    } else {
      const float a = st->alpha_long + (1.0f - st->alpha_long) * pk;
      st->Nlong[k] = a * st->Nlong[k] + (1.0f - a) * Y2[k];
    }
  }

  st->sub_count += 1;
  if (st->sub_count == st->V) {
    st->sub_count = 0;
    // Every V frames the slots shift and the minimum is taken again over them, so an old minimum
    // drops out and the estimate can follow rising noise. The first time there is no history, so
    // all slots get the current values.
    if (fc == st->V) {
      for (int s = 0; s < kSlots; ++s) {
        std::memcpy(st->SW[s], st->S, sizeof(float) * K);
        std::memcpy(st->SWt[s], st->St, sizeof(float) * K);
      }
    } else {
      for (int s = 0; s + 1 < kSlots; ++s) {
        std::memcpy(st->SW[s], st->SW[s + 1], sizeof(float) * K);
        std::memcpy(st->SWt[s], st->SWt[s + 1], sizeof(float) * K);
      }
      std::memcpy(st->SW[kSlots - 1], st->Smin_sw, sizeof(float) * K);
      std::memcpy(st->SWt[kSlots - 1], st->Stmin_sw, sizeof(float) * K);
      for (int k = 0; k < K; ++k) {
        float m1 = 1e10f, m2 = 1e10f;
        for (int s = 0; s < kSlots; ++s) {
          m1 = std::min(m1, st->SW[s][k]);
          m2 = std::min(m2, st->SWt[s][k]);
        }
        st->Smin[k] = m1;
        st->Smin_sw[k] = st->S[k];
        st->Stmin[k] = m2;
        st->Stmin_sw[k] = st->St[k];
      }
    }
  }
  // The factor goes into a separate array; applied to lambda_t itself it would compound from frame
  // to frame.
  for (int k = 0; k < K; ++k) st->lambda_d[k] = 1.4685f * st->lambda_t[k];

  for (int k = 0; k < K; ++k) st->zeta_sm[k] = st->alpha_xi * st->zeta_sm[k] + (1.0f - st->alpha_xi) * xi[k];
  smooth(st->zeta_sm, K, st->local_win, 3, zl);
  smooth(st->zeta_sm, K, st->global_win, kGlobalTaps, zg);
  float fsum = 0.0f;
  const int hi = std::min(st->band_upper, K - 1);
  for (int k = st->band_lower; k <= hi; ++k) fsum += st->zeta_sm[k];
  const float zframe = fsum / static_cast<float>(st->band_upper - st->band_lower + 1);
  const float delta = zframe - st->zeta_frame_prev;
  st->zeta_frame_prev = zframe;
  const float zframe_db = zframe > 0.0f ? to_db(zframe) : -100.0f;
  for (int k = 0; k < K; ++k) {
    Pl[k] = presence(to_db(zl[k]), st->local_min, st->local_max, st->P_min);
    Pg[k] = presence(to_db(zg[k]), st->global_min, st->global_max, st->P_min);
  }
  float msum = 0.0f;
  for (int k = 2; k <= 78 && k < K; ++k) msum += Pl[k];
  // Bins 2 to 78 are 77 values.
  const float m = msum / 77.0f;
  if (m < 0.25f)
    for (int k = st->low_lo; k <= st->low_hi && k < K; ++k) Pl[k] = st->P_min;
  if (st->p.tonal_on && m < 0.5f && fc > 120) {
    for (int c = 7; c <= 152 && c + 2 < K; ++c) {
      const double side = static_cast<double>(st->Nlong[c - 2]) + st->Nlong[c + 2];
      // A steady narrow peak is treated as a tone, not speech: with 1 on both sides, the bin must
      // exceed 5.
      if (st->Nlong[c] > 2.5 * side) Pl[c - 1] = Pl[c] = Pl[c + 1] = st->P_min;
    }
  }
  // A rise in frame SNR counts as speech and resets the peak; during a fall the probability
  // depends on the distance below that peak. With peak 10 dB, 5 dB and above gives 1, 0 dB and
  // below gives P_min, and 2.5 dB gives 0.5025.
  float Pf;
  if (zframe_db <= st->frame_min) {
    Pf = st->P_min;
  } else if (delta >= 0.0f) {
    st->peak = std::min(std::max(zframe_db, st->peak_min), st->peak_max);
    Pf = 1.0f;
  } else if (zframe_db >= st->peak + st->frame_max) {
    Pf = 1.0f;
  } else if (zframe_db <= st->peak + st->frame_min) {
    Pf = st->P_min;
  } else {
    Pf = st->P_min + (zframe_db - st->peak - st->frame_min) / (st->frame_max - st->frame_min) * (1.0f - st->P_min);
  }

  // Repeated with the new lambda_d; DD is still the previous frame's until the gain loop replaces
  // it.
  snr();
  // Nmin of the adaptive floor, one pass per frame.
  float Nmin[kMaxBins];
  for (int k = 0; k < K; ++k) {
    if (k >= 3 && k <= st->p.floor_min_hi && k + 3 < K)
      Nmin[k] = std::min({st->lambda_d[k - 3], st->lambda_d[k], st->lambda_d[k + 3]});
    else
      Nmin[k] = st->lambda_d[k];
  }
  const float sf = st->p.spectral_floor;
  double health = 0.0;
  for (int k = 0; k < K; ++k) {
    float q = 1.0f - Pl[k] * (st->p.global_on ? Pg[k] : 1.0f) * Pf;
    // The cap keeps 1 - q above 0 in the odds below.
    q = std::min(q, st->q_max);
    float pk = 0.0f;
    if (q < 0.9f) pk = 1.0f / (1.0f + q / (1.0f - q) * (1.0f + xi[k]) * std::exp(-v[k]));
    float gh1;
    const float w = xi[k] / (1.0f + xi[k]);
    // Above 5 the exponential factor is within 0.1 percent of 1, so e1 is skipped; at 0 E1 is
    // infinite, so the gain is set directly.
    if (v[k] > 5.0f) {
      gh1 = w;
    } else if (v[k] > 0.0f) {
      const float half = static_cast<float>(0.5 * st->p.e1(v[k]));
      gh1 = w * std::exp(half);
    } else {
      gh1 = 1.0f;
    }
    float gfloor = st->G_min;
    if (st->p.tonal_on) {
      st->Ysm[k] = static_cast<float>(0.2 * Y2[k] + 0.8 * static_cast<double>(st->Ysm[k]));
      // Lowers the floor where the bin stands above its neighbours' noise: Nmin = 1 and Ysm = 100
      // give a tenth of G_min.
      gfloor = st->G_min * std::sqrt(Nmin[k] / (st->Ysm[k] + fl));
    }
    // Geometric blend: floor 0.01, gh1 = 1 and pk = 0.5 give 0.1.
    float G = std::pow(gfloor, 1.0f - pk) * std::pow(gh1, pk);
    st->DD[k] = gh1 * gh1 * gam[k];
    if (std::isnan(G)) G = 1.0f;
    G = std::min(G, 1.0f);
    gain[k] = G;
    // The spectral floor limits only the output; gain[] reports G without it. Reading re and im
    // first lets out be the same buffer as in.
    const double scale = std::max(G, sf);
    const float re = in[2 * k], im = in[2 * k + 1];
    out[2 * k] = static_cast<float>(re * scale);
    out[2 * k + 1] = static_cast<float>(im * scale);
    // One non-finite term makes the whole sum non-finite, so a single test covers all bins.
    health += static_cast<double>(st->lambda_t[k]) + st->S[k] + st->St[k] + st->zeta_sm[k] + st->DD[k] +
              st->Nlong[k] + st->Ysm[k];
  }
  // A non-finite input would leave the recursive estimates broken for
  // good (its bins never suppressed again, the smoothing spreading it):
  // start over as at creation.
  if (!std::isfinite(health) || !std::isfinite(st->peak)) {
    // init clears the state, so the parameters are copied out first and the flag is set again
    // afterwards to log only once. This frame's output is already written; the next one counts as
    // frame 1.
    const OmlsaParams p0 = st->p;
    const int32_t logged = st->restart_logged;
    init(st, p0);
    st->restart_logged = 1;
    if (!logged && p0.log) p0.log("omlsa: non-finite state, restarted\n");
  }
  return 1;
}

}  // namespace qk::omlsa
