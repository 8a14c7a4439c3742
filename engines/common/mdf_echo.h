// The MDF echo canceller of the two-microphone engines: per microphone a
// short two-path filter on every frame and a long one while the far end is
// active, then the residual-echo suppressor, which keeps per bin the
// smaller of the two residuals, estimates one gain curve from microphone 0
// and applies it with a floor to both microphones. 16 kHz, 2 x 160 planar
// frames, two references, samples on the 16-bit scale.
//
// The suppressor also has a single form (one canceller output, no bin
// choice) for the speech engine's alternative canceller.
#pragma once

#include <cstdint>

#include "mdf_core.h"
#include "qk_lsa.h"
#include "residual_gain.h"
#include "speex_fft.h"

// Residual-echo suppressor: two-canceller form (microphone, short-filter
// and long-filter outputs, switch, gain output) and single form
// (microphone and linear output).
struct ResidualEchoState {
  QorvakFftSetup* fft;
  qk::lsa::E1Fn e1;
  float mic_hist[2][160];
  float out_hist[2][160];
  float long_hist[2][160];
  float overlap[2][160];
  // Its per-bin smoothing factors are the double-talk setting.
  qk::echo::ResidualGain est;
  // Working memory of one frame.
  float frame[320];
  float M[2][161 * 2];
  float Q[2][161 * 2];
  float R[2][161 * 2];
};

// Start values (smoothing 0.3 in every bin); makes the transform unless it
// has one (a reset keeps it).
void residualEcho_init(ResidualEchoState* st, qk::lsa::E1Fn e1);
void residualEcho_release(ResidualEchoState* st);
void residualEcho_process(ResidualEchoState* st, const float* mic, float* out, const float* longout,
                          uint8_t on, float floor, float* gain);
void residualEcho_process(ResidualEchoState* st, const float* mic, float* out, float floor);
// Q, M: 161 complex bins of channel 0; Q may be changed.
void residualEcho_gain(ResidualEchoState* st, float* Q, const float* M, bool replace);

// What differs between the engines that run the canceller.
struct MdfEchoSettings {
  int short_blocks;
  int long_blocks;
  bool long_logs;       // the long filters also log their divergence reset
  double rer_guard;     // added to See in the residual-to-error ratio
  qk::lsa::E1Fn e1;     // exponential integral of the suppressor's gain
  float residual_min;   // gain floor at creation and after every reset
};

struct MdfEcho {
  qk::echo::MdfFilter* short_filter[2];
  qk::echo::MdfFilter* long_filter[2];
  ResidualEchoState residual;
  MdfEchoSettings settings;
  uint8_t nlp_enabled;
  float residual_min;
  float longout[2][160];
};
// Null and "aec Init error\n" in the engine log when memory is short.
MdfEcho* mdfEcho_create(const MdfEchoSettings& settings);
// Filters and suppressor back to their start values, the floor to the
// settings' value; the switch and the transforms stay.
void mdfEcho_reset(MdfEcho* st);
void mdfEcho_free(MdfEcho* st);  // null is ignored
// mic, ref, linear_out, out: 2 x 160 planar; gain: 161. Returns 1.
int mdfEcho_process(MdfEcho* st, const float* mic, const float* ref, float* linear_out, float* out, float* gain,
                    int far_active);
