// Time-frequency generalized sidelobe canceller of qorvak_classicnr: two
// microphones at 48 kHz, 480 new samples each per frame, one 481-bin
// spectrum out (a fixed beam minus what an NLMS filter per bin predicts
// from the blocking signal). The five functions are exported by the
// module library under these names.
#pragma once

#include "SpxFft.h"
#include "qk_export.h"

namespace qk::classicnr {
inline constexpr int kGscHop = 480;
inline constexpr int kGscFft = 960;
inline constexpr int kGscBins = 481;
}  // namespace qk::classicnr

struct TfGscState {
  qk::common::SpxSetup* fft_setup;
  float window[qk::classicnr::kGscBins];  // half of the periodic square-root Hann window of 960
  float history[2][qk::classicnr::kGscHop];
  float mic_distance;
  float steer[2][2 * qk::classicnr::kGscBins];       // a_c[j]
  float fbf_weight[2][2 * qk::classicnr::kGscBins];  // W_c[j]
  float block[2][2 * qk::classicnr::kGscBins];       // B_c[j]
  float mu;
  float beta;
  float in_power[qk::classicnr::kGscBins];
  float anc[2 * qk::classicnr::kGscBins];  // H[j]
  float alpha_y12;
  float look_angle;  // radians
  float phase_table[qk::classicnr::kGscBins];
  float hnlFbIdx;
  float gamma;
  // Working memory of one frame.
  float frame[qk::classicnr::kGscFft];
  float spec[2][2 * qk::classicnr::kGscBins];
};

// New state as after a reset, or null when memory runs out.
QK_API TfGscState* tfgsc_init(void);
// Settings in order: microphone distance (m), alpha_y12, look angle
// (degrees), gamma, hnlFbIdx; a value outside its range (0..1, or 0..90
// degrees) is replaced by its default. Null arguments are ignored.
QK_API void tfgsc_config(TfGscState* st, const float* settings);
// Back to the state of tfgsc_init; the FFT setup stays.
QK_API void tfgsc_reset(TfGscState* st);
QK_API void tfgsc_free(TfGscState* st);
// in: 480 samples of microphone 0, then 480 of microphone 1; out: 481
// complex bins. Returns 1 (0 for a null argument).
QK_API int gsc_process(TfGscState* st, const float* in, float* out);
