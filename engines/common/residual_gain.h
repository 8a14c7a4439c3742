// Two-step log-spectral-amplitude gain of the engines' residual-echo
// stages, from the microphone spectrum M and the canceller-output spectrum
// Q of one channel (161 complex bins, interleaved re, im):
//   P_M, P_Q smoothed powers; optionally Q := M where P_Q > 1.5 P_M;
//   step 1 from gamma1 = P_M / (P_Q + 1e-10) gives G1;
//   D = Q - (1 - G1) M, P_D its smoothed power;
//   step 2 from gamma2 = P_Q / (P_D + 1e-10) gives G;
//   optionally G weighted by the smoothed Q/M coherence.
// The two-microphone stages run it with a fixed smoothing of 0.3, the
// four-microphone and keyword stages with per-bin factors set from the
// double-talk setting.
#pragma once

#include "qk_lsa.h"

namespace qk::echo {

inline constexpr int kGainBins = 161;

struct ResidualGainOptions {
  bool replace = true;     // Q := M where the output is 1.5 times the microphone
  bool coherence = false;  // G *= min(1, coherence) while the output carries power
  lsa::E1Fn e1 = &lsa::e1_from_ei;
};

struct ResidualGain {
  float P_M[kGainBins];
  float P_Q[kGainBins];
  float P_D[kGainBins];
  float Xi1[kGainBins];
  float Xi2[kGainBins];
  float G[kGainBins];
  // Weight of the previous value in P_M, P_Q, P_D; clamped to 0..1 in
  // place on every update.
  float smoothing[kGainBins];
  // Coherence statistics (used with the coherence option).
  float Qe[kGainBins];
  float Qm[kGainBins];
  float Cr[kGainBins];
  float Ci[kGainBins];
  int coherence_flag;
  bool fault_logged;
};

// Start values: powers 0, memories 1, G 0, smoothing `smoothing`.
void residual_gain_init(ResidualGain* g, float smoothing = 0.3f);
// Start values but the smoothing factors, which stay as configured.
void residual_gain_clear(ResidualGain* g);

// One frame: updates the statistics and G; may replace bins of Q (the
// caller goes on with the changed Q). Returns false when the statistics
// had turned non-finite and were set back to their start values (G is 1
// in every bin for that frame).
bool residual_gain_update(ResidualGain* g, float* Q, const float* M, const ResidualGainOptions& opt);

// Repair of a channel without a gain estimate of its own: a bin of Q1
// holding more than 1.5 times the power of its microphone M1 is taken from
// Q0 when M1 is stronger than Q0 there, else from M1.
void repair_channel(float* Q1, const float* Q0, const float* M1);

}  // namespace qk::echo
