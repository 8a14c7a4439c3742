// The modules' Speex-FFT wrappers against a double DFT and speexdsp's own
// FFT, and their two ways of reporting NaN bins.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "SpxFft.h"
#include "log_capture.h"

extern "C" {
// C linkage carries no parameter types, so these hand-written signatures have to match the linked
// library; a mismatch would still link.
void* spx_fft_init(int size);
void spx_fft_destroy(void* table);
void spx_fft(void* table, float* in, float* out);
}

namespace {

using qk::common::SpxSetup;

// Shared by every test that passes collect, and the size tests leave in it whatever they print. A
// test that checks the contents clears it first.
std::vector<std::string> g_printed;
void collect(const char* message) { g_printed.emplace_back(message); }

// Ties the setup to the scope, so an ASSERT that returns early still destroys it. s is null when
// the size was refused, and the destructor then passes that null on.
struct OwnedSetup {
  SpxSetup* s;
  OwnedSetup(int n, int max_size, qk::common::SpxPrintFn print) : s(qk::common::spx_setup_create(n, max_size, print)) {}
  ~OwnedSetup() { qk::common::spx_setup_destroy(s); }
};

// Callers pass the size as the seed, so a given build sees the same samples on every run and a
// failure can be repeated.
std::vector<float> noise(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(n));
  for (float& v : x) v = d(rng);
  return x;
}

class SpxWrapperSizes : public ::testing::TestWithParam<int> {};

TEST_P(SpxWrapperSizes, ForwardEqualsTheDftAndSpeexdspAndInverseRestoresTheInput) {
  const int n = GetParam();
  OwnedSetup setup(n, 960, collect);
  ASSERT_TRUE(setup.s);
  const std::vector<float> x = noise(n, unsigned(n));
  // n / 2 + 1 bins as real and imaginary pairs take n + 2 floats: 482 for n = 480.
  std::vector<float> spec(static_cast<size_t>(n + 2));
  Qorvak_spxfft_float(setup.s, x.data(), spec.data());

  void* table = spx_fft_init(n);
  // spx_fft takes a non-const input, so it gets a copy; x is still needed for the DFT and the
  // round trip.
  std::vector<float> in = x, packed(static_cast<size_t>(n));
  spx_fft(table, in.data(), packed.data());
  spx_fft_destroy(table);

  double peak = 0.0, err_dft = 0.0, err_spx = 0.0;
  for (int k = 0; k <= n / 2; ++k) {
    double re = 0.0, im = 0.0;
    for (int t = 0; t < n; ++t) {
      // Reducing k * t modulo n keeps the angle within one turn, where cos and sin lose no
      // accuracy to a large argument. For n = 960, k = 480, t = 959 the product 460320 leaves 480,
      // which gives exactly half a turn.
      const double a = -2.0 * std::numbers::pi * double((int64_t{k} * t) % n) / n;
      re += x[size_t(t)] * std::cos(a);
      im += x[size_t(t)] * std::sin(a);
    }
    // speexdsp's packed layout, scaled by 1/N.
    const double sre = n * double(k == 0 ? packed[0] : k == n / 2 ? packed[size_t(n - 1)] : packed[size_t(2 * k - 1)]);
    // Bins 0 and n / 2 of a real signal have no imaginary part, so the packed form stores none.
    // For n = 480, bin 1 sits in packed[1] and packed[2], and bin 240 in packed[479] alone.
    const double sim = (k == 0 || k == n / 2) ? 0.0 : n * double(packed[size_t(2 * k)]);
    peak = std::max(peak, std::hypot(re, im));
    err_dft = std::max(err_dft, std::hypot(spec[size_t(2 * k)] - re, spec[size_t(2 * k + 1)] - im));
    err_spx = std::max(err_spx, std::hypot(spec[size_t(2 * k)] - sre, spec[size_t(2 * k + 1)] - sim));
  }
  // The limits scale with the largest bin, because single-precision rounding error grows with the
  // size of the spectrum.
  EXPECT_LT(err_dft, 1e-5 * peak);
  EXPECT_LT(err_spx, 1e-5 * peak);

  std::vector<float> back(static_cast<size_t>(n));
  Qorvak_spxIfft_float(setup.s, spec.data(), back.data());
  // The forward result matched the unscaled DFT, so this holds only if the inverse applies the
  // factor 1/n itself.
  for (int t = 0; t < n; ++t) ASSERT_NEAR(back[size_t(t)], x[size_t(t)], 1e-5f) << t;
}

TEST_P(SpxWrapperSizes, AnImpulseGivesAllOnesAndTheEdgeImaginaryPartsAreIgnored) {
  const int n = GetParam();
  OwnedSetup setup(n, 960, collect);
  ASSERT_TRUE(setup.s);
  std::vector<float> x(size_t(n), 0.0f), spec(static_cast<size_t>(n + 2)), back(static_cast<size_t>(n)), back2(static_cast<size_t>(n));
  x[0] = 1.0f;
  Qorvak_spxfft_float(setup.s, x.data(), spec.data());
  for (int k = 0; k <= n / 2; ++k) {
    ASSERT_NEAR(spec[size_t(2 * k)], 1.0f, 1e-6f) << k;
    ASSERT_NEAR(spec[size_t(2 * k + 1)], 0.0f, 1e-6f) << k;
  }
  Qorvak_spxIfft_float(setup.s, spec.data(), back.data());
  // These are the imaginary parts of bins 0 and n / 2 (indices 1 and 481 for n = 480). The
  // comparison below is exact, so they may not change even the rounding of the output.
  spec[1] = 5.0f;
  spec[size_t(n + 1)] = -3.0f;
  Qorvak_spxIfft_float(setup.s, spec.data(), back2.data());
  EXPECT_EQ(back2, back);
  EXPECT_NEAR(back[0], 1.0f, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SpxWrapperSizes, ::testing::Values(480, 640, 960));

TEST(SpxWrappers, SizesAboveTheLocalArrayOrOddAreRefusedAtSetup) {
  LogCapture log;
  struct Case {
    int n, max_size;
    bool ok;
  };
  // The limit is the caller's max_size, not a fixed number: 960 is refused under 640 and accepted
  // under 960. 481 lies within its limit and fails only for being odd.
  for (const Case& c : {Case{640, 640, true}, Case{960, 640, false}, Case{960, 960, true}, Case{1024, 960, false},
                        Case{481, 960, false}}) {
    OwnedSetup s(c.n, c.max_size, nullptr);
    EXPECT_EQ(s.s != nullptr, c.ok) << c.n << " " << c.max_size;
  }
  EXPECT_TRUE(log.has("size 1024 is not supported")) << log.text();
}

// Bins 3, 4 and 10 hold a NaN (in the real or the imaginary part).
std::vector<float> spectrum_with_nans(int n) {
  std::vector<float> spec(size_t(n + 2), 0.25f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Bin k has its real part at 2k and its imaginary part at 2k + 1, so 6 is the real part of bin
  // 3, and 9 and 21 are the imaginary parts of bins 4 and 10. Bins 3 and 4 touch and form one run.
  spec[6] = nan;
  spec[9] = nan;
  spec[21] = nan;
  return spec;
}

TEST(SpxWrappers, TheLoggingVariantLogsOneLinePerRunOfNanBins) {
  LogCapture log;
  const int n = 960;
  OwnedSetup setup(n, 960, nullptr);
  ASSERT_TRUE(setup.s);
  std::vector<float> spec = spectrum_with_nans(n), out(static_cast<size_t>(n));
  // The return value counts bad bins, not runs: three bins here, though only two lines are logged.
  // The logged ranges are half open, so [ 3 , 5) means bins 3 and 4.
  EXPECT_EQ(spx_report_nan_runs("label", spec.data(), n / 2 + 1), 3);
  EXPECT_TRUE(log.has("label fft error [ 3 , 5)")) << log.text();
  EXPECT_TRUE(log.has("label fft error [ 10 , 11)")) << log.text();
  log.clear();
  Qorvak_spxIfft_float(setup.s, spec.data(), out.data());
  EXPECT_TRUE(log.has("Qorvak_spxIfft_float fft error [ 3 , 5)")) << log.text();
  EXPECT_TRUE(log.has("Qorvak_spxIfft_float fft error [ 10 , 11)")) << log.text();
  // The bad bins are reported and then left out: the samples stay finite.
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
  // A run that reaches the last bin ends at the count.
  log.clear();
  spec.assign(size_t(n + 2), 0.0f);
  // Index 960 is the real part of bin 480, the last of 481. It also shows that infinity is
  // reported like a NaN.
  spec[size_t(n)] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(spx_report_nan_runs("edge", spec.data(), n / 2 + 1), 1);
  EXPECT_TRUE(log.has("edge fft error [ 480 , 481)")) << log.text();
}

TEST(SpxWrappers, ThePrintingVariantPrintsOnceForEveryNanBin) {
  const int n = 960;
  OwnedSetup setup(n, 960, collect);
  ASSERT_TRUE(setup.s);
  std::vector<float> spec = spectrum_with_nans(n), out(static_cast<size_t>(n));
  g_printed.clear();
  Qorvak_spxIfft_float(setup.s, spec.data(), out.data());
  // One message for each of bins 3, 4 and 10; neighbouring bins are not merged as they are in the
  // log lines.
  EXPECT_EQ(g_printed, std::vector<std::string>(3, "ifft error: "));
  g_printed.clear();
  EXPECT_EQ(spx_check_spectrum(setup.s, spec.data(), "gsc"), 3);
  EXPECT_EQ(g_printed, std::vector<std::string>(3, "ifft error: gsc"));
  g_printed.clear();
  std::vector<float> x(size_t(n), 0.0f);
  // Each bin sums over all the samples, so a single NaN sample spoils all 481 bins and each one is
  // printed.
  x[7] = std::numeric_limits<float>::quiet_NaN();
  Qorvak_spxfft_float(setup.s, x.data(), spec.data());
  EXPECT_EQ(g_printed.size(), size_t(n / 2 + 1));
  ASSERT_FALSE(g_printed.empty());
  EXPECT_EQ(g_printed[0], "fft error");
}

}  // namespace
