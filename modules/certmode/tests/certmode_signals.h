// Signals and references shared by the post-filter and module tests.
#pragma once

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "TestMode.h"

namespace certtest {

using qk::certmode::kFft;
using qk::certmode::kHop;

struct FilterDeleter {
  void operator()(TestModeState* s) const { qk::certmode::release_test_mode(s); }
};
using Filter = std::unique_ptr<TestModeState, FilterDeleter>;

inline Filter make_filter(float alpha_np = 0.85f, float psdth_L = 1.05f) {
  return Filter(distortion_testmode_Init(alpha_np, psdth_L));
}

// Frame f (0-based) of a sine of `amp` at `hz` on 48 kHz.
inline std::vector<float> tone(double hz, double amp, long f) {
  std::vector<float> x(kHop);
  for (int i = 0; i < kHop; ++i) x[size_t(i)] = float(amp * std::sin(2 * M_PI * hz * double(f * kHop + i) / 48000.0));
  return x;
}

inline std::vector<float> noise(double sigma, std::mt19937& rng) {
  std::normal_distribution<double> g(0.0, sigma);
  std::vector<float> x(kHop);
  for (float& v : x) v = float(g(rng));
  return x;
}

inline std::vector<float> add(std::vector<float> a, const std::vector<float>& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
  return a;
}

inline std::vector<float> zeros() { return std::vector<float>(kHop, 0.0f); }

// The analysis window, computed here on its own.
inline double window(int i) { return std::sqrt(0.5 - 0.5 * std::cos(2 * M_PI * i / double(kFft - 1))); }

// The two fixed output sections as a direct-form II cascade in double,
// with the coefficients written out here.
class SectionsReference {
 public:
  double step(double x) {
    x = section(x, s1_, 1.7811347, -0.86939245, -1.8479062, 0.9394727, 0.96386635);
    return section(x, s2_, 1.3177208, -0.7593472, -1.4117104, 0.884837, 0.93342143);
  }

 private:
  struct State {
    double w1 = 0, w2 = 0;
  };
  // w = x + c1 w1 + c2 w2; y = g (w + d1 w1 + d2 w2).
  static double section(double x, State& s, double c1, double c2, double d1, double d2, double g) {
    const double w = x + c1 * s.w1 + c2 * s.w2;
    const double y = g * (w + d1 * s.w1 + d2 * s.w2);
    s.w2 = s.w1;
    s.w1 = w;
    return y;
  }
  State s1_, s2_;
};

// |X[k]|^2 of the windowed 960-point frame prev|cur for bins 0..count-1,
// by a direct DFT in double.
inline std::vector<double> frame_power(const std::vector<float>& prev, const std::vector<float>& cur, int count) {
  std::vector<double> x(kFft);
  for (int i = 0; i < kHop; ++i) {
    x[size_t(i)] = prev[size_t(i)] * window(i);
    x[size_t(kHop + i)] = cur[size_t(i)] * window(kHop + i);
  }
  static const std::vector<double> cosines = [] {
    std::vector<double> c(kFft);
    for (int i = 0; i < kFft; ++i) c[size_t(i)] = std::cos(2 * M_PI * i / kFft);
    return c;
  }();
  std::vector<double> p(static_cast<size_t>(count), 0.0);
  for (int k = 0; k < count; ++k) {
    double re = 0, im = 0;
    for (int t = 0; t < kFft; ++t) {
      const int a = (k * t) % kFft;
      re += x[size_t(t)] * cosines[size_t(a)];
      im -= x[size_t(t)] * cosines[size_t((a + kFft - kFft / 4) % kFft)];  // sin = cos(. - pi/2)
    }
    p[size_t(k)] = re * re + im * im;
  }
  return p;
}

}  // namespace certtest
