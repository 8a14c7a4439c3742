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
    for (int i = 0; i < n; ++i) x[i] = x[i] < -1.0f ? -1.0f : x[i];
  }
}

void lstm_step(const LstmShape& s, const LstmTables& t, const float* x, float* gate_in, float* gates, float* h,
               float* c) {
  const int u = s.units, g = 4 * u;
  cblas_sgemv(CblasRowMajor, CblasNoTrans, g, s.inputs, 1.0f, t.w_in, s.inputs, x, 1, 0.0f, gate_in, 1);
  cblas_saxpy(g, 1.0f, t.bias, 1, gate_in, 1);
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

}  // namespace qk::dnn
