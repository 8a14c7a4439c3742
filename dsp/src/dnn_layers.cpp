/*
 * Runs a convolutional encoder, two LSTM layers and a decoder with skip connections that turn one
 * input frame into a mask. The convolutions gather their input windows into matrix rows, so each
 * becomes a single BLAS product. Working memory comes from the caller, and the LSTM state in it
 * carries over between calls, so frames must be passed in order.
 */
#include "qk_dnn_layers.h"

#include <cblas.h>

#include <cstring>

namespace qk::dnn {

void conv_forward(const ConvShape& s, const float* in, const float* weight, const float* bias, float* cols,
                  float* out) {
  const int row = s.kernel * s.in_channels;
  for (int i = 0; i < s.out_width; ++i) {
    float* dst = cols + i * row;
    for (int t = 0; t < s.kernel; ++t) {
      // Taps outside the input read as zero: with stride 2 and pad 1, output 0 covers positions
      // -1, 0 and 1.
      const int p = s.stride * i - s.pad + t;
      float* tap = dst + t * s.in_channels;
      if (p < 0 || p >= s.in_width) {
        std::memset(tap, 0, sizeof(float) * s.in_channels);
      } else {
        std::memcpy(tap, in + p * s.in_channels, sizeof(float) * s.in_channels);
      }
    }
  }
  const int n = s.out_width * s.out_channels;
  // The product is added to beta * out. Preloading out with the bias, one value per position and
  // channel, adds it in the same call; a beta of 0 ignores what out held.
  float beta = 1.0f;
  if (bias != nullptr) {
    std::memcpy(out, bias, sizeof(float) * n);
  } else {
    beta = 0.0f;
  }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s.out_width, s.out_channels, row, 1.0f, cols, row,
              weight, s.out_channels, beta, out, s.out_channels);
}

void deconv_forward(const DeconvShape& s, const float* in, const float* skip, const float* weight,
                    const float* bias, float* buffer, float* cols, float* out) {
  const int c = s.channels, c2 = 2 * c;
  std::memset(buffer, 0, sizeof(float) * deconv_buffer_size(s));
  for (int p = 0; p < s.in_width; ++p) {
    // Inputs go to every second position and the gaps stay zero, so the kernel of 3, moving one
    // position at a time, roughly doubles the width. The skip channels sit beside the input's,
    // hence c2.
    float* dst = buffer + (s.start + 2 * p) * c2;
    std::memcpy(dst, in + p * c, sizeof(float) * c);
    std::memcpy(dst + c, skip + p * c, sizeof(float) * c);
  }
  // Three consecutive buffer positions are one contiguous run.
  const int row = 3 * c2;
  for (int j = 0; j < s.out_width; ++j) std::memcpy(cols + j * row, buffer + j * c2, sizeof(float) * row);
  const int n = s.out_width * s.out_channels;
  float beta = 1.0f;
  if (bias != nullptr) {
    std::memcpy(out, bias, sizeof(float) * n);
  } else {
    beta = 0.0f;
  }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s.out_width, s.out_channels, row, 1.0f, cols, row,
              weight, s.out_channels, beta, out, s.out_channels);
}

void scale_shift(float* x, const float* scale, const float* shift, int n, bool clamp) {
  for (int i = 0; i < n; ++i) x[i] *= scale[i];
  cblas_saxpy(n, 1.0f, shift, 1, x, 1);
  if (clamp) {
    // Limits from below only: -3 becomes -1, while 5 stays 5.
    for (int i = 0; i < n; ++i) x[i] = x[i] < -1.0f ? -1.0f : x[i];
  }
}

// The gate vector stacks four blocks of units values: input gate, candidate, forget gate, output
// gate. The tables must use the same order.
void lstm_step(const LstmShape& s, const LstmTables& t, const float* x, float* gate_in, float* gates, float* h,
               float* c) {
  const int u = s.units, g = 4 * u;
  cblas_sgemv(CblasRowMajor, CblasNoTrans, g, s.inputs, 1.0f, t.w_in, s.inputs, x, 1, 0.0f, gate_in, 1);
  cblas_saxpy(g, 1.0f, t.bias, 1, gate_in, 1);
  // h still holds the previous step here; it is overwritten only after all gates are computed.
  cblas_sgemv(CblasRowMajor, CblasNoTrans, g, u, 1.0f, t.w_rec, u, h, 1, 0.0f, gates, 1);
  cblas_saxpy(g, 1.0f, gate_in, 1, gates, 1);
  for (int j = 0; j < u; ++j) {
    const float i = sigmoid(gates[j]);
    const float cand = std::tanh(gates[u + j]);
    const float f = sigmoid(gates[2 * u + j] + s.forget_bias);
    const float o = sigmoid(gates[3 * u + j]);
    c[j] = i * cand + f * c[j];
    h[j] = o * std::tanh(c[j]);
  }
}

void unet_mask(const UnetSizes& n, const UnetTables& t, const UnetWork& w, const float* x, float* mask) {
  const float* in_conv = x;
  for (int a = 0; a < n.layers; ++a) {
    const ConvShape shape{n.enc_width[a], n.enc_channels[a], n.enc_width[a + 1], n.enc_channels[a + 1],
                          3, 2, n.enc_pad[a]};
    float* out = w.enc_out + a * w.enc_stride;
    conv_forward(shape, x, t.enc_w[a], t.enc_b != nullptr ? t.enc_b[a] : nullptr, w.cols, out);
    scale_shift(out, t.enc_scale[a], t.enc_shift[a], shape.out_width * shape.out_channels, true);
    x = out;
  }

  // Bottleneck: channel-major into the LSTM, back to position-major after.
  const int width = n.enc_width[n.layers], channels = n.enc_channels[n.layers];
  // Groups the values by channel: with width 4, channel 1 at position 2 goes to index 6. The loop
  // after the LSTM undoes this.
  for (int p = 0; p < width; ++p) {
    for (int c = 0; c < channels; ++c) w.lstm_x[width * c + p] = x[p * channels + c];
  }
  const LstmShape lstm{n.units, n.units, 0.0f};
  lstm_step(lstm, t.lstm[0], w.lstm_x, w.gate_in, w.gates, w.h1, w.s1);
  // gate_in and gates are scratch and can be shared by both layers; h1 is already this frame's
  // output.
  lstm_step(lstm, t.lstm[1], w.h1, w.gate_in, w.gates, w.h2, w.s2);
  float* y = w.layer;
  for (int p = 0; p < width; ++p) {
    for (int c = 0; c < channels; ++c) y[p * channels + c] = w.h2[width * c + p];
  }

  for (int i = 0; i < n.dec_layers; ++i) {
    const DeconvShape shape{n.dec_width[i], n.dec_channels[i], n.dec_width[i + 1], n.dec_channels[i + 1],
                            n.dec_start[i]};
    // The deepest encoder output is used first: with 4 layers, decoder layer 0 takes output 3 and
    // layer 3 takes output 0. A further layer takes the network input.
    const float* skip = i < n.layers ? w.enc_out + (n.layers - 1 - i) * w.enc_stride : in_conv;
    // Outputs alternate between two halves of layer, so a decoder layer does not overwrite the y
    // it is reading. The LSTM result sits in the first half, so layer 0 writes to the second.
    float* out = w.layer + ((i + 1) % 2) * w.layer_stride;
    deconv_forward(shape, y, skip, t.dec_w[i], t.dec_b != nullptr ? t.dec_b[i] : nullptr, w.upsampled, w.cols,
                   out);
    // The last layer is not clamped, so the sigmoid below can still reach values near 0.
    scale_shift(out, t.dec_scale[i], t.dec_shift[i], shape.out_width * shape.out_channels,
                i < n.dec_layers - 1);
    y = out;
  }
  for (int k = 0; k < n.dec_width[n.dec_layers]; ++k) mask[k] = sigmoid(y[k]);
}

}  // namespace qk::dnn
