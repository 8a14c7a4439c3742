#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

#include "qk_demix2x2.h"

namespace {

using qk::demix::DiscRule;
using qk::demix::Result;
using qk::demix::solve2x2;
using C = std::complex<double>;

struct M2 {
  C m[2][2];
};

M2 mul(const M2& x, const M2& y) {
  M2 r{};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) r.m[i][j] = x.m[i][0] * y.m[0][j] + x.m[i][1] * y.m[1][j];
  return r;
}

M2 herm(const M2& x) {
  M2 r{};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) r.m[i][j] = std::conj(x.m[j][i]);
  return r;
}

void store(const M2& x, float* f) {
  for (int i = 0; i < 4; ++i) {
    f[2 * i] = static_cast<float>(x.m[i / 2][i % 2].real());
    f[2 * i + 1] = static_cast<float>(x.m[i / 2][i % 2].imag());
  }
}

M2 load(const float* f) {
  M2 r{};
  for (int i = 0; i < 4; ++i) r.m[i / 2][i % 2] = C(f[2 * i], f[2 * i + 1]);
  return r;
}

// Two sources through a complex mixing matrix A; output 0's covariance is
// dominated by source 0, output 1's by source 1. The solve must undo the
// mixing up to a permutation and give each output its source as heard by
// the microphone where it is stronger.
TEST(Demix2x2, SeparatesAKnownMixtureAndProjectsBack) {
  M2 A{};
  A.m[0][0] = C(0.8, 0.6);
  A.m[0][1] = C(0.3, -0.2);
  A.m[1][0] = C(0.4, 0.5);
  A.m[1][1] = C(0.9, 0.1);
  M2 D0{}, D1{};
  D0.m[0][0] = 4.0;
  D0.m[1][1] = 0.05;
  D1.m[0][0] = 0.08;
  D1.m[1][1] = 3.0;
  float v0[8], v1[8];
  store(mul(mul(A, D0), herm(A)), v0);
  store(mul(mul(A, D1), herm(A)), v1);
  for (DiscRule rule : {DiscRule::KeepAtOrBelowZero, DiscRule::NegativeAsZero}) {
    float w[8] = {1, 0, 0, 0, 0, 0, 1, 0};
    ASSERT_EQ(solve2x2(v0, v1, w, rule, 1e-26), Result::Updated);
    const M2 G = mul(load(w), A);
    // One entry per row survives; it is the larger microphone gain of
    // that source's column of A.
    const bool straight = std::abs(G.m[0][1]) < std::abs(G.m[0][0]);
    const int s0 = straight ? 0 : 1;
    EXPECT_LT(std::abs(G.m[0][1 - s0]), 1e-3 * std::abs(G.m[0][s0]));
    EXPECT_LT(std::abs(G.m[1][s0]), 1e-3 * std::abs(G.m[1][1 - s0]));
    // Phase included: a turn left in a bin would differ from block to
    // block as the matrix moves, and the overlapping frames would no
    // longer add up.
    const auto stronger = [&](int src) {
      return std::abs(A.m[0][src]) >= std::abs(A.m[1][src]) ? A.m[0][src] : A.m[1][src];
    };
    EXPECT_LT(std::abs(G.m[0][s0] - stronger(s0)), 1e-3);
    EXPECT_LT(std::abs(G.m[1][1 - s0] - stronger(1 - s0)), 1e-3);
  }
}

TEST(Demix2x2, DiscriminantRule) {
  // Equal covariances have a double eigenvalue: the discriminant is 0.
  const float v[8] = {2, 0, 0.5f, 0.25f, 0.5f, -0.25f, 1, 0};
  float w[8] = {1, 0, 0, 0, 0, 0, 1, 0};
  const float before[8] = {1, 0, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(solve2x2(v, v, w, DiscRule::KeepAtOrBelowZero, 1e-26), Result::Kept);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(w[i], before[i]);
  // Taken as 0 the solve goes on; the eigenvector matrix is singular, so
  // only the final epsilon keeps the result finite.
  EXPECT_NE(solve2x2(v, v, w, DiscRule::NegativeAsZero, 1e-26), Result::Kept);
}

// Covariances that carry no direction give a determinant at or near 0,
// which the epsilon would turn into a demixing of (nearly) zero: outputs
// silent, their covariances kept equal, the matrix stuck at zero. Under the
// keeping rule the bin keeps its W instead.
TEST(Demix2x2, DegenerateSolveKeepsTheMatrix) {
  struct Case {
    const char* name;
    float v0[8];
    float v1[8];
  };
  const Case cases[] = {
      // Equal covariances whose discriminant comes out a hair above 0 in
      // double arithmetic.
      {"equal up to rounding",
       {0.001951607409864664f, 0, 3.235306212445721e-05f, 0.00030878448160365224f, 3.235306212445721e-05f,
        -0.00030878448160365224f, 0.003100672736763954f, 0},
       {0.001951607409864664f, 0, 3.235306212445721e-05f, 0.00030878448160365224f, 3.235306212445721e-05f,
        -0.00030878448160365224f, 0.003100672736763954f, 0}},
      // Uncorrelated channels: distinct eigenvalues, but every term of the
      // determinant vanishes.
      {"diagonal", {2, 0, 0, 0, 0, 0, 1, 0}, {1, 0, 0, 0, 0, 0, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float before[8] = {0.9f, 0.1f, -0.2f, 0.05f, 0.3f, -0.1f, 1.1f, 0.2f};
    float w[8];
    std::copy(before, before + 8, w);
    EXPECT_NE(solve2x2(c.v0, c.v1, w, DiscRule::KeepAtOrBelowZero, 1e-26), Result::NonFinite);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(w[i], before[i], 1e-6f) << i;
  }
}

TEST(Demix2x2, AnyNonFiniteResultIsFlagged) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float ok[8] = {1, 0, 0.2f, 0.1f, 0.2f, -0.1f, 0.5f, 0};
  struct Case {
    const char* name;
    int slot;
    float value;
  };
  for (const Case& c : {Case{"nan", 0, nan}, Case{"inf", 6, inf}, Case{"inf off-diagonal", 2, inf}}) {
    SCOPED_TRACE(c.name);
    float v0[8];
    std::copy(ok, ok + 8, v0);
    v0[c.slot] = c.value;
    float w[8] = {1, 0, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(solve2x2(v0, ok, w, DiscRule::KeepAtOrBelowZero, 1e-26), Result::NonFinite);
  }
  // Equal covariances with the discriminant taken as 0 and no final
  // epsilon: 0/0 in the projection.
  const float v[8] = {2, 0, 0.5f, 0.25f, 0.5f, -0.25f, 1, 0};
  float w[8] = {1, 0, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(solve2x2(v, v, w, DiscRule::NegativeAsZero, 0.0), Result::NonFinite);
  EXPECT_EQ(solve2x2(v, v, w, DiscRule::NegativeAsZero, 1e-26), Result::Updated);
}

}  // namespace
