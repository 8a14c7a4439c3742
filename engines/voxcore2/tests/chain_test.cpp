#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "blocks.h"

namespace {

using namespace qk::vc2;

// Steady-state gain in dB of a filter on a tone, from the last half of
// two seconds at 16 kHz.
double gain_db(void (*filter)(float*, int, float*), double freq) {
  float state[3] = {0, 0, 0};
  const int n = 32000;
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) x[i] = static_cast<float>(1000.0 * std::cos(2 * std::numbers::pi * freq * i / 16000.0));
  std::vector<float> y = x;
  for (int f = 0; f < n / kFrame; ++f) filter(y.data() + f * kFrame, kFrame, state);
  double ex = 0, ey = 0;
  for (int i = n / 2; i < n; ++i) {
    ex += x[i] * x[i];
    ey += y[i] * y[i];
  }
  return 10 * std::log10(ey / ex);
}

TEST(FrameChainFilters, GainsAtTheirDesignPoints) {
  struct Case {
    const char* name;
    void (*filter)(float*, int, float*);
    double freq, db, tol;
  };
  for (const Case& c : {Case{"high-pass 50 Hz", highpass, 50, -12.0, 0.7},
                        Case{"high-pass 100 Hz", highpass, 100, -3.0, 0.3},
                        Case{"high-pass 1 kHz", highpass, 1000, 0.0, 0.1},
                        Case{"equaliser 0 Hz", equaliser, 0, 0.0, 0.05},
                        Case{"equaliser 1 kHz", equaliser, 1000, 2.5, 0.2},
                        Case{"equaliser 8 kHz", equaliser, 8000, 5.0, 0.1}}) {
    EXPECT_NEAR(gain_db(c.filter, c.freq), c.db, c.tol) << c.name;
  }
}

// One bad sample must not silence the chain for good.
TEST(FrameChainFilters, BrokenMemoryRestartsAtZero) {
  for (auto* filter : {highpass, equaliser}) {
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
      float state[3] = {0, 0, 0};
      std::vector<float> x(kFrame, 100.0f);
      x[80] = bad;
      filter(x.data(), kFrame, state);
      std::vector<float> y(kFrame, 100.0f);
      filter(y.data(), kFrame, state);
      for (float v : y) ASSERT_TRUE(std::isfinite(v));
    }
  }
}

// Feeds decisions of 100 voiced frames each, with the given energy per
// frame on each channel, and returns the channel chosen after each.
std::vector<int> decisions(ChannelChoice& c, int count, float e0, float e1, int voiced1_frames = 100) {
  std::vector<int> chosen;
  for (int d = 0; d < count; ++d) {
    for (int f = 0; f < 100; ++f) {
      const bool voiced[2] = {true, f < voiced1_frames};
      const float energy[2] = {e0, e1};
      choose_channel(c, voiced, energy);
    }
    chosen.push_back(c.selected_channel);
  }
  return chosen;
}

TEST(ChannelChoice, DecisionRule) {
  struct Case {
    const char* name;
    int start;  // channel chosen by an earlier decision
    float e0, e1;
    int voiced1;
    std::vector<int> expected;
  };
  // Energies are per voiced frame; a decision sums 100 frames. The leads
  // are read at a talker's level near -30 dBFS (a decision's louder
  // channel at 400 or more); a quieter decision is lifted to it.
  const Case cases[] = {
      {"lead of 80 switches at the third decision", 1, 4.8f, 4.0f, 100, {1, 1, 0, 0}},
      {"lead just under 70 never switches", 1, 4.69f, 4.0f, 100, {1, 1, 1, 1}},
      {"lead of 301 switches at once", 1, 7.01f, 4.0f, 100, {0, 0}},
      {"count lead over 50 with energy lead over 100", 1, 5.01f, 4.0f, 40, {0}},
      {"energy lead of 101 without the count lead waits", 1, 5.01f, 4.0f, 100, {1, 1, 0}},
      // The same 1 dB lead at 400 against 320, 10 and 20 dB quieter, is
      // followed alike; 30 dB quieter, beyond the 20 dB lift, it is not.
      {"lead of 400 over 320 switches at the third decision", 1, 4.0f, 3.2f, 100, {1, 1, 0, 0}},
      {"10 dB quieter, the same", 1, 0.4f, 0.32f, 100, {1, 1, 0, 0}},
      {"20 dB quieter, the same", 1, 0.04f, 0.032f, 100, {1, 1, 0, 0}},
      {"30 dB quieter never switches", 1, 0.004f, 0.0032f, 100, {1, 1, 1, 1}},
      // Channel 1 a talker who pauses, channel 0 babble voiced in every
      // frame: energies are compared per voiced frame, and half a second
      // of voice lets the candidate take over.
      {"a louder talker voiced in 60 of 100 frames switches at once", 0, 1.0f, 4.5f, 60, {1, 1}},
      {"a talker voiced in 40 of 100 frames waits", 0, 1.0f, 10.0f, 40, {0, 0, 0}},
      {"babble voiced longer but quieter per frame never takes over", 1, 2.0f, 2.2f, 50, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    ChannelChoice ch{};
    ch.choice_made = 1;
    ch.selected_channel = c.start;
    EXPECT_EQ(decisions(ch, static_cast<int>(c.expected.size()), c.e0, c.e1, c.voiced1), c.expected) << c.name;
  }
}

TEST(ChannelChoice, UndecidedFollowsVoicedEnergy) {
  ChannelChoice ch{};
  const bool none[2] = {false, false};
  const float zero[2] = {0, 0};
  choose_channel(ch, none, zero);
  EXPECT_EQ(ch.selected_channel, 1);  // no voice: channel 1
  const bool only0[2] = {true, false};
  const float e[2] = {0.5f, 0.0f};
  choose_channel(ch, only0, e);
  EXPECT_EQ(ch.selected_channel, 0);
  EXPECT_EQ(ch.choice_made, 0);
}

TEST(FrameChain, SixteenBitConversionSaturates) {
  struct Case {
    float in;
    int16_t out;
  };
  for (const Case& c : {Case{0.0f, 0}, Case{1.9f, 1}, Case{-1.9f, -1}, Case{32767.5f, 32767}, Case{40000.0f, 32767},
                        Case{-32768.0f, -32768}, Case{-1e9f, -32768},
                        Case{std::numeric_limits<float>::infinity(), 32767},
                        Case{std::numeric_limits<float>::quiet_NaN(), 0}}) {
    EXPECT_EQ(to_int16(c.in), c.out) << c.in;
  }
}

}  // namespace
