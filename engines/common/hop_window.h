// One hop of square-root Hann analysis and overlap-add synthesis over the
// engines' Speex-FFT wrapper: frames of two hops, 50 % overlap.
#pragma once

#include "speex_fft.h"

namespace qk::eng {

// Periodic square-root Hann window of length n (n = 320, 640 or 1280); built
// once, shared by every instance.
const float* sqrt_hann(int n);

// frame = window(2 hop) * [hist, in], hist = in, spec = forward transform
// of frame.
void analyse_hop(QorvakFftSetup* fft, float* hist, const float* in, int hop, float* frame, float* spec);
// frame = window(2 hop) * inverse of spec, out = scale * (first half +
// hist), hist = second half.
void synthesise_hop(QorvakFftSetup* fft, const float* spec, int hop, float* frame, float* hist, float* out,
                    float scale = 1.0f);

}  // namespace qk::eng
