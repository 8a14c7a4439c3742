// The modules' real FFT between N samples and N/2 + 1 complex bins
// (interleaved real, imaginary; unscaled forward, 1/N inverse), with the
// report of bins that hold a NaN (or an infinity):
//  - printing variant (qorvak_unmixer, qorvak_classicnr): one message per
//    bad bin through the setup's print function, "fft error" after a
//    forward transform, "ifft error: " before an inverse one;
//  - logging variant (qorvak_certmode): one DEBUG line per run of bad bins,
//    "<label> fft error [ first , end)".
// Bad bins handed to the inverse transform are read as zero after the
// report, so one broken bin never reaches the time signal.
#pragma once

#include "qk_spxfft.h"

namespace qk::common {

// How a setup reports bad bins: print != null selects the printing variant
// (print gets one message at a time), null the logging variant.
using SpxPrintFn = void (*)(const char* message);

// The FFT setup of one size.
struct SpxSetup {
  qk::spxfft::Plan* plan = nullptr;
  int n = 0;
  SpxPrintFn print = nullptr;
};

// Setup for n points; null for an odd n, an n above max_size (the largest
// size the deliverable supports: 640 or 960), or when memory runs out.
// A refused size is logged at ERROR.
SpxSetup* spx_setup_create(int n, int max_size, SpxPrintFn print);
void spx_setup_destroy(SpxSetup* setup);  // null is ignored

// Logging variant's report: one DEBUG line "%s fft error [ %d , %d)" per
// maximal run of bad bins among the first count bins. Returns the number
// of bad bins.
int report_nan_runs(const char* label, const float* spectrum, int count);
// Printing variant's labelled check: "ifft error: <label>" once per bad bin
// of the setup's n/2 + 1 bins. Returns the number of bad bins.
int check_spectrum(const SpxSetup* setup, const float* spectrum, const char* label);

}  // namespace qk::common

// Forward transform of setup->n samples into n/2 + 1 bins.
void Qorvak_spxfft_float(qk::common::SpxSetup* setup, const float* in, float* out);
// Inverse transform of n/2 + 1 bins into setup->n samples, scaled by 1/n;
// the imaginary parts of bins 0 and n/2 are ignored.
void Qorvak_spxIfft_float(qk::common::SpxSetup* setup, const float* in, float* out);

// The names the modules use for the two checks. Internal linkage:
// no spx_* symbol leaves a library (speexdsp exports that prefix).
static inline int spx_report_nan_runs(const char* label, const float* spectrum, int count) {
  return qk::common::report_nan_runs(label, spectrum, count);
}
static inline int spx_check_spectrum(const qk::common::SpxSetup* setup, const float* spectrum, const char* label) {
  return qk::common::check_spectrum(setup, spectrum, label);
}
