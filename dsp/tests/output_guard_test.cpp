// The engines' output stage: the soft knee never reaches full scale and
// leaves what is below its knee alone; the gain guard undoes a gain that
// lifted what came in and leaves one that restored what was taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "qk_output_guard.h"

namespace {

using qk::dsp::kLimitCeiling;
using qk::dsp::kLimitKnee;

TEST(SoftLimit, BelowTheKneeUnchangedAboveItBentBelowTheCeiling) {
  std::vector<float> x;
  for (float v = -40.0f; v <= 40.0f; v += 0.0625f) x.push_back(v);
  x.push_back(1e30f);
  x.push_back(-1e30f);
  std::vector<float> y = x;
  qk::dsp::soft_limit(y.data(), int(y.size()), kLimitKnee, kLimitCeiling);
  for (size_t i = 0; i < x.size(); ++i) {
    SCOPED_TRACE(x[i]);
    if (std::fabs(x[i]) <= kLimitKnee) {
      EXPECT_EQ(y[i], x[i]);
    } else {
      EXPECT_LT(std::fabs(y[i]), kLimitCeiling);
      EXPECT_GT(std::fabs(y[i]), kLimitKnee);
      EXPECT_EQ(std::signbit(y[i]), std::signbit(x[i]));
    }
    // Order is kept: louder never comes out quieter.
    if (i > 0 && x[i] > x[i - 1]) {
      EXPECT_GE(y[i], y[i - 1]);
    }
  }
  // Continuous at the knee: just above it is just above it.
  float z = kLimitKnee + 1e-4f;
  qk::dsp::soft_limit(&z, 1, kLimitKnee, kLimitCeiling);
  EXPECT_NEAR(z, kLimitKnee + 1e-4f, 1e-5f);
}

TEST(SoftLimit, NonFiniteSamplesBecomeSilence) {
  float x[3] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.5f};
  qk::dsp::soft_limit(x, 3, kLimitKnee, kLimitCeiling);
  EXPECT_EQ(x[0], 0.0f);
  EXPECT_EQ(x[1], 0.0f);
  EXPECT_EQ(x[2], 0.5f);
}

// Two seconds of white noise at `level` (rms, full scale 1.0) through a
// suppressor that scales it by `cut` and a gain control of gain `gain`,
// then the guard: the output's level over the last half second against
// the input's, in dB.
double guarded_gain_db(float level, float cut, float gain) {
  constexpr int kFrame = 160;
  qk::dsp::GainGuard g;
  qk::dsp::gain_guard_init(&g, 1.0f);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, level);
  double e_in = 0.0, e_out = 0.0;
  for (int fr = 0; fr < 200; ++fr) {
    float in[kFrame], out[kFrame];
    for (int i = 0; i < kFrame; ++i) {
      in[i] = noise(rng);
      out[i] = in[i] * cut * gain;
    }
    qk::dsp::gain_guard_process(&g, in, out, kFrame, gain);
    if (fr >= 150)
      for (int i = 0; i < kFrame; ++i) e_in += double(in[i]) * in[i], e_out += double(out[i]) * out[i];
  }
  return 10.0 * std::log10(e_out / e_in);
}

TEST(GainGuard, TheGainMayRestoreButNeverLift) {
  struct Case {
    const char* name;
    float level, cut, gain;
    double lo_db, hi_db;  // the guarded gain
  };
  const Case cases[] = {
      {"a gain of 14 dB on what passed whole is undone", 0.03f, 1.0f, 5.0f, -0.01, 0.01},
      {"a gain of 14 dB after a cut of 14 dB restores at most the input", 0.03f, 0.2f, 5.0f, -1.1, -0.9},
      {"a gain within what was cut stays", 0.03f, 0.5f, 1.5f, -2.6, -2.4},
      {"a cut without gain stays", 0.03f, 0.1f, 1.0f, -20.1, -19.9},
      {"unity stays unity", 0.03f, 1.0f, 1.0f, -0.01, 0.01},
      {"what stays below -60 dB of full scale may be lifted", 1e-5f, 1.0f, 5.0f, 13.9, 14.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double db = guarded_gain_db(c.level, c.cut, c.gain);
    EXPECT_GE(db, c.lo_db);
    EXPECT_LE(db, c.hi_db);
  }
}

// A NaN frame neither sticks in the window nor silences the frames after it.
TEST(GainGuard, ABrokenFrameIsForgotten) {
  qk::dsp::GainGuard g;
  qk::dsp::gain_guard_init(&g, 1.0f);
  float in[160], out[160];
  for (int fr = 0; fr < 50; ++fr) {
    for (int i = 0; i < 160; ++i) in[i] = out[i] = 0.1f * std::sin(0.3f * float(fr * 160 + i));
    if (fr == 10) in[3] = out[3] = std::numeric_limits<float>::quiet_NaN();
    qk::dsp::gain_guard_process(&g, in, out, 160, 1.0f);
  }
  EXPECT_TRUE(std::isfinite(g.current_in));
  EXPECT_TRUE(std::isfinite(g.current_out));
  EXPECT_NEAR(out[100], in[100], 1e-6f);
}

}  // namespace
