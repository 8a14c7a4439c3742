#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "blocks.h"
#include "engine_log.h"
#include "captured_stdout.h"

namespace {

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;
using namespace qk::vc2;

struct BssDeleter {
  void operator()(BssState* s) const { arrayProcessBSS_free(s); }
};
using BssPtr = std::unique_ptr<BssState, BssDeleter>;

std::vector<float> noise_block(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-8000.0f, 8000.0f);
  std::vector<float> v(2 * kBssBlock);
  for (float& x : v) x = d(rng);
  return v;
}

struct Outputs {
  std::vector<float> spec = std::vector<float>(2 * kBssBins * 2);
  std::vector<float> out = std::vector<float>(2 * kBssBlock);
};

Outputs run(BssState* st, std::vector<float> in) {
  Outputs o;
  EXPECT_EQ(arrayProcessBSS_process(st, in.data(), o.spec.data(), o.out.data()), 0);
  return o;
}

bool is_identity(const BssState* st) {
  for (int k = 0; k < kBssBins; ++k) {
    const float* w = st->W[k];
    if (w[0] != 1 || w[1] != 0 || w[2] != 0 || w[3] != 0 || w[4] != 0 || w[5] != 0 || w[6] != 1 || w[7] != 0)
      return false;
  }
  return true;
}

class Bss : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_target(nullptr);
    set_log_enabled(1);
  }
  BssPtr st_{arrayProcessBSS_create()};
};

// The first block works on the constant spectrum 0.1 + 0.1j whatever the
// input; with zeros after it the second block plays that frame's second
// half and the third is silent.
TEST_F(Bss, FirstBlocksComeFromTheConstantSpectrum) {
  ASSERT_TRUE(st_);
  QorvakFftSetup* fft = Qorvak_spxfft_init(kBssN);
  std::vector<float> spec(2 * kBssBins, 0.1f), frame(kBssN);
  Qorvak_spxIfft_float(fft, spec.data(), frame.data());
  Qorvak_spxfft_destroy(fft);
  const float* win = sqrt_hann(kBssN);
  for (int n = 0; n < kBssN; ++n) frame[n] *= win[n] * 32768.0f;

  BssPtr noisy(arrayProcessBSS_create());
  const Outputs from_noise = run(noisy.get(), noise_block(1));
  const Outputs first = run(st_.get(), std::vector<float>(2 * kBssBlock, 0.0f));
  const Outputs second = run(st_.get(), std::vector<float>(2 * kBssBlock, 0.0f));
  const Outputs third = run(st_.get(), std::vector<float>(2 * kBssBlock, 0.0f));
  for (int s = 0; s < 2; ++s) {
    for (int n = 0; n < kBssBlock; ++n) {
      ASSERT_NEAR(from_noise.out[s * kBssBlock + n], frame[n], 1e-2) << s << " " << n;
      ASSERT_NEAR(first.out[s * kBssBlock + n], frame[n], 1e-2) << s << " " << n;
      ASSERT_NEAR(second.out[s * kBssBlock + n], frame[kBssBlock + n], 1e-2) << s << " " << n;
      ASSERT_EQ(third.out[s * kBssBlock + n], 0.0f);
    }
  }
  EXPECT_EQ(st_->block_count, 3u);
}

// A bad sample breaks the demixing: the block says so, returns to identity
// demixing and fresh covariances, and its own output stays finite.
TEST_F(Bss, NonFiniteInputResetsTheSeparation) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    BssPtr st(arrayProcessBSS_create());
    run(st.get(), noise_block(2));
    run(st.get(), noise_block(3));
    ASSERT_FALSE(is_identity(st.get()));
    std::vector<float> in = noise_block(4);
    in[700] = bad;
    CaptureStdout();
    const Outputs o = run(st.get(), in);
    const std::string log = GetCapturedStdout();
    EXPECT_NE(log.find("QORVAK_NS_FRONT: diver frm = 3 \n"), std::string::npos) << log.substr(0, 200);
    EXPECT_EQ(st->diverged, 1);
    EXPECT_TRUE(is_identity(st.get()));
    EXPECT_EQ(st->V[1][100][0], 0.001f);
    EXPECT_EQ(st->V[1][100][2], 0.0f);
    for (float v : o.out) ASSERT_TRUE(std::isfinite(v));
    // The bad block is still in the analysis history for one more block;
    // after that the separation runs clean again.
    CaptureStdout();
    run(st.get(), noise_block(5));
    run(st.get(), noise_block(6));
    GetCapturedStdout();
    EXPECT_EQ(st->diverged, 0);
  }
}

// alpha 1 stops the covariance updates, and equal covariances keep the
// identity demixing.
TEST_F(Bss, AlphaOneFreezesTheDemixing) {
  st_->alpha = 1.0f;
  for (unsigned i = 0; i < 4; ++i) run(st_.get(), noise_block(10 + i));
  EXPECT_TRUE(is_identity(st_.get()));
  EXPECT_EQ(st_->V[0][20][0], 0.001f);
}

}  // namespace
