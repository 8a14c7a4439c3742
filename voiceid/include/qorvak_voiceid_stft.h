// QorvakVoiceId's own STFT/FFT exports (the module host's names; the STFT
// set-up takes a window length). Spectrum layout: n/2 + 1 complex bins as
// (real, imaginary) float pairs.
#pragma once
#include "qk_stft.h"

#define QORVAK_VOICEID_STFT_API extern "C" __attribute__((visibility("default")))

QORVAK_VOICEID_STFT_API void qorvak_fft(const float* input, int n, float* spectrum);
QORVAK_VOICEID_STFT_API void qorvak_ifft(const float* spectrum, int n, float* output);
QORVAK_VOICEID_STFT_API StftState* qorvak_stft_create(void);
// The window is computed over window_length points (denominator
// window_length - 1); this library always passes (320, 1, 320, 160).
QORVAK_VOICEID_STFT_API void qorvak_stft_init(StftState* state, int fft_size, int window_type, int window_length,
                                              int hop);
QORVAK_VOICEID_STFT_API void qorvak_stft_release(StftState* state);
QORVAK_VOICEID_STFT_API void qorvak_time_to_frequency(StftState* state, const float* samples, int count,
                                                      float* spectrum, int* out_count);
QORVAK_VOICEID_STFT_API void qorvak_frequency_to_time(StftState* state, const float* spectrum, int ignored,
                                                      float* samples, int* out_count);
