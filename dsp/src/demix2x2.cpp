#include "qk_demix2x2.h"

#include <cmath>

namespace qk::demix {

Result solve2x2(const float* v0, const float* v1, float* w, DiscRule rule, double eps) {
  const double P = static_cast<double>(v0[0]) + 1e-6;
  const double R = static_cast<double>(v0[6]) + 1e-6;
  const double S = static_cast<double>(v1[0]) + 1e-6;
  const double U = static_cast<double>(v1[6]) + 1e-6;
  const double a = v0[2], b = v0[3];  // V0[0][1]
  const double c = v1[2], d = v1[3];  // V1[0][1]

  const double l = 2.0 * (a * c + b * d) - R * S - P * U;
  const double m0 = P * R - (a * a + b * b);
  double disc = l * l - 4.0 * m0 * (S * U - (c * c + d * d));
  if (rule == DiscRule::KeepAtOrBelowZero) {
    if (disc <= 0.0) return Result::Kept;  // a NaN goes on and is caught below
  } else if (disc < 0.0) {
    disc = 0.0;
  }
  const double u = std::sqrt(disc);
  const double l1 = (-l - u) / (2.0 * m0);
  const double l2 = (u - l) / (2.0 * m0);

  const double f = S - l1 * P;
  const double h = U - l2 * R;
  const double v = l1 * a - c;
  const double e = d - l1 * b;
  const double g = l2 * a - c;
  const double q = l2 * b - d;

  // z = det / |det|^2 = 1 / conj(det): with the rows below, each output is
  // its source exactly as heard at its stronger microphone, phase included.
  const double det_re = f * h - v * g + e * q;
  const double det_im = v * q + e * g;
  const double det2 = det_re * det_re + det_im * det_im;
  const double mag = det2 + eps;
  const double z_re = det_re / mag;
  const double z_im = det_im / mag;

  double a0_re, a0_im, a1_re, a1_im;
  if (f * f >= v * v + e * e) {
    a0_re = z_re * f;
    a0_im = z_im * f;
  } else {  // -z (v + je)
    a0_re = -(z_re * v - z_im * e);
    a0_im = -(z_re * e + z_im * v);
  }
  if (h * h >= g * g + q * q) {
    a1_re = z_re * h;
    a1_im = z_im * h;
  } else {  // -z (g + jq)
    a1_re = -(z_re * g - z_im * q);
    a1_im = -(z_re * q + z_im * g);
  }

  double next[8] = {a0_re * h,           a0_im * h,           a0_re * g - a0_im * q, a0_re * q + a0_im * g,
                    a1_re * v - a1_im * e, a1_re * e + a1_im * v, a1_re * f,             a1_im * f};
  if (rule == DiscRule::KeepAtOrBelowZero && eps > 0.0) {
    // Equal (or rounding-equal) covariances carry no direction and give a
    // determinant at or near 0; divided through eps alone the matrix would
    // shrink toward zero, and a zero demixing silences both outputs, which
    // keeps their covariances equal and the matrix zero. The share that eps
    // takes from the solve goes to the bin's previous W instead.
    const double keep = eps / mag;
    for (int i = 0; i < 8; ++i) next[i] += keep * static_cast<double>(w[i]);
  }
  float out[8];
  for (int i = 0; i < 8; ++i) out[i] = static_cast<float>(next[i]);
  bool finite = true;
  for (int i = 0; i < 8; ++i) {
    w[i] = out[i];
    finite = finite && std::isfinite(out[i]);
  }
  return finite ? Result::Updated : Result::NonFinite;
}

}  // namespace qk::demix
