// Real FFT and short-time Fourier transform behind the STFT/FFT exports of
// the module host and of QorvakVoiceId (each library exports its own names
// over this one implementation).
//
// Spectrum layout: n/2 + 1 complex bins, each a (real, imaginary) pair of
// floats, one after the other: n + 2 floats.
#pragma once
#include <stdint.h>

// Largest transform size; the STFT arrays are sized for it.
#define QORVAK_FFT_MAX_SIZE 1536

struct StftState {
  float history[QORVAK_FFT_MAX_SIZE];  // most recent analysis samples, oldest first
  float window[QORVAK_FFT_MAX_SIZE];   // window_length values
  float overlap[QORVAK_FFT_MAX_SIZE];  // second half of the previous synthesis frame
  float work[QORVAK_FFT_MAX_SIZE];     // windowed frame / inverse transform output
  int32_t fft_size;
  int32_t window_type;  // 0 Hann, 1 square-root Hann, 2 Hamming, 3 Blackman
  int32_t hop;          // synthesis hop in samples
};

#ifdef __cplusplus
namespace qk::stft {

// Where error lines go; each library points it at its own log. Null drops
// them.
using ErrorHook = void (*)(const char* message);
void set_error_hook(ErrorHook hook);

// Transform sizes: 160, 320, 512, 640, 960, 1024, 1536.
void fft(const float* input, int n, float* spectrum);
void ifft(const float* spectrum, int n, float* output);
StftState* create();
// The window is computed over window_length points (1 .. fft_size).
void init(StftState* state, int fft_size, int window_type, int window_length, int hop);
void release(StftState* state);
void time_to_frequency(StftState* state, const float* samples, int count, float* spectrum, int* out_count);
void frequency_to_time(StftState* state, const float* spectrum, float* samples, int* out_count);

}  // namespace qk::stft
#endif
