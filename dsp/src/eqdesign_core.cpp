// The two fixed peaking sections and the post-suppression gate on state
// that belongs to the caller. The echo-cancellation library's exported
// helpers run on top of them with library state; the certification post
// filter runs one state per instance.
#include <cmath>

#include "qk_eqdesign.h"

namespace qk::eqdesign {
namespace {

// Direct form II: w = x - a1 w1 - a2 w2; y = g (w + b1 w1 + b2 w2).
struct Coefficients {
  float a1, a2, b1, b2, g;
};
constexpr Coefficients kParameq{-1.7811347f, 0.86939245f, -1.8479062f, 0.9394727f, 0.96386635f};
constexpr Coefficients kParameq2{-1.3177208f, 0.7593472f, -1.4117104f, 0.884837f, 0.93342143f};

constexpr int kGateLowFirst = 4, kGateLowEnd = 160;  // bins summed as the lower band
constexpr int kGateHighEnd = 320;                    // 160 .. 319: the 8-16 kHz band

}  // namespace

void parameq(Parameq section, ParameqState& state, const float* in, int n, float* out) {
  const Coefficients& c = section == Parameq::k2360Hz ? kParameq : kParameq2;
  float w1 = state.w1, w2 = state.w2;
  for (int i = 0; i < n; ++i) {
    const float w = in[i] - c.a1 * w1 - c.a2 * w2;
    out[i] = c.g * (w + c.b1 * w1 + c.b2 * w2);
    w2 = w1;
    w1 = w;
  }
  state = {w1, w2};
}

bool post_gate(const float* re, const float* im, int stride, const float* frame, float alpha, float threshold,
               float* power, float& level) {
  const float keep = 1.0f - alpha;
  for (int k = 0; k < kGateBins; ++k) {
    const float r = re[k * stride], i = im[k * stride];
    power[k] = keep * (r * r + i * i) + alpha * power[k];
  }
  float low = 0.0f;
  for (int k = kGateLowFirst; k < kGateLowEnd; ++k) low += power[k];
  float high = 0.0f;
  for (int k = kGateLowEnd; k < kGateHighEnd; ++k) high += power[k];

  float sum = 0.0f;
  for (int i = 0; i < kGateFrame; ++i) sum += std::fabs(32768.0f * frame[i]);
  level = alpha * level + keep * sum;

  // A loud frame sets the bar for the lower band to 1.
  const float limit = level > 10000.0f ? 1.0f : threshold;
  return high < 0.1f && low < limit;
}

}  // namespace qk::eqdesign
