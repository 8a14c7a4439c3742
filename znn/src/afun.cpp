// Activation functions: from an operator's fp32 scratch to its output at the
// output's dtype and qscale.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "znn/vec.h"
#include "vec_common.h"

namespace znn {
namespace {

// Shared refusal exit of the activation routines. They call it before writing any element, so the
// destination keeps its old content, and the returned code has bit 15 set, which marks an error.
uint16_t refuse(const char* name) {
  std::printf("ZNN: %s input or output dtype is not supported!\n", name);
  return kZnnErrUnsupported;
}

// Elements both operands hold.
size_t operand_count(const znn_operand* src, const znn_operand* dst) {
  // Taking the smaller count keeps each loop inside both buffers. Destination elements past that
  // count keep their previous values.
  return std::min(src->count, dst->count);
}

// Tests the buffers as well as the dtypes, so a null source or destination is refused like an
// unsupported dtype pair, even when the count is 0.
bool fp32_to(const znn_operand* src, const znn_operand* dst, uint16_t dtype) {
  return src->dtype == QOR_FP32 && dst->dtype == dtype && src->data && dst->data;
}

// Applies fn to each element, then writes int16 with the rounding of the
// vector groups, clamped to [lo, hi].
template <typename Fn>
void map_to_s16(const float* x, int16_t* y, size_t n, float scale, float lo, float hi, Fn fn) {
  // Rounding depends on an element's position. With n = 10, a scaled value of 2.5 becomes 2 at
  // indices 0 to 7 and 3 at indices 8 and 9, matching f32_to_s16.
  const size_t even = whole_groups(n);
  for (size_t i = 0; i < n; ++i) {
    float r = round_at(fn(x[i]) * scale, i < even);
    // The clamp must come before the cast, because converting a float outside the int16 range is
    // undefined. Callers therefore have to pass lo and hi that lie within that range themselves.
    y[i] = int16_t(clamp_hi(clamp_lo(r, lo), hi));
  }
}

template <typename Fn>
void map_to_f32(const float* x, float* y, size_t n, Fn fn) {
  for (size_t i = 0; i < n; ++i) y[i] = fn(x[i]);
}

// A NaN input fails the comparison and gives 0 here, whereas leaky passes NaN on through the
// multiplication.
float relu(float x) { return x > 0.0f ? x : 0.0f; }
float leaky(float x) { return x > 0.0f ? x : kLeakyReluSlope * x; }
constexpr float kRelu6Max = 6.0f;

}  // namespace

// The dtype pair picks the direction: fp32 to int16 or int16 to fp32. Two operands of the same
// dtype are refused, not copied.
uint16_t afun_qcvt(const znn_operand* src, const znn_operand* dst, const void*) {
  const size_t n = operand_count(src, dst);
  if (fp32_to(src, dst, QOR_INT16)) {
    // At qscale 3 the multiplier is 2^12 = 4096, so 1.5 is stored as 6144.
    f32_to_s16(static_cast<const float*>(src->data), static_cast<int16_t*>(dst->data), n,
               q_to_raw_scale(dst->qscale));
    return 0;
  }
  if (src->dtype == QOR_INT16 && dst->dtype == QOR_FP32 && src->data && dst->data) {
    s16_to_f32(static_cast<const int16_t*>(src->data), static_cast<float*>(dst->data), n,
               q_to_real_scale(dst->qscale));
    return 0;
  }
  return refuse("afun_qcvt");
}

uint16_t afun_sigm(const znn_operand* src, const znn_operand* dst, const void*) {
  const size_t n = operand_count(src, dst);
  // The cast is done before the dtype is known. That works because x is read only in the branches
  // where fp32_to has confirmed fp32 data.
  const float* x = static_cast<const float*>(src->data);
  if (fp32_to(src, dst, QOR_INT16)) {
    f32_sigm_s16(x, static_cast<int16_t*>(dst->data), n, q_to_raw_scale(dst->qscale));
    return 0;
  }
  if (fp32_to(src, dst, QOR_FP32)) {
    f32_sigm_f32(x, static_cast<float*>(dst->data), n);
    return 0;
  }
  return refuse("afun_sigm");
}

uint16_t afun_tanh(const znn_operand* src, const znn_operand* dst, const void*) {
  const size_t n = operand_count(src, dst);
  const float* x = static_cast<const float*>(src->data);
  if (fp32_to(src, dst, QOR_INT16)) {
    f32_tanh_s16(x, static_cast<int16_t*>(dst->data), n, q_to_raw_scale(dst->qscale));
    return 0;
  }
  if (fp32_to(src, dst, QOR_FP32)) {
    f32_tanh_f32(x, static_cast<float*>(dst->data), n);
    return 0;
  }
  return refuse("afun_tanh");
}

uint16_t afun_relu(const znn_operand* src, const znn_operand* dst, const void*) {
  const size_t n = operand_count(src, dst);
  const float* x = static_cast<const float*>(src->data);
  if (fp32_to(src, dst, QOR_INT16)) {
    // The function passed in is the identity, since the lower clamp of 0 does the rectifying.
    // Clamping after the multiplication gives the same result because the scale is a positive
    // power of two.
    map_to_s16(x, static_cast<int16_t*>(dst->data), n, q_to_raw_scale(dst->qscale), 0.0f,
               kInt16Max, [](float v) { return v; });
    return 0;
  }
  if (fp32_to(src, dst, QOR_FP32)) {
    map_to_f32(x, static_cast<float*>(dst->data), n, relu);
    return 0;
  }
  return refuse("afun_relu");
}

uint16_t afun_relu6(const znn_operand* src, const znn_operand* dst, const void*) {
  const size_t n = operand_count(src, dst);
  const float* x = static_cast<const float*>(src->data);
  if (fp32_to(src, dst, QOR_INT16)) {
    // The raw value of 6 at the output's qscale; it is also kept within the
    // int16 range, where 6 is not representable (qscale below 3).
    const float six = float(int32_t(uint32_t(6) << ((15 - dst->qscale) & 31)));
    // At qscale 3 the cap is 6 << 12 = 24576. At qscale 2 it would be 49152, so the int16 maximum
    // of 32767 takes over.
    map_to_s16(x, static_cast<int16_t*>(dst->data), n, q_to_raw_scale(dst->qscale), 0.0f,
               std::min(six, kInt16Max), [](float v) { return v; });
    return 0;
  }
  if (fp32_to(src, dst, QOR_FP32)) {
    map_to_f32(x, static_cast<float*>(dst->data), n,
               [](float v) { return clamp_hi(relu(v), kRelu6Max); });
    return 0;
  }
  return refuse("afun_relu6");
}

uint16_t afun_leakyrelu(const znn_operand* src, const znn_operand* dst, const void*) {
  const size_t n = operand_count(src, dst);
  const float* x = static_cast<const float*>(src->data);
  if (fp32_to(src, dst, QOR_INT16)) {
    // Negative values survive here, so the lower bound is the int16 minimum and the slope is
    // applied before scaling. At qscale 3, -2 becomes -0.02 * 4096 = -81.92 and is stored as -82.
    map_to_s16(x, static_cast<int16_t*>(dst->data), n, q_to_raw_scale(dst->qscale), kInt16Min,
               kInt16Max, leaky);
    return 0;
  }
  if (fp32_to(src, dst, QOR_FP32)) {
    map_to_f32(x, static_cast<float*>(dst->data), n, leaky);
    return 0;
  }
  return refuse("afun_leakyrelu");
}

// Treats the data as rows of e->channels values with one negative-side slope per channel, reused
// for every row. The extra record is required, and alpha must hold at least that many slopes. Only
// int16 output is supported.
uint16_t afun_prelu(const znn_operand* src, const znn_operand* dst, const void* extra) {
  const auto* e = static_cast<const znn_prelu_extra*>(extra);
  if (!fp32_to(src, dst, QOR_INT16) || !e || !e->alpha) return refuse("afun_prelu");
  // Zero channels counts as success with nothing written, and returning here also keeps the row
  // count below from dividing by zero.
  if (e->channels == 0) return 0;
  const size_t channels = e->channels;
  const size_t rows = operand_count(src, dst) / channels;  // a partial last row stays unwritten
  const float scale = q_to_raw_scale(dst->qscale);
  // The vector groups restart at each row, so the rounding mode follows the channel index and not
  // the position in the whole array. With 10 channels, channels 8 and 9 of every row round ties
  // away from zero.
  const size_t even = whole_groups(channels);
  for (size_t r = 0; r < rows; ++r) {
    const float* x = static_cast<const float*>(src->data) + r * channels;
    int16_t* y = static_cast<int16_t*>(dst->data) + r * channels;
    for (size_t c = 0; c < channels; ++c) {
      float v = x[c] >= 0.0f ? x[c] : e->alpha[c] * x[c];
      y[c] = saturate_s16(round_at(v * scale, c < even));
    }
  }
  return 0;
}

// Normalises each row of row_len values on its own so that it sums to about 1. It needs fp32 on
// both sides and the extra record that gives the row shape.
uint16_t afun_softmax(const znn_operand* src, const znn_operand* dst, const void* extra) {
  const auto* e = static_cast<const znn_softmax_extra*>(extra);
  if (!fp32_to(src, dst, QOR_FP32) || !e) return refuse("afun_softmax");
  const size_t len = e->row_len;
  if (len == 0) return 0;
  // Rows that do not fit both operands are left alone.
  const size_t rows = std::min<size_t>(e->rows, operand_count(src, dst) / len);
  for (size_t r = 0; r < rows; ++r) {
    const float* x = static_cast<const float*>(src->data) + r * len;
    float* y = static_cast<float*>(dst->data) + r * len;
    // The row maximum is subtracted before exponentiating. For finite input every exponent is then
    // at most 0, so exp cannot overflow, and the largest element contributes exactly 1, which
    // keeps the sum from being 0. A row {1000, 1000} gives 1 and 1, a sum of 2, and 0.5 each.
    float m = x[0];
    for (size_t k = 1; k < len; ++k) m = x[k] > m ? x[k] : m;
    float s = 0.0f;
    // The maximum is already known and x[k] is read before y[k] is written, so source and
    // destination may be the same buffer.
    for (size_t k = 0; k < len; ++k) {
      y[k] = std::exp(x[k] - m);
      s += y[k];
    }
    const float inv = 1.0f / s;
    for (size_t k = 0; k < len; ++k) y[k] *= inv;
  }
  return 0;
}

// A caller has to test the result for null before calling it. An unknown code returns the same
// null as kAfunNone, so only the printed message tells the two apart.
znn_afun_fn znn_get_afun(uint16_t afun_type) {
  switch (afun_type) {
    case kAfunNone: return nullptr;
    case kAfunQcvt: return afun_qcvt;
    case kAfunSigm: return afun_sigm;
    case kAfunTanh: return afun_tanh;
    case kAfunRelu: return afun_relu;
    case kAfunPrelu: return afun_prelu;
    case kAfunLeakyRelu: return afun_leakyrelu;
    case kAfunSoftmax: return afun_softmax;
    case kAfunRelu6: return afun_relu6;
    default:
      std::printf("ZNN: %s error, unkown afun_type: %d!", "znn_get_afun", int(afun_type));
      return nullptr;
  }
}

}  // namespace znn
