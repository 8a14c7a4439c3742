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

// Direct form II: w = x - a1 w1 - a2 w2; y = g (w + b1 w1 + b2 w2).
struct Parameq {
  float a1, a2, b1, b2, g;
};
constexpr Parameq kParameq{-1.7811347f, 0.86939245f, -1.8479062f, 0.9394727f, 0.96386635f};
constexpr Parameq kParameq2{-1.3177208f, 0.7593472f, -1.4117104f, 0.884837f, 0.93342143f};

struct ParameqState {
  float w1, w2;
};
ParameqState g_parameq;
ParameqState g_parameq2;

int run_parameq(const Parameq& c, ParameqState& state, const float* in, int n, float* out) {
  float w1 = state.w1, w2 = state.w2;
  for (int i = 0; i < n; ++i) {
    const float w = in[i] - c.a1 * w1 - c.a2 * w2;
    out[i] = c.g * (w + c.b1 * w1 + c.b2 * w2);
    w2 = w1;
    w1 = w;
  }
  state = {w1, w2};
  return 1;
}

// Transposed direct form II state (s1, s2) per channel and section.
double g_iireq[kIirEqMaxChannels][kIirEqMaxSections][2];

// Layout of the ns_post_spectrum state.
constexpr int kNsPowerOffset = 32;  // smoothed power of bin k at 32 + k
constexpr int kNsLevelIndex = 513;  // smoothed frame level
static_assert(kNsPowerOffset + kNsPostBins == kNsLevelIndex);
static_assert(kNsLevelIndex < kNsPostStateSize);
constexpr int kNsLowFirst = 4, kNsLowEnd = 160;  // bins summed as the lower band
constexpr int kNsHighEnd = 320;                  // 160 .. 319: the 8-16 kHz band

}  // namespace

int fdesignParameq(float* in, int n, float* out) {
  return run_parameq(kParameq, g_parameq, in, n, out);
}

int fdesignParameq2(float* in, int n, float* out) {
  return run_parameq(kParameq2, g_parameq2, in, n, out);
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
  const float keep = 1.0f - alpha;

  for (int k = 0; k < kNsPostBins; ++k) {
    const float re = spectrum[0][k], im = spectrum[1][k];
    power[k] = keep * (re * re + im * im) + alpha * power[k];
  }
  float low = 0.0f;
  for (int k = kNsLowFirst; k < kNsLowEnd; ++k) low += power[k];
  float high = 0.0f;
  for (int k = kNsLowEnd; k < kNsHighEnd; ++k) high += power[k];

  float sum = 0.0f;
  for (int i = 0; i < kNsPostFrame; ++i) sum += std::fabs(32768.0f * frame[i]);
  level = alpha * level + keep * sum;

  // A loud frame sets the bar for the lower band to 1.
  const float limit = level > 10000.0f ? 1.0f : threshold;
  if (high < 0.1f && low < limit) {
    for (int k = 0; k < kNsPostBins; ++k) {
      spectrum[0][k] = 0.0f;
      spectrum[1][k] = 0.0f;
    }
  }
  return 1;
}

}  // namespace webrtc
