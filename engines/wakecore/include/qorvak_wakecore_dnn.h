// qorvak_wakecore's LSTM mask estimator and STFT framing exports (C++
// callers; the records are plain memory owned by the caller). Nothing in
// the system calls them from outside the library.
//
// DnnNsState: reset before use; after each dnn_ns_run, cnn_mask points at
// the mask (161 values, 81 at 8 kHz) and band_gain at the post stage's
// gains. Spectra are interleaved (real, imaginary) float pairs.
#pragma once

#include <stdint.h>

#include "qorvak_wakecore.h"
#include "stft_framing.h"

namespace qk::wake {
struct LstmNsTables;
}  // namespace qk::wake

// The estimator's record; the caller owns the memory and resets it before
// use.
struct DnnNsState {
  float scratch[2 * 256];  // gate computations
  float h[4][64];
  float c[4][64];
  float features[161];
  float mean_slow[161];
  float mean_fast[161];
  float work[2][161];  // magnitudes and blended means
  float mask[161];
  int32_t bins8;   // 81 after an 8 kHz reset, else 1
  int32_t bins16;  // 161 after any other reset, else 1
  uint64_t sample_rate;
  // Post stage: noise decays of four bands (Q15), four sensitivities (Q14).
  int16_t post_settings[8];
  float post_gain[481];
  float* cnn_mask;
  float* band_gain;
  // Installed by the reset; tests may point them at other tables.
  const qk::wake::LstmNsTables* tables16;
  const qk::wake::LstmNsTables* tables8;
};

extern "C" {

// 8000: the 81-bin network; any other rate the 161-bin one (16000, 32000,
// 48000 silently, others logged). Logs "dnn type 1".
QK_WAKECORE_API void dnn_ns_reset(DnnNsState* state, int samplerate);
// Mask from spectrum + aux (161 bins, 81 at 8000; interleaved re, im);
// out (may be spectrum or null) receives the first rate / 100 + 1 bins of
// spectrum. Returns 1, or 0 when the mask came out NaN (the network is
// reset and the mask is all ones).
QK_WAKECORE_API int dnn_ns_run(DnnNsState* state, int samplerate, const float* spectrum, const float* aux,
                               float* out);
// Types 0-3: band noise decays (value x 32767), 4-7: sensitivities (value
// x 16383); the mask does not depend on them.
QK_WAKECORE_API void dnn_ns_set_param(DnnNsState* state, int samplerate, int type, float value);

// The STFT framing of the speech engines (stft_framing.h).
QK_WAKECORE_API void feature_set_sample_rate(QorvakFeature* f, int rate);
QK_WAKECORE_API void feature_reset(QorvakFeature* f, int rate);
QK_WAKECORE_API int feature_push_one_frame(QorvakFeature* f, const float* x);
QK_WAKECORE_API void feature_apply_mask(QorvakFeature* f, const float* mask, int zero_nyquist, float exponent);
QK_WAKECORE_API int feature_pop_one_frame(QorvakFeature* f);
QK_WAKECORE_API void feature_apply_win(QorvakFeature* f, float* x);
QK_WAKECORE_API void synthetic_set_sample_rate(SyntheticState* s, int rate);
QK_WAKECORE_API void synthetic_reset(SyntheticState* s, int rate);
QK_WAKECORE_API void synthetic_write(SyntheticState* s, const float* y);

}  // extern "C"
