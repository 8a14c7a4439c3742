// Small complex DFT butterflies (radix 3, 4, 5, 8) on split real and
// imaginary parts, for four-lane vectors and scalars alike. Each FFT passes
// its own constants, so one keeps values derived from a single-precision pi
// and the other exact ones, with the same order of operations.
#pragma once
#include "qk_simd4.h"

namespace qk::simd {

struct DftConstants {
  float sin60;   // radix 3
  float rsqrt2;  // radix 8
  float sqrt5_4, sin72, sin72_plus_36, sin72_minus_36;  // radix 5
};

template <class V>
[[gnu::always_inline]] inline void dft3(V* r, V* i, const DftConstants& c) {
  const V half = splat<V>(0.5f), s = splat<V>(c.sin60);
  const V sr = r[1] + r[2], si = i[1] + i[2];
  const V mr = r[0] - half * sr, mi = i[0] - half * si;
  const V dr = s * (r[1] - r[2]), di = s * (i[1] - i[2]);
  r[0] += sr;
  i[0] += si;
  r[1] = mr + di;  // m - i d
  i[1] = mi - dr;
  r[2] = mr - di;  // m + i d
  i[2] = mi + dr;
}

template <class V>
[[gnu::always_inline]] inline void dft4(V* r, V* i) {
  const V s0r = r[0] + r[2], s0i = i[0] + i[2];
  const V d0r = r[0] - r[2], d0i = i[0] - i[2];
  const V s1r = r[1] + r[3], s1i = i[1] + i[3];
  const V d1r = r[1] - r[3], d1i = i[1] - i[3];
  r[0] = s0r + s1r;
  i[0] = s0i + s1i;
  r[2] = s0r - s1r;
  i[2] = s0i - s1i;
  r[1] = d0r + d1i;  // d0 - i d1
  i[1] = d0i - d1r;
  r[3] = d0r - d1i;  // d0 + i d1
  i[3] = d0i + d1r;
}

// Two 4-point halves (even and odd inputs); the odd half is turned by
// e^(-2 pi i k/8) = 1, (1-i)/sqrt2, -i, -(1+i)/sqrt2.
template <class V>
[[gnu::always_inline]] inline void dft8(V* r, V* i, const DftConstants& c) {
  V er[4] = {r[0], r[2], r[4], r[6]}, ei[4] = {i[0], i[2], i[4], i[6]};
  V orr[4] = {r[1], r[3], r[5], r[7]}, oi[4] = {i[1], i[3], i[5], i[7]};
  dft4(er, ei);
  dft4(orr, oi);
  const V h = splat<V>(c.rsqrt2);
  const V t1r = h * (orr[1] + oi[1]), t1i = h * (oi[1] - orr[1]);
  const V t2r = oi[2], t2i = -orr[2];
  const V t3r = h * (oi[3] - orr[3]), t3i = -(h * (orr[3] + oi[3]));
  r[0] = er[0] + orr[0];
  i[0] = ei[0] + oi[0];
  r[4] = er[0] - orr[0];
  i[4] = ei[0] - oi[0];
  r[1] = er[1] + t1r;
  i[1] = ei[1] + t1i;
  r[5] = er[1] - t1r;
  i[5] = ei[1] - t1i;
  r[2] = er[2] + t2r;
  i[2] = ei[2] + t2i;
  r[6] = er[2] - t2r;
  i[6] = ei[2] - t2i;
  r[3] = er[3] + t3r;
  i[3] = ei[3] + t3i;
  r[7] = er[3] - t3r;
  i[7] = ei[3] - t3i;
}

// Since cos 72 + cos 144 = -1/2 the cosine parts take two products (1.25,
// sqrt5/4) and the sine parts three (sin 72, sin 72 +- sin 36).
template <class V>
[[gnu::always_inline]] inline void dft5(V* r, V* i, const DftConstants& c) {
  const V c1 = splat<V>(1.25f), c2 = splat<V>(c.sqrt5_4);
  const V s72 = splat<V>(c.sin72), s_sum = splat<V>(c.sin72_plus_36),
          s_diff = splat<V>(c.sin72_minus_36);
  const V t1r = r[1] + r[4], t1i = i[1] + i[4];
  const V t2r = r[2] + r[3], t2i = i[2] + i[3];
  const V t3r = r[1] - r[4], t3i = i[1] - i[4];
  const V t4r = r[2] - r[3], t4i = i[2] - i[3];
  const V t5r = t1r + t2r, t5i = t1i + t2i;
  r[0] += t5r;
  i[0] += t5i;
  const V mr = r[0] - c1 * t5r, mi = i[0] - c1 * t5i;
  const V nr = c2 * (t1r - t2r), ni = c2 * (t1i - t2i);
  const V a1r = mr + nr, a1i = mi + ni;
  const V a2r = mr - nr, a2i = mi - ni;
  const V ur = s72 * (t3r + t4r), ui = s72 * (t3i + t4i);
  const V b1r = ur - s_diff * t4r, b1i = ui - s_diff * t4i;  // t3 sin 72 + t4 sin 36
  const V b2r = s_sum * t3r - ur, b2i = s_sum * t3i - ui;    // t3 sin 36 - t4 sin 72
  r[1] = a1r + b1i;  // a1 - i b1
  i[1] = a1i - b1r;
  r[4] = a1r - b1i;  // a1 + i b1
  i[4] = a1i + b1r;
  r[2] = a2r + b2i;
  i[2] = a2i - b2r;
  r[3] = a2r - b2i;
  i[3] = a2i + b2r;
}

// Butterfly of radix R (3, 4, 5 or 8) with the constants C, in the form the
// FFT engine runs (qk_fft_engine.h).
template <int R, const DftConstants& C>
struct SmallDft {
  static constexpr int kRadix = R;
  template <class V>
  [[gnu::always_inline]] static void run(V* r, V* i) {
    if constexpr (R == 3) {
      dft3(r, i, C);
    } else if constexpr (R == 4) {
      dft4(r, i);
    } else if constexpr (R == 5) {
      dft5(r, i, C);
    } else {
      static_assert(R == 8, "no butterfly of this radix");
      dft8(r, i, C);
    }
  }
};

}  // namespace qk::simd
