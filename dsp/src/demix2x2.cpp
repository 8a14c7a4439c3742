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

  // z = 1 / (f h - (v + je)(g + jq)), written as det / |det|^2.
  const double det_re = f * h - v * g + e * q;
  const double det_im = v * q + e * g;
  const double mag = det_re * det_re + det_im * det_im + eps;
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

  float out[8];
  out[0] = static_cast<float>(a0_re * h);
  out[1] = static_cast<float>(a0_im * h);
  out[2] = static_cast<float>(a0_re * g - a0_im * q);
  out[3] = static_cast<float>(a0_re * q + a0_im * g);
  out[4] = static_cast<float>(a1_re * v - a1_im * e);
  out[5] = static_cast<float>(a1_re * e + a1_im * v);
  out[6] = static_cast<float>(a1_re * f);
  out[7] = static_cast<float>(a1_im * f);
  bool finite = true;
  for (int i = 0; i < 8; ++i) {
    w[i] = out[i];
    finite = finite && std::isfinite(out[i]);
  }
  return finite ? Result::Updated : Result::NonFinite;
}

}  // namespace qk::demix
