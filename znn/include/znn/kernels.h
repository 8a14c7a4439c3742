// Plain-layout matrix kernels (weight layouts below 256).
//
// int16 kernels: a dot product runs over chunks of 16 values; within a chunk
// neighbouring products are summed as 32-bit integers (eight pair sums, one
// per lane), each converted to single precision and added to its lane's
// accumulator; the eight lanes are summed at the end, multiplied by `scale`
// and the fp32 bias is added. Weight rows are zero-padded to whole chunks and
// stored 4x16 interleaved: per group of four outputs and per chunk, the four
// rows' chunks follow each other; a pair group (2x16 per chunk) follows when
// the output count has bit 1 set, a single row (16 per chunk) when bit 0 is.
// The fp32 kernel uses chunks of 8 floats in 4x8 order, multiply then add.
//
// The kernels never read past the end of an input row: a last partial chunk
// is read through a zero-padded copy (it meets zero weights either way).
//
// znn:: kernels use AVX2; znn::ref:: are the scalar references with the same
// lane order and horizontal sum, bit for bit.
#pragma once
#include <cstddef>
#include <cstdint>

namespace znn {

inline constexpr int kChunkS16 = 16;
inline constexpr int kChunkF32 = 8;
inline constexpr int kOutGroup = 4;

#define ZNN_PLAIN_KERNELS                                                                        \
  void f32_fc_s16(const int16_t* x, const int16_t* w, const float* bias, float* out, int n_in,   \
                  int n_out, int rows, float scale);                                             \
  void f32_conv1_s16(const int16_t* x, const int16_t* w, const float* bias, float* out, int len, \
                     int step, int n_out, int rows, float scale);                                \
  void f32_tcn_s16(const int16_t* x, const int16_t* w, const float* bias, float* out, int taps,   \
                   int tap_stride, int n_in, int n_out, float scale);                            \
  void f32_cnn2_s16(const int16_t* x, const int16_t* w, const float* bias, float* out,           \
                    int tap_len, int taps, int pos_stride, int tap_stride, int n_out,            \
                    int positions, float scale);                                                 \
  void f32_cnn2h_s16(const int16_t* x, const int16_t* w, const float* bias, float* out,          \
                     int taps_in, int taps_out, int pos_stride, int tap_stride, int channels,    \
                     int positions, float scale);                                                \
  void f32_fc1_s16(int16_t x0, const int16_t* w, const float* bias, float* out, int n_out,       \
                   float scale);                                                                 \
  void f32_fc_f32(const float* x, const float* w, const float* bias, float* out, int n_in,       \
                  int n_out, int rows);                                                          \
  void f32_cos_sim(const float* rows, const float* v, float* out, int width, int count);

// out[r][j] = scale * sum_k x[r][k] W[j][k] + bias[j]; rows of x stride n_in,
// rows of out stride n_out; ceil(n_in/16) chunks per row.
// f32_conv1_s16: row i's window starts at x + i*step, floor(len/16) chunks.
// f32_tcn_s16: out[j] = scale * sum_t sum_k x[t*tap_stride + k] W[j][t][k] +
//   bias[j] for j < 4*floor(n_out/4); weights per group, per tap, per chunk.
// f32_cnn2_s16: out[p][j] over taps at base + t*tap_stride, base = x +
//   p*pos_stride; floor(tap_len/16) chunks per tap.
// f32_cnn2h_s16: depthwise; out[p][c] = scale * sum_a sum_b x[p*pos_stride +
//   a*tap_stride + b*channels + c] W[c][a][b] + bias[c]; weights per block of
//   16 channels, per a, per b, 16 values.
// f32_fc1_s16: out[j] = (x0 * W[j]) * scale + bias[j], W a plain vector.
// f32_fc_f32: out[r][j] = sum_k x[r][k] W[j][k] + bias[j], floor(n_in/8) chunks.
// f32_cos_sim: out[i] = (v . row_i) / sqrt((|row_i|^2 + 1e-7)(|v|^2 + 1e-7))
//   over the first 8*floor(width/8) elements; rows stride width.
ZNN_PLAIN_KERNELS

namespace ref {
ZNN_PLAIN_KERNELS
}  // namespace ref

#undef ZNN_PLAIN_KERNELS

}  // namespace znn
