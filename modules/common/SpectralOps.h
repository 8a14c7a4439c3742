// Per-bin kernels the neural modules' post-processing shares. Spectra are
// interleaved (real, imaginary) floats; history buffers hold four rows with
// the newest last.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace qk::common {

inline float bin_magnitude(const float* z) { return std::sqrt(z[0] * z[0] + z[1] * z[1]); }

// Moves rows 1..3 to 0..2; the caller writes row 3.
inline void shift_history(float* h, size_t row_floats) {
  std::memmove(h, h + row_floats, sizeof(float) * 3 * row_floats);
}

// out[k] = |num bin k| / |den bin k| + 1e-16 (in double), clamped to [0, 1];
// a result that is not a number becomes 1.
inline void magnitude_ratio(const float* num, const float* den, float* out, int bins) {
  for (int k = 0; k < bins; ++k) {
    const double r = double(bin_magnitude(num + 2 * k)) / double(bin_magnitude(den + 2 * k)) + 1e-16;
    out[k] = std::isnan(r) ? 1.0f : float(std::clamp(r, 0.0, 1.0));
  }
}

// Multiplies bins 0..bins-1 by powf(mask + 1e-7, exponent); a gain that is
// not a number is reported through on_nan(k) and counts as 1.
template <typename OnNan>
void apply_gain_mask(float* spectrum, const float* mask, int bins, float exponent, OnNan on_nan) {
  for (int k = 0; k < bins; ++k) {
    float g = std::pow(mask[k] + 1e-7f, exponent);
    if (std::isnan(g)) {
      on_nan(k);
      g = 1.0f;
    }
    spectrum[2 * k] *= g;
    spectrum[2 * k + 1] *= g;
  }
}

// out = x with its magnitude limited to |y| per bin: the phase of one
// estimate, at most the level of the other.
inline void limit_magnitude(const float* x, const float* y, float* out, int bins) {
  for (int k = 0; k < bins; ++k) {
    const float xm = bin_magnitude(x + 2 * k), ym = bin_magnitude(y + 2 * k);
    const float scale = xm > ym ? ym / xm : 1.0f;
    out[2 * k] = x[2 * k] * scale;
    out[2 * k + 1] = x[2 * k + 1] * scale;
  }
}

}  // namespace qk::common
