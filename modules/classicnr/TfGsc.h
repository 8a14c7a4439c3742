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
  // Per bin, the suppressor's gain of the frame before (0 until it
  // reports): how much of the bin it took for the talker.
  float kept[qk::classicnr::kGscBins];
  // The talker's relative transfer function from microphone 0 to 1, from
  // frames the suppressor kept: cross power X1 conj(X0) and power |X0|^2,
  // smoothed.
  float talker_cross[2 * qk::classicnr::kGscBins];
  float talker_power[qk::classicnr::kGscBins];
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
// The suppressor's gains of the last frame, which steer the beamformer.
// The broadside steering (all phasors about 1) only matches a talker whose
// sound is alike on both microphones; any other difference (a delay, a
// level, the room) leaks the talker into the blocking signal, where a
// filter adapting on it subtracts the talker from the beam. So the
// talker's transfer from microphone 0 to 1 is learnt where the suppressor
// kept speech and steers the beam and the blocking signal (the beam then
// passes the talker as microphone 0 hears it), and H learns only where
// the suppressor found noise, never beyond |H| = 1. Without gains the
// beamformer works as before: broadside, H adapting everywhere. Null
// arguments are ignored.
QK_API void tfgsc_set_suppressor_gains(TfGscState* st, const float* gains);
// in: 480 samples of microphone 0, then 480 of microphone 1; out: 481
// complex bins. Returns 1 (0 for a null argument).
QK_API int gsc_process(TfGscState* st, const float* in, float* out);
