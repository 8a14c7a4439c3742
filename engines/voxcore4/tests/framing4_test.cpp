// The exported 512-point STFT framing (feature_* and synthetic_*): the
// comfort-noise level and phases, and analysis-synthesis at every rate
// with a transform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qorvak_voxcore4_dnn.h"
#include "captured_stdout.h"

namespace {

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

struct Objects {
  std::unique_ptr<QorvakFeature4> f = std::make_unique<QorvakFeature4>();
  std::unique_ptr<SyntheticState4> s = std::make_unique<SyntheticState4>();
  explicit Objects(int rate) {
    CaptureStdout();
    feature_reset(f.get(), rate);
    synthetic_reset(s.get(), rate);
    GetCapturedStdout();
  }
};

// Silence: the level starts at -80, moves to 0.5 floor - 40 and then
// halves its distance to the floor (1e-4 N/2) every frame; every comfort
// bin has magnitude |level| and a whole-degree phase; bins 0 and N/2 stay
// zero.
TEST(Framing4, ComfortNoiseLevelAndPhases) {
  for (const int rate : {16000, 48000}) {
    SCOPED_TRACE(rate);
    Objects o(rate);
    const int n = o.f->N, half = n / 2;
    EXPECT_EQ(o.f->level, -80.0f);
    const std::vector<float> silence(size_t(n), 0.0f);
    const float floor = 1e-4f * float(half);
    float level = -80.0f;
    for (int frame = 0; frame < 12; ++frame) {
      ASSERT_EQ(feature_push_one_frame(o.f.get(), silence.data()), 1);
      level = 0.5f * floor + 0.5f * level;
      ASSERT_NEAR(o.f->level, level, 1e-4f) << frame;
      const float* cn = o.f->comfort_noise;
      EXPECT_EQ(cn[0], 0.0f);
      EXPECT_EQ(cn[1], 0.0f);
      EXPECT_EQ(cn[2 * half], 0.0f);
      EXPECT_EQ(cn[2 * half + 1], 0.0f);
      for (int k = 1; k < half; ++k) {
        const float re = cn[2 * k], im = cn[2 * k + 1];
        ASSERT_NEAR(std::hypot(re, im), std::fabs(o.f->level), 2e-5f * std::fabs(o.f->level) + 1e-7f) << k;
        const double deg = std::atan2(double(im) / o.f->level, double(re) / o.f->level) * 180.0 / M_PI;
        ASSERT_NEAR(deg, std::round(deg), 2e-3) << k;
      }
    }
  }
  // The first frame after a reset at 16 kHz: -40 + 0.5 * 0.0256.
  Objects o(16000);
  const std::vector<float> silence(512, 0.0f);
  feature_push_one_frame(o.f.get(), silence.data());
  EXPECT_FLOAT_EQ(o.f->level, -40.0f + 0.5f * 0.0256f);
}

// The level follows the four quietest magnitudes of a loud frame.
TEST(Framing4, LevelFromTheQuietestBins) {
  Objects o(16000);
  std::mt19937 rng(1);
  std::normal_distribution<float> g(0.0f, 3000.0f);
  std::vector<float> x(512);
  for (float& v : x) v = g(rng);
  ASSERT_EQ(feature_push_one_frame(o.f.get(), x.data()), 1);
  std::vector<float> mag;
  for (int k = 0; k <= 256; ++k) mag.push_back(std::hypot(o.f->spectrum[2 * k], o.f->spectrum[2 * k + 1]));
  std::sort(mag.begin(), mag.end());
  const float q = (mag[0] + mag[1] + mag[2] + mag[3]) * 0.25f / 1000.0f;
  EXPECT_NEAR(o.f->level, 0.5f * std::max(q, 0.0256f) - 40.0f, 1e-4f);
}

// Unit masks reconstruct the signal one hop late (within the window's
// small deviation from constant overlap-add) at every rate with a
// transform; at 8 kHz the 256-point transform does not exist and says so.
TEST(Framing4, AnalysisSynthesisAndRates) {
  for (const int rate : {16000, 32000, 48000}) {
    SCOPED_TRACE(rate);
    Objects o(rate);
    const int hop = o.s->hop, n = o.f->N;
    ASSERT_EQ(n, 2 * hop);
    ASSERT_EQ(hop, rate == 16000 ? 256 : rate == 32000 ? 512 : 768);
    std::mt19937 rng(rate);
    std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
    std::vector<float> signal(size_t(hop) * 6);
    for (float& v : signal) v = u(rng);
    std::vector<float> frame(size_t(n), 0.0f), ones(size_t(hop) + 1, 1.0f);
    for (int h = 0; h < 6; ++h) {
      std::copy(frame.begin() + hop, frame.end(), frame.begin());
      std::copy(signal.begin() + h * hop, signal.begin() + (h + 1) * hop, frame.begin() + hop);
      ASSERT_EQ(feature_push_one_frame(o.f.get(), frame.data()), 1);
      feature_apply_mask(o.f.get(), ones.data(), 0, 1.0f);
      ASSERT_EQ(feature_pop_one_frame(o.f.get()), 1);
      synthetic_write(o.s.get(), o.f->output);
      if (h >= 2) {
        for (int i = 1; i < hop; ++i) ASSERT_NEAR(o.s->out[i], signal[(h - 1) * hop + i], 5.0f) << h << " " << i;
      }
    }
  }
  Objects o(8000);
  EXPECT_EQ(o.f->N, 256);
  std::vector<float> x(256, 1.0f);
  CaptureStdout();
  feature_push_one_frame(o.f.get(), x.data());
  EXPECT_NE(GetCapturedStdout().find("not support samplerate: 12800"), std::string::npos);
  CaptureStdout();
  synthetic_set_sample_rate(o.s.get(), 44100);
  EXPECT_EQ(GetCapturedStdout(), "QORVAK_NS_FRONT: error: synthetic set sample_rate : 44100\n");
  EXPECT_EQ(o.s->hop, 256);
}

}  // namespace
