// Real FFT and short-time Fourier transform shared by the pipeline modules.
//
// Spectrum layout: n/2 + 1 complex bins, each a (real, imaginary) pair of
// floats, one after the other: n + 2 floats.
#pragma once
#include "qk_export.h"
#include "qk_stft.h"  // StftState, QORVAK_FFT_MAX_SIZE

// Transform sizes: 160, 320, 512, 640, 960, 1024, 1536. Any other size is
// logged as an error and the output is left untouched.

// X[k] = sum over t of x[t] e^(-2 pi i k t / n), k = 0 .. n/2, unscaled.
QK_API void qorvak_fft(const float* input, int n, float* spectrum);
// x[t] = (1/n) sum over k < n of Y[k] e^(+2 pi i k t / n), Y[k] the bins
// for k <= n/2 and their conjugates above; the imaginary parts of bins 0
// and n/2 are ignored.
QK_API void qorvak_ifft(const float* spectrum, int n, float* output);

// A new all-zero STFT object; null when memory runs out.
QK_API struct StftState* qorvak_stft_create(void);
// Clears history, window and overlap, stores the parameters and fills the
// window. Refused (error logged, object unchanged) unless fft_size is a
// transform size and 1 <= hop <= fft_size/2. Null is ignored.
QK_API void qorvak_stft_init(struct StftState* state, int fft_size, int window_type, int hop);
QK_API void qorvak_stft_release(struct StftState* state);  // null is ignored
// Takes count new samples and writes one spectrum of fft_size/2 + 1 bins;
// *out_count = fft_size + 2. Refused (error logged, nothing written,
// *out_count = 0) for an object without a valid size or for a count outside
// 0 .. QORVAK_FFT_MAX_SIZE/2. Null state is ignored.
QK_API void qorvak_time_to_frequency(struct StftState* state, const float* samples, int count,
                                     float* spectrum, int* out_count);
// Turns one spectrum into hop output samples (overlap-add); the third
// argument is not read; *out_count = fft_size/2. Refused like the analysis
// for an object without a valid size. Null state is ignored.
QK_API void qorvak_frequency_to_time(struct StftState* state, const float* spectrum, int ignored,
                                     float* samples, int* out_count);
