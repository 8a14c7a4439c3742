// The mixed-radix complex FFT of the speech engines and the module host:
// seven lengths (160, 320, 512, 640, 960, 1024, 1536) with fixed radix
// plans, single-precision twiddles and butterfly constants derived from pi
// as the float 3.1415927. The forward transform is unscaled; the inverse
// conjugates the bins (scaled by 1/n) and runs the forward transform.
//
// Spectra are n/2 + 1 interleaved (real, imaginary) float pairs. Every call
// works on the caller's stack; nothing is allocated after the first call
// (which lays out the tables once for the process).
#pragma once

namespace qk::mixedradix {

inline constexpr int kMaxPoints = 1536;

// True for the seven supported lengths.
bool supported(int n);

// y = DFT of x, unscaled, as split real and imaginary arrays of n values.
// False (nothing written) for an unsupported length.
bool forward(int n, const float* x_re, const float* x_im, float* y_re, float* y_im);

// Bins 0 .. n/2 of the DFT of n real samples. False for an unsupported
// length.
bool forward_real(const float* x, int n, float* spectrum);

// Real inverse: x[t] = (1/n) sum over k < n of Y[k] e^(+2 pi i k t / n),
// Y[k] the given bins for k <= n/2 and their conjugates above; the
// imaginary parts of bins 0 and n/2 are ignored. False for an unsupported
// length.
bool inverse_real(const float* spectrum, int n, float* output);

}  // namespace qk::mixedradix
