// Front DNN noise suppressor: PCEN-normalised magnitudes of the lowest 161
// bins go through four stacked LSTM layers and a sigmoid layer; the mask
// and the frame's spectrum then go through the full-band post filter, whose
// per-bin gains are the result.
//
// Spectra are interleaved (real, imaginary) float pairs of rate/100 + 1
// bins. Messages go to standard output as "QORVAK_NS_FRONT: <text>".
#pragma once
#include <cstdint>

#include "qk_fbns.h"

namespace qk::hostnr {

inline constexpr int kFrontBins = 161;    // network input and mask
inline constexpr int kFrontHidden = 64;   // LSTM width
inline constexpr int kFrontGates = 4 * kFrontHidden;
inline constexpr int kFrontLayers = 4;

// The network's arrays, row-major float32. Each 256-row block holds the
// gates in the order input, candidate, forget, output (64 rows each).
struct FrontNsModel {
  const float* pcen_mix;    // [161] weight of the slow smoother
  const float* pcen_alpha;  // [161] normalisation exponent
  const float* pcen_delta;  // [161] offset
  const float* pcen_root;   // [161] compression exponent
  const float* lstm_wx[kFrontLayers];  // 256 x 161, then 256 x 64
  const float* lstm_wh[kFrontLayers];  // 256 x 64
  const float* lstm_b[kFrontLayers];   // 256
  const float* out_w;                  // 161 x 64
  const float* out_b;                  // 161
};

// The set built into the module (core/front_weights.cpp, written by the
// training kit's exporter).
const FrontNsModel& front_ns_builtin_model();

// Owned by the caller; dnn_ns_reset prepares it.
struct DnnNsState {
  float scratch[kFrontGates];  // W_x x + b
  float gates[kFrontGates];    // the four gate pre-activations
  float h[kFrontLayers][kFrontHidden];
  float c[kFrontLayers][kFrontHidden];
  float pcen_out[kFrontBins];
  float ema_slow[kFrontBins];
  float ema_fast[kFrontBins];
  float work1[kFrontBins];
  float work2[kFrontBins];
  float mask[kFrontBins];
  uint64_t rate;
  int32_t n_bins;  // 161 (81 below 16 kHz)
  FB_NS_State band_filter;
  float* gains_out;  // band_filter.gains: one gain per bin of the frame
  // The frame's magnitudes: per state, so that pipelines on several
  // threads never share them.
  float features[kFrontBins];
  const FrontNsModel* model;
};

// Prepares the state for a rate with the built-in or the given model. At
// 8000 Hz only logs "unsupport 8k samplerate"; rates other than 16000,
// 32000 and 48000 are logged and leave the suppressor off (frames are
// ignored). Always ends with the line "dnn type 1".
void dnn_ns_reset(DnnNsState* state, int samplerate);
void dnn_ns_reset(DnnNsState* state, int samplerate, const FrontNsModel* model);

// One frame. x: the frame's spectrum; noise: added to x for the features
// only; x_copy: receives x and is what the post filter sees. Returns 0 when
// the network produced NaN and was reset, else 1; does nothing (returns 1)
// at 8000 Hz and for a state without a supported rate. Gains are then read
// through gains_out.
int dnn_ns_run(DnnNsState* state, int samplerate, const float* x, const float* noise,
               float* x_copy);

// A tuning word of the post filter (Qorvak_NS_set_dnn_param); nothing at
// 8000 Hz.
void dnn_ns_set_param(DnnNsState* state, int samplerate, int type, float value);

}  // namespace qk::hostnr
