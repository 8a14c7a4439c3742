// Multidelay block frequency-domain (MDF) adaptive filter with a
// foreground/background pair, shared by the engines' echo cancellers.
// C microphones share one reference history and one step control; K
// references; M blocks of L samples (160 unless set; N = 2 L transforms). Spectra
// are in the packed real layout of qk::pfft (N values: DC, re/im pairs of
// bins 1..159, Nyquist), forward scaled by 1/N, inverse unscaled.
//
// What differs between the cancellers is an option: output from the
// background estimate or from the foreground with a cross-fade, the leak
// estimate fixed at 1 or tracked, the adaptation cap and denominator, the
// constraint schedule, the far-end energy counted once or twice, 16-bit
// saturating input and output, the guard of the residual-to-error ratio and
// the divergence line.
#pragma once

#include <cstdint>

#include "qk_packedfft.h"

namespace qk::echo {

enum class ConstraintSchedule {
  // Block 0 and block j when (count + 2) mod (M - 1) = j + 1: blocks
  // M - 2 and M - 1 are never constrained.
  kShiftedRotation,
  // Block 0 and block 1 + (count mod (M - 1)).
  kCountRotation,
};

struct MdfOptions {
  int mics = 1;
  int refs = 2;
  int blocks = 6;
  int frame = 160;  // block length L; transforms of 2 L
  bool foreground_output = false;  // false: the background estimate, no cross-fade
  bool track_leak = false;         // false: leak estimate fixed at 1
  float cap = 0.2f;                // r = min(leak Yf, cap (Rf + 1))
  bool denominator_product = false;  // (Rf + 1)(power + 10) instead of (Rf + 1) power + 10
  ConstraintSchedule schedule = ConstraintSchedule::kShiftedRotation;
  bool far_energy_twice = false;   // Sxx counted again after the divergence test
  bool saturate16 = false;         // 16-bit input (truncated), rounded and clipped output, saturation hold
  // Proportional step of block j from the N-value slices p M + j of W read
  // as one flat array (p < C K) instead of the slices of block j; the two
  // agree when C K = 1.
  bool flat_prop = false;
  double rer_guard = 1e-26;        // added to See in the residual-to-error ratio
  const char* divergence_line = nullptr;  // logged on a divergence reset; null: silent
  // Names the echo-estimate spectrum in one "ifft error: <tag>" line per
  // bin that is not a number; null: not checked.
  const char* nan_tag = nullptr;
};

inline constexpr int kMdfFrame = 160;
inline constexpr int kMdfWindow = 320;
inline constexpr int kMdfBins = 161;
inline constexpr const char* kMdfResetLine =
    "The echo canceller started acting funny and got slapped (reset). It swears it will behave now.";

struct MdfFilter;

// Null when memory or the transform cannot be had (nothing is logged).
MdfFilter* mdf_create(const MdfOptions& opt);
void mdf_free(MdfFilter* f);  // null is ignored
// Start values, keeping the transform.
void mdf_reset(MdfFilter* f);

enum class MdfResult { kOk, kReset };

// One frame: mic[c] and out[c] (c < mics) and far[k] (k < refs), 160
// samples each. kReset when the filter diverged and went back to its start
// values in this frame (the output written before stands).
MdfResult mdf_process(MdfFilter* f, const float* const* mic, const float* const* far, float* const* out);

// Inspection for tests and owners.
const MdfOptions& mdf_options(const MdfFilter* f);
int mdf_frame_count(const MdfFilter* f);
int mdf_divergence_count(const MdfFilter* f);
int mdf_adapted(const MdfFilter* f);
// Background and foreground weights of microphone c, reference k, block j
// (N packed values).
const float* mdf_background(const MdfFilter* f, int c, int k, int j);
const float* mdf_foreground(const MdfFilter* f, int c, int k, int j);
// Leak estimate (1 unless tracked).
float mdf_leak(const MdfFilter* f);
// Whether block j is constrained in the frame with the given count.
bool mdf_constrains(const MdfOptions& opt, int frame_count, int j);
// Test hooks: the background and foreground weights of microphone c,
// reference k, block j.
float* mdf_background_mut(MdfFilter* f, int c, int k, int j);
float* mdf_foreground_mut(MdfFilter* f, int c, int k, int j);

}  // namespace qk::echo
