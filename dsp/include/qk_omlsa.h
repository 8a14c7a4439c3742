// OM-LSA spectral noise suppressor with IMCRA noise estimation, for one
// channel of 50 Hz bins (161 at 16 kHz, 481 at 48 kHz). The constants that
// differ between its users live in OmlsaParams; everything else (the
// detection constants, the windows, the low-band and tonal rules, the
// frame term) is common.
#pragma once
#include <cstdint>

#include "qk_lsa.h"

namespace qk::omlsa {

inline constexpr int kMaxBins = 481;
inline constexpr int kSlots = 8;
inline constexpr int kGlobalTaps = 31;

using LogFn = void (*)(const char* format, ...);

struct OmlsaParams {
  int32_t bins;          // 161 or 481
  float alpha_s;         // time smoothing of S and S~
  float floor;           // guard under every division
  float spectral_floor;  // out = in * max(G, spectral_floor); 0: none
  lsa::E1Fn e1;          // exponential integral E1
  // The global term and the tonal rule with the adaptive gain floor; off
  // means Pglobal is left out and the floor is G_min everywhere.
  int32_t global_on;
  int32_t tonal_on;
  float eta_min;  // a-priori SNR floor (-18 dB)
  float G_min;    // gain floor (-18 dB)
  LogFn log;  // where a restart of a broken state is reported; may be null
  // Last bin whose gain floor takes the minimum of the noise estimate over
  // the bin and its neighbours three bins away (from bin 3 on).
  int32_t floor_min_hi;
};

// The two-microphone engine's suppressor (GSL's E1, floors 1e-26,
// spectral floor 0.3).
OmlsaParams voxcore2_params();
// The four-microphone engine's noise-suppression object (floors 1e-10,
// spectral floor 0.1).
OmlsaParams quad_params();
// The classic noise-reduction module (481 bins, alpha_s 0.95, floors 1e-10,
// no spectral floor, E1 from expint_ei).
OmlsaParams classic_params();

// Allocated whole, no pointers inside apart from the parameter record's
// functions. Arrays are sized for the largest bin count; only the first
// `bins` entries are used.
struct OmlsaState {
  OmlsaParams p;
  int64_t frame_count;
  float lambda_d[kMaxBins];
  int32_t smooth_mode;
  int32_t V;
  float zeta0, Bmin, gamma0, gamma1;
  int32_t band_upper, band_lower;
  float P_min;
  float local_max, local_min, global_max, global_min, frame_max, frame_min;
  float peak_max, peak_min;
  float q_max;
  float peak;
  float alpha_d, alpha, alpha_xi, alpha_long;
  float eta_min, G_min;
  float DD[kMaxBins];
  float b[3];
  float Ysm[kMaxBins];
  float S[kMaxBins], St[kMaxBins];
  float lambda_t[kMaxBins];
  float Smin[kMaxBins], Smin_sw[kMaxBins];
  float Stmin[kMaxBins], Stmin_sw[kMaxBins];
  float Nlong[kMaxBins];
  int32_t sub_count;
  float SW[kSlots][kMaxBins], SWt[kSlots][kMaxBins];
  float zeta_sm[kMaxBins];
  float zeta_frame_prev;
  float local_win[3];
  float global_win[kGlobalTaps];
  int32_t low_lo, low_hi;
  int32_t restart_logged;
};

// Null (and "array omlsa Init error\n" through p.log) when out of memory.
OmlsaState* create(const OmlsaParams& p);
// Every initial value; the parameter record is kept.
void init(OmlsaState* st, const OmlsaParams& p);
void destroy(OmlsaState* st);
// One spectrum: in and out hold p.bins complex bins (re, im) and may be
// the same array; gain receives p.bins values in 0..1. Returns 1.
int process(OmlsaState* st, const float* in, float* out, float* gain);

// Full linear convolution: y (n + m - 1) = x (n) * h (m).
void conv(const float* x, const float* h, int n, int m, float* y);

}  // namespace qk::omlsa
