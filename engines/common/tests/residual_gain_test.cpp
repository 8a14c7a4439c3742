// The two-step residual-echo gain with its options: the replacement step,
// per-bin smoothing and coherence weighting; and its restart after
// non-finite input.
#include "residual_gain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_root.h"
#include "captured_stdout.h"

namespace {

using namespace qk::echo;
using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

std::vector<float> spectrum(unsigned seed, float amp) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, amp);
  std::vector<float> s(2 * kGainBins);
  for (float& v : s) v = g(rng);
  return s;
}

TEST(ResidualGain, SilenceGivesGainOne) {
  ResidualGain g;
  residual_gain_init(&g);
  std::vector<float> Q(2 * kGainBins, 0.0f), M(2 * kGainBins, 0.0f);
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(residual_gain_update(&g, Q.data(), M.data(), {}));
  for (float v : g.G) EXPECT_EQ(v, 1.0f);
}

// The replacement step changes Q only where its smoothed power is 1.5
// times the microphone's, and only when asked.
TEST(ResidualGain, ReplacementStepByOption) {
  const std::vector<float> M = spectrum(1, 100.0f);
  std::vector<float> loud = M, quiet = M;
  for (float& v : loud) v *= 1.3f;  // 1.69 times the power
  for (float& v : quiet) v *= 1.2f;  // 1.44 times
  struct Row {
    bool replace;
    const std::vector<float>* Q;
    bool expect_changed;
  };
  const Row rows[] = {{true, &loud, true}, {false, &loud, false}, {true, &quiet, false}};
  for (const Row& r : rows) {
    ResidualGain g;
    residual_gain_init(&g);
    std::vector<float> Q = *r.Q;
    ResidualGainOptions opt;
    opt.replace = r.replace;
    residual_gain_update(&g, Q.data(), M.data(), opt);
    EXPECT_EQ(Q == M, r.expect_changed) << r.replace;
    EXPECT_EQ(Q == *r.Q, !r.expect_changed) << r.replace;
  }
}

// Both gain steps by hand for one frame from the start values, with a
// per-bin smoothing (0 gives the instantaneous powers).
TEST(ResidualGain, StepsFollowTheEstimator) {
  for (const float a : {0.3f, 0.0f}) {
    SCOPED_TRACE(a);
    ResidualGain g;
    residual_gain_init(&g, a);
    std::vector<float> M = spectrum(4, 100.0f), Q = spectrum(5, 60.0f);
    const std::vector<float> Q0 = Q;
    ResidualGainOptions opt;
    opt.replace = false;
    residual_gain_update(&g, Q.data(), M.data(), opt);
    for (int k = 0; k < kGainBins; k += 20) {
      const double m2 = double(M[2 * k]) * M[2 * k] + double(M[2 * k + 1]) * M[2 * k + 1];
      const double q2 = double(Q0[2 * k]) * Q0[2 * k] + double(Q0[2 * k + 1]) * Q0[2 * k + 1];
      const double pm = (1 - a) * m2, pq = (1 - a) * q2;
      const double g1_gamma = pm / (pq + 1e-10);
      const double xi1 = std::max(0.85 + 0.15 * std::max(g1_gamma - 1, 0.0), 1e-40);
      const double g1 = qk::lsa::gain(xi1, g1_gamma, &qk::lsa::e1_from_ei);
      const double dr = Q0[2 * k] - (1 - g1) * M[2 * k], di = Q0[2 * k + 1] - (1 - g1) * M[2 * k + 1];
      const double pd = (1 - a) * (dr * dr + di * di);
      const double gamma2 = pq / (pd + 1e-10);
      const double xi2 = std::max(0.85 + 0.15 * std::max(gamma2 - 1, 0.0), 1e-40);
      EXPECT_NEAR(g.G[k], qk::lsa::gain(xi2, gamma2, &qk::lsa::e1_from_ei), 1e-4) << k;
      EXPECT_NEAR(g.Xi2[k], g.G[k] * g.G[k] * gamma2, 1e-3 * (1 + g.Xi2[k])) << k;
    }
  }
}

// Coherence weighting over a run of frames: an output unrelated to the
// microphone (but as loud) lowers the gain; an output equal to it leaves
// the gain as it is.
TEST(ResidualGain, CoherenceWeighting) {
  for (const bool related : {false, true}) {
    SCOPED_TRACE(related);
    ResidualGain plain, weighted;
    residual_gain_init(&plain);
    residual_gain_init(&weighted);
    ResidualGainOptions with;
    with.coherence = true;
    double sum_plain = 0, sum_weighted = 0;
    for (unsigned n = 0; n < 20; ++n) {
      const std::vector<float> M = spectrum(100 + n, 100.0f);
      const std::vector<float> Q = related ? M : spectrum(200 + n, 100.0f);
      std::vector<float> q1 = Q, q2 = Q;
      residual_gain_update(&plain, q1.data(), M.data(), {});
      residual_gain_update(&weighted, q2.data(), M.data(), with);
      ASSERT_EQ(weighted.coherence_flag, 1);
      for (int k = 0; k < kGainBins; ++k) {
        ASSERT_LE(weighted.G[k], plain.G[k] * (1 + 1e-5f));
        if (n == 19) {
          sum_plain += plain.G[k];
          sum_weighted += weighted.G[k];
        }
      }
    }
    EXPECT_EQ(sum_weighted < 0.9 * sum_plain, !related);
    if (related) {
      EXPECT_NEAR(sum_weighted, sum_plain, 1e-3 * sum_plain);
    }
  }
}

// A NaN smoothing factor reads as 0; a NaN or infinite input restarts the
// statistics (logged once) instead of leaving them NaN, and the gain
// estimate works again on the next frame.
TEST(ResidualGain, NonFiniteInputRestartsTheStatistics) {
  qktest::ScopedRoot root;
  ResidualGain g;
  residual_gain_init(&g);
  g.smoothing[3] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> M = spectrum(8, 100.0f), Q = spectrum(9, 30.0f);
  residual_gain_update(&g, Q.data(), M.data(), {});
  EXPECT_EQ(g.smoothing[3], 0.0f);
  std::string log;
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    std::vector<float> Mb = M, Qb = Q;
    Mb[10] = bad;
    CaptureStdout();
    EXPECT_FALSE(residual_gain_update(&g, Qb.data(), Mb.data(), {}));
    log += GetCapturedStdout();
    for (float v : g.G) ASSERT_EQ(v, 1.0f);
    for (int k = 0; k < kGainBins; ++k) ASSERT_EQ(g.P_M[k], 0.0f);
  }
  size_t lines = 0;
  for (size_t at = log.find("residual echo"); at != std::string::npos; at = log.find("residual echo", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u);
  std::vector<float> Q2 = Q;
  EXPECT_TRUE(residual_gain_update(&g, Q2.data(), M.data(), {}));
  bool below_one = false;
  for (float v : g.G) {
    ASSERT_TRUE(std::isfinite(v));
    below_one = below_one || v < 0.99f;
  }
  EXPECT_TRUE(below_one);
}

}  // namespace
