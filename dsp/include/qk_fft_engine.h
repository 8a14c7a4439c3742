// Mixed-radix complex FFT engine shared by the real transforms: the layout
// of a plan (passes, twiddles, digit-reversal reorder), the pass runner and
// the butterfly runs. Each transform brings its own radix kernels and the
// formula of its twiddles, so each keeps its own constants and numbers.
//
// Memory order: the first passes, whose sub-transforms are short and many,
// run in autosort (Stockham) order (value k of sub-transform b at
// b + blocks*k), so each butterfly position is a unit-stride run over the
// sub-transforms. The partial transforms are then put in mixed-radix
// digit-reversed order and the remaining passes run in place order
// (sub-transforms as contiguous blocks), unit-stride over the position
// within a block. Either way every inner loop walks memory with unit
// stride, which lets the same kernel code run on four lanes at a time; the
// arithmetic of every butterfly is that of a plain in-place transform.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "qk_dft_small.h"

namespace qk::fft {

using simd::kLanes;
using simd::v4f;

struct Soa {
  float* re;
  float* im;
};

// What the first pass reads: split complex values, real values (zero
// imaginary parts, the imaginary array unused), or interleaved pairs
// (x[2t], x[2t+1]) times a scale taken as one complex value each.
enum class Input { kComplex, kReal, kPairs };

enum class Tw { kNone, kBroadcast, kPerLane };

// One run of butterflies: butterfly j (j < len) reads input m at
// x + m*xs + j (pairs: the pair at xr + 2*(m*xs + j)), writes output c at
// y + c*ys + j and multiplies input m >= 1 by twiddle w + (m-1)*ws (+ j
// when the twiddles differ per lane).
struct Step {
  const float* xr;
  const float* xi;
  ptrdiff_t xs;
  float* yr;
  float* yi;
  ptrdiff_t ys;
  const float* wr;
  const float* wi;
  ptrdiff_t ws;
  float scale;
};

struct Pass {
  int radix;
  int before;      // product of the radices of the earlier passes
  int count;       // points / (before * radix): sub-transforms after the pass
  ptrdiff_t tw;    // offset of e^(-2 pi i q k / (before*radix)), q >= 1, k < before
  ptrdiff_t own;   // free for the transform (offset of a kernel's own tables)
};

// A laid-out transform; the tables belong to the transform that built it.
struct Plan {
  int points = 0;
  int pass_count = 0;
  const Pass* passes = nullptr;
  int autosort = 0;  // passes run before the digit reversal
  int blocks = 0;    // sub-transforms at the digit reversal (0: none)
  const int32_t* reorder = nullptr;  // destination block of each of them
  const float* tw_re = nullptr;
  const float* tw_im = nullptr;
  bool vector = true;  // false: every butterfly one lane at a time
};

// ---- layout ----------------------------------------------------------------

constexpr int points_of(const int* radix, int count) {
  int product = 1;
  for (int j = 0; j < count; ++j) product *= radix[j];
  return product;
}

// Twiddles of pass j: (radix - 1) * before values.
constexpr int twiddle_count(const int* radix, int count) {
  int total = 0, before = 1;
  for (int j = 0; j < count; ++j) {
    total += (radix[j] - 1) * before;
    before *= radix[j];
  }
  return total;
}

// Autosort while its runs (count) are longer than in-place runs (before)
// would be. Returns the number of such passes and, in before_out, the
// product of their radices.
constexpr int autosort_passes(const int* radix, int count, int* before_out = nullptr) {
  const int points = points_of(radix, count);
  int j = 0, before = 1;
  while (j < count && before < points / (before * radix[j])) {
    before *= radix[j];
    ++j;
  }
  if (before_out != nullptr) *before_out = before;
  return j;
}

// Entries of the reorder table.
constexpr int reorder_count(const int* radix, int count) {
  int before = 1;
  if (autosort_passes(radix, count, &before) == count) return 0;
  return points_of(radix, count) / before;
}

// A transform of at most 2^31 points has at most 31 prime factors.
inline constexpr int kMaxPasses = 32;

// Twiddle e^(-2 pi i p / len) as the transform computes it.
using TwiddleFn = void (*)(int p, int len, float* re, float* im);

// Lays out a transform with passes of radix[0..count) (count at most
// kMaxPasses) into passes[count], tw_re/tw_im[twiddle_count()] and
// reorder[reorder_count()].
Plan lay_out(const int* radix, int count, TwiddleFn twiddle, Pass* passes, float* tw_re,
             float* tw_im, int32_t* reorder);

// ---- butterflies -----------------------------------------------------------

// Twiddles of one butterfly, as loaded or broadcast once per run.
template <int R>
struct Twiddles {
  float re[R], im[R];
};

// K: struct with kRadix and template <class V> static void run(V* r, V* i),
// the forward DFT in place on r[0..kRadix), i[0..kRadix).
template <class K, class V, Tw kTw, Input kIn>
[[gnu::always_inline]] inline void butterfly(const Step& s, const Twiddles<K::kRadix>& w,
                                             ptrdiff_t j) {
  using namespace qk::simd;
  constexpr int R = K::kRadix;
  V re[R], im[R];
  #pragma GCC unroll 16
  for (int m = 0; m < R; ++m) {
    if constexpr (kIn == Input::kPairs) {
      deinterleave(s.xr + 2 * (m * s.xs + j), re[m], im[m]);
      re[m] *= splat<V>(s.scale);
      im[m] *= splat<V>(s.scale);
    } else if constexpr (kIn == Input::kReal) {
      re[m] = load<V>(s.xr + m * s.xs + j);
      im[m] = splat<V>(0.0f);
    } else {
      re[m] = load<V>(s.xr + m * s.xs + j);
      im[m] = load<V>(s.xi + m * s.xs + j);
    }
  }
  if constexpr (kTw != Tw::kNone) {
    #pragma GCC unroll 16
    for (int m = 1; m < R; ++m) {
      const ptrdiff_t t = (m - 1) * s.ws;
      V wr, wi;
      if constexpr (kTw == Tw::kPerLane) {
        wr = load<V>(s.wr + t + j);
        wi = load<V>(s.wi + t + j);
      } else {
        wr = splat<V>(w.re[m]);
        wi = splat<V>(w.im[m]);
      }
      const V a = re[m];
      re[m] = a * wr - im[m] * wi;
      im[m] = a * wi + im[m] * wr;
    }
  }
  K::run(re, im);
  #pragma GCC unroll 16
  for (int c = 0; c < R; ++c) {
    store(s.yr + c * s.ys + j, re[c]);
    store(s.yi + c * s.ys + j, im[c]);
  }
}

template <class K, Tw kTw, Input kIn>
void butterflies(const Step& step, ptrdiff_t len, bool vector) {
  // Local copies: the stores of the run cannot alias them, so the
  // broadcast twiddles and the scale stay in registers.
  const Step s = step;
  Twiddles<K::kRadix> w{};
  if constexpr (kTw == Tw::kBroadcast) {
    for (int m = 1; m < K::kRadix; ++m) {
      w.re[m] = s.wr[(m - 1) * s.ws];
      w.im[m] = s.wi[(m - 1) * s.ws];
    }
  }
  ptrdiff_t j = 0;
  if (vector) {
    for (; j + kLanes <= len; j += kLanes) butterfly<K, v4f, kTw, kIn>(s, w, j);
  }
  for (; j < len; ++j) butterfly<K, float, kTw, kIn>(s, w, j);
}

// Only a first pass reads real values or pairs (kFirst, the one way the
// transform's first pass reads its input), and it has no twiddles.
template <Input kFirst, class K>
[[gnu::always_inline]] inline void butterflies(Tw tw, Input in, const Step& s, ptrdiff_t len,
                                               bool vector) {
  if (kFirst != Input::kComplex && in == kFirst) {
    butterflies<K, Tw::kNone, kFirst>(s, len, vector);
    return;
  }
  switch (tw) {
    case Tw::kNone:
      butterflies<K, Tw::kNone, Input::kComplex>(s, len, vector);
      break;
    case Tw::kBroadcast:
      butterflies<K, Tw::kBroadcast, Input::kComplex>(s, len, vector);
      break;
    case Tw::kPerLane:
      butterflies<K, Tw::kPerLane, Input::kComplex>(s, len, vector);
      break;
  }
}

// Runs the butterflies of the kernel among K whose radix is radix; false
// when none has it. in is kComplex or kFirst.
template <Input kFirst, class... K>
[[gnu::always_inline]] inline bool run_radix(int radix, Tw tw, Input in, const Step& s,
                                             ptrdiff_t len, bool vector) {
  return ((radix == K::kRadix ? (butterflies<kFirst, K>(tw, in, s, len, vector), true) : false) ||
          ...);
}

// ---- passes ----------------------------------------------------------------

// Runs: callable (const Pass&, Tw, Input, const Step&, ptrdiff_t len, bool
// vector) that runs the butterflies of the pass's radix.
template <class Runs>
void run_pass(const Plan& plan, const Pass& pass, bool autosort, Input in, Soa src, Soa dst,
              float scale, Runs& runs) {
  const int r = pass.radix;
  const ptrdiff_t before = pass.before;
  const float* wr = plan.tw_re + pass.tw;
  const float* wi = plan.tw_im + pass.tw;
  if (autosort) {
    // Sub-transform k of length before*r gathers sub-transforms k + count*q;
    // value q of sub-transform k sits at k + (points / before) * q.
    const ptrdiff_t count = pass.count;
    for (ptrdiff_t k = 0; k < before; ++k) {
      const Step s{src.re + count * r * k,
                   in == Input::kComplex ? src.im + count * r * k : nullptr,
                   count,
                   dst.re + count * k,
                   dst.im + count * k,
                   count * before,
                   wr + k,
                   wi + k,
                   before,
                   scale};
      runs(pass, k == 0 ? Tw::kNone : Tw::kBroadcast, in, s, count, plan.vector);
    }
  } else {
    // Sub-transforms are contiguous blocks of before*r values.
    const ptrdiff_t span = before * r;
    for (ptrdiff_t base = 0; base < plan.points; base += span) {
      const Step s{src.re + base, src.im + base, before, dst.re + base, dst.im + base,
                   before,        wr,            wi,     before,        scale};
      runs(pass, before == 1 ? Tw::kNone : Tw::kPerLane, Input::kComplex, s, before,
           plan.vector);
    }
  }
}

inline void transpose4(v4f& r0, v4f& r1, v4f& r2, v4f& r3) {
  const v4f t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
  const v4f t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
  const v4f t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
  const v4f t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
  r0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  r1 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  r2 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  r3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// From autosort order to digit-reversed blocks: value k of sub-transform b
// moves from b + blocks*k to reorder[b]*len + k.
[[gnu::always_inline]] inline void run_reorder(const Plan& plan, Soa src, Soa dst) {
  using simd::load;
  using simd::store;
  const ptrdiff_t blocks = plan.blocks;
  const ptrdiff_t len = plan.points / blocks;
  const int32_t* dest = plan.reorder;
  if (plan.vector && blocks % kLanes == 0 && len % kLanes == 0) {
    // 4 x 4 tiles: four sub-transforms by four values.
    for (const Soa part : {Soa{src.re, dst.re}, Soa{src.im, dst.im}}) {
      const float* x = part.re;
      float* y = part.im;
      for (ptrdiff_t b = 0; b < blocks; b += kLanes) {
        for (ptrdiff_t k = 0; k < len; k += kLanes) {
          v4f r0 = load<v4f>(x + b + blocks * k);
          v4f r1 = load<v4f>(x + b + blocks * (k + 1));
          v4f r2 = load<v4f>(x + b + blocks * (k + 2));
          v4f r3 = load<v4f>(x + b + blocks * (k + 3));
          transpose4(r0, r1, r2, r3);
          store(y + dest[b] * len + k, r0);
          store(y + dest[b + 1] * len + k, r1);
          store(y + dest[b + 2] * len + k, r2);
          store(y + dest[b + 3] * len + k, r3);
        }
      }
    }
    return;
  }
  for (ptrdiff_t b = 0; b < blocks; ++b) {
    float* yr = dst.re + dest[b] * len;
    float* yi = dst.im + dest[b] * len;
    for (ptrdiff_t k = 0; k < len; ++k) {
      yr[k] = src.re[b + blocks * k];
      yi[k] = src.im[b + blocks * k];
    }
  }
}


// Complex forward transform of in (read as the first pass's input says),
// with b and c as the buffers the passes alternate between; c may be in.
// A first pass that reads real values or pairs must run in autosort order.
// Returns the buffer holding the result, in natural order.
template <class Runs>
Soa transform(const Plan& plan, Soa in, Input input, float scale, Soa b, Soa c, Runs&& runs) {
  const Soa out[2] = {b, c};
  int next = 0;  // out[next] takes the next step's output
  Soa src = in;
  for (int j = 0; j < plan.pass_count; ++j) {
    if (j == plan.autosort) {
      run_reorder(plan, src, out[next]);
      src = out[next];
      next ^= 1;
    }
    run_pass(plan, plan.passes[j], j < plan.autosort, j == 0 ? input : Input::kComplex, src,
             out[next], scale, runs);
    src = out[next];
    next ^= 1;
  }
  return src;
}

// Calls f.template operator()<V>(i) for i in [begin, end), four lanes at a
// time when vector is set.
template <class F>
inline void for_lanes(bool vector, int begin, int end, F&& f) {
  int i = begin;
  if (vector) {
    for (; i + kLanes <= end; i += kLanes) f.template operator()<v4f>(i);
  }
  for (; i < end; ++i) f.template operator()<float>(i);
}

}  // namespace qk::fft
