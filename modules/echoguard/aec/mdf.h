// Multidelay block frequency-domain adaptive filter (MDF): the linear stage
// of the echo canceller. For each block of n samples it predicts the echo of
// the far end with M filter blocks of N = 2n spectral weights and subtracts
// it from the near end. Single microphone, single loudspeaker, float samples
// at 16-bit scale. Transforms are qk::pfft's packed real FFT (forward scaled
// by 1/N); the spectra the filter keeps (far spectra X, weights W) are held
// split, n + 1 real parts then n + 1 imaginary parts, each padded to a
// multiple of four, so that the per-bin loops vectorise.
#pragma once

#include <stddef.h>

#include "qk_packedfft.h"

namespace webrtc {

// speex_echo_ctl requests.
inline constexpr int kMdfGetFrameSize = 3;
inline constexpr int kMdfSetSamplingRate = 24;
inline constexpr int kMdfGetSamplingRate = 25;
inline constexpr int kMdfGetImpulseResponseSize = 27;
inline constexpr int kMdfGetImpulseResponse = 29;

// The state is owned by the canceller core; its suppression stage reads the
// energy of each weight block and keeps its divergence run counter here.
struct MdfState {
  int n = 0;  // block size
  int N = 0;  // FFT length
  int M = 0;  // filter blocks
  int P = 0;  // bins n + 1, padded to a multiple of 4
  int S = 0;  // one split spectrum: P real parts, then P imaginary parts
  int mdf_calls = 0;
  int adapted = 0;
  int saturation_hold = 0;  // blocks whose update is skipped
  int run_counter = 0;      // extreme-divergence run of the suppression stage
  int sample_rate = 8000;
  float spec_smooth = 0.0f;
  float corr_rate = 0.0f;
  float adapt_sum = 0.0f;
  float leak = 0.0f;

  qk::pfft::Plan* fft = nullptr;
  float* e = nullptr;  // N each, time domain
  float* x = nullptr;
  float* y = nullptr;
  float* scratch = nullptr;
  float* packed = nullptr;     // N, a spectrum in the transform's layout
  float* near_emph = nullptr;  // n
  float* E = nullptr;          // S, error spectrum
  float* Y = nullptr;          // S, echo estimate spectrum
  float* X = nullptr;          // M x S far spectra, ring: block j at (x_head + j) % M
  int x_head = 0;
  float* W = nullptr;          // M x S weights, block j at j x S
  float* w_energy = nullptr;   // M: sum of squares of each weight block
  float* far_power = nullptr;  // P each
  float* step = nullptr;
  float* err_power = nullptr;
  float* echo_power = nullptr;
  float* far_block_power = nullptr;
  float* err_power_avg = nullptr;
  float* echo_power_avg = nullptr;
  float corr_ey = 1.0f;
  float corr_yy = 1.0f;
  float* block_step = nullptr;  // M
  float far_mem = 0.0f;
  float near_mem = 0.0f;
  float out_mem = 0.0f;
  float preemph = 0.9f;
  bool fault_logged = false;  // the non-finite-state reset is logged once

  float* memory = nullptr;  // one allocation behind all the arrays above
  size_t memory_floats = 0;
};

// Far spectrum of filter block j (j = 0 is the newest), split layout.
inline const float* mdf_far_block(const MdfState* st, int j) {
  return st->X + ((st->x_head + j) % st->M) * st->S;
}

// Sum of squares of the N weights of filter block j (the same in the split
// and the transform's layout).
inline float mdf_block_energy(const MdfState* st, int j) { return st->w_energy[j]; }

// Builds a state for blocks of n samples (n even, 2n a length qk::pfft
// supports) and a filter of filter_length samples. Null when n or
// filter_length is not positive or memory runs out.
MdfState* mdf_state_create(int n, int filter_length);
void mdf_state_destroy(MdfState* st);  // null is ignored

// Cancels the echo of one block: out[i] = near[i] minus the echo predicted
// from far, rounded to integers and limited to 16 bits. A non-zero reset
// flag clears the filter weights before the echo estimate and is set to 0.
// Should the state turn non-finite (samples far outside 16-bit scale), the
// adaptive state starts afresh and out is zero for that block.
void mdf_cancel_block(MdfState* st, const float* near, const float* far, float* out,
                      int* reset_flag_1, int* reset_flag_2);

// Control requests kMdf*: 0, or -1 for an unknown request (with a warning
// line on stderr) and for a null state or pointer.
int speex_echo_ctl(MdfState* st, int request, void* ptr);

}  // namespace webrtc
