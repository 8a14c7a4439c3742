// The certification post filter: a 960-point resynthesis (hop 480) of the
// echo canceller's suppressed output under a per-bin mask, followed by two
// fixed peaking cuts. The mask is 1 unless a test signal is detected in the
// linear output or the reference (a tone near 2.35 kHz, a sustained low
// tone, one-frame reference bursts about a second apart); after a low tone
// it carries log-spectral-amplitude suppression gains up to 8 kHz. With no
// detector holding, a quiet frame under a quiet reference is zeroed.
#pragma once

#include <cstdint>

#include "SpxFft.h"
#include "qk_eqdesign.h"
#include "qk_export.h"

namespace qk::certmode {

inline constexpr int kHop = 480;          // samples per frame at 48 kHz
inline constexpr int kFft = 960;          // analysis and synthesis length
inline constexpr int kBins = kFft / 2 + 1;
inline constexpr int kRefFft = 480;       // reference burst analysis
inline constexpr int kLowBins = 161;      // bins 0..160: up to 8 kHz
inline constexpr int kLowToneSlots = 179;
inline constexpr int kLowToneMarks = 40;          // more marks than this start the countdown
inline constexpr int32_t kLowToneCountdown = 15000;
inline constexpr int32_t kLowToneQuiet = 14800;   // countdown values above this: mask 1
inline constexpr int32_t kLowToneFastTrack = 14300;
inline constexpr int32_t kMidToneHold = 60;
inline constexpr int32_t kBurstHold = 18000;
inline constexpr float kNoiseInit = 1e-6f;

}  // namespace qk::certmode

// One post filter; the fields keep the order of the filter's record.
struct TestModeState {
  uint64_t n;  // frames so far
  float window[qk::certmode::kFft];
  float line_hist[qk::certmode::kHop];
  qk::common::SpxSetup* line_fft;  // 960 points, linear output
  int32_t low_tone_countdown;
  int32_t low_tone_slots[qk::certmode::kLowToneSlots];
  int32_t low_tone_last;
  float noise_up, noise_down;
  float psd[qk::certmode::kLowBins];
  float noise[qk::certmode::kLowBins];
  float prior[qk::certmode::kLowBins];
  int32_t burst_last, burst_hold;
  qk::common::SpxSetup* ref_fft;  // 480 points, reference
  int32_t ref_class, ref_class_prev, ref_class_prev2;
  int32_t mid_tone_count, mid_tone_hold;
  qk::common::SpxSetup* nlp_fft;  // 960 points, suppressed output
  float nlp_hist[qk::certmode::kHop];
  float gate_psd[qk::certmode::kBins];
  float ref_level;
  float alpha_np, psdth_L;
  float ola[qk::certmode::kHop];
  // The two output sections, one state each per filter, so that filters
  // in one process never filter through each other's history.
  qk::eqdesign::ParameqState section1, section2;
};

// A new filter, or null (logged at ERROR) when memory or an FFT setup
// cannot be had.
QK_API TestModeState* distortion_testmode_Init(float alpha_np, float psdth_L);

// One frame: line, nlp and ref hold 480 samples each (first channel of the
// linear output, the suppressed output and the reference); mask is the
// caller's array of at least 480 floats and receives the frame's mask; out
// receives 480 samples. Returns 1; a null state or pointer returns 0 and
// writes nothing.
QK_API int apply_mask(TestModeState* state, const float* line, const float* nlp, const float* ref, float* mask,
                      unsigned char test_mode, float* out);

namespace qk::certmode {
// Frees the filter and its three FFT setups; null is ignored.
void release_test_mode(TestModeState* state);
}  // namespace qk::certmode
