// Real FFT in the FFTPACK packed layout.
//
// A real sequence of N = 2M samples is transformed as the complex sequence
// z[t] = x[2t] + i x[2t+1] of M points, then split into the spectrum of x
// (X[k] = E[k] + e^(-2 pi i k/N) O[k], E and O the spectra of the even and
// odd samples, both recovered from Z[k] and conj(Z[M-k])). The inverse runs
// the same steps backwards.
//
// The complex transform is the shared mixed-radix engine (qk_fft_engine.h)
// with any radix plan whose factors are 2, 3, 4, 5 and 8 (other primes run
// a plain DFT per butterfly) and exact twiddles and constants.
#include "qk_packedfft.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <numbers>
#include <vector>

#include "qk_fft_engine.h"

namespace qk::pfft {
namespace {

using namespace qk::simd;
using fft::Input;
using fft::Soa;
using fft::Step;
using fft::Tw;

// Forward DFT butterflies (sign -1), in place on r[0..R), i[0..R).
struct Dft2 {
  static constexpr int kRadix = 2;
  template <class V>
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
  fft::Plan layout;
  std::vector<fft::Pass> passes;  // own: offset of a generic radix's DFT table
  std::vector<int32_t> reorder;
  std::vector<float> tw_re, tw_im;
  std::vector<float> dft_re, dft_im;
  std::vector<float> rot_re, rot_im;  // e^(-2 pi i k / n), k < m
  std::vector<float> a_re, a_im, b_re, b_im;
  std::vector<float> tmp_re, tmp_im;
};

namespace {

// The butterflies of one pass run, by radix.
struct Runs {
  Plan& p;
  void operator()(const fft::Pass& pass, Tw tw, Input in, const Step& s, ptrdiff_t len,
                  bool vector) const {
    if (fft::run_radix<Input::kPairs, Dft2, SmallDft<3, kExact>, SmallDft<4, kExact>,
                       SmallDft<5, kExact>, SmallDft<8, kExact>>(pass.radix, tw, in, s, len,
                                                                 vector)) {
      return;
    }
    const GenericDft g{pass.radix, p.dft_re.data() + pass.own, p.dft_im.data() + pass.own,
                       p.tmp_re.data(), p.tmp_im.data()};
    butterflies_generic(g, tw, s, len);
  }
};

// Complex forward DFT of the m values in a (or, with pairs, of the
// interleaved pairs times scale); returns the buffer holding the result (a
// or b), in natural order.
Soa transform(Plan& p, Soa a, Soa b, const float* pairs = nullptr, float scale = 1.0f) {
  const Soa in = pairs != nullptr ? Soa{const_cast<float*>(pairs), nullptr} : a;
  return fft::transform(p.layout, in, pairs != nullptr ? Input::kPairs : Input::kComplex, scale,
                        b, a, Runs{p});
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

template <class F>
inline void for_lanes(const Plan& p, int begin, int end, F&& f) {
  fft::for_lanes(p.layout.vector, begin, end, static_cast<F&&>(f));
}

void exact_twiddle(int q, int len, float* re, float* im) {
  const double a = -2.0 * std::numbers::pi * static_cast<double>(q) / len;
  *re = static_cast<float>(std::cos(a));
  *im = static_cast<float>(std::sin(a));
}

void build(Plan& p, int n) {
  const int m = n / 2;
  p.n = n;
  p.m = m;
  const std::vector<int> radix = radices_for(m);
  const int count = static_cast<int>(radix.size());
  p.passes.resize(count);
  p.tw_re.resize(fft::twiddle_count(radix.data(), count));
  p.tw_im.resize(p.tw_re.size());
  p.reorder.resize(fft::reorder_count(radix.data(), count));
  p.layout = fft::lay_out(radix.data(), count, exact_twiddle, p.passes.data(), p.tw_re.data(),
                          p.tw_im.data(), p.reorder.data());
  for (fft::Pass& pass : p.passes) {
    const int r = pass.radix;
    if (has_kernel(r)) continue;
    pass.own = static_cast<ptrdiff_t>(p.dft_re.size());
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
  if (p.layout.autosort > 0 && has_kernel(p.passes[0].radix)) {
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
  if (plan != nullptr) plan->layout.vector = !scalar_only;
}
}  // namespace detail

}  // namespace qk::pfft
