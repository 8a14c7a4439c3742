// Processing blocks of the two-microphone engine. Each block is a plain
// record allocated whole: create (null and a log line on failure), init,
// reset (keeps its transform), free (accepts null), process.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "engine_log.h"
#include "hop_window.h"
#include "iva2.h"
#include "mdf_echo.h"
#include "mdf_core.h"
#include "meeting_agc.h"
#include "qk_dnn_ns2.h"
#include "qk_omlsa.h"
#include "residual_gain.h"
#include "speex_fft.h"
#include "spl_resampler_bank.h"
#include "webrtc_legacy_api.h"

namespace qk::vc2 {

inline constexpr int kFrame = 160;      // 10 ms at 16 kHz
inline constexpr int kFrame48 = 480;    // 10 ms at 48 kHz
inline constexpr int kBins = 161;       // 320-point spectrum
inline constexpr int kBssBlock = 640;
inline constexpr int kBssN = 1280;
inline constexpr int kBssBins = 641;

// The engine log's file, opened by the first task of the process.
inline constexpr const char* kEngineLogFile = "C:\\qorvaktest\\qorvaklog_vesperra_speech.txt";

using qk::eng::analyse_hop;
using qk::eng::sqrt_hann;
using qk::eng::synthesise_hop;

// A zeroed block record, or null and the block's log line.
template <class T>
T* alloc_block(const char* failure) {
  auto* st = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (!st) front_log_print("%s", failure);
  return st;
}

// diag times the identity, as a complex 2x2 matrix (row-major, real then
// imaginary).
void set_identity(float* m, float diag);

}  // namespace qk::vc2

// ---- Blind source separation -------------------------------------------

// The shared separation at 640-sample blocks: the 16-bit scale in and out,
// a discriminant at or below zero keeps the bin, 1e-26 in the solve, the
// diverged flag kept for the channel choice.
using BssState = IvaState;
inline constexpr qk::eng::IvaSettings kSpeechIva{640, 1.0f / 32768.0f, 32768.0f, 0.9998f, 0.2f,
                                                 qk::demix::DiscRule::KeepAtOrBelowZero, 1e-26, true};

BssState* arrayProcessBSS_create();
void arrayProcessBSS_init(BssState* st);
void arrayProcessBSS_reset(BssState* st);
void arrayProcessBSS_free(BssState* st);
// in: 2 x 640 (scaled in place), spec_out: 2 x 641 complex, out: 2 x 640.
int arrayProcessBSS_process(BssState* st, float* in, float* spec_out, float* out);

// ---- Array beamformer --------------------------------------------------

struct BeamState {
  float lambda[161];
  float mu[161];
  QorvakFftSetup* fft;
  float ana_hist[2][160];
  float syn_hist[160];
  float P[161][8];  // inverse noise covariance
  float R[161][8];  // accumulated speech covariance
  float frame[320];
  float X[2][161 * 2];
};

BeamState* arrayProcessBeamfrom_create();
void arrayProcessBeamfrom_init(BeamState* st);
void arrayProcessBeamfrom_reset(BeamState* st);
void arrayProcessBeamfrom_free(BeamState* st);
int arrayProcessBeamfrom_process(BeamState* st, const float* presence, float exponent, const float* mics,
                                 float* out_spec, float* out);

// ---- Echo cancellers ---------------------------------------------------

// The MDF canceller as this engine runs it: 6 and 30 blocks, only the
// short filters log a divergence reset, E1 through expint_ei, floor 0.5.
inline constexpr MdfEchoSettings kSpeechMdfEcho{6, 30, false, 1e-26, &qk::lsa::e1_from_ei, 0.5f};
inline MdfEcho* mdfEcho_create() { return mdfEcho_create(kSpeechMdfEcho); }

inline constexpr int kAltBlocks = 10;
struct AecNlp {
  QorvakFftSetup* fft;
  float ref_hist[2][160];
  float P_E[2][161];
  int32_t x_head;  // X block j at slot (x_head + j) % kAltBlocks
  float X[2][kAltBlocks][161 * 2];
  float P[2][2][kAltBlocks][161];
  float W[2][2][kAltBlocks][161 * 2];
  float S_mic;
  float S_err;
  ResidualEchoState residual;
  float residual_min;
  int32_t fault_logged;
  // Working memory of one frame.
  float r[2][160];
  float x[2][160];
  float frame[320];
  float Y[161 * 2];
  float E[161 * 2];
  float Phi[161 * 2];
  float Psum[161];
};
AecNlp* aecNlp_create();
void aecNlp_init(AecNlp* st);
void aecNlp_reset(AecNlp* st);
void aecNlp_free(AecNlp* st);
int aecNlp_process(AecNlp* st, const float* ref, const float* mic, float* linear_out, float* out, int far_active);

// ---- Noise suppression and gain control ------------------------------

// Combined noise suppressor (one channel): mask mode 1, OM-LSA mode 2,
// phase-coherence mode otherwise.
struct CnsState {
  qk::dnn::DnnNsState dnn;
  qk::omlsa::OmlsaState* omlsa;  // null: the OM-LSA mode is unavailable
  QorvakFftSetup* fft;           // null: the input passes through
  float in_hist[160];
  float side_hist[2][160];
  float gain_hist[160];
  float floored_hist[160];
  float mask_floor;
  float spacing;
  float cross_alpha;
  float cross[161 * 2];
  float sector;
  float limit[161];
  float PX[161], PY[161];
  float C[161 * 2];
  float coh_alpha;
  // Working memory of one call.
  float coh[161];
  float frame[320];
  float X[161 * 2], X0[161 * 2], X1[161 * 2], Xs[161 * 2], zeros[161 * 2];
};
// The outputs the engine keeps from one suppressor frame.
struct CnsOutput {
  float gain_signal[160];
  float gain_spec[161 * 2];
  float floored_spec[161 * 2];
  float mask[161];
  float floored_signal[160];
};
CnsState* arrayProcessCNS_create();
void arrayProcessCNS_init(CnsState* st);
void arrayProcessCNS_reset(CnsState* st);
void arrayProcessCNS_free(CnsState* st);
// side: 2 x 160 planar; in: 160; spectra 161 complex; signals 160; mask
// 161. Writes only what the mode produces. Returns 0.
int arrayProcessCNS_process(CnsState* st, const float* side, const float* in, float* gain_spec, float* gain_signal,
                            float* floored_spec, float* floored_signal, float power, float* mask, int mode);
void cns_dnn_gains(CnsState* st, float power, float* gain_spec, float* gain_signal, float* floored_spec,
                   float* floored_signal, float* mask);
void cns_phase_coherence(CnsState* st, float* floored_spec, float* floored_signal);
inline int cns_process(CnsState* st, const float* side, const float* in, float power, CnsOutput* o, int mode) {
  return arrayProcessCNS_process(st, side, in, o->gain_spec, o->gain_signal, o->floored_spec, o->floored_signal,
                                 power, o->mask, mode);
}

// ---- Frame-chain helpers -----------------------------------------------

namespace qk::vc2 {

// Second-order high-pass at 100 Hz (16 kHz), in place; the memory
// restarts at zero when it turns non-finite.
void highpass(float* x, int n, float* state);
// High-shelf output equaliser, in place; same restart rule.
void equaliser(float* x, int n, float* state);

// Channel choice from the voice-activity results of one frame.
struct ChannelChoice {
  int32_t vad_count[2];
  float vad_energy[2];
  int32_t choice_made;
  int32_t selected_channel;
  int32_t switch_count;
};
void choose_channel(ChannelChoice& c, const bool voiced[2], const float energy[2]);

// Saturating conversion to 16-bit (truncation toward zero inside range).
int16_t to_int16(float x);

}  // namespace qk::vc2
