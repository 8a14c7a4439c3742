#include "qk_lsa.h"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_sf_expint.h>

#include <cmath>

#include "qk_eqdesign.h"

namespace qk::lsa {

namespace {
// GSL's default handler aborts the process on a domain or range error;
// callers here check the values they get instead.
const bool kGslQuiet = [] {
  gsl_set_error_handler_off();
  return true;
}();
}  // namespace

double e1_from_ei(double v) { return -expint_ei(-v); }

double e1_gsl(double v) {
  (void)kGslQuiet;
  gsl_sf_result r;
  if (gsl_sf_expint_E1_e(v, &r) != GSL_SUCCESS) return v > 0.0 ? 0.0 : NAN;
  return r.val;
}

float gain_from(double w, double v, E1Fn e1) {
  if (v > 5.0) return static_cast<float>(w);
  if (v > 0.0) {
    const float half = static_cast<float>(0.5 * e1(v));
    // w itself may be below the float range; the product is not.
    return static_cast<float>(w * std::exp(half));
  }
  return 1.0f;
}

void select(const double* w, const double* v, int n, float* gain, E1Fn e1) {
  constexpr int kChunk = 256;
  for (int base = 0; base < n; base += kChunk) {
    const int m = n - base < kChunk ? n - base : kChunk;
    int idx[kChunk];
    int count = 0;
    for (int k = 0; k < m; ++k) {
      const double vk = v[base + k];
      gain[base + k] = vk > 5.0 ? static_cast<float>(w[base + k]) : 1.0f;
      idx[count] = base + k;
      count += (vk > 0.0) & (vk <= 5.0);
    }
    float half[kChunk];
    for (int i = 0; i < count; ++i) half[i] = static_cast<float>(0.5 * e1(v[idx[i]]));
    for (int i = 0; i < count; ++i) gain[idx[i]] = static_cast<float>(w[idx[i]] * std::exp(half[i]));
  }
}

}  // namespace qk::lsa
