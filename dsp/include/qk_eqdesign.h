// Exponential integral and the fixed equaliser and post-suppression helpers
// of the echo-cancellation library.
#pragma once

#include "qk_dsp_export.h"

namespace qk::eqdesign {

// The two fixed peaking sections of the echo-cancellation library in a
// form whose state belongs to the caller, so that every filter object
// runs its own. Direct form II; the state starts at zero.
enum class Parameq { k2360Hz, k5530Hz };
struct ParameqState {
  float w1 = 0.0f, w2 = 0.0f;
};
// Filters n samples (in may equal out); n <= 0 changes nothing.
void parameq(Parameq section, ParameqState& state, const float* in, int n, float* out);

// The post-suppression gate of a 960-point spectrum (bins 0..480) and its
// 480-sample frame: power[k] <- (1 - alpha) |X[k]|^2 + alpha power[k],
// level <- (1 - alpha) sum |32768 x| + alpha level. True when the
// 8-16 kHz band (bins 160..319) sums below 0.1 and bins 4..159 below the
// limit (1 when level > 10000, else `threshold`): the caller then zeroes
// the spectrum. Bin k is re[k * stride], im[k * stride].
inline constexpr int kGateBins = 481;
inline constexpr int kGateFrame = 480;
bool post_gate(const float* re, const float* im, int stride, const float* frame, float alpha, float threshold,
               float* power, float& level);

}  // namespace qk::eqdesign

// Ei(x) in double precision: the most negative finite double for x = 0,
// NaN for NaN, 0 at -infinity and +infinity at +infinity. Keeps no state.
double expint_ei(double x);

namespace webrtc {

// One second-order section normalised to a0 = 1 (a0 is not read).
struct iir_param {
  double a0, a1, a2, b0, b1, b2;
};

// Fixed storage of iireq_filter; larger calls are refused (nothing written).
inline constexpr int kIirEqMaxSections = 10;
inline constexpr int kIirEqMaxChannels = 4;
inline constexpr int kIirEqMaxValues = 4096;  // channels x samples

// ns_post_spectrum works on 481 bins (a 960-point frame) and 480 samples;
// its state holds at least this many floats.
inline constexpr int kNsPostBins = 481;
inline constexpr int kNsPostFrame = 480;
inline constexpr int kNsPostStateSize = 514;

// One fixed parametric-equaliser section each (qk::eqdesign::parameq on
// a state of the library): the filter state is shared by all callers in
// the library and kept between calls. in may equal out.
// Return 1.
QK_DSP_EXPORT int fdesignParameq(float* in, int n, float* out);
QK_DSP_EXPORT int fdesignParameq2(float* in, int n, float* out);

// Runs the section_count sections in cascade over each of the channels
// planar channels of samples values (state per channel and section, shared
// by all callers and kept between calls). in may equal out.
QK_DSP_EXPORT void iireq_filter(float* in, int samples, iir_param* sections, int section_count,
                                float* out, int channels);

// Smooths the bin powers and the frame level in state and zeroes the
// spectrum (row 0 real, row 1 imaginary parts) when the 8-16 kHz band is
// empty and the lower band is below the limit. Returns 1.
QK_DSP_EXPORT int ns_post_spectrum(void* state, float spectrum[2][481], float* frame, float alpha,
                                   float threshold);

}  // namespace webrtc
