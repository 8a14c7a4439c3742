// The engines' Speex-FFT wrapper: N real samples <-> N/2 + 1 interleaved
// complex bins, unscaled forward, 1/N inverse, bad bins reported in the
// engine log. The transform behind it is qk_spxfft.
#pragma once

#include "qk_spxfft.h"

using QorvakFftSetup = qk::spxfft::Plan;

// Setup for length n (even); null when it cannot be made.
QorvakFftSetup* Qorvak_spxfft_init(int n);
void Qorvak_spxfft_destroy(QorvakFftSetup* setup);  // null is ignored

// Forward transform; one "fft error" line per bad bin of the result.
void Qorvak_spxfft_float(QorvakFftSetup* setup, const float* in, float* out);

// Inverse transform; one "ifft error: " line per bad bin, which is then
// read as zero.
void Qorvak_spxIfft_float(QorvakFftSetup* setup, const float* in, float* out);

// One "ifft error: <tag>" line per bad bin of spec; spec is not changed.
void Qorvak_spx_check_nan(QorvakFftSetup* setup, const float* spec, const char* tag);
