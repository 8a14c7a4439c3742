// Fixed equaliser sections, the multi-channel second-order cascade and the
// post-suppression gate exported by the echo-cancellation library. Nothing
// in the system calls them; they keep the library's interface complete.
// Their filter states live at file scope, start at zero and are shared by
// every caller in the process, as the interface has always behaved.
#include <cmath>
#include <cstdint>

#include "qk_eqdesign.h"

namespace webrtc {
namespace {

qk::eqdesign::ParameqState g_parameq;
qk::eqdesign::ParameqState g_parameq2;

// Transposed direct form II state (s1, s2) per channel and section.
double g_iireq[kIirEqMaxChannels][kIirEqMaxSections][2];

// Layout of the ns_post_spectrum state.
constexpr int kNsPowerOffset = 32;  // smoothed power of bin k at 32 + k
constexpr int kNsLevelIndex = 513;  // smoothed frame level
static_assert(kNsPowerOffset + kNsPostBins == kNsLevelIndex);
static_assert(kNsLevelIndex < kNsPostStateSize);
static_assert(kNsPostBins == qk::eqdesign::kGateBins && kNsPostFrame == qk::eqdesign::kGateFrame);

}  // namespace

int fdesignParameq(float* in, int n, float* out) {
  qk::eqdesign::parameq(qk::eqdesign::Parameq::k2360Hz, g_parameq, in, n, out);
  return 1;
}

int fdesignParameq2(float* in, int n, float* out) {
  qk::eqdesign::parameq(qk::eqdesign::Parameq::k5530Hz, g_parameq2, in, n, out);
  return 1;
}

void iireq_filter(float* in, int samples, iir_param* sections, int section_count, float* out,
                  int channels) {
  // Beyond the fixed state and buffer the call would write past them.
  if (samples < 0 || section_count < 0 || channels < 0 || section_count > kIirEqMaxSections ||
      channels > kIirEqMaxChannels ||
      static_cast<int64_t>(samples) * channels > kIirEqMaxValues) {
    return;
  }
  const int total = samples * channels;
  if (total == 0) return;
  if (in == nullptr || out == nullptr || (section_count > 0 && sections == nullptr)) return;

  double buf[kIirEqMaxValues];
  for (int i = 0; i < total; ++i) buf[i] = in[i];
  for (int ch = 0; ch < channels; ++ch) {
    double* x = buf + ch * samples;
    for (int s = 0; s < section_count; ++s) {
      const iir_param& c = sections[s];
      double s1 = g_iireq[ch][s][0], s2 = g_iireq[ch][s][1];
      for (int i = 0; i < samples; ++i) {
        const double v = x[i];
        const double y = c.b0 * v + s1;
        s1 = c.b1 * v - c.a1 * y + s2;
        s2 = c.b2 * v - c.a2 * y;
        x[i] = y;
      }
      g_iireq[ch][s][0] = s1;
      g_iireq[ch][s][1] = s2;
    }
  }
  for (int i = 0; i < total; ++i) out[i] = static_cast<float>(buf[i]);
}

int ns_post_spectrum(void* state, float spectrum[2][481], float* frame, float alpha,
                     float threshold) {
  float* const power = static_cast<float*>(state) + kNsPowerOffset;
  float& level = static_cast<float*>(state)[kNsLevelIndex];
  if (qk::eqdesign::post_gate(spectrum[0], spectrum[1], 1, frame, alpha, threshold, power, level)) {
    for (int k = 0; k < kNsPostBins; ++k) {
      spectrum[0][k] = 0.0f;
      spectrum[1][k] = 0.0f;
    }
  }
  return 1;
}

}  // namespace webrtc
