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

}  // namespace qk::dnn
