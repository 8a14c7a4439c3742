#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine_log.h"
#include "mixed_radix.h"
#include "qorvak_fft.h"
#include "captured_stdout.h"

namespace {

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

constexpr int kLengths[] = {160, 320, 512, 640, 960, 1024, 1536};

struct Complex {
  std::vector<double> re, im;
};

// Plain double-precision DFT of a complex frame.
Complex naive_dft(const std::vector<float>& xr, const std::vector<float>& xi) {
  const size_t n = xr.size();
  Complex y{std::vector<double>(n), std::vector<double>(n)};
  for (size_t k = 0; k < n; ++k) {
    for (size_t t = 0; t < n; ++t) {
      const double a = -2.0 * M_PI * double((k * t) % n) / double(n);
      y.re[k] += xr[t] * std::cos(a) - xi[t] * std::sin(a);
      y.im[k] += xr[t] * std::sin(a) + xi[t] * std::cos(a);
    }
  }
  return y;
}

class MixedRadix : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    set_log_target(nullptr);
    set_log_enabled(1);
  }
};

// Impulse, a cosine at bin 5 and a random complex frame, each against the
// double DFT, through the complex entry and (real inputs) the real wrapper.
TEST_P(MixedRadix, MatchesDoubleDft) {
  const int n = GetParam();
  std::mt19937 rng(n);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> zeros(n, 0.0f), impulse(n, 0.0f), cosine(n), rr(n), ri(n);
  impulse[0] = 1.0f;
  for (int t = 0; t < n; ++t) {
    cosine[t] = float(std::cos(2.0 * M_PI * 5.0 * t / n));
    rr[t] = u(rng);
    ri[t] = u(rng);
  }
  struct Case {
    const char* name;
    const std::vector<float>& re;
    const std::vector<float>& im;
  };
  for (const Case& c : {Case{"impulse", impulse, zeros}, Case{"cosine", cosine, zeros}, Case{"random", rr, ri}}) {
    SCOPED_TRACE(c.name);
    const Complex want = naive_dft(c.re, c.im);
    std::vector<float> yr(n), yi(n);
    mixed_radix_fft(n, c.re.data(), c.im.data(), yr.data(), yi.data());
    // Float rounding grows with the transform's depth and the frame's sum.
    const double tol = 2e-6 * n;
    for (int k = 0; k < n; ++k) {
      ASSERT_NEAR(yr[k], want.re[k], tol) << k;
      ASSERT_NEAR(yi[k], want.im[k], tol) << k;
    }
    if (&c.im != &zeros) continue;
    std::vector<float> spec(n + 2), back(n);
    mixed_radix_rfft(c.re.data(), n, spec.data(), 1536);
    for (int k = 0; k <= n / 2; ++k) {
      ASSERT_NEAR(spec[2 * k], want.re[k], tol) << k;
      ASSERT_NEAR(spec[2 * k + 1], want.im[k], tol) << k;
    }
    // The imaginary parts of DC and Nyquist do not reach the inverse.
    spec[1] = 123.0f;
    spec[n + 1] = -77.0f;
    mixed_radix_irfft(spec.data(), n, back.data(), 1536);
    for (int t = 0; t < n; ++t) ASSERT_NEAR(back[t], c.re[t], 1e-5) << t;
  }
}

// The engines' framing transform and the module host's real FFT are one
// transform.
TEST_P(MixedRadix, RealWrapperMatchesModuleHostFft) {
  const int n = GetParam();
  std::mt19937 rng(7 * n);
  std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
  std::vector<float> x(n);
  for (float& v : x) v = u(rng);
  std::vector<float> ours(n + 2), host(n + 2), back_ours(n), back_host(n);
  mixed_radix_rfft(x.data(), n, ours.data(), 1536);
  qorvak_fft(x.data(), n, host.data());
  EXPECT_EQ(ours, host);
  mixed_radix_irfft(ours.data(), n, back_ours.data(), 1536);
  qorvak_ifft(host.data(), n, back_host.data());
  EXPECT_EQ(back_ours, back_host);
}

INSTANTIATE_TEST_SUITE_P(Lengths, MixedRadix, ::testing::ValuesIn(kLengths));

// Lengths outside the factor tables, and (real wrappers) beyond the
// engine's 960-point scratch, are logged and not transformed; the real
// wrappers clear what they would have written.
TEST(MixedRadixRefusal, LogsTheRateAndTransformsNothing) {
  set_log_target(nullptr);
  set_log_enabled(1);
  struct Case {
    int n;
    int scratch;
    const char* line;
  };
  const Case cases[] = {
      {256, 960, "not support samplerate: 12800\n"},
      {1024, 960, "not support samplerate: 51200\n"},
      {1536, 960, "not support samplerate: 76800\n"},
      {100, 1536, "not support samplerate: 5000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<float> x(c.n, 1.0f), spec(1538, 5.0f), back(1536, 5.0f);
    CaptureStdout();
    mixed_radix_rfft(x.data(), c.n, spec.data(), c.scratch);
    mixed_radix_irfft(spec.data(), c.n, back.data(), c.scratch);
    const std::string log = GetCapturedStdout();
    EXPECT_EQ(log, std::string("QORVAK_NS_FRONT: ") + c.line + "QORVAK_NS_FRONT: " + c.line);
    const int kept = std::min(c.n, c.scratch);
    for (int i = 0; i < kept / 2 + 1; ++i) ASSERT_EQ(spec[2 * i], 0.0f) << i;
    for (int i = 0; i < kept; ++i) ASSERT_EQ(back[i], 0.0f) << i;
    EXPECT_EQ(spec[1537], 5.0f);
  }
  // The complex entry has no scratch of its own: 1024 runs, 256 does not.
  std::vector<float> xr(1024, 1.0f), xi(1024, 0.0f), yr(1024, 9.0f), yi(1024, 9.0f);
  CaptureStdout();
  mixed_radix_fft(1024, xr.data(), xi.data(), yr.data(), yi.data());
  mixed_radix_fft(256, xr.data(), xi.data(), yr.data(), yi.data());
  EXPECT_EQ(GetCapturedStdout(), "QORVAK_NS_FRONT: not support samplerate: 12800\n");
  EXPECT_FLOAT_EQ(yr[0], 1024.0f);
}

}  // namespace
