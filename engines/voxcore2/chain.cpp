// Small pieces of the frame chain: the two fixed filters, the channel
// choice and the 16-bit conversion.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "blocks.h"
#include "qk_highpass.h"

namespace qk::vc2 {

namespace {
// A NaN or an infinity in one input sample would otherwise stay in the
// memory for good and silence the chain.
inline void restart_if_broken(float* state) {
  if (!std::isfinite(state[0]) || !std::isfinite(state[1]) || !std::isfinite(state[2])) {
    state[0] = state[1] = state[2] = 0.0f;
  }
}
}  // namespace

void highpass(float* x, int n, float* s) { qk::dsp::highpass100_16k(x, n, s); }

void equaliser(float* x, int n, float* s) {
  float w1 = s[1], w2 = s[2], w0 = s[0];
  for (int i = 0; i < n; ++i) {
    w0 = x[i] + 1.3751922f * w1 - 0.52839196f * w2;
    x[i] = 1.6435957f * (w0 - 1.5241536f * w1 + 0.61736363f * w2);
    w2 = w1;
    w1 = w0;
  }
  s[0] = w0;
  s[1] = w1;
  s[2] = w2;
  restart_if_broken(s);
}

namespace {
constexpr int kMinVoicedToSwitch = 50;
// The leads of 70, 100 and 300 are energies of a talker near -30 dBFS,
// where the louder channel of a decision reads 400 and more. A quieter
// scene is compared as if lifted to that level (up to 20 dB), so that the
// same talker 10 dB quieter is still followed: without the lift its
// channel never led by 70, and the engine stayed on the babble's.
constexpr float kLevelForLeads = 400.0f;
constexpr float kMaxLift = 100.0f;
}  // namespace

void choose_channel(ChannelChoice& c, const bool voiced[2], const float energy[2]) {
  for (int ch = 0; ch < 2; ++ch) {
    if (voiced[ch]) {
      c.vad_count[ch] += 1;
      c.vad_energy[ch] += energy[ch];
    }
  }
  if (c.vad_count[0] >= 100 || c.vad_count[1] >= 100) {
    c.choice_made = 1;
    // Each channel's voiced energy as over 100 voiced frames. Summed as
    // they come, the channel voiced longest wins: babble, which never
    // pauses, closes every decision first and outweighs a louder talker
    // who does. Where both are voiced throughout this is the plain sum.
    float per100[2];
    for (int ch = 0; ch < 2; ++ch)
      per100[ch] = c.vad_count[ch] > 0 ? c.vad_energy[ch] * (100.0f / static_cast<float>(c.vad_count[ch])) : 0.0f;
    const int candidate = per100[0] <= per100[1] ? 1 : 0;
    const float louder = std::max(per100[0], per100[1]);
    const float lift = louder > 0.0f ? std::clamp(kLevelForLeads / louder, 1.0f, kMaxLift) : 1.0f;
    const float diff = std::fabs(per100[0] - per100[1]) * lift;
    const bool other = candidate != c.selected_channel;
    if (other && diff > 70.0f) {
      c.switch_count += 1;
    } else {
      c.switch_count = 0;
    }
    const int count_lead = std::abs(c.vad_count[0] - c.vad_count[1]);
    // The candidate needs half a second of voice in the decision, not a
    // whole one: a talker who pauses between words never gets 100 voiced
    // frames before the babble's count closes the decision.
    if (other && (c.switch_count > 2 || (count_lead > 50 && diff > 100.0f) || diff > 300.0f) &&
        c.vad_count[candidate] >= kMinVoicedToSwitch) {
      c.selected_channel = candidate;
    }
    c.vad_count[0] = c.vad_count[1] = 0;
    c.vad_energy[0] = c.vad_energy[1] = 0.0f;
  }
  if (c.choice_made == 0) c.selected_channel = c.vad_energy[0] <= c.vad_energy[1] ? 1 : 0;
}

int16_t to_int16(float x) {
  if (!(x > -32768.0f)) return x < 0.0f ? -32768 : 0;  // NaN gives 0
  if (x >= 32767.0f) return 32767;
  return static_cast<int16_t>(x);
}

}  // namespace qk::vc2
