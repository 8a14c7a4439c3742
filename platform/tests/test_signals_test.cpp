// The test signals' convolution: its FFT path must give the direct sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <random>
#include <vector>

#include "ns_scenes.h"
#include "signal_metrics.h"
#include "test_signals.h"

namespace {

TEST(TestSignalsConvolve, EveryPathGivesTheDirectSum) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0.0f, 1.0f);
  struct Case {
    size_t x_len, h_len, zeros_from;  // taps from zeros_from on are 0
  } cases[] = {{5000, 10, 10}, {5000, 3000, 3000}, {20000, 1500, 900}, {700, 2000, 2000}, {1, 100, 100}};
  for (const Case& c : cases) {
    std::vector<float> x(c.x_len), h(c.h_len, 0.0f);
    for (float& v : x) v = g(rng);
    for (size_t k = 0; k < c.zeros_from; ++k) h[k] = g(rng) * std::exp(-float(k) / 300.0f);
    const std::vector<float> y = aectest::convolve(x, h);
    ASSERT_EQ(y.size(), x.size());
    double worst = 0.0;
    for (size_t n = 0; n < x.size(); ++n) {
      double acc = 0.0;
      for (size_t k = 0; k < h.size() && k <= n; ++k) acc += double(h[k]) * x[n - k];
      worst = std::max(worst, std::abs(acc - y[n]));
    }
    EXPECT_LT(worst, 1e-3) << c.x_len << " samples, " << c.h_len << " taps";
  }
}

}  // namespace

// The scene builder convolves through one FFT: it must agree with the
// direct sum (to float rounding) for lengths on and off a power of two.
TEST(NsScenes, FftConvolutionMatchesTheDirectSum) {
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  for (const auto& [nx, nh] : {std::pair<size_t, size_t>{1, 1}, {1000, 37}, {4096, 1}, {3001, 2048}}) {
    std::vector<float> x(nx), h(nh);
    for (float& v : x) v = g(rng);
    for (float& v : h) v = g(rng);
    const std::vector<float> want = aectest::convolve(x, h), got = qktest::fft_convolve(x, h);
    ASSERT_EQ(got.size(), want.size());
    double err = 0.0, ref = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
      err = std::max(err, double(std::fabs(got[i] - want[i])));
      ref = std::max(ref, double(std::fabs(want[i])));
    }
    EXPECT_LE(err, 1e-5 * ref) << nx << " x " << nh;
  }
}

// The shipped set loads, the talker starts after the stretch of noise
// alone, and a scene has the SNR and level asked for on the first
// microphone.
TEST(NsScenes, SceneHasTheAskedSnrAndLevel) {
  qktest::NsSceneSet set;
  std::string error;
  ASSERT_TRUE(qktest::load_ns_scene_set(QK_NS_SCENES_DIR, &set, &error)) << error;
  EXPECT_EQ(set.rate, 48000);
  EXPECT_GE(set.lead, size_t(set.rate / 2));
  for (const auto& [mics, snr] : {std::pair<int, double>{2, 0.0}, {4, 10.0}}) {
    const auto s = qktest::make_ns_scene(set, mics, "pink", snr, -30.0);
    ASSERT_EQ(s.noisy.size(), size_t(mics));
    const size_t b = set.lead, e = set.speech.size();
    double speech = 0.0, noise = 0.0;
    for (size_t i = b; i < e; ++i) {
      speech += double(s.clean[0][i]) * s.clean[0][i];
      noise += double(s.noisy[0][i] - s.clean[0][i]) * (s.noisy[0][i] - s.clean[0][i]);
    }
    EXPECT_NEAR(10.0 * std::log10(speech / noise), snr, 0.01);
    EXPECT_NEAR(10.0 * std::log10(speech / double(e - b)), -30.0, 0.01);
    // Noise alone before the talker (the FFT leaves rounding noise there).
    EXPECT_LT(qktest::energy(s.clean[0], 0, set.lead / 2), 1e-9 * speech);
    EXPECT_GT(qktest::energy(s.noisy[0], 0, set.lead / 2), 0.0);
  }
  EXPECT_THROW(qktest::make_ns_scene(set, 3, "pink", 0.0), std::invalid_argument);
  EXPECT_THROW(qktest::make_ns_scene(set, 2, "rain", 0.0), std::invalid_argument);
}
