// The log-spectral-amplitude gain with either source of E1, against GSL's
// E1, also on a thread that flushes denormals to zero.
#include "qk_lsa.h"

#include <gsl/gsl_sf_expint.h>
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <limits>

namespace {

using qk::lsa::E1Fn;

// The gain from GSL's E1 directly, in double, rounded as the kernel does.
float reference(double xi, double gamma) {
  const double w = xi / (xi + 1.0 + 1e-10);
  const double v = w * gamma;
  if (!(v > 0.0)) return 1.0f;
  if (v > 5.0) return static_cast<float>(w);
  const float half = static_cast<float>(0.5 * gsl_sf_expint_E1(v));
  return static_cast<float>(w) * std::exp(half);
}

struct Case {
  double xi, gamma;
};
const Case kCases[] = {
    {1.0, 2.0},      {0.5, 3.0},    {10.0, 10.0},  {0.85, 1.0},  {1e-40, 1e3},  {1e-40, 1.0},
    {1e-3, 0.5},     {4.0, 1.2},    {2.0, 1e-30},  {1.0, 0.0},   {1.0, -1.0},   {100.0, 0.05},
};

class LsaGain : public testing::TestWithParam<E1Fn> {};

TEST_P(LsaGain, MatchesGslE1) {
  for (const Case& c : kCases) {
    const float want = reference(c.xi, c.gamma);
    EXPECT_NEAR(qk::lsa::gain(c.xi, c.gamma, GetParam()), want, 1e-6 * std::max(1.0f, std::fabs(want)))
        << c.xi << " " << c.gamma;
  }
  EXPECT_EQ(qk::lsa::gain(1.0, std::numeric_limits<double>::quiet_NaN(), GetParam()), 1.0f);
}

// The floor 1e-40 is below the smallest normal float: in double it keeps
// its value with flush-to-zero and denormals-are-zero set, so the gain is
// the same small value instead of 1.
TEST_P(LsaGain, FlushToZeroChangesNothing) {
  float plain[std::size(kCases)], flushed[std::size(kCases)];
  for (size_t i = 0; i < std::size(kCases); ++i) plain[i] = qk::lsa::gain(kCases[i].xi, kCases[i].gamma, GetParam());
  const unsigned csr = _mm_getcsr();
  _mm_setcsr(csr | 0x8040);  // FTZ and DAZ
  for (size_t i = 0; i < std::size(kCases); ++i)
    flushed[i] = qk::lsa::gain(kCases[i].xi, kCases[i].gamma, GetParam());
  double w[3] = {qk::lsa::wiener(qk::lsa::kXiMin), 0.5, 0.9};
  double v[3] = {w[0] * 1e3, 0.5 * 2.0, 0.9 * 20.0};
  float sel[3];
  qk::lsa::select(w, v, 3, sel, GetParam());
  _mm_setcsr(csr);
  for (size_t i = 0; i < std::size(kCases); ++i) EXPECT_EQ(flushed[i], plain[i]) << i;
  EXPECT_LT(plain[4], 1e-10f);  // xi at the floor: almost no gain
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sel[i], qk::lsa::gain_from(w[i], v[i], GetParam())) << i;
}

INSTANTIATE_TEST_SUITE_P(BothSources, LsaGain, testing::Values(&qk::lsa::e1_from_ei, &qk::lsa::e1_gsl));

}  // namespace
