/*
 * Computes the pre-layer's convolution in float and stores it as int16, using a rounding and
 * saturating helper that the runner's LSTM step shares.
 */
#include <algorithm>
#include <cmath>

#include "fwk_kernels.h"

namespace qk::fwk {

int16_t to_s16(float v) {
  const float r = std::nearbyint(v);  // the default rounding mode: ties to even
  // NaN fails this comparison too, so it becomes 0 here instead of reaching the undefined cast
  // below.
  if (!(r > -32768.0f)) return r != r ? 0 : -32768;
  if (r > 32767.0f) return 32767;
  return int16_t(r);
}

void conv1d_clamp_s16(const float* in, const float* w, const float* bias, const ConvShape& s,
                      int16_t* out) {
  // qscale 4 gives 2048, so an accumulator clamped to 1.0 is stored as 2048.
  const float scale = std::ldexp(1.0f, 15 - s.qscale);
  for (int t = 0; t < s.lout; ++t) {
    for (int co = 0; co < s.cout; ++co) {
      float acc = bias[co];
      for (int k = 0; k < s.kernel; ++k) {
        const int p = t * s.stride - s.pad + k;
        if (p < 0 || p >= s.len) continue;  // zero padding
        const float* x = in + size_t(p) * size_t(s.cin);
        const float* wk = w + size_t(k) * size_t(s.cin) * size_t(s.cout) + size_t(co);
        for (int ci = 0; ci < s.cin; ++ci) acc += wk[size_t(ci) * size_t(s.cout)] * x[ci];
      }
      acc = std::clamp(acc, -1.0f, 1.0f);
      out[size_t(t) * size_t(s.cout) + size_t(co)] = to_s16(acc * scale);
    }
  }
}

}  // namespace qk::fwk
