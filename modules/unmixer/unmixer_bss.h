// Two-microphone blind source separation of the voice-separation engine:
// 20 ms blocks at 16 kHz in a 640-point STFT with 50 % overlap (321 bins).
// Per bin a 2x2 demixing matrix re-derived every block from two weighted
// covariances (each output weighted by its own energy in four overlapping
// bands), the null direction of each demixing row turned into mixing gains,
// every output bin limited to the first microphone's, overlap-add.
#pragma once

#include <cstdint>

#include "SpxFft.h"

namespace qk::unmixer {

inline constexpr int kBssHop = 320;
inline constexpr int kBssN = 640;
inline constexpr int kBssBins = kBssN / 2 + 1;  // 321, 25 Hz apart
inline constexpr int kBssDirections = 9;       // 0 .. pi in steps of pi/8
inline constexpr int kBssDirFirstBin = 19;
inline constexpr int kBssDirLastBin = 80;

// Complex 2x2 matrices row-major (m00, m01, m10, m11), each real then
// imaginary; complex vectors interleaved (real, imaginary).
struct UnmixBssState {
  uint64_t block_count;
  qk::common::SpxSetup* fft;
  float hist[2][kBssHop];
  float ola[2][kBssHop];
  float demix[kBssBins][8];
  float bf_alpha;
  // Kept from the configuration; nothing reads them.
  float bf_gamma, bf_chgamma;
  int32_t bf_chfrq_bin;
  float alpha_y12, band_edge, gamma_post, cohth;
  float cov[2][kBssBins][8];
  float dis;
  // Phasors of microphone 1 per direction and bin (microphone 0's are 1).
  float steer[kBssDirections][kBssBins][2];
  float angles[kBssDirections];
  int dir_first_bin, dir_last_bin;
  float mix_gain[4];  // c00, c01, c10, c11
  // Work areas of one block.
  float frame[kBssN];
  float X[2][2 * kBssBins];
  float Y[2][2 * kBssBins];
};

// New state for the microphone spacing dis; null (after "bss Init error"
// or "Init spx_fft error!" on standard output) when memory runs out.
UnmixBssState* bss_create(float dis);
void bss_free(UnmixBssState* st);  // also frees the FFT setup; null is ignored

// One block: in = 2 x 320 samples (microphone 0 then 1) on the 16-bit
// scale, scaled in place; z = 2 x 321 complex values receiving the output
// spectra; out = 2 x 320 samples on the 16-bit scale. Returns 0.
int arrayProcessBSS(UnmixBssState* st, float* in, float* z, float* out);

// The mixing gains of one block's two directions (degrees), as the block
// applies them: c = {c00, c01, c10, c11}, updated in place.
void bss_update_mix_gains(float theta0_deg, float theta1_deg, float* c);

}  // namespace qk::unmixer
