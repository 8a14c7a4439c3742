// The test signals' convolution: its FFT path must give the direct sum.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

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
