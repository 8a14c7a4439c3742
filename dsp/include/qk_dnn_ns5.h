// DNN mask noise suppressor, type 5: the four-microphone engine's network
// on a 512-point grid (257 bins of 31.25 Hz at 16 kHz, hop 256). It sees
// the current and the four previous frames' features through a 3-bin x
// 5-frame input convolution, runs six strided convolutions, two LSTM layers
// of 48 units and seven transposed convolutions with skips, and gives a
// sigmoid mask. The mask belongs to the frame of two calls earlier: that
// frame's spectrum is handed back in `out`, so the caller applies the mask
// to the spectrum it was computed for. The band post-filter runs on the
// 31.25 Hz grid. Log lines go to the writer given at reset.
#pragma once
#include <cstdint>

#include "qk_band_postfilter.h"

namespace qk::dnn {

inline constexpr int kDnn5Bins = 257;
inline constexpr int kDnn5Frames = 5;
inline constexpr int kDnn5Layers = 6;
inline constexpr int kDnn5DecLayers = 7;
inline constexpr int kDnn5Units = 48;
inline constexpr int kDnn5Gates = 4 * kDnn5Units;
// Spectrum bins at 48 kHz (rate / 1000 * 16 + 1).
inline constexpr int kDnn5MaxSpecBins = 769;

// Geometry of the type-5 network. Encoder: the input convolution's output
// (129 x 8), then six layers; the decoder's layer i maps DecChannels[i] to
// DecChannels[i + 1].
inline constexpr int kDnn5EncWidth[kDnn5Layers + 1] = {129, 65, 33, 17, 9, 5, 3};
inline constexpr int kDnn5EncChannels[kDnn5Layers + 1] = {8, 8, 12, 12, 12, 16, 16};
inline constexpr int kDnn5DecWidth[kDnn5DecLayers + 1] = {3, 5, 9, 17, 33, 65, 129, 257};
inline constexpr int kDnn5DecChannels[kDnn5DecLayers + 1] = {16, 16, 12, 12, 12, 8, 8, 1};

// Weight tables, row-major float32 (shapes in the training kit's model,
// tools/train/nets/dnn_mask.py). The strided and transposed layers
// have no bias.
struct Dnn5Tables {
  const float* in_w;                      // 15 x 8, row = tap * 5 + frame (oldest first)
  const float* in_b;                      // 129 x 8
  const float* enc_w[kDnn5Layers];        // 3 Cin x Cout, row = tap * Cin + channel
  const float* enc_scale[kDnn5Layers];    // Wout x Cout
  const float* enc_shift[kDnn5Layers];    // Wout x Cout
  const float* lstm_w_in[2];              // 192 x 48
  const float* lstm_w_rec[2];             // 192 x 48
  const float* lstm_b[2];                 // 192
  const float* dec_w[kDnn5DecLayers];     // 6 Cin x Cout, row = tap * 2 Cin + channel (input, then skip)
  const float* dec_scale[kDnn5DecLayers];
  const float* dec_shift[kDnn5DecLayers];
};

// The tables built into the library (dnn_ns5_weights.cpp).
const Dnn5Tables& dnn5_builtin_tables();

inline constexpr int kDnn5ColsSize = 257 * 6 * 8;  // im2col of the last decoder layer
inline constexpr int kDnn5BufferSize = 4500;       // upsampled decoder input
inline constexpr int kDnn5TensorSize = 129 * 8;

// Plain memory owned by the embedding object; dnn5_reset before use.
struct DnnNs5State {
  float cols[kDnn5ColsSize];
  float input[kDnn5Bins * kDnn5Frames];           // feature history, bin-major for the input convolution
  float in_conv[kDnn5TensorSize];                  // skip of the last decoder layer
  float enc_out[kDnn5Layers][kDnn5TensorSize];     // encoder outputs (skips)
  float gate_in[kDnn5Gates], gates[kDnn5Gates];
  float h1[kDnn5Units], h2[kDnn5Units], s1[kDnn5Units], s2[kDnn5Units];
  float lstm_x[kDnn5Units];
  float mask[kDnn5Bins];
  float dec_buffer[kDnn5BufferSize];
  float layer[2][kDnn5TensorSize];                 // decoder outputs
  float features[kDnn5Frames][kDnn5Bins];          // log-magnitudes, oldest first
  float spectra[kDnn5Frames][2 * kDnn5MaxSpecBins];  // spec1 of the last five calls, oldest first
  int64_t sample_rate;
  FB_NS post;
  float* mask_out;       // the 257 mask values
  float* post_gain_out;  // the post-filter gains, one per bin of the hop
  // Installed by the reset; tests may point it at other tables afterwards.
  const Dnn5Tables* tables;
  LogFn log;
  int32_t usable;          // the last reset had a supported rate
  int32_t refusal_logged;  // a refused frame has been logged since
};

// 8000: logs "unsupport 8k samplerate" and changes nothing. Otherwise
// clears the network and both histories, installs the tables (the built-in
// ones when null), points mask_out at the mask and resets the post-filter
// on the 31.25 Hz grid; rates other than 16000, 32000 and 48000 are logged
// and leave the state refusing frames until a reset with a supported rate.
// Always ends with the line "dnn type 5".
void dnn5_reset(DnnNs5State* s, int samplerate, const Dnn5Tables* tables, LogFn log);

// The post-filter's parameter setter; nothing at 8000 Hz.
void dnn5_set_param(DnnNs5State* s, int samplerate, int type, float value);

// One frame: spec1 and spec2 hold 257 bins each (spec1 rate / 1000 * 16 + 1
// bins), out receives the spec1 of two calls earlier (zeros for the first
// two calls after a reset; out may be spec1). Then the post-filter gains.
// Returns 1; 0 when the network produced NaN and was reset (mask all ones,
// histories cleared) or the frame was refused. At 8000 Hz returns 1 at once.
int dnn5_run(DnnNs5State* s, int samplerate, const float* spec1, const float* spec2, float* out);

}  // namespace qk::dnn
