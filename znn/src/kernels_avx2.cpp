// AVX2 plain-layout kernels: pair-wise 16-bit multiply-add into eight 32-bit
// lanes, converted and accumulated in single precision; four outputs (and in
// the dense kernels two input rows) per pass so that each weight chunk is
// loaded once per pass.
#include <immintrin.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "kernels_common.h"

namespace znn {
namespace {

// Weights are prefetched about 1 KB ahead of the stream.
constexpr int kPrefetchS16 = 512;
// Counted in floats: 256 * 4 bytes is the same distance as 512 * 2 bytes for the int16 streams.
constexpr int kPrefetchF32 = 256;

// Near the end of a stream the address lies past the weights. A prefetch is only a hint and does
// not fault there, so the loops need no bounds check for it.
inline void prefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }

// The unaligned load puts no alignment rule on rows or weights, which the strided and tapped
// kernels rely on, since their windows start at arbitrary offsets.
inline __m256i load16(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Pair sums of 16 products as floats. The multiply-add wraps the one sum
// beyond int32, 2^31 (all four values -32768), to INT32_MIN, a value no pair
// can sum to; it is turned into INT32_MAX, which converts to 2^31 exactly.
inline __m256 pair_sums(__m256i x, __m256i w) {
  // Lane i becomes x[2i] * w[2i] + x[2i+1] * w[2i+1], so 16 values give eight int32 sums.
  const __m256i p = _mm256_madd_epi16(x, w);
  // The compare yields -1 in a wrapped lane and 0 elsewhere, so the addition below touches wrapped
  // lanes alone: INT32_MIN + (-1) wraps round to INT32_MAX.
  const __m256i wrapped = _mm256_cmpeq_epi32(p, _mm256_set1_epi32(INT32_MIN));
  return _mm256_cvtepi32_ps(_mm256_add_epi32(p, wrapped));
}

// The pair sums are rounded to float before they are added, and the addition rounds again. The
// order of these calls is therefore part of the result; reordering chunks can change the last
// bits.
inline __m256 madd(__m256 acc, __m256i x, const int16_t* w) {
  return _mm256_add_ps(acc, pair_sums(x, load16(w)));
}

// Adds lane i + 4 to lane i, giving the t0..t3 of lane_sum().
inline __m128 halves(__m256 a) {
  return _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
}

// Lane sums of four accumulators, each in the order of lane_sum().
inline __m128 reduce4(__m256 a, __m256 b, __m256 c, __m256 d) {
  // The first horizontal add leaves t0 + t1 and t2 + t3 for a, then the same for b. The last one
  // joins each couple, so the result holds the sums of a, b, c, d in that order.
  __m128 ab = _mm_hadd_ps(halves(a), halves(b));
  __m128 cd = _mm_hadd_ps(halves(c), halves(d));
  return _mm_hadd_ps(ab, cd);
}

// Feeding ab in twice puts the two sums in lanes 0 and 1 and repeats them in lanes 2 and 3;
// callers read the first two.
inline __m128 reduce2(__m256 a, __m256 b) {
  __m128 ab = _mm_hadd_ps(halves(a), halves(b));
  return _mm_hadd_ps(ab, ab);
}

inline float reduce1(__m256 a) {
  __m128 t = halves(a);
  t = _mm_hadd_ps(t, t);
  return _mm_cvtss_f32(_mm_hadd_ps(t, t));
}

// out[0..3] = sums * scale + bias[0..3]
inline void finish4(float* out, __m128 sums, float scale, const float* bias) {
  // Multiply and add are separate steps that round twice. A fused multiply-add would round once
  // and could differ in the last bit.
  _mm_storeu_ps(out, _mm_add_ps(_mm_mul_ps(sums, _mm_set1_ps(scale)), _mm_loadu_ps(bias)));
}

// Goes through a local buffer because a four-lane store would write two floats past the pair, and
// a four-lane load would read two bias values too many.
inline void finish2(float* out, __m128 sums, float scale, const float* bias) {
  alignas(16) float s[4];
  _mm_store_ps(s, sums);
  out[0] = s[0] * scale + bias[0];
  out[1] = s[1] * scale + bias[1];
}

// An input row read in chunks of 16; a last partial chunk comes from a
// zero-padded copy so that nothing past the row is read.
class RowChunks {
 public:
  // For len = 40, full_ is 2 and rest is 8: tail_ gets values 32..39 and keeps eight zeros. Its
  // initializer has cleared it before this body runs.
  RowChunks(const int16_t* row, int len) : row_(row), full_(len / kChunkS16) {
    const int rest = len - full_ * kChunkS16;
    if (rest > 0) std::memcpy(tail_, row + full_ * kChunkS16, size_t(rest) * sizeof(int16_t));
  }
  __m256i operator[](int k) const {
    // Any k from full_ on yields the tail, so callers must stop at the rounded-up chunk count;
    // otherwise the tail would be added repeatedly.
    return load16(k < full_ ? row_ + k * kChunkS16 : tail_);
  }

 private:
  // Borrowed, not copied: the row must outlive this object.
  const int16_t* row_;
  int full_;
  alignas(32) int16_t tail_[kChunkS16] = {};
};

// One input, read as `chunks` chunks, against every output group of an
// interleaved weight stream: n_out results.
template <typename Input>
void one_input_s16(const Input& in, int chunks, const int16_t* w, const float* bias, float* out,
                   int n_out, float scale) {
  // The stream holds the groups of four, then a pair, then a single output, and w runs through it
  // without rewinding. With n_out = 7, outputs 0..3 come from the group loop, 4 and 5 from the
  // pair, 6 from the single row. With zero chunks each output is just its bias.
  const int groups = n_out / kOutGroup;
  for (int g = 0; g < groups; ++g) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int k = 0; k < chunks; ++k) {
      prefetch(w + kPrefetchS16);
      const __m256i x = in[k];
      // The four weight vectors of chunk k lie side by side, one per output, so output i of the
      // group reads at w + 16 * i.
      a0 = madd(a0, x, w);
      a1 = madd(a1, x, w + 16);
      a2 = madd(a2, x, w + 32);
      a3 = madd(a3, x, w + 48);
      w += 4 * kChunkS16;
    }
    finish4(out + g * kOutGroup, reduce4(a0, a1, a2, a3), scale, bias + g * kOutGroup);
  }
  int j = groups * kOutGroup;
  // The remainder of n_out by four is 0 to 3, so its two low bits say which tail parts exist; a
  // remainder of 3 runs both, pair first.
  if (n_out & 2) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0;
    for (int k = 0; k < chunks; ++k) {
      const __m256i x = in[k];
      a0 = madd(a0, x, w);
      a1 = madd(a1, x, w + 16);
      w += 2 * kChunkS16;
    }
    finish2(out + j, reduce2(a0, a1), scale, bias + j);
    j += 2;
  }
  if (n_out & 1) {
    __m256 a0 = _mm256_setzero_ps();
    for (int k = 0; k < chunks; ++k) {
      a0 = madd(a0, in[k], w);
      w += kChunkS16;
    }
    out[j] = reduce1(a0) * scale + bias[j];
  }
}

// Chunk k of a tapped window: tap k / per_tap, chunk k % per_tap.
class TapChunks {
 public:
  // per_tap is a divisor in operator[] and must be positive; the callers pass 1 in place of 0.
  // Unlike RowChunks nothing is padded, so a tap must consist of whole chunks.
  TapChunks(const int16_t* base, int tap_stride, int per_tap)
      : base_(base), stride_(tap_stride), per_tap_(per_tap) {}
  __m256i operator[](int k) const {
    // With per_tap = 3, k = 7 gives tap 2 and chunk 1 within it, read at base + 2 * stride + 16.
    const int t = k / per_tap_;
    return load16(base_ + ptrdiff_t(t) * stride_ + (k - t * per_tap_) * kChunkS16);
  }

 private:
  const int16_t* base_;
  int stride_;
  int per_tap_;
};

}  // namespace

// Rows go two at a time through the weight stream, and an odd last row goes through
// one_input_s16(). Both paths add the chunks in the same order, so a row's result does not depend
// on whether it was paired.
void f32_fc_s16(const int16_t* x, const int16_t* w, const float* bias, float* out, int n_in,
                int n_out, int rows, float scale) {
  // Rounded up: n_in = 40 takes 3 chunks, so the stream must hold 48 weights per output. The last
  // 8 meet zero inputs and have no effect.
  const int chunks = (n_in + kChunkS16 - 1) / kChunkS16;
  const int groups = n_out / kOutGroup;
  int r = 0;
  for (; r + 1 < rows; r += 2) {
    // The cast comes before the multiplication so that the row offset is computed in size_t and
    // not in int.
    const RowChunks xa(x + size_t(r) * n_in, n_in);
    const RowChunks xb(x + size_t(r + 1) * n_in, n_in);
    float* oa = out + size_t(r) * n_out;
    float* ob = oa + n_out;
    // Both rows of a pair share one walk over the weights, and the next pair starts again at the
    // beginning.
    const int16_t* wp = w;
    for (int g = 0; g < groups; ++g) {
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
      for (int k = 0; k < chunks; ++k) {
        prefetch(wp + kPrefetchS16);
        const __m256i va = xa[k], vb = xb[k];
        const __m256i w0 = load16(wp), w1 = load16(wp + 16), w2 = load16(wp + 32),
                      w3 = load16(wp + 48);
        a0 = _mm256_add_ps(a0, pair_sums(va, w0));
        a1 = _mm256_add_ps(a1, pair_sums(va, w1));
        a2 = _mm256_add_ps(a2, pair_sums(va, w2));
        a3 = _mm256_add_ps(a3, pair_sums(va, w3));
        b0 = _mm256_add_ps(b0, pair_sums(vb, w0));
        b1 = _mm256_add_ps(b1, pair_sums(vb, w1));
        b2 = _mm256_add_ps(b2, pair_sums(vb, w2));
        b3 = _mm256_add_ps(b3, pair_sums(vb, w3));
        wp += 4 * kChunkS16;
      }
      finish4(oa + g * kOutGroup, reduce4(a0, a1, a2, a3), scale, bias + g * kOutGroup);
      finish4(ob + g * kOutGroup, reduce4(b0, b1, b2, b3), scale, bias + g * kOutGroup);
    }
    // wp has now passed all groups of four and stands at the pair group, if there is one.
    int j = groups * kOutGroup;
    if (n_out & 2) {
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, b0 = a0, b1 = a0;
      for (int k = 0; k < chunks; ++k) {
        const __m256i va = xa[k], vb = xb[k];
        a0 = madd(a0, va, wp);
        a1 = madd(a1, va, wp + 16);
        b0 = madd(b0, vb, wp);
        b1 = madd(b1, vb, wp + 16);
        wp += 2 * kChunkS16;
      }
      finish2(oa + j, reduce2(a0, a1), scale, bias + j);
      finish2(ob + j, reduce2(b0, b1), scale, bias + j);
      j += 2;
    }
    if (n_out & 1) {
      __m256 a0 = _mm256_setzero_ps(), b0 = a0;
      for (int k = 0; k < chunks; ++k) {
        a0 = madd(a0, xa[k], wp);
        b0 = madd(b0, xb[k], wp);
        wp += kChunkS16;
      }
      oa[j] = reduce1(a0) * scale + bias[j];
      ob[j] = reduce1(b0) * scale + bias[j];
    }
  }
  // Reached with an odd row count: for rows = 5 the loop handles 0..3 and leaves r = 4.
  if (r < rows) {
    const RowChunks xa(x + size_t(r) * n_in, n_in);
    one_input_s16(xa, chunks, w, bias, out + size_t(r) * n_out, n_out, scale);
  }
}

void f32_conv1_s16(const int16_t* x, const int16_t* w, const float* bias, float* out, int len,
                   int step, int n_out, int rows, float scale) {
  // Rounded down: with len = 40 the window uses its first 32 values, and the weights hold 32 per
  // output. Windows start `step` values apart and may overlap.
  const int chunks = len / kChunkS16;
  for (int r = 0; r < rows; ++r) {
    // One tap holding all chunks, so the zero tap stride has no effect. For len below 16 the
    // divisor becomes 1, no chunk is read, and the outputs equal the bias.
    const TapChunks in(x + ptrdiff_t(r) * step, 0, chunks > 0 ? chunks : 1);
    one_input_s16(in, chunks, w, bias, out + size_t(r) * n_out, n_out, scale);
  }
}

void f32_tcn_s16(const int16_t* x, const int16_t* w, const float* bias, float* out, int taps,
                 int tap_stride, int n_in, int n_out, float scale) {
  const int per_tap = (n_in + kChunkS16 - 1) / kChunkS16;
  // Just the whole groups of four are computed: with n_out = 6, out[4] and out[5] are left
  // untouched.
  const int groups = n_out / kOutGroup;
  for (int g = 0; g < groups; ++g) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int t = 0; t < taps; ++t) {
      // Padding applies to each tap separately, so with n_in = 20 each tap takes two chunks, the
      // second with 12 zeros. The accumulators carry on across taps and are reduced once per
      // group.
      const RowChunks in(x + ptrdiff_t(t) * tap_stride, n_in);
      for (int k = 0; k < per_tap; ++k) {
        prefetch(w + kPrefetchS16);
        const __m256i v = in[k];
        a0 = madd(a0, v, w);
        a1 = madd(a1, v, w + 16);
        a2 = madd(a2, v, w + 32);
        a3 = madd(a3, v, w + 48);
        w += 4 * kChunkS16;
      }
    }
    finish4(out + g * kOutGroup, reduce4(a0, a1, a2, a3), scale, bias + g * kOutGroup);
  }
}

void f32_cnn2_s16(const int16_t* x, const int16_t* w, const float* bias, float* out, int tap_len,
                  int taps, int pos_stride, int tap_stride, int n_out, int positions,
                  float scale) {
  // Whole chunks per tap, rounded down; values of a tap past the last whole chunk take no part.
  const int per_tap = tap_len / kChunkS16;
  for (int p = 0; p < positions; ++p) {
    // The offset is computed as a signed pointer difference, so a negative stride keeps its
    // meaning.
    const TapChunks in(x + ptrdiff_t(p) * pos_stride, tap_stride, per_tap > 0 ? per_tap : 1);
    one_input_s16(in, taps * per_tap, w, bias, out + size_t(p) * n_out, n_out, scale);
  }
}

// Each channel is summed on its own, with no mixing between lanes. Weights are ordered by block of
// 16 channels, then outer tap, then inner tap; inner taps lie `channels` values apart and outer
// taps tap_stride apart.
void f32_cnn2h_s16(const int16_t* x, const int16_t* w, const float* bias, float* out,
                   int taps_in, int taps_out, int pos_stride, int tap_stride, int channels,
                   int positions, float scale) {
  const __m256 s = _mm256_set1_ps(scale);
  for (int p = 0; p < positions; ++p) {
    const int16_t* wp = w;
    const int16_t* base = x + ptrdiff_t(p) * pos_stride;
    float* op = out + size_t(p) * channels;
    for (int c0 = 0; c0 < channels; c0 += kChunkS16) {
      // With channels = 40 the blocks start at 0, 16 and 32, and the last has 8 valid channels.
      const int valid = channels - c0 < kChunkS16 ? channels - c0 : kChunkS16;
      __m256 lo = _mm256_setzero_ps(), hi = lo;
      for (int a = 0; a < taps_out; ++a) {
        for (int b = 0; b < taps_in; ++b) {
          const int16_t* src = base + ptrdiff_t(a) * tap_stride + size_t(b) * channels + c0;
          __m256i v;
          if (valid == kChunkS16) {
            v = load16(src);
          } else {
            // The copy keeps the load within the row's channels. The weights are still read 16 at
            // a time, so their last block must be padded to full width.
            alignas(32) int16_t part[kChunkS16] = {};
            std::memcpy(part, src, size_t(valid) * sizeof(int16_t));
            v = load16(part);
          }
          const __m256i wv = load16(wp);
          // Products stay separate here. The largest, (-32768) * (-32768) = 2^30, fits int32, so
          // no wrap correction is needed as in pair_sums().
          const __m256i plo = _mm256_mullo_epi32(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(v)),
                                                 _mm256_cvtepi16_epi32(_mm256_castsi256_si128(wv)));
          const __m256i phi =
              _mm256_mullo_epi32(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(v, 1)),
                                 _mm256_cvtepi16_epi32(_mm256_extracti128_si256(wv, 1)));
          lo = _mm256_add_ps(lo, _mm256_cvtepi32_ps(plo));
          hi = _mm256_add_ps(hi, _mm256_cvtepi32_ps(phi));
          wp += kChunkS16;
        }
      }
      if (valid == kChunkS16) {
        _mm256_storeu_ps(op + c0, _mm256_add_ps(_mm256_mul_ps(lo, s), _mm256_loadu_ps(bias + c0)));
        _mm256_storeu_ps(op + c0 + 8,
                         _mm256_add_ps(_mm256_mul_ps(hi, s), _mm256_loadu_ps(bias + c0 + 8)));
      } else {
        // A vector store would write past the last channel, and a vector load would read past the
        // bias, so the valid lanes are finished one by one.
        alignas(32) float acc[kChunkS16];
        _mm256_store_ps(acc, lo);
        _mm256_store_ps(acc + 8, hi);
        for (int l = 0; l < valid; ++l) op[c0 + l] = acc[l] * scale + bias[c0 + l];
      }
    }
  }
}

void f32_fc1_s16(int16_t x0, const int16_t* w, const float* bias, float* out, int n_out,
                 float scale) {
  // One input is multiplied with a weight per output. The products are at most 2^30 in magnitude
  // and fit the 32-bit lanes.
  const __m256i xv = _mm256_set1_epi32(x0);
  const __m256 s = _mm256_set1_ps(scale);
  int j = 0;
  for (; j + 8 <= n_out; j += 8) {
    const __m256i wv = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + j)));
    const __m256 prod = _mm256_cvtepi32_ps(_mm256_mullo_epi32(xv, wv));
    _mm256_storeu_ps(out + j, _mm256_add_ps(_mm256_mul_ps(prod, s), _mm256_loadu_ps(bias + j)));
  }
  // Takes what is left below eight, for example outputs 8..12 of 13, so neither weights nor bias
  // need padding.
  for (; j < n_out; ++j) out[j] = float(int32_t(x0) * w[j]) * scale + bias[j];
}

namespace {

inline __m256 mul_add(__m256 acc, __m256 x, const float* w) {
  return _mm256_add_ps(acc, _mm256_mul_ps(x, _mm256_loadu_ps(w)));
}

// Uses the same group, pair, single order as one_input_s16(). It depends only on the stream start
// and n_out, so it can also run on a tail: with n_out below four the group loop is skipped.
void fc_f32_row(const float* x, const float* w, const float* bias, float* out, int chunks,
                int n_out) {
  const int groups = n_out / kOutGroup;
  for (int g = 0; g < groups; ++g) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int k = 0; k < chunks; ++k) {
      prefetch(w + kPrefetchF32);
      const __m256 v = _mm256_loadu_ps(x + k * kChunkF32);
      a0 = mul_add(a0, v, w);
      a1 = mul_add(a1, v, w + 8);
      a2 = mul_add(a2, v, w + 16);
      a3 = mul_add(a3, v, w + 24);
      w += 4 * kChunkF32;
    }
    // A scale of 1 leaves the sums unchanged, so this agrees with the plain sum plus bias in the
    // tails below.
    finish4(out + g * kOutGroup, reduce4(a0, a1, a2, a3), 1.0f, bias + g * kOutGroup);
  }
  int j = groups * kOutGroup;
  if (n_out & 2) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0;
    for (int k = 0; k < chunks; ++k) {
      const __m256 v = _mm256_loadu_ps(x + k * kChunkF32);
      a0 = mul_add(a0, v, w);
      a1 = mul_add(a1, v, w + 8);
      w += 2 * kChunkF32;
    }
    alignas(16) float s[4];
    _mm_store_ps(s, reduce2(a0, a1));
    out[j] = s[0] + bias[j];
    out[j + 1] = s[1] + bias[j + 1];
    j += 2;
  }
  if (n_out & 1) {
    __m256 a0 = _mm256_setzero_ps();
    for (int k = 0; k < chunks; ++k) {
      a0 = mul_add(a0, _mm256_loadu_ps(x + k * kChunkF32), w);
      w += kChunkF32;
    }
    out[j] = reduce1(a0) + bias[j];
  }
}

}  // namespace

void f32_fc_f32(const float* x, const float* w, const float* bias, float* out, int n_in,
                int n_out, int rows) {
  // Rounded down, while rows still lie n_in apart: with n_in = 20, 16 inputs are used and the next
  // row starts at 20.
  const int chunks = n_in / kChunkF32;
  const int groups = n_out / kOutGroup;
  int r = 0;
  for (; r + 1 < rows; r += 2) {
    const float* xa = x + size_t(r) * n_in;
    const float* xb = xa + n_in;
    float* oa = out + size_t(r) * n_out;
    float* ob = oa + n_out;
    const float* wp = w;
    for (int g = 0; g < groups; ++g) {
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
      for (int k = 0; k < chunks; ++k) {
        prefetch(wp + kPrefetchF32);
        const __m256 va = _mm256_loadu_ps(xa + k * kChunkF32);
        const __m256 vb = _mm256_loadu_ps(xb + k * kChunkF32);
        a0 = mul_add(a0, va, wp);
        b0 = mul_add(b0, vb, wp);
        a1 = mul_add(a1, va, wp + 8);
        b1 = mul_add(b1, vb, wp + 8);
        a2 = mul_add(a2, va, wp + 16);
        b2 = mul_add(b2, vb, wp + 16);
        a3 = mul_add(a3, va, wp + 24);
        b3 = mul_add(b3, vb, wp + 24);
        wp += 4 * kChunkF32;
      }
      finish4(oa + g * kOutGroup, reduce4(a0, a1, a2, a3), 1.0f, bias + g * kOutGroup);
      finish4(ob + g * kOutGroup, reduce4(b0, b1, b2, b3), 1.0f, bias + g * kOutGroup);
    }
    // The pair group and the single row are a small share of the work.
    const size_t tail_off = size_t(groups) * kOutGroup * chunks * kChunkF32;
    // With n_out = 7 and 2 chunks, the groups take 4 * 2 * 8 = 64 weights, and 3 outputs remain
    // for the row routine.
    const int tail_out = n_out - groups * kOutGroup;
    if (tail_out > 0) {
      // Results of the tail outputs only: run the row routine on a weight
      // stream that starts at the pair group, with the tail's bias and output.
      fc_f32_row(xa, w + tail_off, bias + groups * kOutGroup, oa + groups * kOutGroup, chunks,
                 tail_out);
      fc_f32_row(xb, w + tail_off, bias + groups * kOutGroup, ob + groups * kOutGroup, chunks,
                 tail_out);
    }
  }
  // An odd last row runs the full stream, groups included.
  if (r < rows) fc_f32_row(x + size_t(r) * n_in, w, bias, out + size_t(r) * n_out, chunks, n_out);
}

void f32_cos_sim(const float* rows, const float* v, float* out, int width, int count) {
  const int chunks = width / kChunkF32;
  // The squared norm of v is needed for every row, so it is computed once up front. Values past
  // the last whole chunk of eight are ignored in both vectors.
  __m256 lv = _mm256_setzero_ps();
  for (int k = 0; k < chunks; ++k) {
    const __m256 x = _mm256_loadu_ps(v + k * kChunkF32);
    lv = _mm256_add_ps(lv, _mm256_mul_ps(x, x));
  }
  // The small term keeps the divisor above zero: an all-zero vector gives 0 instead of 0 / 0. It
  // is added in double and then rounded back to float.
  const float norm_v = float(double(reduce1(lv)) + 1e-7);
  for (int i = 0; i < count; ++i) {
    const float* row = rows + size_t(i) * width;
    __m256 ld = _mm256_setzero_ps(), ln = ld;
    for (int k = 0; k < chunks; ++k) {
      const __m256 x = _mm256_loadu_ps(v + k * kChunkF32);
      const __m256 y = _mm256_loadu_ps(row + k * kChunkF32);
      ld = _mm256_add_ps(ld, _mm256_mul_ps(x, y));
      ln = _mm256_add_ps(ln, _mm256_mul_ps(y, y));
    }
    const float norm_row = float(double(reduce1(ln)) + 1e-7);
    // One root of the product of both squared norms serves as the divisor.
    out[i] = reduce1(ld) / std::sqrt(norm_row * norm_v);
  }
}

}  // namespace znn
