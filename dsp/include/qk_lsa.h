// Log-spectral-amplitude gain of the residual-echo stages: for an a-priori
// ratio xi and an a-posteriori ratio gamma, w = xi / (xi + 1 + 1e-10) and
// v = w gamma; the gain is w exp(0.5 E1(v)) for 0 < v <= 5, w for v > 5 and
// 1 for v <= 0 or a NaN v. E1 is evaluated in double and 0.5 E1 rounded to
// float before the exponential. The ratios are doubles: the floor 1e-40
// under xi is below the smallest normal float and would read as 0 on a
// thread that flushes denormals to zero.
#pragma once

namespace qk::lsa {

// The exponential integral E1(v) for v > 0.
using E1Fn = double (*)(double v);

// -Ei(-v) through expint_ei.
double e1_from_ei(double v);
// GSL's gsl_sf_expint_E1 (GSL's error handler is off from load on).
double e1_gsl(double v);

// The a-priori floor of the decision-directed estimates.
inline constexpr double kXiMin = 1e-40;

// w and v of one bin.
inline double wiener(double xi) { return xi / (xi + 1.0 + 1e-10); }

// The gain from w and v = w gamma.
float gain_from(double w, double v, E1Fn e1);

inline float gain(double xi, double gamma, E1Fn e1) {
  const double w = wiener(xi);
  return gain_from(w, w * gamma, e1);
}

// gain_from for n bins. The bins that need the integral are listed first,
// so that the loop over them holds no unpredictable branch.
void select(const double* w, const double* v, int n, float* gain, E1Fn e1);

}  // namespace qk::lsa
