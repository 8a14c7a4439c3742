// Residual-echo suppression of the echo canceller: turns the linear-stage
// output of each 64-sample block into the suppressed output of all bands
// with a per-bin gain from the coherences of near end, error and far end,
// bounded in echo state by a two-stage log-spectral-amplitude estimate and
// raised to an overdrive that follows the deepest recent suppression. A gate
// mutes blocks that carry little besides echo. No comfort noise is added.
#pragma once

#include <stdint.h>

#include "aec_common.h"

namespace webrtc {

struct AecCore;

// Per-bin arrays hold kBinsPad values: bins 0..64 and neutral padding.
struct SuppressState {
  float err_buf[kBlockLen2];     // previous and current linear-output block
  float overlap_buf[kBlockLen];  // second half of the last inverse transform
  // Windowed far spectra, newest first: entry k = far_re/far_im[(far_head + k) % 32].
  float far_re[kFarHistoryBlocks][kBinsPad];
  float far_im[kFarHistoryBlocks][kBinsPad];
  int far_head;
  int delay_counter;
  int far_delay;  // blocks, from the filter block with the most energy
  float S_ne_re[kBinsPad], S_ne_im[kBinsPad];  // smoothed near/error cross spectrum
  float S_fn_re[kBinsPad], S_fn_im[kBinsPad];  // smoothed near/far cross spectrum
  float P_n[kBinsPad], P_e[kBinsPad], P_f[kBinsPad];
  int16_t diverged;
  int16_t near_only;
  int16_t echo_status;
  float gain_min, gain_local_min, far_avg_min;
  int new_min_flag, new_min_count;
  float overdrive_target, overdrive;
  float Q_n[kBinsPad], Q_e[kBinsPad], Q_r[kBinsPad];  // LSA smoothed powers
  float Z1[kBinsPad], Z2[kBinsPad];                  // G^2 x gamma of the previous block
  float G2[kBinsPad];                                // LSA gain of the current block
  float hb_power;                                    // smoothed high-band output power
  int gate_history[kGateHistory];                    // mute decisions, newest first
  float power_start;  // start value of P_n, P_e and P_f
};

// power_start: the value the smoothed near, error and far powers start
// from (1 keeps the first blocks' coherences low; 0 lets them follow the
// first block at once).
void suppress_init(SuppressState* s, float power_start = 1.0f);

// One block: near_ext = [previous, current] near block of band 0, far_ext =
// the far block pair, e = the linear-stage output of the block. Writes
// out_block[0 .. band_count). Reads the core's previous near blocks of the
// high bands and the MDF weights; may raise core->filter_reset_request.
void suppress_block(AecCore* core, const float* near_ext, const float* far_ext, const float* e,
                    float (*out_block)[kBlockLen], int volume);

// The stages of suppress_block, for tests. E and D: spectra (re, im) and
// the coherences and gain: kBinsPad values each, padding zero.
void lsa_gain_stage(SuppressState* s, const float* E_re, const float* E_im, const float* D_re,
                    const float* D_im);
void nlp_gain(AecCore* core, const float* coh_ne, const float* coh_fn, const float* E_re,
              const float* E_im, const float* D_re, const float* D_im, int volume, float* gain);

// The output gate of nlp_gain (echo state, more than one band): may set
// all gains to zero. Reads the LSA gains in the state and the previous near
// block of band 1.
void suppress_gate(AecCore* core, const float* E_re, const float* E_im, int volume, float* gain);

// Gain of the log-spectral-amplitude estimator for a priori SNR xi and a
// posteriori SNR gamma.
float lsa_gain(float xi, float gamma);

// The k-th smallest of v[0..n) (0 <= k < n), the value std::nth_element
// puts at v + k; reorders v. Its partitions have no data-dependent
// branches, which on a few dozen values makes it several times faster.
float kth_smallest(float* v, int n, int k);

}  // namespace webrtc
