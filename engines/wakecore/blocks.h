// Processing blocks of the keyword engine. The echo canceller is the
// shared MDF canceller with this engine's settings; separation,
// suppression and gain control are minimal blocks behind their final
// interfaces: the separation passes its block through one block late, the
// suppressors use a mask of ones, the gain block resynthesises.
#pragma once

#include <cstdint>

#include "mdf_echo.h"
#include "speex_fft.h"

namespace qk::wake {

inline constexpr int kFrame = 160;
inline constexpr int kBins = 161;
inline constexpr int kBssBlock = 320;

// Short filters of 2 blocks, long of 20, every filter logs its divergence
// reset, E1 from GSL, the residual gain floored at 0.3.
inline constexpr MdfEchoSettings kWakeMdfEcho{2, 20, true, 1e-16, &qk::lsa::e1_gsl, 0.3f};

}  // namespace qk::wake

using MdfEchoState = MdfEcho;

// ---- Separation ----------------------------------------------------------

struct BssState {
  float alpha;
  float gamma;
  float delayed[2][qk::wake::kBssBlock];  // the previous block
};
BssState* arrayProcessBSS_create();  // null and "bss Init error\n" when memory is short
void arrayProcessBSS_init(BssState* st);
void arrayProcessBSS_free(BssState* st);
// in: 2 x 320 planar; spec_out: 2 x 161 complex (may be null); out:
// 2 x 320. Returns 0.
int arrayProcessBSS_process(BssState* st, const float* in, float* spec_out, float* out);

// ---- Spectral suppression ------------------------------------------------

struct CnsState {
  QorvakFftSetup* fft;  // null: the input passes through
  uint8_t ns_enabled;
  float mask_min;
  float hist[qk::wake::kFrame];
  float overlap[qk::wake::kFrame];
  float frame[2 * qk::wake::kFrame];
  float mask[qk::wake::kBins];
};
CnsState* arrayProcessCNS_create();  // null and "ns Init error\n" when memory is short
void arrayProcessCNS_init(CnsState* st);
void arrayProcessCNS_free(CnsState* st);
// in, out: 160; spec_masked, spec_floored: 161 complex; mask_out: 161.
// Returns 0 when the suppressor ran, 1 when it passed the frame through.
int arrayProcessCNS_process(CnsState* st, const float* in, float* spec_masked, float* out, float* spec_floored,
                            float gain, float* mask_out, int run);

// ---- Gain control ----------------------------------------------------------

struct AgcState {
  QorvakFftSetup* fft;  // null: the output is silence
  uint8_t agc_enabled;
  float max_gain;
  float overlap[qk::wake::kFrame];
  float frame[2 * qk::wake::kFrame];
};
AgcState* meetingSpeakAGC_create();  // null and "aec Init error\n" when memory is short
void meetingSpeakAGC_init(AgcState* st);
void meetingSpeakAGC_free(AgcState* st);
// spec: 161 complex; mask, psd: 161 (psd is not read); spec_out: 161
// complex; out: 160. Returns 1.
int meetingSpeakAGC_process(AgcState* st, const float* spec, const float* mask, const float* psd, float* spec_out,
                            float* out);
