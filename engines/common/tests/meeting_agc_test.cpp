// The meeting-speech gain control: its loudness weights, the presence
// estimate, the start-up hold, the limits of the gain and the fast drop.
#include "meeting_agc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Free {
  void operator()(MeetingAgc* s) const { meetingSpeakAGC_free(s); }
};
using Agc = std::unique_ptr<MeetingAgc, Free>;

// A flat spectrum over bins 2..69 (speech band) whose level is `amp`.
std::vector<float> spectrum(float amp, std::mt19937& rng) {
  std::uniform_real_distribution<float> ph(0.0f, 6.2831853f);
  std::vector<float> s(322, 0.0f);
  for (int k = 2; k <= 69; ++k) {
    const float p = ph(rng);
    s[2 * k] = amp * std::cos(p);
    s[2 * k + 1] = amp * std::sin(p);
  }
  return s;
}

struct AgcRun {
  Agc agc{meetingSpeakAGC_create()};
  std::vector<float> mask = std::vector<float>(161, 1.0f);
  float scratch[161], out_spec[322], out[160];
  float frame(const std::vector<float>& spec) {
    EXPECT_EQ(meetingSpeakAGC_process(agc.get(), spec.data(), mask.data(), scratch, out_spec, out), 1);
    return agc->gain;
  }
};

TEST(MeetingAgcTest, LoudnessWeightsFollowTheirCurve) {
  Agc agc(meetingSpeakAGC_create());
  ASSERT_TRUE(agc && agc->fft);
  const struct {
    int bin;
    float wt;
  } cases[] = {{0, 0.123f}, {20, 0.114f}, {60, 0.633f}, {76, 0.994f}, {120, 0.072f}, {160, 0.031f}};
  for (const auto& c : cases) EXPECT_NEAR(agc->wt[c.bin], c.wt, 0.002f) << c.bin;
}

TEST(MeetingAgcTest, PresenceFromTheRatioAverage) {
  EXPECT_FLOAT_EQ(qk::agc::presence_from_ratio(0.15f), 0.55f);
  EXPECT_NEAR(qk::agc::presence_from_ratio(100.0f), 1.0f, 0.002f);
  EXPECT_FLOAT_EQ(qk::agc::presence_from_ratio(0.0f), 0.1f);
}

TEST(MeetingAgcTest, SilenceKeepsUnitGainAndLaterSpeechStillCounts) {
  AgcRun r;
  const std::vector<float> zeros(322, 0.0f);
  for (int f = 0; f < 50; ++f) {
    EXPECT_EQ(r.frame(zeros), 1.0f);
    for (float v : r.out) ASSERT_EQ(v, 0.0f);
  }
  // Silence must not poison the ratio average.
  ASSERT_TRUE(std::isfinite(r.agc->ratio_avg));
  std::mt19937 rng(1);
  for (int f = 0; f < 100; ++f) r.frame(spectrum(2000.0f, rng));
  EXPECT_GT(r.agc->gain, 1.0f);
  for (float v : r.out) ASSERT_TRUE(std::isfinite(v));
}

TEST(MeetingAgcTest, QuietSpeechRisesWithinTheLimits) {
  AgcRun r;
  r.agc->max_gain = 6.0f;
  std::mt19937 rng(2);
  float peak = 0.0f;
  for (int f = 1; f <= 1500; ++f) {
    const float g = r.frame(spectrum(1000.0f, rng));
    if (f <= 20) {
      ASSERT_EQ(g, 1.0f) << f;  // held while the ceiling is 1
    }
    ASSERT_LE(g, r.agc->ceiling);
    ASSERT_LE(g, 6.0f);
    peak = std::max(peak, g);
  }
  EXPECT_EQ(peak, 6.0f);
  EXPECT_GT(r.agc->ceiling, 6.0f);
}

TEST(MeetingAgcTest, NoiseLeavesTheEstimatesAndALoudJumpDropsTheGainAtOnce) {
  AgcRun r;
  std::mt19937 rng(3);
  for (int f = 0; f < 600; ++f) r.frame(spectrum(300.0f, rng));
  const float raised = r.agc->gain;
  ASSERT_GT(raised, 2.0f);
  // All noise: presence 0.1, nothing learned.
  std::fill(r.mask.begin(), r.mask.end(), 0.0f);
  const float A = r.agc->level_power, B = r.agc->presence_weight, ceiling = r.agc->ceiling;
  r.frame(spectrum(300.0f, rng));
  EXPECT_EQ(r.agc->level_power, A);
  EXPECT_EQ(r.agc->presence_weight, B);
  EXPECT_EQ(r.agc->ceiling, ceiling);
  // A hundred times louder: the target falls below the gain and the level
  // has jumped more than tenfold, so the gain goes straight to the
  // target (never below 1).
  std::fill(r.mask.begin(), r.mask.end(), 1.0f);
  const float g = r.frame(spectrum(30000.0f, rng));
  const float target = std::pow(r.agc->level_power / (r.agc->presence_weight + 0.0001f), -0.2f);
  EXPECT_FLOAT_EQ(g, std::max(1.0f, target));
  EXPECT_LT(g, raised * 0.9f);
}

TEST(MeetingAgcTest, WithoutATransformNothingIsSynthesised) {
  AgcRun r;
  Qorvak_spxfft_destroy(r.agc->fft);
  r.agc->fft = nullptr;  // as after a failed set-up
  std::mt19937 rng(4);
  const auto spec = spectrum(1000.0f, rng);
  std::fill(std::begin(r.out), std::end(r.out), 7.0f);
  EXPECT_EQ(meetingSpeakAGC_process(r.agc.get(), spec.data(), r.mask.data(), r.scratch, r.out_spec, r.out), 0);
  for (float v : r.out) ASSERT_EQ(v, 7.0f);
  for (int i = 0; i < 322; ++i) ASSERT_EQ(r.out_spec[i], spec[i]);
  meetingSpeakAGC_reset(r.agc.get());
}

}  // namespace
