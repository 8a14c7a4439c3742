// The speech engines' 100 Hz high-pass at 16 kHz: one bilinear
// Butterworth section in direct form II, run in place. state holds the
// section's current, previous and second previous internal values.
#pragma once

#include <cmath>

namespace qk::dsp {

inline void highpass100_16k(float* x, int n, float* state) {
  float w0 = state[0], w1 = state[1], w2 = state[2];
  for (int i = 0; i < n; ++i) {
    w0 = x[i] + 1.9444777f * w1 - 0.9459779f * w2;
    x[i] = 0.9726139f * (w0 - 2.0f * w1 + w2);
    w2 = w1;
    w1 = w0;
  }
  state[0] = w0;
  state[1] = w1;
  state[2] = w2;
  // A NaN or an infinity in one input sample would otherwise stay in the
  // memory for good and silence the channel.
  if (!std::isfinite(w0) || !std::isfinite(w1) || !std::isfinite(w2)) state[0] = state[1] = state[2] = 0.0f;
}

}  // namespace qk::dsp
