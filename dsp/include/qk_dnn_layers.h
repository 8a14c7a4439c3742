// Layers of the DNN mask networks on single-precision BLAS (row-major, no
// transposes): frequency convolution through an im2col matrix, transposed
// frequency convolution with a skip connection, and the LSTM cell. Tensors
// are position-major: value (position p, channel c) at p * channels + c.
// Each network passes its own geometry and tables; work areas belong to the
// caller's state, nothing is allocated.
#pragma once

#include <cmath>

namespace qk::dnn {

// Output position i reads input positions stride * i - pad + t, t < kernel
// (zero outside the input): one im2col row of kernel * in_channels values,
// laid out tap-major like the weight's rows.
struct ConvShape {
  int in_width, in_channels;
  int out_width, out_channels;
  int kernel, stride, pad;
};

// Transposed convolution with stride 2 and kernel 3: at every input
// position the layer input and the skip tensor (channels values each) are
// concatenated, placed at every second position of a zeroed buffer from
// position start; output position j reads buffer positions j, j + 1, j + 2
// (one im2col row of 6 * channels values).
struct DeconvShape {
  int in_width, channels;
  int out_width, out_channels;
  int start;
};

// Floats of the im2col matrix and of the upsampled buffer.
inline int conv_cols_size(const ConvShape& s) { return s.out_width * s.kernel * s.in_channels; }
inline int deconv_cols_size(const DeconvShape& s) { return s.out_width * 6 * s.channels; }
inline int deconv_buffer_size(const DeconvShape& s) { return (s.out_width + 2) * 2 * s.channels; }

// out (out_width x out_channels) = im2col(in) x weight, started from bias
// (out_width x out_channels, beta 1) or from zero when bias is null.
void conv_forward(const ConvShape& s, const float* in, const float* weight, const float* bias, float* cols,
                  float* out);

// out = upsampled [in, skip] convolved with weight, started from bias (or
// zero when null); buffer holds deconv_buffer_size floats.
void deconv_forward(const DeconvShape& s, const float* in, const float* skip, const float* weight,
                    const float* bias, float* buffer, float* cols, float* out);

// x = x * scale + shift element by element (n values), then, when clamp is
// set, max(x, -1).
void scale_shift(float* x, const float* scale, const float* shift, int n, bool clamp);

// One LSTM layer step. Weights are [4 * units][inputs] and [4 * units]
// [units], row blocks in the gate order input, candidate, forget, output.
struct LstmShape {
  int inputs, units;
  float forget_bias;  // added to the forget gate's pre-activation
};
struct LstmTables {
  const float* w_in;
  const float* w_rec;
  const float* bias;
};
// gate_in = W_in x + bias, gates = W_rec h + gate_in; i = sigmoid, u = tanh,
// f = sigmoid(. + forget_bias), o = sigmoid; c = i u + f c; h = o tanh(c).
void lstm_step(const LstmShape& s, const LstmTables& t, const float* x, float* gate_in, float* gates, float* h,
               float* c);

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The U-shaped mask network of the DNN noise suppressors, after their input
// convolution: strided encoder layers (kernel 3, stride 2), each scaled,
// shifted and clamped; two LSTM layers on the channel-major bottleneck;
// transposed decoder layers with skips, each scaled and shifted (clamped
// but the last); a sigmoid per output value. Each suppressor passes its
// own sizes, tables and work areas.
struct UnetSizes {
  int layers;               // encoder layers
  int dec_layers;           // decoder layers (at least layers)
  int units;                // LSTM units (bottleneck width x channels)
  const int* enc_width;     // layers + 1: the input convolution's output, then each layer's
  const int* enc_channels;  // layers + 1
  const int* enc_pad;       // layers
  const int* dec_width;     // dec_layers + 1
  const int* dec_channels;  // dec_layers + 1
  const int* dec_start;     // dec_layers
};
// Per-layer tables; a null bias array means layers without bias.
struct UnetTables {
  const float* const* enc_w;
  const float* const* enc_b;
  const float* const* enc_scale;
  const float* const* enc_shift;
  LstmTables lstm[2];
  const float* const* dec_w;
  const float* const* dec_b;
  const float* const* dec_scale;
  const float* const* dec_shift;
};
struct UnetWork {
  float* cols;        // im2col of the largest layer
  float* upsampled;   // the decoder's upsampled input
  float* enc_out;     // layers tensors of enc_stride floats: the encoder outputs
  int enc_stride;
  float* layer;       // two tensors of layer_stride floats: the bottleneck and decoder outputs
  int layer_stride;
  float* lstm_x;      // units floats
  float* gate_in;     // 4 units
  float* gates;       // 4 units
  float* h1, *h2, *s1, *s2;  // the LSTM states, units each
};
// x: the input convolution's output (enc_width[0] x enc_channels[0]); it is
// also the skip of the decoder layers past the encoder's depth, and may be
// the first work layer when no decoder layer reads it. Writes dec_width
// [dec_layers] values to mask.
void unet_mask(const UnetSizes& n, const UnetTables& t, const UnetWork& w, const float* x, float* mask);

// unet_mask over a suppressor's state and tables, whose members carry the
// names above (enc_out and layer as arrays of tensors); enc_b and dec_b are
// the bias tables or null. The mask goes to the state's mask.
template <class State, class Tables>
void unet_mask(const UnetSizes& n, const Tables& t, const float* const* enc_b, const float* const* dec_b,
               State* s, float* upsampled, const float* x) {
  const UnetTables tables{t.enc_w,
                          enc_b,
                          t.enc_scale,
                          t.enc_shift,
                          {{t.lstm_w_in[0], t.lstm_w_rec[0], t.lstm_b[0]},
                           {t.lstm_w_in[1], t.lstm_w_rec[1], t.lstm_b[1]}},
                          t.dec_w,
                          dec_b,
                          t.dec_scale,
                          t.dec_shift};
  const UnetWork work{s->cols,
                      upsampled,
                      s->enc_out[0],
                      int(sizeof s->enc_out[0] / sizeof(float)),
                      s->layer[0],
                      int(sizeof s->layer[0] / sizeof(float)),
                      s->lstm_x,
                      s->gate_in,
                      s->gates,
                      s->h1,
                      s->h2,
                      s->s1,
                      s->s2};
  unet_mask(n, tables, work, x, s->mask);
}

}  // namespace qk::dnn
