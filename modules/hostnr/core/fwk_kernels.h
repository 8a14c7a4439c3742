// Compute kernels of the built-in model runner: table activations, the
// convolution of the pre-layer and the int8 matrix-vector product over the
// runner's blocked weight layout.
//
// Weight layout of an O x I int8 matrix (I a multiple of 16): blocks of 8
// output rows; inside a block, for each run of 16 inputs, the 16 weights of
// row 0, then row 1, ... row 7. Rows after the last full block follow with
// each row's weights contiguous. Each row's products are summed exactly in
// 32-bit integers before one conversion to float.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qk::fwk {

inline constexpr int kRowBlock = 8;   // output rows per weight block
inline constexpr int kInputRun = 16;  // inputs per run of one row

// Piecewise-linear tables: sigmoid on (i - 160) / 16, tanh on (i - 192) / 32.
inline constexpr int kSigmoidEntries = 320;
inline constexpr int kSigmoidCentre = 160;
inline constexpr float kSigmoidSteps = 16.0f;
inline constexpr int kTanhEntries = 384;
inline constexpr int kTanhCentre = 192;
inline constexpr float kTanhSteps = 32.0f;

struct TableEntry {
  float value;  // function value at the grid point
  float diff;   // value at the next grid point minus this one
};
extern const TableEntry kSigmoidTable[kSigmoidEntries];
extern const TableEntry kTanhTable[kTanhEntries];

// value[floor(u)] + frac(u) * diff[floor(u)], u = steps * x + centre clamped
// to the table; a NaN reads the first entry.
inline float table_lookup(const TableEntry* table, int entries, int centre, float steps, float x) {
  float u = steps * x + float(centre);
  if (!(u > 0.0f)) u = 0.0f;
  if (u > float(entries - 1)) u = float(entries - 1);
  const int i = int(u);
  return table[i].value + (u - float(i)) * table[i].diff;
}
inline float table_sigmoid(float x) {
  return table_lookup(kSigmoidTable, kSigmoidEntries, kSigmoidCentre, kSigmoidSteps, x);
}
inline float table_tanh(float x) {
  return table_lookup(kTanhTable, kTanhEntries, kTanhCentre, kTanhSteps, x);
}

// Rounds to nearest (ties to even) and saturates to int16.
int16_t to_s16(float v);

// out[r] = float(sum over the first in_len/16*16 inputs of W[r][k] x[k]) *
// scale + (bias ? bias[r] : 0), for r < rows, with W in the blocked layout.
void matvec_i8(const int8_t* w, const int16_t* x, int in_len, int rows, float scale,
               const float* bias, float* out);

// One-dimensional convolution over position-major input (cin values per
// position, len positions); weights ordered tap, input channel, output
// channel. Each of the lout x cout results (position-major) is clamped to
// [-1, 1] and stored as int16 at qscale q.
struct ConvShape {
  int cin, len, cout, lout, kernel, stride, pad, qscale;
};
void conv1d_clamp_s16(const float* in, const float* w, const float* bias, const ConvShape& s,
                      int16_t* out);

}  // namespace qk::fwk
