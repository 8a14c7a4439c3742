// Non-finite samples (NaN, infinities) at the edge of a processing stage.
// A recursive stage that takes one in keeps it in its memory for good, so
// such samples are replaced by silence where they enter, and a stage whose
// own state turns non-finite starts afresh.
#pragma once

#include <cmath>
#include <cstddef>

namespace qk::dsp {

// Copies n samples, writing 0 for every non-finite one; returns how many
// were replaced. dst may equal src.
inline size_t copy_finite(float* dst, const float* src, size_t n) {
  size_t replaced = 0;
  for (size_t i = 0; i < n; ++i) {
    const float v = src[i];
    const bool ok = std::isfinite(v);
    dst[i] = ok ? v : 0.0f;
    replaced += ok ? 0 : 1;
  }
  return replaced;
}

inline size_t replace_non_finite(float* x, size_t n) { return copy_finite(x, x, n); }

inline bool all_finite(const float* x, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(x[i])) return false;
  return true;
}

}  // namespace qk::dsp
