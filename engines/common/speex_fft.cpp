/*
 * Forwards a C-style real FFT interface to qk::spxfft, giving each transform or scan a callback
 * that writes one log line per index in the range it receives.
 */
#include "speex_fft.h"

#include "engine_log.h"

namespace {

void log_fft_error(void*, int first, int end) {
  for (int k = first; k < end; ++k) front_log_print("fft error");
}

void log_ifft_error(void*, int first, int end) {
  for (int k = first; k < end; ++k) front_log_print("ifft error: ");
}

void log_tagged_error(void* tag, int first, int end) {
  for (int k = first; k < end; ++k) front_log_print("ifft error: %s", static_cast<const char*>(tag));
}

}  // namespace

QorvakFftSetup* Qorvak_spxfft_init(int n) { return qk::spxfft::create(n); }

void Qorvak_spxfft_destroy(QorvakFftSetup* setup) { qk::spxfft::destroy(setup); }

void Qorvak_spxfft_float(QorvakFftSetup* setup, const float* in, float* out) {
  qk::spxfft::forward(setup, in, out, {&log_fft_error, nullptr});
}

void Qorvak_spxIfft_float(QorvakFftSetup* setup, const float* in, float* out) {
  qk::spxfft::inverse(setup, in, out, {&log_ifft_error, nullptr});
}

// For a transform size of 512 the scan covers 257 bins, from 0 to n / 2 inclusive.
void Qorvak_spx_check_nan(QorvakFftSetup* setup, const float* spec, const char* tag) {
  // The const_cast only fits tag to the callback's untyped pointer; log_tagged_error reads it as
  // const again.
  qk::spxfft::scan(spec, qk::spxfft::size(setup) / 2 + 1,
                   {&log_tagged_error, const_cast<char*>(tag ? tag : "")});
}
