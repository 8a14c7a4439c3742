// AVX2 conversions and vector routines: eight values per step, the remainder
// with the scalar element rules (ties away from zero when rounding).
#include <immintrin.h>

#include "znn/vec.h"
#include "vec_common.h"

namespace znn {
namespace {

// Naming the mode in the instruction makes the rounding independent of the thread's current
// rounding mode.
constexpr int kRoundEven = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

// Rounds ties to even, clamps to the int16 range and stores eight int16.
inline void store_s16(int16_t* dst, __m256 y) {
  y = _mm256_round_ps(y, kRoundEven);
  // The clamp precedes the integer conversion because _mm256_cvtps_epi32 turns out-of-range values
  // into INT32_MIN, so a large positive value would be stored as a negative one. With y as first
  // operand a NaN yields the lower bound, as in clamp_lo.
  y = _mm256_max_ps(y, _mm256_set1_ps(kInt16Min));
  y = _mm256_min_ps(y, _mm256_set1_ps(kInt16Max));
  __m256i v = _mm256_cvtps_epi32(y);
  // Packing two 128-bit halves keeps the elements in order; the 256-bit pack works per half and
  // would interleave them.
  __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), packed);
}

// Vector form of table_lookup. An input 0.1 above -clamp gives d = 1.6, so e = 1, f = 0.6 and the
// result is table[1] + 0.6 * (table[2] - table[1]). The table needs an entry after the one for x =
// clamp, because table + 1 is read even where f is 0.
inline __m256 table_lookup8(__m256 x, float clamp, const float* table) {
  // The upper bound goes first, as in table_lookup, so a NaN input reads the table at +clamp; the
  // reverse order would send it to -clamp.
  __m256 y = _mm256_min_ps(x, _mm256_set1_ps(clamp));
  y = _mm256_max_ps(y, _mm256_set1_ps(-clamp));
  __m256 d = _mm256_mul_ps(_mm256_add_ps(y, _mm256_set1_ps(clamp)),
                           _mm256_set1_ps(kTableStepsPerUnit));
  __m256 e = _mm256_floor_ps(d);
  __m256 f = _mm256_sub_ps(d, e);
  __m256i i = _mm256_cvttps_epi32(e);
  __m256 t0 = _mm256_i32gather_ps(table, i, 4);
  __m256 t1 = _mm256_i32gather_ps(table + 1, i, 4);
  // Multiply and add stay separate to match the scalar version; a fused operation rounds once and
  // could change the last bit.
  return _mm256_add_ps(t0, _mm256_mul_ps(_mm256_sub_ps(t1, t0), f));
}

template <typename Fn>
void table_f32(const float* src, float* dst, size_t n, float clamp, const float* table, Fn scalar) {
  size_t i = 0;
  for (; i + kVecLanes <= n; i += kVecLanes) {
    _mm256_storeu_ps(dst + i, table_lookup8(_mm256_loadu_ps(src + i), clamp, table));
  }
  // scalar must use the same clamp and table as the loop above, or results would jump where the
  // remainder starts.
  for (; i < n; ++i) dst[i] = scalar(src[i]);
}

template <typename Fn>
void table_s16(const float* src, int16_t* dst, size_t n, float scale, float clamp,
               const float* table, Fn scalar) {
  const __m256 s = _mm256_set1_ps(scale);
  size_t i = 0;
  for (; i + kVecLanes <= n; i += kVecLanes) {
    store_s16(dst + i, _mm256_mul_ps(table_lookup8(_mm256_loadu_ps(src + i), clamp, table), s));
  }
  for (; i < n; ++i) dst[i] = saturate_s16(round_at(scalar(src[i]) * scale, false));
}

}  // namespace

void f32_to_s16(const float* src, int16_t* dst, size_t n, float scale) {
  const __m256 s = _mm256_set1_ps(scale);
  size_t i = 0;
  for (; i + kVecLanes <= n; i += kVecLanes) {
    store_s16(dst + i, _mm256_mul_ps(_mm256_loadu_ps(src + i), s));
  }
  // A scaled value of 2.5 becomes 3 here but 2 in the loop above, so the result can depend on the
  // element's index and on n.
  for (; i < n; ++i) dst[i] = saturate_s16(round_at(src[i] * scale, false));
}

void s16_to_f32(const int16_t* src, float* dst, size_t n, float scale) {
  const __m256 s = _mm256_set1_ps(scale);
  size_t i = 0;
  for (; i + kVecLanes <= n; i += kVecLanes) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // Sign extension to 32 bits comes first; int16 values are exact in float, so just the
    // multiplication rounds.
    __m256 f = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v));
    _mm256_storeu_ps(dst + i, _mm256_mul_ps(f, s));
  }
  for (; i < n; ++i) dst[i] = float(src[i]) * scale;
}

void f32_vadd(const float* a, const float* b, float* out, size_t n) {
  size_t i = 0;
  for (; i + kVecLanes <= n; i += kVecLanes) {
    _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  }
  for (; i < n; ++i) out[i] = a[i] + b[i];
}

void f32_vmul(const float* a, const float* b, float* out, size_t n) {
  size_t i = 0;
  for (; i + kVecLanes <= n; i += kVecLanes) {
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  }
  for (; i < n; ++i) out[i] = a[i] * b[i];
}

// Mixes in place, with b as the weight of p: b = 0.25, p = 8 and q = 4 give 2 + 3 = 5.
void f32_vblend(float* p, const float* q, const float* b, size_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  size_t i = 0;
  for (; i + kVecLanes <= n; i += kVecLanes) {
    __m256 bv = _mm256_loadu_ps(b + i);
    __m256 bp = _mm256_mul_ps(bv, _mm256_loadu_ps(p + i));
    __m256 rest = _mm256_mul_ps(_mm256_sub_ps(one, bv), _mm256_loadu_ps(q + i));
    _mm256_storeu_ps(p + i, _mm256_add_ps(bp, rest));
  }
  for (; i < n; ++i) {
    float bp = b[i] * p[i];
    float rest = (1.0f - b[i]) * q[i];
    p[i] = bp + rest;
  }
}

void f32_sigm_f32(const float* src, float* dst, size_t n) {
  table_f32(src, dst, n, kSigmoidClamp, kSigmoidTable, ref::sigmoid);
}

void f32_tanh_f32(const float* src, float* dst, size_t n) {
  table_f32(src, dst, n, kTanhClamp, kTanhTable, ref::tanh);
}

void f32_sigm_s16(const float* src, int16_t* dst, size_t n, float scale) {
  table_s16(src, dst, n, scale, kSigmoidClamp, kSigmoidTable, ref::sigmoid);
}

void f32_tanh_s16(const float* src, int16_t* dst, size_t n, float scale) {
  table_s16(src, dst, n, scale, kTanhClamp, kTanhTable, ref::tanh);
}

}  // namespace znn
