// Real FFT in the FFTPACK packed layout.
//
// A real sequence of N = 2M samples is transformed as the complex sequence
// z[t] = x[2t] + i x[2t+1] of M points, then split into the spectrum of x
// (X[k] = E[k] + e^(-2 pi i k/N) O[k], E and O the spectra of the even and
// odd samples, both recovered from Z[k] and conj(Z[M-k])). The inverse runs
// the same steps backwards.
//
// The complex transform is a mixed-radix Cooley-Tukey transform on split
// real/imaginary arrays. Its first passes run in autosort (Stockham) order,
// where the butterflies of a pass are contiguous over the many short
// sub-transforms; once the sub-transforms are long, the data is put in
// digit-reversed order and the remaining passes run in place order, where
// the butterflies are contiguous over the position within a sub-transform.
// Either way every inner loop walks memory with unit stride, which lets the
// same kernel code run on four lanes at a time.
#include "qk_packedfft.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <numbers>
#include <utility>
#include <vector>

#include "qk_dft_small.h"

namespace qk::pfft {
namespace {

// Four float lanes through the compiler's vector extension (plain SSE on
// x86-64). Every kernel is a template instantiated for float (the scalar
// reference, also used for loop tails) and for v4f.
using namespace qk::simd;

// Forward DFT butterflies (sign -1), in place on r[0..R), i[0..R).
template <class V>
struct Dft2 {
  static constexpr int kRadix = 2;
  [[gnu::always_inline]] static void run(V* r, V* i) {
    const V dr = r[0] - r[1], di = i[0] - i[1];
    r[0] += r[1];
    i[0] += i[1];
    r[1] = dr;
    i[1] = di;
  }
};

// Exact butterfly constants.
constexpr DftConstants kExact = {0.866025403784438647f, 0.707106781186547524f,
                                 0.559016994374947424f, 0.951056516295153572f,
                                 1.538841768587626702f, 0.363271264002680442f};

template <class V>
struct Dft3 {
  static constexpr int kRadix = 3;
  [[gnu::always_inline]] static void run(V* r, V* i) { dft3(r, i, kExact); }
};

template <class V>
struct Dft4 {
  static constexpr int kRadix = 4;
  [[gnu::always_inline]] static void run(V* r, V* i) { dft4(r, i); }
};

template <class V>
struct Dft5 {
  static constexpr int kRadix = 5;
  [[gnu::always_inline]] static void run(V* r, V* i) { dft5(r, i, kExact); }
};

template <class V>
struct Dft8 {
  static constexpr int kRadix = 8;
  [[gnu::always_inline]] static void run(V* r, V* i) { dft8(r, i, kExact); }
};

struct Soa {
  float* re;
  float* im;
};

// One run of butterflies: butterfly j (j < len) reads input m at
// x + m*xs + j, writes output c at y + c*ys + j and multiplies input m >= 1
// by twiddle w + (m-1)*ws (+ j for kPerLane). The first pass of a forward
// transform reads interleaved pairs instead: input m is (xr[2q], xr[2q+1])
// times scale, q = m*xs + j.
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

enum class Tw { kNone, kBroadcast, kPerLane };

// Twiddles of one butterfly, as loaded or broadcast once per run.
template <int R>
struct Twiddles {
  float re[R], im[R];
};

template <template <class> class K, class V, Tw kTw, bool kPairs>
[[gnu::always_inline]] inline void butterfly(const Step& s, const Twiddles<K<float>::kRadix>& w,
                                             ptrdiff_t j) {
  constexpr int R = K<float>::kRadix;
  V re[R], im[R];
  #pragma GCC unroll 16
  for (int m = 0; m < R; ++m) {
    if constexpr (kPairs) {
      deinterleave(s.xr + 2 * (m * s.xs + j), re[m], im[m]);
      re[m] *= splat<V>(s.scale);
      im[m] *= splat<V>(s.scale);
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
  K<V>::run(re, im);
  #pragma GCC unroll 16
  for (int c = 0; c < R; ++c) {
    store(s.yr + c * s.ys + j, re[c]);
    store(s.yi + c * s.ys + j, im[c]);
  }
}

template <template <class> class K, Tw kTw, bool kPairs>
void butterflies(const Step& step, ptrdiff_t len, bool vector) {
  // Local copies: the stores of the run cannot alias them, so the
  // broadcast twiddles and the scale stay in registers.
  const Step s = step;
  Twiddles<K<float>::kRadix> w{};
  if constexpr (kTw == Tw::kBroadcast) {
    for (int m = 1; m < K<float>::kRadix; ++m) {
      w.re[m] = s.wr[(m - 1) * s.ws];
      w.im[m] = s.wi[(m - 1) * s.ws];
    }
  }
  ptrdiff_t j = 0;
  if (vector) {
    for (; j + kLanes <= len; j += kLanes) butterfly<K, v4f, kTw, kPairs>(s, w, j);
  }
  for (; j < len; ++j) butterfly<K, float, kTw, kPairs>(s, w, j);
}

template <template <class> class K>
void butterflies(Tw tw, bool pairs, const Step& s, ptrdiff_t len, bool vector) {
  if (pairs) {
    butterflies<K, Tw::kNone, true>(s, len, vector);
    return;
  }
  switch (tw) {
    case Tw::kNone:
      butterflies<K, Tw::kNone, false>(s, len, vector);
      break;
    case Tw::kBroadcast:
      butterflies<K, Tw::kBroadcast, false>(s, len, vector);
      break;
    case Tw::kPerLane:
      butterflies<K, Tw::kPerLane, false>(s, len, vector);
      break;
  }
}

bool has_kernel(int radix) {
  return radix == 2 || radix == 3 || radix == 4 || radix == 5 || radix == 8;
}

// Any other prime radix: plain DFT per butterfly (scalar).
struct GenericDft {
  int radix;
  const float* cr;  // e^(-2 pi i q / radix), q < radix
  const float* ci;
  float* tr;  // radix values of scratch
  float* ti;
};

void butterflies_generic(const GenericDft& g, Tw tw, const Step& s, ptrdiff_t len) {
  const int R = g.radix;
  for (ptrdiff_t j = 0; j < len; ++j) {
    for (int m = 0; m < R; ++m) {
      float ar = s.xr[m * s.xs + j];
      float ai = s.xi[m * s.xs + j];
      if (m > 0 && tw != Tw::kNone) {
        const ptrdiff_t t = (m - 1) * s.ws + (tw == Tw::kPerLane ? j : 0);
        const float wr = s.wr[t], wi = s.wi[t];
        const float a = ar;
        ar = a * wr - ai * wi;
        ai = a * wi + ai * wr;
      }
      g.tr[m] = ar;
      g.ti[m] = ai;
    }
    for (int c = 0; c < R; ++c) {
      float sr = 0.0f, si = 0.0f;
      int q = 0;  // m * c mod R
      for (int m = 0; m < R; ++m) {
        sr += g.tr[m] * g.cr[q] - g.ti[m] * g.ci[q];
        si += g.tr[m] * g.ci[q] + g.ti[m] * g.cr[q];
        q += c;
        if (q >= R) q -= R;
      }
      s.yr[c * s.ys + j] = sr;
      s.yi[c * s.ys + j] = si;
    }
  }
}

struct Pass {
  int radix;
  int before;      // product of the radices of the earlier passes
  int count;       // m / (before * radix)
  ptrdiff_t tw;    // first twiddle: e^(-2 pi i q k / (before*radix)), q >= 1, k < before
  ptrdiff_t dft;   // generic radix: offset of its e^(-2 pi i q / radix) table
};

// Radices in pass order: one power-of-two radix first, then the odd ones,
// then the other powers of two. This keeps both the run length of the
// in-place passes and the number of blocks at the reorder multiples of four
// for the usual lengths, so the reorder goes by 4x4 transposes.
std::vector<int> radices_for(int m) {
  int twos = 0;
  while (m % 2 == 0) {
    ++twos;
    m /= 2;
  }
  std::vector<int> pow2;
  for (; twos >= 3; twos -= 3) pow2.push_back(8);
  if (twos == 2) {
    pow2.push_back(4);
  } else if (twos == 1) {
    if (!pow2.empty()) {
      pow2.back() = 4;  // 8 x 2 -> 4 x 4
      pow2.push_back(4);
    } else {
      pow2.push_back(2);
    }
  }
  std::vector<int> odd;
  for (int p : {3, 5}) {
    while (m % p == 0) {
      odd.push_back(p);
      m /= p;
    }
  }
  for (int p = 7; p <= m / p; p += 2) {
    while (m % p == 0) {
      odd.push_back(p);
      m /= p;
    }
  }
  if (m > 1) odd.push_back(m);

  std::vector<int> order;
  if (!pow2.empty()) {
    // Smallest power-of-two radix first.
    order.push_back(pow2.back());
    pow2.pop_back();
  }
  order.insert(order.end(), odd.begin(), odd.end());
  order.insert(order.end(), pow2.begin(), pow2.end());
  return order;
}

}  // namespace

struct Plan {
  int n = 0;
  int m = 0;  // points of the complex half-length transform
  bool scalar_only = false;
  std::vector<Pass> passes;
  size_t autosort = 0;            // passes run before the digit-reversal reorder
  std::vector<int32_t> reorder;   // destination block of each sub-transform
  std::vector<float> tw_re, tw_im;
  std::vector<float> dft_re, dft_im;
  std::vector<float> rot_re, rot_im;  // e^(-2 pi i k / n), k < m
  std::vector<float> a_re, a_im, b_re, b_im;
  std::vector<float> tmp_re, tmp_im;
};

namespace {

// pairs: the pass reads the forward input (interleaved, times scale).
void run_pass(Plan& p, const Pass& pass, bool autosort, Soa src, Soa dst, const float* pairs,
              float scale) {
  const int r = pass.radix;
  const bool vector = !p.scalar_only;
  const float* wr = p.tw_re.data() + pass.tw;
  const float* wi = p.tw_im.data() + pass.tw;
  auto run = [&](Tw tw, const Step& s, ptrdiff_t len) {
    const bool fused = pairs != nullptr;
    switch (r) {
      case 2:
        butterflies<Dft2>(tw, fused, s, len, vector);
        break;
      case 3:
        butterflies<Dft3>(tw, fused, s, len, vector);
        break;
      case 4:
        butterflies<Dft4>(tw, fused, s, len, vector);
        break;
      case 5:
        butterflies<Dft5>(tw, fused, s, len, vector);
        break;
      case 8:
        butterflies<Dft8>(tw, fused, s, len, vector);
        break;
      default: {
        const GenericDft g{r, p.dft_re.data() + pass.dft, p.dft_im.data() + pass.dft,
                           p.tmp_re.data(), p.tmp_im.data()};
        butterflies_generic(g, tw, s, len);
      }
    }
  };
  const ptrdiff_t before = pass.before;
  if (autosort) {
    // Sub-transform b of length before*r gathers sub-transforms b + count*q;
    // value k of sub-transform b sits at b + (m / before) * k.
    const ptrdiff_t count = pass.count;
    for (ptrdiff_t k = 0; k < before; ++k) {
      Step s{src.re + count * r * k, src.im + count * r * k, count,
             dst.re + count * k,     dst.im + count * k,     count * before,
             wr + k,                 wi + k,                 before,
             scale};
      if (pairs != nullptr) s.xr = pairs;  // first pass: before == 1
      run(k == 0 ? Tw::kNone : Tw::kBroadcast, s, count);
    }
  } else {
    // Sub-transforms are contiguous blocks of before*r values.
    const ptrdiff_t span = before * r;
    for (ptrdiff_t base = 0; base < p.m; base += span) {
      const Step s{src.re + base, src.im + base, before, dst.re + base, dst.im + base,
                   before,        wr,            wi,     before,        scale};
      run(before == 1 ? Tw::kNone : Tw::kPerLane, s, before);
    }
  }
}

inline void transpose4(v4f& r0, v4f& r1, v4f& r2, v4f& r3) {
  const v4f t0 = __builtin_shuffle(r0, r1, v4i{0, 4, 1, 5});
  const v4f t1 = __builtin_shuffle(r0, r1, v4i{2, 6, 3, 7});
  const v4f t2 = __builtin_shuffle(r2, r3, v4i{0, 4, 1, 5});
  const v4f t3 = __builtin_shuffle(r2, r3, v4i{2, 6, 3, 7});
  r0 = __builtin_shuffle(t0, t2, v4i{0, 1, 4, 5});
  r1 = __builtin_shuffle(t0, t2, v4i{2, 3, 6, 7});
  r2 = __builtin_shuffle(t1, t3, v4i{0, 1, 4, 5});
  r3 = __builtin_shuffle(t1, t3, v4i{2, 3, 6, 7});
}

// From autosort order (value k of sub-transform b at b + blocks*k) to
// digit-reversed blocks (at reorder[b]*len + k).
void run_reorder(const Plan& p, Soa src, Soa dst) {
  const ptrdiff_t blocks = static_cast<ptrdiff_t>(p.reorder.size());
  const ptrdiff_t len = p.m / blocks;
  const int32_t* dest = p.reorder.data();
  if (!p.scalar_only && blocks % kLanes == 0 && len % kLanes == 0) {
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

// Complex forward DFT of the m values in a (or, with pairs, of the
// interleaved pairs times scale); returns the buffer holding the result (a
// or b), in natural order.
Soa transform(Plan& p, Soa a, Soa b, const float* pairs = nullptr, float scale = 1.0f) {
  Soa src = a, dst = b;
  for (size_t j = 0; j < p.passes.size(); ++j) {
    if (j == p.autosort) {
      run_reorder(p, src, dst);
      std::swap(src, dst);
    }
    run_pass(p, p.passes[j], j < p.autosort, src, dst, j == 0 ? pairs : nullptr, scale);
    std::swap(src, dst);
  }
  return src;
}

// z[t] = (x[2t] + i x[2t+1]) * scale
template <class V>
inline void load_pairs(const float* in, float scale, Soa z, int t) {
  V even, odd;
  deinterleave(in + 2 * t, even, odd);
  store(z.re + t, even * splat<V>(scale));
  store(z.im + t, odd * splat<V>(scale));
}

// X[k] = E[k] + w^k O[k] with E = (Z[k] + conj Z[m-k]) / 2 and
// O = -i (Z[k] - conj Z[m-k]) / 2, w = e^(-2 pi i / n); written packed.
template <class V>
inline void split_forward(const Plan& p, Soa z, float* out, int k) {
  constexpr int L = lanes<V>();
  const V half = splat<V>(0.5f);
  const V ar = load<V>(z.re + k), ai = load<V>(z.im + k);
  const V br = reversed(load<V>(z.re + p.m - k - (L - 1)));
  const V bi = -reversed(load<V>(z.im + p.m - k - (L - 1)));
  const V er = half * (ar + br), ei = half * (ai + bi);
  const V orr = half * (ai - bi), oi = half * (br - ar);
  const V c = load<V>(p.rot_re.data() + k), s = load<V>(p.rot_im.data() + k);
  interleave(out + 2 * k - 1, er + c * orr - s * oi, ei + c * oi + s * orr);
}

// conj Z[k] with Z[k] = (X[k] + conj X[m-k]) + i w^-k (X[k] - conj X[m-k]),
// X read from the packed spectrum (1 <= k, k + lanes <= m).
template <class V>
inline void split_inverse(const Plan& p, const float* in, Soa z, int k) {
  constexpr int L = lanes<V>();
  V ar, ai, br, bi;
  deinterleave(in + 2 * k - 1, ar, ai);
  deinterleave(in + 2 * (p.m - k - (L - 1)) - 1, br, bi);
  br = reversed(br);
  bi = reversed(bi);
  const V sr = ar + br, si = ai - bi;
  const V dr = ar - br, di = ai + bi;
  const V c = load<V>(p.rot_re.data() + k), s = load<V>(p.rot_im.data() + k);
  store(z.re + k, sr - (c * di - s * dr));
  store(z.im + k, -(si + (c * dr + s * di)));
}

template <class V>
inline void store_pairs(float* out, Soa z, int t) {
  interleave(out + 2 * t, load<V>(z.re + t), -load<V>(z.im + t));
}

// Calls f.template operator()<V>(i) for i in [begin, end), four lanes at a
// time unless the plan is limited to the scalar kernels.
template <class F>
inline void for_lanes(const Plan& p, int begin, int end, F&& f) {
  int i = begin;
  if (!p.scalar_only) {
    for (; i + kLanes <= end; i += kLanes) f.template operator()<v4f>(i);
  }
  for (; i < end; ++i) f.template operator()<float>(i);
}

void build(Plan& p, int n) {
  const int m = n / 2;
  p.n = n;
  p.m = m;
  int before = 1;
  for (int r : radices_for(m)) {
    Pass pass{r, before, m / (before * r), static_cast<ptrdiff_t>(p.tw_re.size()), 0};
    const int len = before * r;
    for (int q = 1; q < r; ++q) {
      for (int k = 0; k < before; ++k) {
        const double a = -2.0 * std::numbers::pi * static_cast<double>(q * k) / len;
        p.tw_re.push_back(static_cast<float>(std::cos(a)));
        p.tw_im.push_back(static_cast<float>(std::sin(a)));
      }
    }
    if (!has_kernel(r)) {
      pass.dft = static_cast<ptrdiff_t>(p.dft_re.size());
      for (int q = 0; q < r; ++q) {
        const double a = -2.0 * std::numbers::pi * q / r;
        p.dft_re.push_back(static_cast<float>(std::cos(a)));
        p.dft_im.push_back(static_cast<float>(std::sin(a)));
      }
      if (static_cast<int>(p.tmp_re.size()) < r) {
        p.tmp_re.resize(r);
        p.tmp_im.resize(r);
      }
    }
    p.passes.push_back(pass);
    before *= r;
  }

  // Autosort passes while their runs (count) are longer than the in-place
  // runs would be (before).
  p.autosort = 0;
  while (p.autosort < p.passes.size() &&
         p.passes[p.autosort].before < p.passes[p.autosort].count) {
    ++p.autosort;
  }
  if (p.autosort < p.passes.size()) {
    // Sub-transform b (b + blocks*t of the input) goes to the block whose
    // index has b's mixed-radix digits in reverse order.
    const size_t first = p.autosort;
    const int blocks = m / p.passes[first].before;
    std::vector<int> weight(p.passes.size(), 1);
    for (size_t j = first + 1; j < p.passes.size(); ++j) {
      weight[j] = weight[j - 1] * p.passes[j - 1].radix;
    }
    p.reorder.resize(blocks);
    for (int b = 0; b < blocks; ++b) {
      int rest = b, g = 0;
      for (size_t j = p.passes.size(); j-- > first;) {
        g += (rest % p.passes[j].radix) * weight[j];
        rest /= p.passes[j].radix;
      }
      p.reorder[b] = g;
    }
  }

  p.rot_re.resize(m);
  p.rot_im.resize(m);
  for (int k = 0; k < m; ++k) {
    const double a = -2.0 * std::numbers::pi * k / n;
    p.rot_re[k] = static_cast<float>(std::cos(a));
    p.rot_im[k] = static_cast<float>(std::sin(a));
  }
  p.a_re.assign(m, 0.0f);
  p.a_im.assign(m, 0.0f);
  p.b_re.assign(m, 0.0f);
  p.b_im.assign(m, 0.0f);
}

}  // namespace

Plan* init(int n) {
  if (n < 2 || n % 2 != 0 || n > kMaxSize) return nullptr;
  Plan* p = new (std::nothrow) Plan;
  if (p == nullptr) return nullptr;
  try {
    build(*p, n);
  } catch (const std::bad_alloc&) {
    delete p;
    return nullptr;
  }
  return p;
}

void destroy(Plan* plan) { delete plan; }

int size(const Plan* plan) { return plan != nullptr ? plan->n : 0; }

void forward(Plan* plan, const float* in, float* out) {
  if (plan == nullptr || in == nullptr || out == nullptr) return;
  Plan& p = *plan;
  const int m = p.m;
  const Soa a{p.a_re.data(), p.a_im.data()};
  const Soa b{p.b_re.data(), p.b_im.data()};
  const float scale = 1.0f / static_cast<float>(p.n);

  // z[t] = (x[2t] + i x[2t+1]) / n, read by the first pass where it can.
  Soa z;
  if (p.autosort > 0 && has_kernel(p.passes[0].radix)) {
    z = transform(p, a, b, in, scale);
  } else {
    for_lanes(p, 0, m, [&]<class V>(int t) { load_pairs<V>(in, scale, a, t); });
    z = transform(p, a, b);
  }
  // All of in has been read: out may be the same buffer.
  const float dc = z.re[0] + z.im[0];
  const float nyquist = z.re[0] - z.im[0];
  for_lanes(p, 1, m, [&]<class V>(int k) { split_forward<V>(p, z, out, k); });
  out[0] = dc;
  out[p.n - 1] = nyquist;
}

void inverse(Plan* plan, const float* in, float* out) {
  if (plan == nullptr || in == nullptr || out == nullptr) return;
  Plan& p = *plan;
  const int m = p.m;
  const Soa a{p.a_re.data(), p.a_im.data()};
  const Soa b{p.b_re.data(), p.b_im.data()};

  // Conjugated, so that the forward transform yields the conjugate of the
  // unnormalised inverse. Bins 0 and m are real.
  const float x0 = in[0], xm = in[p.n - 1];
  a.re[0] = x0 + xm;
  a.im[0] = -(x0 - xm);
  for_lanes(p, 1, m, [&]<class V>(int k) { split_inverse<V>(p, in, a, k); });
  const Soa z = transform(p, a, b);
  // All of in has been read: out may be the same buffer.
  for_lanes(p, 0, m, [&]<class V>(int t) { store_pairs<V>(out, z, t); });
}

namespace detail {
void set_scalar_only(Plan* plan, bool scalar_only) {
  if (plan != nullptr) plan->scalar_only = scalar_only;
}
}  // namespace detail

}  // namespace qk::pfft
