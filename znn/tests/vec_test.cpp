/*
 * Checks the numeric kernels under the layers: conversions between float and fixed point,
 * element-wise vector routines, table-based sigmoid and tanh, and the activation functions built
 * for layer outputs. Vector routines are compared bit for bit with a scalar reference in the ref
 * namespace, while activations are called through operands that carry pointer, length, dtype and
 * scale. Lengths are chosen around groups of eight, because the whole groups and the remainder
 * take different paths. Output buffers are prefilled with values that cannot be mistaken for
 * results, which exposes elements left unwritten.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "znn/vec.h"
#include "znn_test_util.h"

namespace znn {
namespace {

using zm2test::start_capture;
using zm2test::stop_capture;

// Compares floats by representation, so equal NaNs match and 0.0 differs from -0.0. The memcpy
// avoids the undefined behaviour of a pointer cast.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// The conversions round ties to even in whole groups of eight and away from
// zero in the rest; both the vector routine and its reference.
TEST(ConversionTest, FloatToInt16TieRulesAndSaturation) {
  using Fn = void (*)(const float*, int16_t*, size_t, float);
  const float scale = q_to_raw_scale(0);
  ASSERT_EQ(scale, 32768.0f);
  // Raw 2.5 at this scale, a tie whose result tells the two rounding rules apart.
  const float t = 2.5f / 32768.0f;
  // Eight values in the vector group, then five in the remainder.
  const std::vector<float> x = {t, -t, 0.5f / 32768, 1.5f / 32768, 1.0f, -1.0f, 2.0f, -1e9f,
                                t, -t, 0.5f / 32768, 1.0f, -1.0f};
  // In the group raw 2.5, 0.5 and 1.5 give 2, 0 and 2; in the remainder 2.5 and 0.5 give 3 and 1.
  // 1.0 is raw 32768, one too many, and saturates, while -1.0 fits exactly.
  const std::vector<int16_t> expected = {2, -2, 0, 2, 32767, -32768, 32767, -32768,
                                         3, -3, 1, 32767, -32768};
  for (Fn fn : {Fn(f32_to_s16), Fn(ref::f32_to_s16)}) {
    std::vector<int16_t> y(x.size(), 99);
    fn(x.data(), y.data(), x.size(), scale);
    EXPECT_EQ(y, expected);
  }
}

TEST(ConversionTest, ScalesFollowTheQFormat) {
  // The scale is 2^(15 - q), so q = 3 gives 2^12 = 4096.
  EXPECT_EQ(q_to_raw_scale(3), 4096.0f);
  EXPECT_EQ(q_to_real_scale(3), 1.0f / 4096.0f);
  // 15 - 16 is -1, which modulo 32 is a shift of 31, hence 2^31.
  EXPECT_EQ(q_to_raw_scale(16), 2147483648.0f) << "shift counts are taken modulo 32";
  EXPECT_EQ(product_scale(2, 3), 1.0f / 33554432.0f);  // 2^-(30-5)
  const int16_t raw[9] = {-32768, -1, 0, 1, 32767, 4096, -4096, 3, 7};
  float y[9];
  // Nine values, so y[8] checks the remainder path and the others the vector group.
  s16_to_f32(raw, y, 9, q_to_real_scale(3));
  EXPECT_EQ(y[0], -8.0f);
  EXPECT_EQ(y[5], 1.0f);
  EXPECT_EQ(y[8], 7.0f / 4096.0f);
}

// The vector routines equal their scalar reference bit for bit, across
// lengths that leave every remainder, including special values.
TEST(VectorRoutinesTest, MatchTheScalarReference) {
  // A fixed seed keeps the data the same from run to run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The range goes past both tables, which end at 10 for sigmoid and 6 for tanh, so clamping is
  // compared too.
  std::uniform_real_distribution<float> dist(-12.0f, 12.0f);
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 64u, 67u}) {
    SCOPED_TRACE(n);
    std::vector<float> a(n), b(n), c(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = dist(rng);
      b[i] = dist(rng) / 12.0f;
      c[i] = dist(rng);
    }
    // Four slots are needed for the special values. For n = 7 they fall in the remainder, for
    // longer inputs in the first vector group. The last one is a rounding tie at the scale of 4096
    // used below.
    if (n > 3) {
      a[0] = std::numeric_limits<float>::infinity();
      a[1] = -std::numeric_limits<float>::infinity();
      a[2] = std::numeric_limits<float>::quiet_NaN();
      a[3] = 0.5f / 4096.0f;
    }
    auto same_f = [&](auto vec, auto sca) {
      // The two buffers start with different fills, so an element that neither routine writes
      // still counts as a mismatch.
      std::vector<float> y1(n, 1.0f), y2(n, 2.0f);
      vec(y1);
      sca(y2);
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(bits(y1[i]), bits(y2[i])) << i;
    };
    auto same_s = [&](auto vec, auto sca) {
      std::vector<int16_t> y1(n, 1), y2(n, 2);
      vec(y1);
      sca(y2);
      EXPECT_EQ(y1, y2);
    };
    same_s([&](auto& y) { f32_to_s16(a.data(), y.data(), n, 4096.0f); },
           [&](auto& y) { ref::f32_to_s16(a.data(), y.data(), n, 4096.0f); });
    same_f([&](auto& y) { f32_sigm_f32(a.data(), y.data(), n); },
           [&](auto& y) { ref::f32_sigm_f32(a.data(), y.data(), n); });
    same_f([&](auto& y) { f32_tanh_f32(a.data(), y.data(), n); },
           [&](auto& y) { ref::f32_tanh_f32(a.data(), y.data(), n); });
    same_s([&](auto& y) { f32_sigm_s16(a.data(), y.data(), n, 32768.0f); },
           [&](auto& y) { ref::f32_sigm_s16(a.data(), y.data(), n, 32768.0f); });
    same_s([&](auto& y) { f32_tanh_s16(a.data(), y.data(), n, 32768.0f); },
           [&](auto& y) { ref::f32_tanh_s16(a.data(), y.data(), n, 32768.0f); });
    same_f([&](auto& y) { f32_vadd(a.data(), c.data(), y.data(), n); },
           [&](auto& y) { ref::f32_vadd(a.data(), c.data(), y.data(), n); });
    same_f([&](auto& y) { f32_vmul(a.data(), c.data(), y.data(), n); },
           [&](auto& y) { ref::f32_vmul(a.data(), c.data(), y.data(), n); });
    // The blend reads its output buffer as an operand, so both sides must start from the same copy
    // of c.
    same_f([&](auto& y) { y = c; f32_vblend(y.data(), a.data(), b.data(), n); },
           [&](auto& y) { y = c; ref::f32_vblend(y.data(), a.data(), b.data(), n); });
    std::vector<int16_t> raw(n);
    // The cast keeps the low 16 bits, so the raw values spread over the whole int16 range.
    for (size_t i = 0; i < n; ++i) raw[i] = int16_t(rng());
    same_f([&](auto& y) { s16_to_f32(raw.data(), y.data(), n, 1.0f / 4096); },
           [&](auto& y) { ref::s16_to_f32(raw.data(), y.data(), n, 1.0f / 4096); });
    // In place: out equal to an input.
    std::vector<float> in_place = a;
    f32_vadd(in_place.data(), c.data(), in_place.data(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(bits(in_place[i]), bits(a[i] + c[i])) << i;
    }
  }
}

// Computed in double and rounded once to float, which is the precision the table entries are
// compared at.
float sigmoid_d(double x) { return float(1.0 / (1.0 + std::exp(-x))); }

TEST(TableFunctionsTest, TablesAndEdgeValues) {
  EXPECT_EQ(kSigmoidTable[0], 0.0f);
  EXPECT_EQ(kSigmoidTable[321], 1.0f);
  EXPECT_EQ(kTanhTable[193], 1.0f);
  // Entry i stands for x = -10 + i / 16. The loop starts at 1 because entry 0 is pinned to 0
  // instead of sigmoid(-10), so inputs at or below -10 give exactly 0.
  for (int i = 1; i <= 320; ++i) EXPECT_EQ(kSigmoidTable[i], sigmoid_d(-10.0 + i / 16.0)) << i;
  for (int i = 0; i <= 192; ++i) EXPECT_EQ(kTanhTable[i], float(std::tanh(-6.0 + i / 16.0))) << i;

  struct Case {
    float x, sigm, tanh;
  };
  const Case cases[] = {
      {-10.0f, 0.0f, kTanhTable[0]},
      {-50.0f, 0.0f, kTanhTable[0]},
      {0.0f, 0.5f, 0.0f},
      {6.0f, kSigmoidTable[256], kTanhTable[192]},
      {10.0f, kSigmoidTable[320], kTanhTable[192]},
      {1e30f, kSigmoidTable[320], kTanhTable[192]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    float s, t;
    f32_sigm_f32(&c.x, &s, 1);
    f32_tanh_f32(&c.x, &t, 1);
    EXPECT_EQ(s, c.sigm);
    EXPECT_EQ(t, c.tanh);
  }
  EXPECT_EQ(kTanhTable[192], float(std::tanh(6.0)));
  // Large inputs stop at entry 320, just under 1. The 1.0 in entry 321 gives the interpolation at
  // entry 320 an upper neighbour.
  EXPECT_NE(kSigmoidTable[320], 1.0f);

  // Between table points: linear interpolation at 16 steps per unit.
  const float x = 0.3f;
  // For 0.3 this is about 164.8, so the result lies 0.8 of the way from entry 164 to entry 165.
  const float d = (x + 10.0f) * 16.0f;
  const int e = int(std::floor(d));
  const float want = kSigmoidTable[e] + (kSigmoidTable[e + 1] - kSigmoidTable[e]) * (d - float(e));
  // Nine equal inputs must give the same value in the vector group and in the remainder.
  float got[9];
  std::vector<float> xs(9, x);
  f32_sigm_f32(xs.data(), got, 9);
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(got[8], want);
  EXPECT_NEAR(got[0], sigmoid_d(0.3), 1e-4);
}

struct ActCase {
  const char* what;
  znn_afun_fn fn;
  uint16_t dst_dtype;
  int16_t qscale;
  std::vector<float> x;
  // A float holds any int16 value exactly, so one list serves both output types.
  std::vector<float> expected;  // fp32 results or int16 raw values
};

TEST(ActivationTest, FormulasAndSaturation) {
  // Written as a product in float, so that it has the same rounding as slope times input.
  const float lr = -0.01f * 0.5f;
  const ActCase cases[] = {
      {"relu f32", afun_relu, QOR_FP32, 0, {-1.0f, 0.0f, 2.5f}, {0.0f, 0.0f, 2.5f}},
      {"relu s16", afun_relu, QOR_INT16, 0, {-1.0f, 0.5f, 1.5f}, {0, 16384, 32767}},
      {"relu6 f32", afun_relu6, QOR_FP32, 0, {-1.0f, 3.0f, 7.0f}, {0.0f, 3.0f, 6.0f}},
      {"relu6 s16 q3", afun_relu6, QOR_INT16, 3, {-1.0f, 3.0f, 6.0f, 7.0f}, {0, 12288, 24576, 24576}},
      {"relu6 s16 q0", afun_relu6, QOR_INT16, 0, {0.25f, 6.0f}, {8192, 32767}},
      {"leaky f32", afun_leakyrelu, QOR_FP32, 0, {-0.5f, 0.5f}, {lr, 0.5f}},
      {"leaky s16", afun_leakyrelu, QOR_INT16, 0, {-0.5f, 0.5f, -200.0f}, {-164, 16384, -32768}},
      {"sigm s16", afun_sigm, QOR_INT16, 0, {0.0f, -20.0f}, {16384, 0}},
      {"sigm f32", afun_sigm, QOR_FP32, 0, {0.0f}, {0.5f}},
      {"tanh s16 q1", afun_tanh, QOR_INT16, 1, {0.0f, 20.0f}, {0, std::round(kTanhTable[192] * 16384.0f)}},
      {"qcvt s16", afun_qcvt, QOR_INT16, 2, {1.0f, -3.0f}, {8192, -24576}},
  };
  for (const ActCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> src = c.x;
    // The operand takes a writable pointer, hence the copy of the constant case data.
    znn_operand s{src.data(), uint32_t(src.size()), QOR_FP32, 0};
    std::vector<float> out_f(src.size(), -7.0f);
    std::vector<int16_t> out_s(src.size(), -7);
    znn_operand d{c.dst_dtype == QOR_FP32 ? static_cast<void*>(out_f.data()) : out_s.data(),
                  uint32_t(src.size()), c.dst_dtype, c.qscale};
    // None of the functions in this table needs extra parameters, so null is passed.
    EXPECT_EQ(c.fn(&s, &d, nullptr), 0);
    for (size_t i = 0; i < src.size(); ++i) {
      if (c.dst_dtype == QOR_FP32) {
        EXPECT_EQ(out_f[i], c.expected[i]) << i;
      } else {
        EXPECT_EQ(out_s[i], int16_t(c.expected[i])) << i;
      }
    }
  }
}

TEST(ActivationTest, PreluLeavesAPartialRowUnwritten) {
  const float alpha[3] = {0.5f, 0.25f, 0.0f};
  // One slope per column in rows of three. Seven inputs make two full rows and one element over,
  // which keeps its 99.
  znn_prelu_extra extra{3, QOR_FP32, 0, alpha};
  std::vector<float> x = {-0.5f, -0.5f, -0.5f, 0.25f, -1.0f, 0.0f, -1.0f};
  std::vector<int16_t> y(7, 99);
  znn_operand s{x.data(), 7, QOR_FP32, 0};
  znn_operand d{y.data(), 7, QOR_INT16, 0};
  EXPECT_EQ(afun_prelu(&s, &d, &extra), 0);
  // -0.5 * 0.5 = -0.25 is raw -8192, and -0.5 * 0.25 is raw -4096. In the second row the positive
  // 0.25 passes unscaled as 8192.
  EXPECT_EQ(y, (std::vector<int16_t>{-8192, -4096, 0, 8192, -8192, 0, 99}));
}

TEST(ActivationTest, SoftmaxNormalisesEachRow) {
  std::vector<float> x = {3.0f, 1.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  std::vector<float> y(7, -1.0f);
  znn_operand s{x.data(), 7, QOR_FP32, 0};
  znn_operand d{y.data(), 7, QOR_FP32, 0};
  // One row of one element: it normalises to 1 and the rest of the buffer keeps its -1.
  znn_softmax_extra one{1, 1};
  ASSERT_EQ(afun_softmax(&s, &d, &one), 0);
  EXPECT_EQ(y[0], 1.0f);
  EXPECT_EQ(y[1], -1.0f);
  znn_softmax_extra two{3, 3};  // the third row does not fit: left alone
  ASSERT_EQ(afun_softmax(&s, &d, &two), 0);
  // The exponents are taken relative to the row maximum 3, giving 0, -2 and -1, which keeps exp
  // from overflowing without changing the ratios.
  const float e1 = std::exp(-2.0f), e2 = std::exp(-1.0f), sum = 1.0f + e1 + e2;
  EXPECT_FLOAT_EQ(y[0], 1.0f / sum);
  EXPECT_FLOAT_EQ(y[1], e1 / sum);
  EXPECT_FLOAT_EQ(y[5], 1.0f / 3.0f);
  EXPECT_EQ(y[6], -1.0f);
}

TEST(ActivationTest, UnsupportedDtypePairsAreRefusedUntouched) {
  struct Case {
    znn_afun_fn fn;
    const char* name;
    uint16_t src, dst;
  };
  const Case cases[] = {
      {afun_qcvt, "afun_qcvt", QOR_FP32, QOR_FP32}, {afun_relu, "afun_relu", QOR_INT16, QOR_FP32},
      {afun_sigm, "afun_sigm", QOR_FP32, QOR_INT8}, {afun_tanh, "afun_tanh", QOR_INT16, QOR_INT16},
      {afun_prelu, "afun_prelu", QOR_FP32, QOR_FP32}, {afun_softmax, "afun_softmax", QOR_FP32, QOR_INT16},
      {afun_leakyrelu, "afun_leakyrelu", QOR_INT16, QOR_FP32}, {afun_relu6, "afun_relu6", QOR_INT16, QOR_INT16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float x[4] = {1, 2, 3, 4};
    float y[4] = {9, 9, 9, 9};
    // The buffer is float whatever dtype is declared; the refusal has to come from the declared
    // types, before any element is touched.
    znn_operand s{x, 4, c.src, 0};
    znn_operand d{y, 4, c.dst, 0};
    const float alpha[4] = {};
    znn_prelu_extra pe{4, QOR_FP32, 0, alpha};
    znn_softmax_extra se{4, 1};
    // The extra pointer is untyped, so prelu must be handed its own struct. The cast gives both
    // branches a common type.
    const void* extra = c.fn == afun_prelu ? static_cast<const void*>(&pe) : &se;
    start_capture();
    EXPECT_EQ(c.fn(&s, &d, extra), kZnnErrUnsupported);
    EXPECT_EQ(stop_capture(), std::string("ZNN: ") + c.name + " input or output dtype is not supported!\n");
    for (float v : y) EXPECT_EQ(v, 9.0f);
  }
}

TEST(ActivationTest, QcvtToFloatUsesTheDestinationScale) {
  int16_t x[2] = {4096, -8192};
  float y[2];
  znn_operand s{x, 2, QOR_INT16, 0};
  // The scale 3 sits on the float destination: 4096 / 4096 = 1. Using the source's scale 0 would
  // give 0.125.
  znn_operand d{y, 2, QOR_FP32, 3};
  ASSERT_EQ(afun_qcvt(&s, &d, nullptr), 0);
  EXPECT_EQ(y[0], 1.0f);
  EXPECT_EQ(y[1], -2.0f);
}

TEST(ActivationTest, CodesMapToFunctions) {
  EXPECT_EQ(znn_get_afun(0), nullptr);
  EXPECT_EQ(znn_get_afun(1), afun_qcvt);
  EXPECT_EQ(znn_get_afun(4), afun_sigm);
  EXPECT_EQ(znn_get_afun(5), afun_tanh);
  EXPECT_EQ(znn_get_afun(6), afun_relu);
  EXPECT_EQ(znn_get_afun(7), afun_prelu);
  EXPECT_EQ(znn_get_afun(8), afun_leakyrelu);
  EXPECT_EQ(znn_get_afun(9), afun_softmax);
  EXPECT_EQ(znn_get_afun(64), afun_relu6);
  start_capture();
  // Code 0 and an unknown code both give null, but the unknown one is also reported.
  EXPECT_EQ(znn_get_afun(3), nullptr);
  EXPECT_EQ(stop_capture(), "ZNN: znn_get_afun error, unkown afun_type: 3!");
}

}  // namespace
}  // namespace znn
