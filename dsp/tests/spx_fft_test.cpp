/*
 * Holds the real FFT of qk_spxfft.h to a directly summed DFT, to signals with known spectra and to
 * its own inverse, and checks how it treats non-finite values and the sizes it refuses. A spectrum
 * is n + 2 floats, n / 2 + 1 interleaved real and imaginary pairs, which forward fills and inverse
 * takes back under the same plan. Bad bins come back as a count and, through a Report, as
 * half-open runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "qk_spxfft.h"

namespace {

namespace sf = qk::spxfft;

// Frees the plan also when a failed ASSERT leaves the test early.
struct PlanDeleter {
  void operator()(sf::Plan* p) const { sf::destroy(p); }
};
using PlanPtr = std::unique_ptr<sf::Plan, PlanDeleter>;

std::vector<float> noise(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// report() hands out this object's address, so it has to stay in place until the transform
// returns.
struct Runs {
  std::vector<std::pair<int, int>> runs;
  sf::Report report() { return {&Runs::add, this}; }
  static void add(void* self, int first, int end) {
    static_cast<Runs*>(self)->runs.emplace_back(first, end);
  }
};

class SpxFftSizes : public ::testing::TestWithParam<int> {};

TEST_P(SpxFftSizes, ForwardIsThePlainDft) {
  const int n = GetParam();
  PlanPtr plan(sf::create(n));
  ASSERT_TRUE(plan);
  const std::vector<float> x = noise(n, 7);
  std::vector<float> spec(n + 2);
  EXPECT_EQ(sf::forward(plan.get(), x.data(), spec.data()), 0);
  double peak = 0.0, err = 0.0;
  for (int k = 0; k <= n / 2; ++k) {
    double re = 0.0, im = 0.0;
    for (int t = 0; t < n; ++t) {
      // Taking k * t modulo n keeps the angle within one turn, so the reference loses no accuracy
      // to large arguments: n = 320, k = 160, t = 319 gives 51040, which leaves 160 and an angle
      // of -pi.
      const double a = -2.0 * std::numbers::pi * static_cast<double>((int64_t{k} * t) % n) / n;
      re += x[t] * std::cos(a);
      im += x[t] * std::sin(a);
    }
    peak = std::max(peak, std::hypot(re, im));
    err = std::max(err, std::hypot(spec[2 * k] - re, spec[2 * k + 1] - im));
  }
  EXPECT_LT(err, 1e-5 * peak);
  // A real signal has no imaginary part at bins 0 and n / 2; exact zeros are required here, not
  // just small values.
  EXPECT_EQ(spec[1], 0.0f);
  EXPECT_EQ(spec[n + 1], 0.0f);
}

TEST_P(SpxFftSizes, ImpulseAndConstant) {
  const int n = GetParam();
  PlanPtr plan(sf::create(n));
  std::vector<float> x(n, 0.0f), spec(n + 2);
  x[0] = 1.0f;
  sf::forward(plan.get(), x.data(), spec.data());
  for (int k = 0; k <= n / 2; ++k) {
    EXPECT_NEAR(spec[2 * k], 1.0f, 1e-6) << k;
    EXPECT_NEAR(spec[2 * k + 1], 0.0f, 1e-6) << k;
  }
  std::fill(x.begin(), x.end(), 1.0f);
  sf::forward(plan.get(), x.data(), spec.data());
  // The forward transform is unscaled, so n ones add up to n; the round trip below therefore needs
  // the factor 1 / n from the inverse.
  EXPECT_NEAR(spec[0], static_cast<float>(n), 1e-3);
  for (int k = 1; k <= n / 2; ++k) {
    EXPECT_NEAR(std::hypot(spec[2 * k], spec[2 * k + 1]), 0.0f, 1e-3) << k;
  }
}

TEST_P(SpxFftSizes, RoundTripIgnoresEdgeImaginaryParts) {
  const int n = GetParam();
  PlanPtr plan(sf::create(n));
  const std::vector<float> x = noise(n, 11);
  std::vector<float> spec(n + 2), back(n);
  sf::forward(plan.get(), x.data(), spec.data());
  spec[1] = 123.0f;
  spec[n + 1] = -55.0f;
  EXPECT_EQ(sf::inverse(plan.get(), spec.data(), back.data()), 0);
  for (int t = 0; t < n; ++t) EXPECT_NEAR(back[t], x[t], 2e-3) << t;
}

INSTANTIATE_TEST_SUITE_P(EngineSizes, SpxFftSizes, ::testing::Values(320, 640, 960, 1280));

TEST(SpxFft, BadBinsAreReportedAsRunsAndReadAsZeroByTheInverse) {
  const int n = 320;
  PlanPtr plan(sf::create(n));
  const std::vector<float> x = noise(n, 3);
  std::vector<float> spec(n + 2), clean(n + 2), back(n), expect(n);
  sf::forward(plan.get(), x.data(), spec.data());
  clean = spec;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Bins 3 and 4 touch and must merge into the run {3, 5}; 0 and 160 are the two ends. Bin 4 is
  // bad only in its imaginary part, which still condemns the whole bin.
  for (int k : {0, 3, 4, 10, 160}) {
    spec[2 * k + (k == 4 ? 1 : 0)] = (k == 10) ? -inf : nan;
    clean[2 * k] = clean[2 * k + 1] = 0.0f;
  }
  Runs runs;
  // The result counts the five bins, not the four runs.
  EXPECT_EQ(sf::inverse(plan.get(), spec.data(), back.data(), runs.report()), 5);
  EXPECT_EQ(runs.runs, (std::vector<std::pair<int, int>>{{0, 1}, {3, 5}, {10, 11}, {160, 161}}));
  sf::inverse(plan.get(), clean.data(), expect.data());
  for (int t = 0; t < n; ++t) {
    ASSERT_TRUE(std::isfinite(back[t]));
    EXPECT_FLOAT_EQ(back[t], expect[t]);
  }
  // The scan alone changes nothing.
  Runs again;
  EXPECT_EQ(sf::scan(spec.data(), n / 2 + 1, again.report()), 5);
  EXPECT_EQ(again.runs, runs.runs);
  EXPECT_TRUE(std::isnan(spec[6]));
}

// Every bin sums all the samples, so one NaN spoils all 161 bins and yields a single run.
TEST(SpxFft, NanInputIsReportedByTheForwardTransform) {
  const int n = 320;
  PlanPtr plan(sf::create(n));
  std::vector<float> x(n, 0.0f), spec(n + 2);
  x[5] = std::numeric_limits<float>::quiet_NaN();
  Runs runs;
  EXPECT_EQ(sf::forward(plan.get(), x.data(), spec.data(), runs.report()), n / 2 + 1);
  EXPECT_EQ(runs.runs, (std::vector<std::pair<int, int>>{{0, n / 2 + 1}}));
}

TEST(SpxFft, RefusesOddAndTinySizes) {
  for (int n : {-2, 0, 1, 3, 321}) EXPECT_EQ(sf::create(n), nullptr) << n;
}

}  // namespace
