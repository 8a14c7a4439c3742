// Processing blocks of the keyword engine, each a plain record: create
// (null and a log line when memory is short), init (also the engine's
// reset where the engine resets it), process (nothing allocated), free
// (releases everything the record owns; null is ignored). Samples are on
// the 16-bit scale held as floats; spectra are interleaved (re, im).
#pragma once

#include <cstdint>

#include "iva2.h"
#include "lstm_ns.h"
#include "mdf_echo.h"
#include "meeting_agc.h"
#include "speex_fft.h"

namespace qk::wake {

inline constexpr int kFrame = 160;
inline constexpr int kBins = 161;
inline constexpr int kBssBlock = 320;
inline constexpr int kBssBins = 321;

// Short filters of 2 blocks, long of 20, every filter logs its divergence
// reset, E1 from GSL, the residual gain floored at 0.3.
inline constexpr MdfEchoSettings kWakeMdfEcho{2, 20, true, 1e-16, &qk::lsa::e1_gsl, 0.3f};

// The shared separation at 320-sample blocks (640-point transform): the
// samples stay on the 16-bit scale, a negative discriminant is solved as
// zero, nothing is added in the solve (a singular bin resets the
// separation), no diverged flag.
inline constexpr qk::eng::IvaSettings kWakeIva{kBssBlock, 1.0f, 1.0f, 0.999f, 0.2f,
                                               qk::demix::DiscRule::NegativeAsZero, 0.0, false};

}  // namespace qk::wake

using MdfEchoState = MdfEcho;

// ---- Separation ----------------------------------------------------------

using BssState = IvaState;
// Null and "bss Init error\n" when memory is short (or the transform
// cannot be made).
BssState* arrayProcessBSS_create();
// Set-up values, also the engine's reset: alpha 0.999, gamma 0.2.
void arrayProcessBSS_init(BssState* st);
void arrayProcessBSS_free(BssState* st);
// in: 2 x 320 planar; spec_out: 2 x 321 complex; out: 2 x 320. Returns 0.
int arrayProcessBSS_process(BssState* st, float* in, float* spec_out, float* out);

// ---- Beamformer ------------------------------------------------------------

struct BeamState {
  uint64_t frame_count;
  float factor;  // forgetting of the noise inverse
  QorvakFftSetup* fft;
  float hist[2][qk::wake::kFrame];
  float overlap[qk::wake::kFrame];
  float P[qk::wake::kBins][8];  // inverse noise covariance, row-major complex 2x2
  float R[qk::wake::kBins][8];  // accumulated speech covariance
  // Working memory of one frame.
  float frame[2 * qk::wake::kFrame];
  float X[2][2 * qk::wake::kBins];
};
BeamState* arrayProcessBeamfrom_create();  // null and "array Init error\n" when memory is short
void arrayProcessBeamfrom_init(BeamState* st);
void arrayProcessBeamfrom_free(BeamState* st);
// mask: 161 speech presences in 0..1; in: 2 x 160 planar; spec_out: 161
// complex; out: 160. Returns 1.
int arrayProcessBeamfrom_process(BeamState* st, const float* mask, float exponent, const float* in,
                                 float* spec_out, float* out);

// ---- Spectral suppression ------------------------------------------------

struct CnsState {
  DnnNsState dnn;
  QorvakFftSetup* fft;  // null: the input passes through
  uint8_t ns_enabled;
  float mask_min;
  float hist[qk::wake::kFrame];
  float overlap[qk::wake::kFrame];
  // Working memory of one frame.
  float frame[2 * qk::wake::kFrame];
  float scaled[2 * qk::wake::kBins];
  float zeros[2 * qk::wake::kBins];
};
CnsState* arrayProcessCNS_create();  // null and "ns Init error\n" when memory is short
void arrayProcessCNS_init(CnsState* st);
void arrayProcessCNS_free(CnsState* st);
// in, out: 160; spec_masked, spec_floored: 161 complex; mask_out: 161;
// gain is not used. Returns 0 when the suppressor ran, 1 when it passed
// the frame through (ns_enabled 0 or run 0).
int arrayProcessCNS_process(CnsState* st, const float* in, float* spec_masked, float* out, float* spec_floored,
                            float gain, float* mask_out, int run);

// ---- Gain control ----------------------------------------------------------

struct AgcState {
  MeetingAgc agc;  // transform null: the output is silence
  uint8_t agc_enabled;
};
// In the engine's namespace: the shared gain control's functions have the
// same names.
namespace qk::wake {
AgcState* meetingSpeakAGC_create();  // null and "aec Init error\n" when memory is short
// Set-up values, also the engine's reset: enabled, maximum gain 8.
void meetingSpeakAGC_init(AgcState* st);
void meetingSpeakAGC_free(AgcState* st);
// spec: 161 complex; mask, psd: 161 (psd is not read); spec_out: 161
// complex; out: 160. Returns 1.
int meetingSpeakAGC_process(AgcState* st, const float* spec, const float* mask, const float* psd, float* spec_out,
                            float* out);

}  // namespace qk::wake
