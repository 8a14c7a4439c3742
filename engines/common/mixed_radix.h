// The speech engines' mixed-radix FFT entry points over qk_mixed_radix:
// the complex transform and the real-signal wrappers of the STFT framing.
// A length outside the seven fixed lengths, or above the wrapper's scratch
// (the largest frame of the engine), is logged as "not support samplerate:
// %d" with n/2 * 100; nothing is transformed then, and the real-signal
// wrappers clear their output.
#pragma once

namespace qk::eng {
// Largest frame of the two-microphone engine (two hops at 48 kHz).
inline constexpr int kMixedRadixScratch = 960;
}  // namespace qk::eng

// Forward complex DFT, unscaled; split real and imaginary arrays.
void mixed_radix_fft(int n, const float* x_re, const float* x_im, float* y_re, float* y_im);

// Bins 0 .. n/2 of the forward DFT of n real samples, interleaved.
void mixed_radix_rfft(const float* x, int n, float* out, int scratch = qk::eng::kMixedRadixScratch);

// Inverse of a conjugate-symmetric spectrum given by bins 0 .. n/2, scaled
// by 1/n; the imaginary parts of bins 0 and n/2 have no effect.
void mixed_radix_irfft(const float* in, int n, float* out, int scratch = qk::eng::kMixedRadixScratch);
