/*
 * Computes a per-bin gain that suppresses the echo left in a canceller's output, by running the
 * same gain rule twice. The first pass treats the output as the disturbance in the microphone
 * signal, which splits off a near-end estimate; whatever of the output that estimate does not
 * explain is taken as residual echo, and the second pass suppresses it. Powers and the two Xi
 * memories carry over between frames, so each channel needs its own record, initialised once and
 * updated in frame order.
 */
#include "residual_gain.h"

#include <algorithm>
#include <cmath>

#include "engine_log.h"

namespace qk::echo {

namespace {
constexpr float kAlpha = 0.85f;  // decision-directed weight

inline float sq(float re, float im) { return re * re + im * im; }

bool all_finite(const float* v, int n) {
  float s = 0.0f;
  // Relies on IEEE arithmetic: a build that assumes finite math may fold the product to zero and
  // make this test pass for everything.
  for (int k = 0; k < n; ++k) s += v[k] * 0.0f;  // NaN for any NaN or infinity
  return s == 0.0f;
}
}  // namespace

// Leaves fault_logged alone as well as the smoothing, so a restart after bad input is logged once
// per init and not on every bad frame.
void residual_gain_clear(ResidualGain* g) {
  std::fill_n(g->P_M, kGainBins, 0.0f);
  std::fill_n(g->P_Q, kGainBins, 0.0f);
  std::fill_n(g->P_D, kGainBins, 0.0f);
  std::fill_n(g->Xi1, kGainBins, 1.0f);
  std::fill_n(g->Xi2, kGainBins, 1.0f);
  std::fill_n(g->G, kGainBins, 0.0f);
  std::fill_n(g->Qe, kGainBins, 0.0f);
  std::fill_n(g->Qm, kGainBins, 0.0f);
  std::fill_n(g->Cr, kGainBins, 0.0f);
  std::fill_n(g->Ci, kGainBins, 0.0f);
  g->coherence_flag = 0;
}

void residual_gain_init(ResidualGain* g, float smoothing) {
  residual_gain_clear(g);
  std::fill_n(g->smoothing, kGainBins, smoothing);
  g->fault_logged = false;
}

bool residual_gain_update(ResidualGain* g, float* Q, const float* M, const ResidualGainOptions& opt) {
  double w[kGainBins], v[kGainBins], gamma[kGainBins];
  float g1[kGainBins];

  for (int k = 0; k < kGainBins; ++k) {
    // A NaN factor compares false both ways and becomes 0.
    float a = g->smoothing[k];
    a = a > 0.0f ? (a < 1.0f ? a : 1.0f) : 0.0f;
    g->smoothing[k] = a;
    const float b = 1.0f - a;
    const float pm = sq(M[2 * k], M[2 * k + 1]);
    const float pq = sq(Q[2 * k], Q[2 * k + 1]);
    g->P_M[k] = a * g->P_M[k] + b * pm;
    g->P_Q[k] = a * g->P_Q[k] + b * pq;
  }
  // One bad input sample would otherwise keep the smoothed powers NaN,
  // and with them the gain at 1, for good.
  if (!all_finite(g->P_M, kGainBins) || !all_finite(g->P_Q, kGainBins) || !all_finite(g->P_D, kGainBins) ||
      !all_finite(g->Xi1, kGainBins) || !all_finite(g->Xi2, kGainBins)) {
    if (!g->fault_logged) front_log_print("residual echo: statistics not finite, restarted\n");
    g->fault_logged = true;
    residual_gain_clear(g);
    std::fill_n(g->G, kGainBins, 1.0f);
    return false;
  }
  if (opt.coherence) {
    float sm = 0.0f, sq_ = 0.0f;
    for (int k = 0; k < kGainBins; ++k) {
      sm += g->P_M[k];
      sq_ += g->P_Q[k];
    }
    // Set while the output holds more than about 49% of the microphone power over all bins: for
    // 100 at the microphone, 50 sets it (102.5 > 100) and 48 does not (98.4).
    g->coherence_flag = 2.05f * sq_ > sm;
  }
  if (opt.replace) {
    for (int k = 0; k < kGainBins; ++k) {
      // Decided on smoothed powers, yet it swaps the current bin. P_Q is not recomputed, so both
      // gamma ratios still use the original output's power.
      if (g->P_Q[k] > 1.5f * g->P_M[k]) {
        Q[2 * k] = M[2 * k];
        Q[2 * k + 1] = M[2 * k + 1];
      }
    }
  }
  // Step 1: the canceller output as the estimate of the near end.
  for (int k = 0; k < kGainBins; ++k) {
    gamma[k] = g->P_M[k] / (g->P_Q[k] + 1e-10);
    const double xi = std::max(kAlpha * static_cast<double>(g->Xi1[k]) +
                                   (1.0 - kAlpha) * std::max(gamma[k] - 1.0, 0.0),
                               lsa::kXiMin);
    w[k] = lsa::wiener(xi);
    v[k] = w[k] * gamma[k];
  }
  lsa::select(w, v, kGainBins, g1, opt.e1);
  // Step 2: what step 1 leaves of the output is the residual echo.
  for (int k = 0; k < kGainBins; ++k) {
    // Must be stored before gamma is overwritten below for step 2; it is the memory that the next
    // frame's step 1 weighs by 0.85.
    g->Xi1[k] = static_cast<float>(g1[k] * g1[k] * gamma[k]);
    const float a = g->smoothing[k];
    // (1 - g1) M is the near-end estimate. With g1 = 0.25, M = 4 and Q = 3.5 it is 3, leaving 0.5
    // as residual echo, or 0.25 in power.
    const float dr = Q[2 * k] - (1.0f - g1[k]) * M[2 * k];
    const float di = Q[2 * k + 1] - (1.0f - g1[k]) * M[2 * k + 1];
    g->P_D[k] = a * g->P_D[k] + (1.0f - a) * sq(dr, di);
    gamma[k] = g->P_Q[k] / (g->P_D[k] + 1e-10);
    const double xi = std::max(kAlpha * static_cast<double>(g->Xi2[k]) +
                                   (1.0 - kAlpha) * std::max(gamma[k] - 1.0, 0.0),
                               lsa::kXiMin);
    w[k] = lsa::wiener(xi);
    v[k] = w[k] * gamma[k];
  }
  lsa::select(w, v, kGainBins, g->G, opt.e1);
  // Taken before the coherence weighting, so that weighting does not feed back into the next
  // frame's estimate.
  for (int k = 0; k < kGainBins; ++k) g->Xi2[k] = static_cast<float>(g->G[k] * g->G[k] * gamma[k]);

  if (opt.coherence) {
    for (int k = 0; k < kGainBins; ++k) {
      const float er = Q[2 * k], ei = Q[2 * k + 1], mr = M[2 * k], mi = M[2 * k + 1];
      // Updated even while the flag is clear, so the averages are current when it turns on.
      g->Qe[k] = 0.8f * g->Qe[k] + 0.2f * sq(er, ei);
      g->Qm[k] = 0.8f * g->Qm[k] + 0.2f * sq(mr, mi);
      g->Cr[k] = 0.8f * g->Cr[k] + 0.2f * (er * mr + ei * mi);
      g->Ci[k] = 0.8f * g->Ci[k] + 0.2f * (ei * mr - er * mi);
      const double cr = g->Cr[k], ci = g->Ci[k];
      const double coh = (cr * cr + ci * ci) / (static_cast<double>(g->Qm[k]) * g->Qe[k] + 1e-10);
      if (g->coherence_flag) g->G[k] = g->G[k] * static_cast<float>(std::min(1.0, coh));
    }
  }
  return true;
}

void repair_channel(float* Q1, const float* Q0, const float* M1) {
  for (int k = 0; k < kGainBins; ++k) {
    const float m = sq(M1[2 * k], M1[2 * k + 1]);
    // Compares the powers of this frame, without smoothing, and substitutes the weaker candidate.
    // With Q1 at 8, M1 at 4 and Q0 at 3, 8 exceeds 6 and the bin comes from Q0; on a tie it comes
    // from M1.
    if (sq(Q1[2 * k], Q1[2 * k + 1]) > 1.5f * m) {
      const float* src = m > sq(Q0[2 * k], Q0[2 * k + 1]) ? Q0 : M1;
      Q1[2 * k] = src[2 * k];
      Q1[2 * k + 1] = src[2 * k + 1];
    }
  }
}

}  // namespace qk::echo
