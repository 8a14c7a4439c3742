// Fixed-point conventions, conversions, fp32 vector routines and activation
// functions of the network runtime.
//
// An int16 tensor of qscale Q holds the real value times 2^(15 - Q); every
// shift count derived from Q is taken modulo 32. The routines in namespace
// znn use 256-bit AVX2 vectors; znn::ref holds the scalar reference they are
// tested against (same results element by element).
#pragma once
#include <cstddef>
#include <cstdint>

#include "znn/graph.h"

namespace znn {

inline constexpr int kSigmoidTableSize = 322;
inline constexpr int kTanhTableSize = 194;
inline constexpr float kSigmoidClamp = 10.0f;
inline constexpr float kTanhClamp = 6.0f;
inline constexpr float kTableStepsPerUnit = 16.0f;
inline constexpr float kLeakyReluSlope = 0.01f;
inline constexpr float kInt16Min = -32768.0f;
inline constexpr float kInt16Max = 32767.0f;
// Elements handled per vector; whole groups round ties to even, the rest of
// an array rounds ties away from zero.
inline constexpr size_t kVecLanes = 8;

extern const float kSigmoidTable[kSigmoidTableSize];  // [0] = 0, [i] = sigmoid(-10 + i/16), [321] = 1
extern const float kTanhTable[kTanhTableSize];        // [i] = tanh(-6 + i/16), [193] = 1

// 2^(15 - q): the multiplier from a real value to the raw int16 of qscale q.
float q_to_raw_scale(int q);
// 1 / 2^(15 - q): raw int16 of qscale q to the real value.
float q_to_real_scale(int q);
// 1 / 2^(30 - qa - qb): integer dot product of data qa and weights qb to real.
float product_scale(int qa, int qb);

// dst[i] = saturate(round(src[i] * scale)); ties to even for the elements of
// whole groups of eight, away from zero for the last n % 8.
void f32_to_s16(const float* src, int16_t* dst, size_t n, float scale);
void s16_to_f32(const int16_t* src, float* dst, size_t n, float scale);
void f32_vadd(const float* a, const float* b, float* out, size_t n);
void f32_vmul(const float* a, const float* b, float* out, size_t n);
// p[i] = b[i] * p[i] + (1 - b[i]) * q[i]
void f32_vblend(float* p, const float* q, const float* b, size_t n);
// Table sigmoid and tanh (linear interpolation, 16 steps per unit).
void f32_sigm_f32(const float* src, float* dst, size_t n);
void f32_tanh_f32(const float* src, float* dst, size_t n);
void f32_sigm_s16(const float* src, int16_t* dst, size_t n, float scale);
void f32_tanh_s16(const float* src, int16_t* dst, size_t n, float scale);

namespace ref {
void f32_to_s16(const float* src, int16_t* dst, size_t n, float scale);
void s16_to_f32(const int16_t* src, float* dst, size_t n, float scale);
void f32_vadd(const float* a, const float* b, float* out, size_t n);
void f32_vmul(const float* a, const float* b, float* out, size_t n);
void f32_vblend(float* p, const float* q, const float* b, size_t n);
void f32_sigm_f32(const float* src, float* dst, size_t n);
void f32_tanh_f32(const float* src, float* dst, size_t n);
void f32_sigm_s16(const float* src, int16_t* dst, size_t n, float scale);
void f32_tanh_s16(const float* src, int16_t* dst, size_t n, float scale);
float sigmoid(float x);
float tanh(float x);
}  // namespace ref

// Activation codes of layer records.
inline constexpr uint16_t kAfunNone = 0;
inline constexpr uint16_t kAfunQcvt = 1;
inline constexpr uint16_t kAfunSigm = 4;
inline constexpr uint16_t kAfunTanh = 5;
inline constexpr uint16_t kAfunRelu = 6;
inline constexpr uint16_t kAfunPrelu = 7;
inline constexpr uint16_t kAfunLeakyRelu = 8;
inline constexpr uint16_t kAfunSoftmax = 9;
inline constexpr uint16_t kAfunRelu6 = 64;

// Activation functions: source operand (fp32 scratch, or int16 for qcvt) to
// destination operand at the destination's dtype and qscale. An unsupported
// dtype pair prints a message and returns 0x9000 without writing.
uint16_t afun_qcvt(const znn_operand* src, const znn_operand* dst, const void* extra);
uint16_t afun_sigm(const znn_operand* src, const znn_operand* dst, const void* extra);
uint16_t afun_tanh(const znn_operand* src, const znn_operand* dst, const void* extra);
uint16_t afun_relu(const znn_operand* src, const znn_operand* dst, const void* extra);
uint16_t afun_prelu(const znn_operand* src, const znn_operand* dst, const void* extra);
uint16_t afun_leakyrelu(const znn_operand* src, const znn_operand* dst, const void* extra);
uint16_t afun_softmax(const znn_operand* src, const znn_operand* dst, const void* extra);
uint16_t afun_relu6(const znn_operand* src, const znn_operand* dst, const void* extra);

// The activation routine of a code; null for none, and (with a message) for
// an unknown code, which leaves the layer without activation.
znn_afun_fn znn_get_afun(uint16_t afun_type);

}  // namespace znn
