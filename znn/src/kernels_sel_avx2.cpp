// AVX2 layout-selected kernels: pair-wise 16-bit multiply-add, every pair sum
// widened to 64 bits, so each result is the exact integer sum. Interleaved
// layouts take their inputs a group at a time (broadcast to the rows of the
// block) and read the weight stream strictly in order.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "kernels_sel_common.h"

namespace znn {
namespace {

inline __m256i load16(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline __m128i load8(const int16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Pair sums of int16 products lie in [-2147418112, 2^31]; the multiply-add
// wraps the one value beyond int32 (2^31, all four values -32768).
// Subtracting 65536 maps every pair sum exactly into int32; it is added back
// once per accumulated vector.
constexpr int64_t kPairBias = 65536;

// Eight exact 64-bit lane sums, one per pair lane of the multiply-add.
struct Acc {
  __m256i even = _mm256_setzero_si256();  // lanes 0, 2, 4, 6
  __m256i odd = _mm256_setzero_si256();   // lanes 1, 3, 5, 7
  int64_t n = 0;

  void add(__m256i x, __m256i w) {
    const __m256i p =
        _mm256_sub_epi32(_mm256_madd_epi16(x, w), _mm256_set1_epi32(int32_t(kPairBias)));
    const __m256i one = _mm256_set1_epi64x(1);
    even = _mm256_add_epi64(even, _mm256_mul_epi32(p, one));
    odd = _mm256_add_epi64(odd, _mm256_mul_epi32(_mm256_srli_epi64(p, 32), one));
    ++n;
  }
  void lanes(int64_t out[8]) const {
    alignas(32) int64_t e[4], o[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(e), even);
    _mm256_store_si256(reinterpret_cast<__m256i*>(o), odd);
    for (int i = 0; i < 4; ++i) {
      out[2 * i] = e[i] + kPairBias * n;
      out[2 * i + 1] = o[i] + kPairBias * n;
    }
  }
  int64_t total() const {
    int64_t l[8];
    lanes(l);
    int64_t s = 0;
    for (int64_t v : l) s += v;
    return s;
  }
};

// Geometry of an interleaved layout of H rows in groups of G inputs: one
// step takes kIn inputs against kVec weight vectors (two groups per step
// when a group's weights fill only half a vector).
template <int H, int G>
struct Geo {
  static constexpr int kSpan = H * G;
  static constexpr int kSuper = kSpan >= 16 ? 1 : 16 / kSpan;
  static constexpr int kIn = G * kSuper;
  static constexpr int kVec = kSpan * kSuper / 16;
  // Row of pair lane l of step vector v.
  static constexpr int row(int v, int l) { return ((16 * v + 2 * l) % kSpan) / G; }
};

// The inputs of one step laid out like the weight vectors: each group's
// inputs repeated for every row of the block.
template <int H, int G>
inline void pattern(const int16_t* x, __m256i* v);

template <>
inline void pattern<4, 4>(const int16_t* x, __m256i* v) {
  int64_t q;
  std::memcpy(&q, x, sizeof(q));
  v[0] = _mm256_set1_epi64x(q);
}
template <>
inline void pattern<4, 8>(const int16_t* x, __m256i* v) {
  v[0] = v[1] = _mm256_broadcastsi128_si256(load8(x));
}
template <>
inline void pattern<4, 12>(const int16_t* x, __m256i* v) {
  alignas(32) int16_t b[48];
  for (int i = 0; i < 4; ++i) std::memcpy(b + 12 * i, x, 12 * sizeof(int16_t));
  for (int i = 0; i < 3; ++i) v[i] = load16(b + 16 * i);
}
template <>
inline void pattern<4, 16>(const int16_t* x, __m256i* v) {
  v[0] = v[1] = v[2] = v[3] = load16(x);
}
template <>
inline void pattern<2, 4>(const int16_t* x, __m256i* v) {
  // Groups a and b of four inputs: a a b b.
  v[0] = _mm256_permute4x64_epi64(_mm256_castsi128_si256(load8(x)), 0x50);
}
template <>
inline void pattern<2, 8>(const int16_t* x, __m256i* v) {
  v[0] = _mm256_broadcastsi128_si256(load8(x));
}
template <>
inline void pattern<2, 16>(const int16_t* x, __m256i* v) {
  v[0] = v[1] = load16(x);
}

// One tap of one block: inputs x[0, J), weights H * round_up(J, G) values.
// Inputs past J are read as zeros from a padded copy, and weights past the
// block's stream are never loaded.
template <int H, int G>
void block_tap(const int16_t* x, int J, const int16_t* w, Acc* acc) {
  using Gm = Geo<H, G>;
  const int jg = round_up(J, G);
  const int steps = J / Gm::kIn;
  __m256i v[Gm::kVec];
  for (int s = 0; s < steps; ++s) {
    pattern<H, G>(x + s * Gm::kIn, v);
    for (int k = 0; k < Gm::kVec; ++k) acc[k].add(v[k], load16(w + 16 * k));
    w += 16 * Gm::kVec;
  }
  const int done = steps * Gm::kIn;
  if (done >= jg) return;
  alignas(32) int16_t xin[Gm::kIn] = {};
  std::memcpy(xin, x + done, size_t(J - done) * sizeof(int16_t));
  pattern<H, G>(xin, v);
  const int left = (jg - done) * H;
  for (int k = 0; k < Gm::kVec && 16 * k < left; ++k) {
    if (16 * (k + 1) <= left) {
      acc[k].add(v[k], load16(w + 16 * k));
    } else {
      alignas(32) int16_t part[16] = {};
      std::memcpy(part, w + 16 * k, size_t(left - 16 * k) * sizeof(int16_t));
      acc[k].add(v[k], load16(part));
    }
  }
}

template <int H, int G>
void block_sums(const int16_t* x, int taps, int D, int J, const int16_t* w, bool tight,
                int64_t* sums) {
  using Gm = Geo<H, G>;
  Acc acc[Gm::kVec];
  // The tight layout keeps its whole groups as the padded one and the
  // remaining J % G weights of each row behind them.
  const int full = tight ? J / G * G : J;
  const int rest = J - full;
  const size_t tap_w = size_t(H) * (tight ? J : round_up(J, G));
  for (int n = 0; n < taps; ++n) {
    const int16_t* xn = x + ptrdiff_t(n) * D;
    const int16_t* wn = w + n * tap_w;
    block_tap<H, G>(xn, full, wn, acc);
    if (rest > 0) {
      const int16_t* wt = wn + size_t(H) * full;
      for (int r = 0; r < H; ++r) {
        for (int k = 0; k < rest; ++k) sums[r] += int64_t(xn[full + k]) * wt[r * rest + k];
      }
    }
  }
  for (int k = 0; k < Gm::kVec; ++k) {
    int64_t l[8];
    acc[k].lanes(l);
    for (int i = 0; i < 8; ++i) sums[Gm::row(k, i)] += l[i];
  }
}

// Exact sum of row r of a row-padded layout.
int64_t row_sum(const int16_t* x, int taps, int D, int J, const int16_t* w, int stride, int r) {
  Acc acc;
  const int full = J / 16 * 16;
  for (int n = 0; n < taps; ++n) {
    const int16_t* xn = x + ptrdiff_t(n) * D;
    const int16_t* wn = w + (size_t(r) * taps + n) * stride;
    for (int k = 0; k < full; k += 16) acc.add(load16(xn + k), load16(wn + k));
    if (full < J) {
      alignas(32) int16_t xt[16] = {}, wt[16] = {};
      std::memcpy(xt, xn + full, size_t(J - full) * sizeof(int16_t));
      std::memcpy(wt, wn + full, size_t(J - full) * sizeof(int16_t));
      acc.add(load16(xt), load16(wt));
    }
  }
  return acc.total();
}

// Calls emit(row, exact sum) for the R rows of a layout (R a multiple of its
// block height).
template <typename Emit>
void exact_rows(const SelLayout& how, const int16_t* x, int taps, int D, int J, const int16_t* w,
                int R, Emit&& emit) {
  const int stride = sel_row_stride(how, J);
  if (how.height == 1) {
    for (int r = 0; r < R; ++r) emit(r, row_sum(x, taps, D, J, w, stride, r));
    return;
  }
  const size_t block_w = size_t(how.height) * taps * stride;
  for (int b = 0; b < R / how.height; ++b) {
    int64_t sums[4] = {};
    const int16_t* wb = w + b * block_w;
    const int key = how.height * 100 + how.group;
    switch (key) {
      case 404: block_sums<4, 4>(x, taps, D, J, wb, how.tight, sums); break;
      case 408: block_sums<4, 8>(x, taps, D, J, wb, false, sums); break;
      case 412: block_sums<4, 12>(x, taps, D, J, wb, false, sums); break;
      case 416: block_sums<4, 16>(x, taps, D, J, wb, false, sums); break;
      case 204: block_sums<2, 4>(x, taps, D, J, wb, false, sums); break;
      case 208: block_sums<2, 8>(x, taps, D, J, wb, false, sums); break;
      case 216: block_sums<2, 16>(x, taps, D, J, wb, false, sums); break;
      default: break;
    }
    for (int r = 0; r < how.height; ++r) emit(b * how.height + r, sums[r]);
  }
}

// Float inputs against one block of four rows in groups of G: lane k % G of
// each row, products added group after group.
template <int G>
void conv_f32_block(const float* x, int J, const int16_t* w, bool tight, float lanes[4][16]) {
  const int full = tight ? J / G * G : J;
  const int groups = (full + G - 1) / G;
  const int whole = full / G;
  for (int r = 0; r < 4; ++r) std::fill(lanes[r], lanes[r] + 16, 0.0f);
  auto widen = [](__m128i v) { return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v)); };
  if constexpr (G == 4) {
    __m256 a01 = _mm256_setzero_ps(), a23 = a01;
    for (int i = 0; i < groups; ++i) {
      alignas(16) float xt[4] = {};
      const float* xg = x + i * 4;
      if (i >= whole) {
        std::memcpy(xt, xg, size_t(full - i * 4) * sizeof(float));
        xg = xt;
      }
      const __m256 xx = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(xg));
      const __m256i wv = load16(w + i * 16);
      a01 = _mm256_add_ps(a01, _mm256_mul_ps(xx, widen(_mm256_castsi256_si128(wv))));
      a23 = _mm256_add_ps(a23, _mm256_mul_ps(xx, widen(_mm256_extracti128_si256(wv, 1))));
    }
    alignas(32) float l01[8], l23[8];
    _mm256_store_ps(l01, a01);
    _mm256_store_ps(l23, a23);
    for (int k = 0; k < 4; ++k) {
      lanes[0][k] = l01[k];
      lanes[1][k] = l01[4 + k];
      lanes[2][k] = l23[k];
      lanes[3][k] = l23[4 + k];
    }
  } else {
    constexpr int kHalves = G / 8;
    __m256 acc[4][kHalves];
    for (auto& row : acc) {
      for (auto& a : row) a = _mm256_setzero_ps();
    }
    for (int i = 0; i < groups; ++i) {
      alignas(32) float xt[G] = {};
      const float* xg = x + i * G;
      if (i >= whole) {
        std::memcpy(xt, xg, size_t(full - i * G) * sizeof(float));
        xg = xt;
      }
      for (int h = 0; h < kHalves; ++h) {
        const __m256 xv = _mm256_loadu_ps(xg + 8 * h);
        for (int r = 0; r < 4; ++r) {
          const __m256 wv = widen(load8(w + size_t(i) * 4 * G + r * G + 8 * h));
          acc[r][h] = _mm256_add_ps(acc[r][h], _mm256_mul_ps(xv, wv));
        }
      }
    }
    for (int r = 0; r < 4; ++r) {
      for (int h = 0; h < kHalves; ++h) _mm256_storeu_ps(lanes[r] + 8 * h, acc[r][h]);
    }
  }
  if (tight && full < J) {
    const int rest = J - full;
    const int16_t* wt = w + size_t(4) * full;
    for (int r = 0; r < 4; ++r) {
      for (int k = 0; k < rest; ++k) {
        const float prod = x[full + k] * float(wt[r * rest + k]);
        lanes[r][k % G] += prod;
      }
    }
  }
}

}  // namespace

bool f32_fc_s16_sel(const int16_t* x, const int16_t* w, const float* bias, float* out, int J,
                    int R, int F, float scale, uint16_t layout, uint16_t dtype) {
  SelLayout how;
  if (!sel_front("f32_fc_s16_sel", SelKernel::Fc, layout, dtype, R, &how)) return false;
  for (int f = 0; f < F; ++f) {
    float* of = out + size_t(f) * R;
    exact_rows(how, x + size_t(f) * J, 1, 0, J, w, R,
               [&](int r, int64_t s) { of[r] = f32_result(s, scale, bias[r]); });
  }
  return true;
}

bool f32_fc_gn_s16_sel(const int16_t* x, const int16_t* w, const float* bias, float* out, int J,
                       int R, int F, float scale, uint16_t layout, uint16_t dtype) {
  SelLayout how;
  if (!sel_front("f32_fc_gn_s16_sel", SelKernel::FcGn, layout, dtype, R, &how)) return false;
  const uint64_t per_frame = sel_weight_count(how, R, 1, J);
  for (int f = 0; f < F; ++f) {
    float* of = out + size_t(f) * R;
    const float* bf = bias + size_t(f) * R;
    exact_rows(how, x + size_t(f) * J, 1, 0, J, w + f * per_frame, R,
               [&](int r, int64_t s) { of[r] = f32_result(s, scale, bf[r]); });
  }
  return true;
}

bool s32_fc_s16_sel(const int16_t* x, const int16_t* w, const int32_t* bias, int32_t* out, int J,
                    int R, int F, int shift, uint16_t layout, uint16_t dtype) {
  SelLayout how;
  if (!sel_front("s32_fc_s16_sel", SelKernel::S32Fc, layout, dtype, R, &how)) return false;
  for (int f = 0; f < F; ++f) {
    int32_t* of = out + size_t(f) * R;
    exact_rows(how, x + size_t(f) * J, 1, 0, J, w, R,
               [&](int r, int64_t s) { of[r] = s32_result(s, shift, bias[r]); });
  }
  return true;
}

void s32_fc_s16(const int16_t* x, const int16_t* w, const int32_t* bias, int32_t* out, int J,
                int R, int F, int shift) {
  const SelLayout how{1, 4, false};
  for (int f = 0; f < F; ++f) {
    int32_t* of = out + size_t(f) * R;
    exact_rows(how, x + size_t(f) * J, 1, 0, J, w, R,
               [&](int r, int64_t s) { of[r] = s32_result(s, shift, bias[r]); });
  }
}

void f32_fc_s16_8bit(const int16_t* x, const int8_t* w, const float* bias, float* out, int J,
                     int R, int F, float scale) {
  std::printf("not support %d for not compatible datashuffle option\n", J);
  const size_t stride = size_t(round_up(J, 16));
  const int full = J / 16 * 16;
  for (int f = 0; f < F; ++f) {
    const int16_t* xf = x + size_t(f) * J;
    alignas(32) int16_t xt[16] = {};
    if (full < J) std::memcpy(xt, xf + full, size_t(J - full) * sizeof(int16_t));
    for (int r = 0; r < R; ++r) {
      // Rows are padded to 16 bytes, so the last chunk's weights are there.
      const int8_t* wr = w + r * stride;
      Acc acc;
      for (int k = 0; k < full; k += 16) {
        const __m256i wv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wr + k)));
        acc.add(load16(xf + k), wv);
      }
      if (full < J) {
        const __m256i wv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wr + full)));
        acc.add(load16(xt), wv);
      }
      out[size_t(f) * R + r] = f32_result(acc.total() * 256, scale, bias[r]);
    }
  }
}

bool f32_tcn_s16_sel(const int16_t* x, const int16_t* w, const float* bias, float* out, int N,
                     int D, int J, int R, float scale, uint16_t layout, uint16_t dtype) {
  SelLayout how;
  if (!sel_front("f32_tcn_s16_sel", SelKernel::Tcn, layout, dtype, R, &how)) return false;
  if (how.height == 1) std::printf("ds_1");
  exact_rows(how, x, N, D, J, w, R,
             [&](int r, int64_t s) { out[r] = f32_result(s, scale, bias[r]); });
  return true;
}

bool f32_conv_s16_sel(const int16_t* x, const int16_t* w, const float* bias, float* out, int J,
                      int D, int C, int P, float scale, uint16_t layout, uint16_t dtype) {
  SelLayout how;
  if (!sel_front("f32_conv_s16_sel", SelKernel::Conv, layout, dtype, C, &how)) return false;
  for (int p = 0; p < P; ++p) {
    float* op = out + size_t(p) * C;
    exact_rows(how, x + ptrdiff_t(p) * D, 1, 0, J, w, C,
               [&](int c, int64_t s) { op[c] = f32_result(s, scale, bias[c]); });
    if (how.height == 1 && C % 4 != 0) std::printf("f32_conv_s16 out_chan %d !=4x\n", C);
  }
  return true;
}

bool f32_conv_f32_sel(const float* x, const int16_t* w, const float* bias, float* out, int J,
                      int D, int C, int P, float scale, uint16_t layout, uint16_t dtype) {
  SelLayout how;
  if (!sel_front("f32_conv_f32_sel", SelKernel::ConvF32, layout, dtype, C, &how)) return false;
  const size_t block_w = size_t(4) * sel_row_stride(how, J);
  float lanes[4][16];
  for (int p = 0; p < P; ++p) {
    const float* xp = x + ptrdiff_t(p) * D;
    for (int b = 0; b < C / 4; ++b) {
      const int16_t* wb = w + b * block_w;
      switch (how.group) {
        case 4: conv_f32_block<4>(xp, J, wb, how.tight, lanes); break;
        case 8: conv_f32_block<8>(xp, J, wb, false, lanes); break;
        default: conv_f32_block<16>(xp, J, wb, false, lanes); break;
      }
      for (int r = 0; r < 4; ++r) {
        float* l = lanes[r];
        for (int n = how.group / 2; n >= 1; n /= 2) {
          for (int i = 0; i < n; ++i) l[i] += l[i + n];
        }
        const int c = b * 4 + r;
        out[size_t(p) * C + c] = l[0] * scale + bias[c];
      }
    }
  }
  return true;
}

void f32_offset_madd_s16(const int16_t* x, int16_t o, const int16_t* w, const float* base,
                         float* out, int count, float scale) {
  const __m256i ov = _mm256_set1_epi32(o);
  const __m256 s = _mm256_set1_ps(scale);
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i xv = _mm256_sub_epi32(_mm256_cvtepi16_epi32(load8(x + i)), ov);
    const __m256i prod = _mm256_mullo_epi32(xv, _mm256_cvtepi16_epi32(load8(w + i)));
    const __m256 y = _mm256_mul_ps(_mm256_cvtepi32_ps(prod), s);
    _mm256_storeu_ps(out + i, _mm256_add_ps(y, _mm256_loadu_ps(base + i)));
  }
  for (; i < count; ++i) {
    const int32_t prod = (int32_t(x[i]) - o) * w[i];
    out[i] = float(prod) * scale + base[i];
  }
}

}  // namespace znn
