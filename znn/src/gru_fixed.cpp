#include "gru_fixed.h"

namespace znn {
namespace {

constexpr int64_t kInt32Max = 0x7FFFFFFF;
constexpr int64_t kInt32Min = -kInt32Max - 1;
constexpr int kFractionBits = 15;
constexpr int64_t kFractionMask = (int64_t(1) << kFractionBits) - 1;

int64_t sat32(int64_t v) { return v > kInt32Max ? kInt32Max : v < kInt32Min ? kInt32Min : v; }

// v * 2^-n for n >= 0, v * 2^|n| otherwise; counts beyond the 64-bit range
// give 0 (or -1) and saturate.
int64_t shift_right(int64_t v, int n) {
  if (n >= 0) return n >= 63 ? (v < 0 ? -1 : 0) : v >> n;
  const int m = -n;
  if (m >= 62) return v == 0 ? 0 : v > 0 ? INT64_MAX : INT64_MIN;
  const int64_t lim = INT64_MAX >> m;
  if (v > lim) return INT64_MAX;
  if (v < -lim) return INT64_MIN;
  return v * (int64_t(1) << m);
}

// Interpolates a Q15 table at |g| (Q(31 - b)) clamped to limit (a whole
// number of units): index = floor(16 |g|), then 15 fraction bits. The result
// is 2 (32768 T[i] + f (T[i+1] - T[i])), a Q31 value.
int64_t interpolate(int64_t g, int b, int64_t limit, const int32_t* table, int last) {
  int64_t a = g < 0 ? (g == INT64_MIN ? INT64_MAX : -g) : g;
  const int64_t clamp = shift_right(limit, b - 31);
  if (a > clamp) a = clamp;
  int64_t i = shift_right(a, 27 - b);
  int64_t f = shift_right(a, 12 - b) & kFractionMask;
  // At the clamp the fraction is zero; the last entry is never passed.
  if (i >= last) {
    i = last;
    f = 0;
  }
  const int64_t lo = table[i];
  const int64_t step = f ? table[i + 1] - lo : 0;
  return 2 * (32768 * lo + f * step);
}

}  // namespace

int32_t gru_sigmoid_q31(int64_t g, int b) {
  const int64_t v = interpolate(g, b, 10, kGruSigmoidQ15, kGruSigmoidLast);
  return int32_t(g >= 0 ? v : kInt32Max - v);
}

int32_t gru_tanh_q15(int64_t g, int b) {
  const int64_t v = interpolate(g, b, 6, kGruTanhQ15, kGruTanhLast) >> 16;
  return int32_t(g >= 0 ? v : -v);
}

int32_t gru_gate_q24(const int32_t x[3], const int32_t r[3], int32_t state, int b) {
  const int64_t reset = gru_sigmoid_q31(int64_t(x[0]) + r[0], b) >> 16;
  const int64_t update = gru_sigmoid_q31(int64_t(x[1]) + r[1], b) >> 16;
  const int64_t gated = sat32((int64_t(r[2]) * reset) >> 15);
  const int64_t cand = gru_tanh_q15(int64_t(x[2]) + gated, b);
  const int64_t kept = sat32((int64_t(state) * update) >> 15);
  return int32_t(sat32(kept + (((32767 - update) * cand) >> 6)));
}

int16_t gru_output_s16(int32_t state, int qh) {
  const int64_t v = shift_right(state, qh + 9);
  return int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

}  // namespace znn
