// The int8 x int16 matrix-vector product of the runner (AVX2). Each 16-weight
// run is widened to int16 and multiplied with 16 inputs by vpmaddwd; the
// eight rows of a block keep one accumulator each, so every input run is
// loaded once per block.
#include <immintrin.h>

#include "fwk_kernels.h"

namespace qk::fwk {
namespace {

inline __m256i run_product(const int8_t* w, __m256i x) {
  const __m256i wv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
  return _mm256_madd_epi16(wv, x);
}

inline int32_t lane_sum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

// Eight accumulators to the eight row sums, in row order.
inline __m256i row_sums(const __m256i* acc) {
  const __m256i t0 = _mm256_hadd_epi32(acc[0], acc[1]);
  const __m256i t1 = _mm256_hadd_epi32(acc[2], acc[3]);
  const __m256i t2 = _mm256_hadd_epi32(acc[4], acc[5]);
  const __m256i t3 = _mm256_hadd_epi32(acc[6], acc[7]);
  const __m256i u0 = _mm256_hadd_epi32(t0, t1);
  const __m256i u1 = _mm256_hadd_epi32(t2, t3);
  return _mm256_add_epi32(_mm256_permute2x128_si256(u0, u1, 0x20),
                          _mm256_permute2x128_si256(u0, u1, 0x31));
}

}  // namespace

void matvec_i8(const int8_t* w, const int16_t* x, int in_len, int rows, float scale,
               const float* bias, float* out) {
  const int runs = in_len / kInputRun;
  const __m256 vscale = _mm256_set1_ps(scale);
  int r = 0;
  for (; r + kRowBlock <= rows; r += kRowBlock) {
    __m256i acc[kRowBlock];
    for (auto& a : acc) a = _mm256_setzero_si256();
    for (int k = 0; k < runs; ++k) {
      const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k * kInputRun));
      for (int j = 0; j < kRowBlock; ++j) {
        acc[j] = _mm256_add_epi32(acc[j], run_product(w + j * kInputRun, xv));
      }
      w += kRowBlock * kInputRun;
    }
    __m256 y = _mm256_mul_ps(_mm256_cvtepi32_ps(row_sums(acc)), vscale);
    if (bias) y = _mm256_add_ps(y, _mm256_loadu_ps(bias + r));
    _mm256_storeu_ps(out + r, y);
  }
  // Rows after the last full block: each row's weights are contiguous.
  for (; r < rows; ++r) {
    __m256i acc = _mm256_setzero_si256();
    for (int k = 0; k < runs; ++k) {
      const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k * kInputRun));
      acc = _mm256_add_epi32(acc, run_product(w, xv));
      w += kInputRun;
    }
    float y = float(lane_sum(acc)) * scale;
    if (bias) y += bias[r];
    out[r] = y;
  }
}

}  // namespace qk::fwk
