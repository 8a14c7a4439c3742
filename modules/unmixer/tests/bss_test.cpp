// The separation block: first-block spectrum, mixing gains, the output
// limit and the reset after a singular covariance.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "unmixer_bss.h"

namespace {

using namespace qk::unmixer;

struct BssDeleter {
  void operator()(UnmixBssState* s) const { bss_free(s); }
};
using Bss = std::unique_ptr<UnmixBssState, BssDeleter>;

std::vector<float> noise_block(unsigned seed, float level = 3000.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, level);
  std::vector<float> x(2 * kBssHop);
  for (float& v : x) v = n(rng);
  return x;
}

// Two talkers as two noises mixed with a small inter-microphone delay.
std::vector<float> mixed_block(std::mt19937& rng) {
  std::normal_distribution<float> n(0.0f, 3000.0f);
  std::vector<float> x(2 * kBssHop);
  static float s0_prev = 0, s1_prev = 0;
  for (int i = 0; i < kBssHop; ++i) {
    const float s0 = n(rng), s1 = 0.5f * n(rng);
    x[size_t(i)] = s0 + 0.6f * s1_prev;
    x[size_t(kBssHop + i)] = 0.6f * s0_prev + s1;
    s0_prev = s0;
    s1_prev = s1;
  }
  return x;
}

struct BlockOut {
  std::vector<float> z = std::vector<float>(4 * kBssBins, 0.0f);
  std::vector<float> out = std::vector<float>(2 * kBssHop, 0.0f);
};

BlockOut block(UnmixBssState* st, std::vector<float> in) {
  BlockOut r;
  EXPECT_EQ(arrayProcessBSS(st, in.data(), r.z.data(), r.out.data()), 0);
  return r;
}

TEST(UnmixBss, FirstBlockIgnoresItsInput) {
  Bss a(bss_create(0.05f)), b(bss_create(0.05f));
  ASSERT_TRUE(a && b);
  LogCapture log;
  const BlockOut ra = block(a.get(), noise_block(1));
  const BlockOut rb = block(b.get(), noise_block(2, 100.0f));
  EXPECT_EQ(ra.z, rb.z);
  // Both microphones hold the same spectrum, so both covariances are equal:
  // the first block always starts the separation afresh, and its
  // non-finite demixing counts as direction 0 everywhere, and each block
  // logs its divergence (a module-host DEBUG line).
  std::istringstream logged(log.text());
  int lines = 0;
  for (std::string l; std::getline(logged, l); ++lines) {
    EXPECT_NE(l.find("[DEBUG] [unmixer_bss.cpp]["), std::string::npos) << l;
    EXPECT_TRUE(l.ends_with("] diver frm = 1 ")) << l;
  }
  EXPECT_EQ(lines, 2);
  EXPECT_FLOAT_EQ(a->mix_gain[0], 1.7783f);
  EXPECT_FLOAT_EQ(a->mix_gain[1], 1.7783f);
  EXPECT_FLOAT_EQ(a->mix_gain[2], 1.0f);
  EXPECT_FLOAT_EQ(a->mix_gain[3], 0.0f);
  EXPECT_EQ(ra.out, rb.out);
  // Every bin of the first block's microphone spectra is 0.1 + 0.1j.
  for (int k = 0; k < kBssBins; ++k) {
    EXPECT_FLOAT_EQ(a->X[0][2 * k], 0.1f);
    EXPECT_FLOAT_EQ(a->X[1][2 * k + 1], 0.1f);
  }
}

TEST(UnmixBss, ZeroSpacingSetsTheFirstPairOfGains) {
  Bss st(bss_create(0.0f));
  ASSERT_TRUE(st);
  std::mt19937 rng(3);
  for (int i = 0; i < 4; ++i) block(st.get(), mixed_block(rng));
  EXPECT_FLOAT_EQ(st->mix_gain[0], 1.7783f);
  EXPECT_FLOAT_EQ(st->mix_gain[1], 1.7783f);
  EXPECT_FLOAT_EQ(st->mix_gain[2], 1.0f);
  EXPECT_FLOAT_EQ(st->mix_gain[3], 0.0f);
}

TEST(UnmixBss, MixGainsFollowTheTwoDirections) {
  struct Case {
    float theta0, theta1;
    float c00, c01, c10, c11;  // from {9, 9, 9, 9}
  };
  const Case cases[] = {
      {0.0f, 0.0f, 1.7783f, 1.7783f, 9, 9},
      {80.0f, 80.0f, 1.7783f - 0.688f, 1.7783f - 0.688f, 9, 9},          // h needs more than 80
      {79.2f, 100.0f, 1.7783f - 0.86f, 1.7783f - 0.688f, 1.086f, 0.0f},  // ceil(79.2) = 80
      {110.0f, 120.0f, 9, 9, 1.0f + 0.0086f * 30, 1.0f + 0.0086f * 20},  // g is 0 at 110 and above
      {108.5f, 130.0f, 0.0f, 1.7783f - 0.9374f, 1.344f, 1.1634f},  // one direction at 110 or more
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.theta0 << " / " << c.theta1);
    float g[4] = {9, 9, 9, 9};
    bss_update_mix_gains(c.theta0, c.theta1, g);
    EXPECT_NEAR(g[0], c.c00, 1e-5f);
    EXPECT_NEAR(g[1], c.c01, 1e-5f);
    EXPECT_NEAR(g[2], c.c10, 1e-5f);
    EXPECT_NEAR(g[3], c.c11, 1e-5f);
  }
}

TEST(UnmixBss, NoOutputBinIsLouderThanTheFirstMicrophone) {
  Bss st(bss_create(0.05f));
  ASSERT_TRUE(st);
  std::mt19937 rng(5);
  for (int i = 0; i < 30; ++i) {
    const BlockOut r = block(st.get(), mixed_block(rng));
    for (int o = 0; o < 2; ++o)
      for (int k = 0; k < kBssBins; ++k) {
        const float* z = &r.z[size_t(o * 2 * kBssBins + 2 * k)];
        const float* x = &st->X[0][2 * k];
        ASSERT_LE(z[0] * z[0] + z[1] * z[1], x[0] * x[0] + x[1] * x[1]) << "block " << i << " bin " << k;
      }
    for (float v : r.out) ASSERT_TRUE(std::isfinite(v));
  }
}

// Two equal covariances leave the eigenvalue problem without a solution:
// the demixing turns non-finite, the block starts afresh and its audio
// stays finite.
TEST(UnmixBss, EqualCovariancesResetTheSeparation) {
  Bss st(bss_create(0.05f));
  ASSERT_TRUE(st);
  std::mt19937 rng(7);
  for (int i = 0; i < 3; ++i) block(st.get(), mixed_block(rng));
  st->bf_alpha = 1.0f;  // freeze the covariances
  for (int k = 0; k < kBssBins; ++k)
    for (int i = 0; i < 8; ++i) st->cov[1][k][i] = st->cov[0][k][i];
  LogCapture log;
  const BlockOut r = block(st.get(), mixed_block(rng));
  EXPECT_TRUE(log.has("] diver frm = 4 \n")) << log.text();
  st->bf_alpha = 0.999f;
  for (int k = 0; k < kBssBins; ++k) {
    EXPECT_EQ(st->demix[k][0], 1.0f);
    EXPECT_EQ(st->demix[k][2], 0.0f);
    EXPECT_EQ(st->demix[k][6], 1.0f);
    EXPECT_EQ(st->cov[0][k][0], 0.001f);
    EXPECT_EQ(st->cov[1][k][6], 0.001f);
  }
  for (float v : r.out) EXPECT_TRUE(std::isfinite(v));
  const BlockOut next = block(st.get(), mixed_block(rng));
  for (float v : next.out) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
