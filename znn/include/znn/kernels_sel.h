// Layout-selected matrix kernels: weight tensors stored in the interleaved
// layouts 256 to 511, plus the plain int32 dense kernel, the 8-bit dense
// kernel and the offset multiply-add.
//
// Products of int16 data with int16 weights are summed exactly (64-bit), so
// the results equal the exact integer sums whatever the vector width. A float
// result is float(sum) * scale + bias; an int32 result is the sum shifted by
// s - 1 (right, or left by 1 - s when s < 1) plus the bias, truncated to 32
// bits.
//
// Weight layouts (R output rows, N taps of J inputs):
//  258 259 260 261  row-padded: rows one after another, each tap's part of a
//                   row padded with zeros to a multiple of 4, 8, 12, 16;
//  262              rows not padded;
//  264 265 266      two-row interleave, groups of 4, 8, 16 inputs: rows in
//                   pairs, per tap and group the g weights of row 0, then of
//                   row 1; each tap's row part padded to a multiple of g;
//  269 270 271 272  four-row interleave, groups of 4, 8, 12, 16 (padded);
//  273              four-row interleave in groups of 4 whose last partial
//                   group holds only the J % 4 weights of each row.
//
// A kernel checks the weight dtype and layout itself (printing why it
// refuses and writing nothing); the operators check the same at set-up
// through sel_layout, so a run never meets a refused kernel.
//
// znn:: kernels use AVX2; znn::ref:: are the scalar references with the same
// results, bit for bit.
#pragma once
#include <cstddef>
#include <cstdint>

namespace znn {

inline constexpr uint16_t kLayoutPad4 = 258;
inline constexpr uint16_t kLayoutPad8 = 259;
inline constexpr uint16_t kLayoutPad12 = 260;
inline constexpr uint16_t kLayoutPad16 = 261;
inline constexpr uint16_t kLayoutRows = 262;
inline constexpr uint16_t kLayout2x4 = 264;
inline constexpr uint16_t kLayout2x8 = 265;
inline constexpr uint16_t kLayout2x16 = 266;
inline constexpr uint16_t kLayout4x4 = 269;
inline constexpr uint16_t kLayout4x8 = 270;
inline constexpr uint16_t kLayout4x12 = 271;
inline constexpr uint16_t kLayout4x16 = 272;
inline constexpr uint16_t kLayout4x4Tight = 273;

// How a kernel reads a weight tensor.
struct SelLayout {
  int height = 1;      // output rows per block: 1 (row-padded), 2 or 4
  int group = 1;       // interleaved: inputs per group; row-padded: the padding multiple
  bool tight = false;  // four-row interleave with an unpadded last group
};

// The kernels that take a layout code.
enum class SelKernel : uint8_t { Fc, FcGn, S32Fc, Tcn, Conv, ConvF32 };

// What a kernel does with a layout code: reads it, reads it as 269 after
// printing "not support layout %d\n" (tcn with 263 to 268), or refuses it.
enum class SelUse : uint8_t { Accept, AsFourRow, Refuse };

SelUse sel_layout(SelKernel kernel, uint16_t layout, SelLayout* how);
// Values one tap's part of a row occupies in the weight stream.
int sel_row_stride(const SelLayout& how, int J);
// Weight values read for `rows` output rows of `taps` taps of J inputs.
uint64_t sel_weight_count(const SelLayout& how, int rows, int taps, int J);

#define ZNN_SEL_KERNELS                                                                          \
  bool f32_fc_s16_sel(const int16_t* x, const int16_t* w, const float* bias, float* out, int J,  \
                      int R, int F, float scale, uint16_t layout, uint16_t dtype);               \
  bool f32_fc_gn_s16_sel(const int16_t* x, const int16_t* w, const float* bias, float* out,      \
                         int J, int R, int F, float scale, uint16_t layout, uint16_t dtype);     \
  bool s32_fc_s16_sel(const int16_t* x, const int16_t* w, const int32_t* bias, int32_t* out,     \
                      int J, int R, int F, int shift, uint16_t layout, uint16_t dtype);          \
  void s32_fc_s16(const int16_t* x, const int16_t* w, const int32_t* bias, int32_t* out, int J,  \
                  int R, int F, int shift);                                                      \
  void f32_fc_s16_8bit(const int16_t* x, const int8_t* w, const float* bias, float* out, int J,  \
                       int R, int F, float scale);                                               \
  bool f32_tcn_s16_sel(const int16_t* x, const int16_t* w, const float* bias, float* out, int N, \
                       int D, int J, int R, float scale, uint16_t layout, uint16_t dtype);       \
  bool f32_conv_s16_sel(const int16_t* x, const int16_t* w, const float* bias, float* out,       \
                        int J, int D, int C, int P, float scale, uint16_t layout,                \
                        uint16_t dtype);                                                         \
  bool f32_conv_f32_sel(const float* x, const int16_t* w, const float* bias, float* out, int J,  \
                        int D, int C, int P, float scale, uint16_t layout, uint16_t dtype);      \
  void f32_offset_madd_s16(const int16_t* x, int16_t o, const int16_t* w, const float* base,     \
                           float* out, int count, float scale);

// f32_fc_s16_sel: out[f][r] = scale * sum_k x[f][k] W[r][k] + bias[r], F
//   frames of J inputs, R rows; layouts 258 259 261 262 269 270 272.
// f32_fc_gn_s16_sel: as above with one weight matrix and bias per frame;
//   row-padded codes are read as unpadded rows; 269 270 272.
// s32_fc_s16_sel: the int32 form of f32_fc_s16_sel with an int32 bias.
// s32_fc_s16: the same for plain weights, rows padded to a multiple of 4.
// f32_fc_s16_8bit: int8 weights, rows padded to 16; each product counts
//   x * w * 256. Prints "not support %d for not compatible datashuffle
//   option\n" (with J) on every call.
// f32_tcn_s16_sel: out[r] = scale * sum_{n<N} sum_{k<J} x[n*D + k] W[r][n][k]
//   + bias[r]; 258 to 262 (printing "ds_1" on every call), 269 to 273 (273
//   read as 269), 263 to 268 read as 269 after the layout message.
// f32_conv_s16_sel: out[p][c] = scale * sum_{k<J} x[p*D + k] W[c][k] +
//   bias[c] for P positions of C channels; 258 259 261 262 (printing
//   "f32_conv_s16 out_chan %d !=4x\n" after each position when C % 4 != 0),
//   264 265 266, 269 270 272 273.
// f32_conv_f32_sel: as above with float inputs summed in float lanes (lane
//   k % g of each row, then halved pairwise); 269 270 272 273.
// f32_offset_madd_s16: out[i] = (x[i] - o) * w[i] * scale + base[i], the
//   integer product exact.
// Interleaved layouts need the row count to be a multiple of their block
// height; kernels refuse other counts without writing.
ZNN_SEL_KERNELS

namespace ref {
ZNN_SEL_KERNELS
}  // namespace ref

#undef ZNN_SEL_KERNELS

}  // namespace znn
