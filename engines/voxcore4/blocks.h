// Processing blocks of the four-microphone engine. Each block is a plain
// record allocated whole: create (null and a log line on failure), reset,
// free (accepts null), process.
#pragma once

#include <cstdint>

#include "engine_log.h"
#include "mdf_core.h"
#include "meeting_agc.h"
#include "qk_packedfft.h"
#include "residual_gain.h"
#include "speex_fft.h"
#include "spl_resampler_bank.h"

namespace qk::vc4 {

inline constexpr int kMics = 4;
inline constexpr int kRefs = 2;
inline constexpr int kFrame = 160;                     // 10 ms at 16 kHz
inline constexpr int kFrame48 = 480;                   // 10 ms at 48 kHz
inline constexpr int kBins = 161;                      // 320-point spectrum
inline constexpr int kMaxFrames = 5;                   // frames per beamformer block
inline constexpr int kMaxBlock = kMaxFrames * kFrame;  // L_MAX
inline constexpr int kMaxBlockBins = kMaxBlock + 1;    // K_MAX
inline constexpr int kMaxFft = 2 * kMaxBlock;

// The engine log's file, opened by the first task of the process.
inline constexpr const char* kEngineLogFile = "C:\\qorvaktest\\qorvaklog_vesperra_speech_4mic.txt";

// A float sample on the 16-bit scale as a 16-bit sample: toward zero,
// limited to the 16-bit range; NaN gives 0.
inline int16_t pcm16_toward_zero(float x) {
  if (x != x) return 0;
  if (x >= 32767.0f) return 32767;
  if (x <= -32768.0f) return -32768;
  return static_cast<int16_t>(x);
}

}  // namespace qk::vc4

// ---- Mask beamformer ---------------------------------------------------

// Complex values are (real, imaginary) float pairs.
struct MaskBeamformer {
  int64_t block_counter;
  qk::pfft::Plan* fft;
  int32_t frames;
  int32_t block_len;  // L = 160 frames
  int32_t fft_len;    // N = 2 L
  int32_t bins;       // K = L + 1
  int32_t frame_index;
  float window[qk::vc4::kMaxFft];
  float cur[qk::vc4::kMics][qk::vc4::kMaxBlock];
  float cur_est[qk::vc4::kMaxBlock];
  float prev[qk::vc4::kMics][qk::vc4::kMaxBlock];
  float prev_est[qk::vc4::kMaxBlock];
  float overlap[qk::vc4::kMaxBlock];
  float r_inv[qk::vc4::kMaxBlockBins][4][4][2];  // inverse noise covariance
  float cross[qk::vc4::kMaxBlockBins][4][2];     // mask-weighted X_c conj(X_0)
  float rtf[qk::vc4::kMaxBlockBins][4][2];       // relative transfer function
  float target_psd[qk::vc4::kMaxBlockBins];
  int32_t bf_mode;
  float bf_scale;
  float smooth_target[3];
  float smooth_noise[3];
  uint8_t bf_en;
  int32_t message_budget;
  bool mode_warned;
  // Working memory of one block.
  float frame[qk::vc4::kMaxFft];
  float X[qk::vc4::kMics][qk::vc4::kMaxBlockBins][2];
  float S[qk::vc4::kMaxBlockBins][2];
  float Y[qk::vc4::kMaxBlockBins][2];
  float mask[qk::vc4::kMaxBlockBins];
};

namespace qk::vc4 {
inline constexpr float kBuiltInTarget[3] = {0.999f, 0.997f, 0.995f};
inline constexpr float kBuiltInNoise[3] = {0.99f, 0.981f, 0.97f};
inline constexpr int kBeamMessageBudget = 200;
}  // namespace qk::vc4

MaskBeamformer* maskBeamformer_create();
void maskBeamformer_free(MaskBeamformer* bf);
int maskBeamformer_get_block_len(const MaskBeamformer* bf);
int maskBeamformer_set_frames(MaskBeamformer* bf, int frames);
void maskBeamformer_reset(MaskBeamformer* bf);
int maskBeamformer_build(MaskBeamformer* bf, int frames);
// mics: 4 x 160 planar; estimate: 160; spectrum_out: 801 complex;
// out: 800. 1 when this frame completed a block.
int maskBeamformer_process(MaskBeamformer* bf, const float* mics, const float* estimate, float* spectrum_out,
                           float* out);

// ---- Gain stage over the legacy AGC -------------------------------------

struct AgcWrapper {
  void* instance;
  int32_t sample_rate;
  int32_t frame_len;
  int32_t enabled;
  int16_t compression_gain_db;
  int16_t target_level_dbfs;
  uint8_t limiter_enable;
  int32_t mic_level_in;
  int32_t mic_level_out;
};

AgcWrapper* webrtc_agc_create(int32_t sample_rate);
void webrtc_agc_free(AgcWrapper* agc);
int webrtc_agc_process(AgcWrapper* agc, float* samples, int32_t len);
void webrtc_agc_reset(AgcWrapper* agc);
void webrtc_agc_set_enabled(AgcWrapper* agc, int flag);
void webrtc_agc_set_gain(AgcWrapper* agc, float gain_db);
int webrtc_agc_apply_config(AgcWrapper* agc);

// ---- Spectral gain-control state ----------------------------------------

// The meeting-speech gain-control record with an enable flag. Kept,
// configured and reset with the engine; no frame path of this engine runs
// it.
struct SpectralAgc4 {
  MeetingAgc agc;
  uint8_t enable;
};

SpectralAgc4* spectralAgc4_create();
void spectralAgc4_reset(SpectralAgc4* st);
void spectralAgc4_free(SpectralAgc4* st);

// ---- Four-microphone echo canceller --------------------------------------

// Residual-echo stage: one gain per bin estimated from channel 0 (two LSA
// steps with coherence weighting), its square root applied to all four
// channels; channel 1 is repaired first. Delays by one frame.
struct ResidualEcho4 {
  QorvakFftSetup* fft;  // null: the stage leaves the linear output as it is
  float mic_hist[qk::vc4::kMics][qk::vc4::kFrame];
  float out_hist[qk::vc4::kMics][qk::vc4::kFrame];
  float overlap[qk::vc4::kMics][qk::vc4::kFrame];
  qk::echo::ResidualGain est;  // its smoothing factors are refilled from the canceller's alpha_dtd
  // Working memory of one frame.
  float frame[2 * qk::vc4::kFrame];
  float M[qk::vc4::kMics][2 * qk::vc4::kBins];
  float E[qk::vc4::kMics][2 * qk::vc4::kBins];
};

// Linear stage: one MDF filter for the four microphones (two references,
// 32 blocks, 16-bit samples, foreground output), then the residual stage.
struct MdfEcho4 {
  uint8_t aec_en;
  uint8_t aecnlp_en;
  // Double-talk smoothing factors of the residual stage, per bin; each
  // frame clamps them to 0..1 and writes them back.
  float alpha_dtd[qk::vc4::kBins];
  qk::echo::MdfFilter* filter;
  ResidualEcho4 residual;
};

namespace qk::vc4 {
qk::echo::MdfOptions echo4_options();
}

MdfEcho4* mdfEcho_create();
// mic: 4 x 160, ref: 2 x 160, linear_out and out: 4 x 160, gain: 161.
int mdfEcho_process(MdfEcho4* st, const float* mic, const float* ref, float* linear_out, float* out, float* gain);
void mdfEcho_reset(MdfEcho4* st);
void mdfEcho_free(MdfEcho4* st);

// The residual stage in its parts: analysis of the microphones and the
// linear output (4 x 160 each), the gain estimate of channel 0 from the
// analysed spectra, and the gain's square root applied with the synthesis
// into out (4 x 160). residualEcho_process runs all three and repairs
// channel 1.
void residualEcho_analyse(MdfEcho4* st, const float* mic, const float* out);
void residualEcho_gain(MdfEcho4* st, float* E, const float* M);
void residualEcho_synthesise(MdfEcho4* st, float* out);
void residualEcho_process(MdfEcho4* st, const float* mic, float* out, float* gain);
void residualEcho_reset(MdfEcho4* st);

// ---- S1M network front end ------------------------------------------------

// Loads a ZM2 model (the path given, then the fixed locations); null when
// none loads, and the chain passes the signal at its place.
struct S1mState;
S1mState* s1m_load_model(const char* path);
// in: 160; spectrum_out: 161 complex; out: 160. 1 after a frame.
int s1m_process_frame(S1mState* st, const float* in, float* spectrum_out, float* out);
void s1m_reset(S1mState* st);
void s1m_set_enabled(S1mState* st, int flag);
void s1m_set_mask_min(S1mState* st, float x);
void s1m_free(S1mState* st);
// spectrum_in, spectrum_out: 161 complex. 1 when the network ran.
int s1m_run(S1mState* st, const float* spectrum_in, float* spectrum_out);
