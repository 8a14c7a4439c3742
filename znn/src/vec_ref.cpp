// Scalar reference of the conversions and vector routines, and the fixed-point
// scale helpers.
#include <cmath>

#include "znn/vec.h"
#include "vec_common.h"

namespace znn {

// Raw int16 units per 1.0: q = 3 gives 2^12 = 4096. The mask keeps the exponent in 0..31, so the
// formula 2^(15 - q) holds for q from -16 to 15, and q = 16 wraps to 2^31.
float q_to_raw_scale(int q) { return std::ldexp(1.0f, (15 - q) & 31); }
float q_to_real_scale(int q) { return 1.0f / q_to_raw_scale(q); }
// Real value of one unit in a product of two raw numbers: qa = 3 and qb = 0 give 2^-27, from 2^12
// * 2^15. The sum qa + qb must lie in -1..30 to avoid wrapping.
float product_scale(int qa, int qb) { return 1.0f / std::ldexp(1.0f, (30 - qa - qb) & 31); }

namespace ref {

void f32_to_s16(const float* src, int16_t* dst, size_t n, float scale) {
  // Copies the vector routine's split: with n = 10, elements 0 to 7 round ties to even and 8 and 9
  // away from zero.
  const size_t even = whole_groups(n);
  for (size_t i = 0; i < n; ++i) {
    dst[i] = saturate_s16(round_at(src[i] * scale, i < even));
  }
}

void s16_to_f32(const int16_t* src, float* dst, size_t n, float scale) {
  for (size_t i = 0; i < n; ++i) dst[i] = float(src[i]) * scale;
}

void f32_vadd(const float* a, const float* b, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void f32_vmul(const float* a, const float* b, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void f32_vblend(float* p, const float* q, const float* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    float bp = b[i] * p[i];
    float rest = (1.0f - b[i]) * q[i];
    p[i] = bp + rest;
  }
}

float sigmoid(float x) { return table_lookup(x, kSigmoidClamp, kSigmoidTable); }
float tanh(float x) { return table_lookup(x, kTanhClamp, kTanhTable); }

void f32_sigm_f32(const float* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = sigmoid(src[i]);
}

void f32_tanh_f32(const float* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = tanh(src[i]);
}

void f32_sigm_s16(const float* src, int16_t* dst, size_t n, float scale) {
  const size_t even = whole_groups(n);
  for (size_t i = 0; i < n; ++i) {
    // The tie rule follows the position in the array, so converting a buffer in pieces can differ
    // from converting it whole.
    dst[i] = saturate_s16(round_at(sigmoid(src[i]) * scale, i < even));
  }
}

void f32_tanh_s16(const float* src, int16_t* dst, size_t n, float scale) {
  const size_t even = whole_groups(n);
  for (size_t i = 0; i < n; ++i) {
    dst[i] = saturate_s16(round_at(tanh(src[i]) * scale, i < even));
  }
}

}  // namespace ref
}  // namespace znn
