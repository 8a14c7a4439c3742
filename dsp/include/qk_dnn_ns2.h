// DNN mask noise suppressor, type 2: one 16 kHz frame (161 bins of a
// 320-point spectrum) gives a speech mask from a convolutional-recurrent
// network (input convolution, six strided convolutions, two LSTM layers of
// 64 units, six transposed convolutions with skips, sigmoid) and per-bin
// gains from the band post-filter, which takes the mask as its evidence.
// The speech engines export it as dnn_ns_reset / dnn_ns_set_param /
// dnn_ns_run; log lines go to the writer given at reset.
#pragma once
#include <cstdint>

#include "qk_band_postfilter.h"

namespace qk::dnn {

inline constexpr int kDnn2Bins = 161;
inline constexpr int kDnn2Layers = 6;
inline constexpr int kDnn2Units = 64;
inline constexpr int kDnn2Gates = 4 * kDnn2Units;

// Geometry of the type-2 network.
inline constexpr int kDnn2EncWidth[kDnn2Layers + 1] = {161, 81, 41, 21, 11, 5, 2};
inline constexpr int kDnn2EncChannels[kDnn2Layers + 1] = {8, 8, 8, 16, 16, 16, 32};
inline constexpr int kDnn2EncPad[kDnn2Layers] = {1, 1, 1, 1, 0, 0};
inline constexpr int kDnn2DecWidth[kDnn2Layers + 1] = {2, 5, 11, 21, 41, 81, 161};
inline constexpr int kDnn2DecChannels[kDnn2Layers + 1] = {32, 16, 16, 16, 8, 8, 1};
inline constexpr int kDnn2DecStart[kDnn2Layers] = {2, 2, 1, 1, 1, 1};
inline constexpr int kDnn2InKernel = 7;

// Weight tables, row-major float32 (shapes as written by the training
// kit's exporter, tools/train/nets/dnn_mask.py).
struct Dnn2Tables {
  const float* in_w;  // 7 x 8, [tap][channel]
  const float* in_b;  // 161 x 8
  const float* enc_w[kDnn2Layers];      // 3 Cin x Cout, row = tap * Cin + channel
  const float* enc_b[kDnn2Layers];      // Wout x Cout
  const float* enc_scale[kDnn2Layers];  // Wout x Cout
  const float* enc_shift[kDnn2Layers];  // Wout x Cout
  const float* lstm_w_in[2];            // 256 x 64
  const float* lstm_w_rec[2];           // 256 x 64
  const float* lstm_b[2];               // 256
  const float* dec_w[kDnn2Layers];      // 6 Cin x Cout, row = tap * 2 Cin + channel (input, then skip)
  const float* dec_b[kDnn2Layers];      // Wout x Cout
  const float* dec_scale[kDnn2Layers];
  const float* dec_shift[kDnn2Layers];
};

// The tables built into the library (dnn_ns2_weights.cpp), the speech
// engines' set.
const Dnn2Tables& dnn2_builtin_tables();

// qorvak_litenr's own set (dnn_ns2_litenr_weights.cpp): trained to keep
// high voices in loud noise, which the engines' set mutes.
const Dnn2Tables& dnn2_litenr_tables();

inline constexpr int kDnn2ColsSize = 10000;
inline constexpr int kDnn2TensorSize = 161 * 32;
inline constexpr int kDnn2UpsampleSize = 163 * 32;

// Plain memory owned by the embedding object; dnn2_reset before use.
struct DnnNsState {
  float cols[kDnn2ColsSize];                     // im2col of the current layer
  float enc_out[kDnn2Layers][kDnn2TensorSize];   // activated encoder outputs (skips)
  float features[kDnn2Bins];
  float layer[2][kDnn2TensorSize];               // input convolution and decoder outputs
  float gate_in[kDnn2Gates], gates[kDnn2Gates];
  float h1[kDnn2Units], h2[kDnn2Units], s1[kDnn2Units], s2[kDnn2Units];
  float lstm_x[2 * 32];
  float mask[kDnn2Bins];
  float upsampled[kDnn2UpsampleSize];
  int64_t sample_rate;
  FB_NS post;
  float* mask_out;       // the 161 mask values
  float* post_gain_out;  // the post-filter gains, one per bin of the hop
  // Installed by the reset; tests may point it at other tables afterwards.
  const Dnn2Tables* tables;
  LogFn log;
  int32_t usable;          // the last reset had a supported rate
  int32_t refusal_logged;  // a refused frame has been logged since
};

// 8000: logs "unsupport 8k samplerate" and changes nothing. Otherwise
// clears the network, installs the tables (the built-in ones when null),
// points mask_out at the mask and resets the post-filter for the rate;
// rates other than 16000, 32000 and 48000 are logged and leave the state
// refusing frames until a reset with a supported rate. Always ends with
// the line "dnn type 2".
void dnn2_reset(DnnNsState* s, int samplerate, const Dnn2Tables* tables, LogFn log);

// The post-filter's parameter setter; nothing at 8000 Hz.
void dnn2_set_param(DnnNsState* s, int samplerate, int type, float value);

// One frame: the mask from spec1 + spec2 (161 bins), spec1 copied into out
// (rate / 100 + 1 bins; out may be spec1), then the post-filter gains.
// Returns 1; 0 when the network produced NaN and was reset (the mask is all
// ones) or the frame was refused (no supported rate, missing arrays). At
// 8000 Hz returns 1 at once.
int dnn2_run(DnnNsState* s, int samplerate, const float* spec1, const float* spec2, float* out);

}  // namespace qk::dnn
