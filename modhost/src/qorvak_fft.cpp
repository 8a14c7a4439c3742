// The module host's STFT/FFT exports over the shared implementation
// (qk_stft.h); its error lines go to the module host's log.
#include "qorvak_fft.h"

#include "log.h"

namespace {

void to_log(const char* message) { log_error("%s", message); }

// Set before any export can run: the hook is a plain pointer.
const bool g_hooked = (qk::stft::set_error_hook(&to_log), true);

}  // namespace

void qorvak_fft(const float* input, int n, float* spectrum) { qk::stft::fft(input, n, spectrum); }

void qorvak_ifft(const float* spectrum, int n, float* output) { qk::stft::ifft(spectrum, n, output); }

StftState* qorvak_stft_create(void) { return qk::stft::create(); }

// The window spans the whole transform.
void qorvak_stft_init(StftState* state, int fft_size, int window_type, int hop) {
  qk::stft::init(state, fft_size, window_type, fft_size, hop);
}

void qorvak_stft_release(StftState* state) { qk::stft::release(state); }

void qorvak_time_to_frequency(StftState* state, const float* samples, int count, float* spectrum,
                              int* out_count) {
  qk::stft::time_to_frequency(state, samples, count, spectrum, out_count);
}

void qorvak_frequency_to_time(StftState* state, const float* spectrum, int, float* samples, int* out_count) {
  qk::stft::frequency_to_time(state, spectrum, samples, out_count);
}
