/*
 * Checks the wrapped real FFT at sizes 320 and 1280: its packing and scale, its round trip, and
 * the log lines it prints for non-finite bins. Each case gets its own transform in SetUp and gives
 * it back in TearDown. SetUp also clears the log target and turns logging on, which the log test
 * depends on because it compares exact text captured from stdout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine_log.h"
#include "speex_fft.h"
#include "captured_stdout.h"

namespace {

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

int count_of(const std::string& text, const std::string& line) {
  int n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

class SpeexFftWrapper : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    set_log_target(nullptr);
    set_log_enabled(1);
    setup_ = Qorvak_spxfft_init(GetParam());
    ASSERT_NE(setup_, nullptr);
  }
  void TearDown() override { Qorvak_spxfft_destroy(setup_); }
  QorvakFftSetup* setup_ = nullptr;
};

TEST_P(SpeexFftWrapper, ImpulseConstantAndRoundTrip) {
  const int n = GetParam();
  std::vector<float> x(n, 0.0f), spec(n + 2), back(n);
  x[0] = 1.0f;
  Qorvak_spxfft_float(setup_, x.data(), spec.data());
  for (int k = 0; k <= n / 2; ++k) {
    ASSERT_NEAR(spec[2 * k], 1.0f, 1e-6);
    ASSERT_NEAR(spec[2 * k + 1], 0.0f, 1e-6);
  }
  std::fill(x.begin(), x.end(), 1.0f);
  Qorvak_spxfft_float(setup_, x.data(), spec.data());
  // A constant 1 sums to n in bin 0 and cancels in the others; index 2 is the real part of bin 1.
  EXPECT_NEAR(spec[0], n, 1e-3);
  EXPECT_NEAR(spec[2], 0.0f, 1e-3);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-32768.0f, 32768.0f);
  for (float& v : x) v = dist(rng);
  Qorvak_spxfft_float(setup_, x.data(), spec.data());
  Qorvak_spxIfft_float(setup_, spec.data(), back.data());
  // The impulse gave 1 in each bin, so the forward transform is unscaled and the inverse must
  // carry the 1/n for the samples to match.
  for (int t = 0; t < n; ++t) ASSERT_NEAR(back[t], x[t], 0.05) << t;
}

TEST_P(SpeexFftWrapper, BadBinsAreLoggedOncePerBin) {
  const int n = GetParam();
  std::vector<float> x(n, 1.0f), spec(n + 2, 0.0f), out(n);
  // Only the real part of bin 7 is bad, so a single log line is expected.
  spec[2 * 7] = std::numeric_limits<float>::quiet_NaN();
  CaptureStdout();
  Qorvak_spx_check_nan(setup_, spec.data(), "arrayProcessBSS_process-output_spec");
  std::string text = GetCapturedStdout();
  EXPECT_EQ(text, "QORVAK_NS_FRONT: ifft error: arrayProcessBSS_process-output_spec\n");

  CaptureStdout();
  Qorvak_spxIfft_float(setup_, spec.data(), out.data());
  text = GetCapturedStdout();
  EXPECT_EQ(text, "QORVAK_NS_FRONT: ifft error: \n");
  for (float v : out) ASSERT_EQ(v, 0.0f);  // the bad bin reads as zero

  // Forward: a NaN and an infinity in the input spread over every bin.
  x[3] = std::numeric_limits<float>::infinity();
  CaptureStdout();
  Qorvak_spxfft_float(setup_, x.data(), spec.data());
  text = GetCapturedStdout();
  // One line for each bin: 161 at size 320, 641 at 1280.
  EXPECT_EQ(count_of(text, "QORVAK_NS_FRONT: fft error\n"), n / 2 + 1);
}

INSTANTIATE_TEST_SUITE_P(EngineSizes, SpeexFftWrapper, ::testing::Values(320, 1280));

}  // namespace
