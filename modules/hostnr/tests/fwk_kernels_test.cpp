// Kernels of the built-in runner: the blocked int8 product, the clamped
// convolution and the activation tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "fwk_kernels.h"
#include "fwk_test_model.h"

namespace {

using namespace qk::fwk;

struct MatvecCase {
  int rows, in;
};

TEST(FwkKernelsTest, MatvecReadsTheBlockedLayout) {
  // Full blocks only, a leftover row after blocks, leftovers only, and an
  // input length whose last 8 inputs are not used.
  const MatvecCase cases[] = {{8, 16}, {161, 256}, {13, 48}, {3, 40}, {1024, 640}};
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> w8(-128, 127), x16(-32768, 32767);
  for (const MatvecCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.in));
    std::vector<int8_t> w(size_t(c.rows) * size_t(c.in));
    for (auto& v : w) v = int8_t(w8(rng));
    // Full-scale inputs on the first case, the LSTM's range elsewhere: sums
    // stay within 32 bits.
    std::vector<int16_t> x(size_t(c.in) + 16);
    for (auto& v : x) v = int16_t(c.rows == 8 ? x16(rng) : x16(rng) / 16);
    std::vector<float> bias(size_t(c.rows));
    for (size_t r = 0; r < bias.size(); ++r) bias[r] = 0.25f * float(r);
    const float scale = std::ldexp(1.0f, -15);
    const auto packed = fwktest::pack_blocked(w, c.rows, c.in);
    std::vector<float> got(size_t(c.rows) + 8, -7.0f), plain(size_t(c.rows) + 8, -7.0f);
    matvec_i8(packed.data(), x.data(), c.in, c.rows, scale, bias.data(), got.data());
    matvec_i8(packed.data(), x.data(), c.in, c.rows, scale, nullptr, plain.data());
    const int used = c.in / 16 * 16;
    for (int r = 0; r < c.rows; ++r) {
      int64_t s = 0;
      for (int k = 0; k < used; ++k) s += int64_t(w[size_t(r) * size_t(c.in) + size_t(k)]) * x[size_t(k)];
      ASSERT_EQ(got[size_t(r)], float(s) * scale + bias[size_t(r)]) << "row " << r;
      ASSERT_EQ(plain[size_t(r)], float(s) * scale) << "row " << r;
    }
    EXPECT_EQ(got[size_t(c.rows)], -7.0f);  // nothing written past the rows
  }
}

struct RoundCase {
  const char* what;
  float value;
  int qscale;
  int16_t want;
};

TEST(FwkKernelsTest, ConvolutionClampsRoundsTiesToEvenAndSaturates) {
  const RoundCase cases[] = {
      {"2.5 LSB", 2.5f / 2048, 4, 2},
      {"3.5 LSB", 3.5f / 2048, 4, 4},
      {"-2.5 LSB", -2.5f / 2048, 4, -2},
      {"2.6 LSB", 2.6f / 2048, 4, 3},
      {"above 1 is clamped", 1.7f, 4, 2048},
      {"below -1 is clamped", -1.7f, 4, -2048},
      {"1.0 at qscale 0 saturates", 1.0f, 0, 32767},
      {"-1.0 at qscale 0", -1.0f, 0, -32768},
      {"NaN", std::numeric_limits<float>::quiet_NaN(), 4, 0},
  };
  for (const RoundCase& c : cases) {
    SCOPED_TRACE(c.what);
    // One position, one tap: the result is the bias.
    const float in = 0.0f, w = 0.0f;
    int16_t out = 99;
    conv1d_clamp_s16(&in, &w, &c.value, {1, 1, 1, 1, 1, 1, 0, c.qscale}, &out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(FwkKernelsTest, ConvolutionPadsAndStrides) {
  // Two input channels over five positions, kernel 3, stride 2, padding 1:
  // outputs at positions -1..1, 1..3, 3..5 (the outer ones padded).
  const ConvShape s{2, 5, 3, 3, 3, 2, 1, 4};
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  std::vector<float> in(10), w(3 * 2 * 3), bias(3);
  for (auto* v : {&in, &w, &bias})
    for (auto& x : *v) x = d(rng);
  std::vector<int16_t> out(9, 99);
  conv1d_clamp_s16(in.data(), w.data(), bias.data(), s, out.data());
  for (int t = 0; t < 3; ++t)
    for (int co = 0; co < 3; ++co) {
      double acc = bias[size_t(co)];
      for (int k = 0; k < 3; ++k) {
        const int p = 2 * t - 1 + k;
        if (p < 0 || p >= 5) continue;
        for (int ci = 0; ci < 2; ++ci) acc += double(w[size_t((k * 2 + ci) * 3 + co)]) * in[size_t(p * 2 + ci)];
      }
      EXPECT_EQ(out[size_t(t * 3 + co)], fwktest::round_s16(std::clamp(acc, -1.0, 1.0) * 2048.0))
          << t << "," << co;
    }
}

TEST(FwkKernelsTest, ActivationTables) {
  // Grid points hold the function to seven significant decimals; the
  // differences lead to the next point.
  for (int i = 0; i < kSigmoidEntries; ++i) {
    const double x = (i - 160) / 16.0, next = (i - 159) / 16.0;
    const double v = 1 / (1 + std::exp(-x)), vn = 1 / (1 + std::exp(-next));
    ASSERT_NEAR(kSigmoidTable[i].value, v, 1e-6 * v) << i;
    ASSERT_NEAR(kSigmoidTable[i].diff, vn - v, 1e-6 * std::abs(vn - v) + 1e-12) << i;
  }
  for (int i = 0; i < kTanhEntries; ++i) {
    const double x = (i - 192) / 32.0, next = (i - 191) / 32.0;
    ASSERT_NEAR(kTanhTable[i].value, std::tanh(x), 1e-6 * std::abs(std::tanh(x))) << i;
    ASSERT_NEAR(kTanhTable[i].diff, std::tanh(next) - std::tanh(x), 1e-6 * std::abs(std::tanh(next) - std::tanh(x)) + 1e-12) << i;
  }
  // Far arguments read the table ends; NaN reads the first entry.
  EXPECT_EQ(table_sigmoid(100.0f), kSigmoidTable[319].value);
  EXPECT_NEAR(table_sigmoid(100.0f), 0.99995, 5e-6);
  EXPECT_EQ(table_sigmoid(-100.0f), kSigmoidTable[0].value);
  EXPECT_NEAR(table_sigmoid(-100.0f), 0.0000454, 1e-7);
  EXPECT_EQ(table_tanh(100.0f), kTanhTable[383].value);
  EXPECT_EQ(table_tanh(-100.0f), kTanhTable[0].value);
  EXPECT_EQ(table_sigmoid(std::numeric_limits<float>::quiet_NaN()), kSigmoidTable[0].value);
  // Between grid points the lookup interpolates linearly.
  EXPECT_FLOAT_EQ(table_sigmoid(0.0f), 0.5f);
  EXPECT_FLOAT_EQ(table_tanh(0.0f), 0.0f);
  EXPECT_FLOAT_EQ(table_sigmoid(1.0f / 32), kSigmoidTable[160].value + 0.5f * kSigmoidTable[160].diff);
  EXPECT_FLOAT_EQ(table_tanh(-1.0f / 64), kTanhTable[191].value + 0.5f * kTanhTable[191].diff);
  for (float x = -12.0f; x <= 12.0f; x += 0.37f) {
    EXPECT_NEAR(table_sigmoid(x), 1 / (1 + std::exp(-double(x))), 2e-4) << x;
    EXPECT_NEAR(table_tanh(x), std::tanh(double(x)), 1e-3) << x;
  }
}

}  // namespace
