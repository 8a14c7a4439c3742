// Layout-selected kernels against sums formed here from plain weight
// matrices, packed by the layout descriptions: the int16 paths must give
// float(exact sum) * scale + bias bit for bit, for every layout each kernel
// accepts; the vector kernels must also equal their scalar reference.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "znn/graph.h"
#include "znn/kernels_sel.h"
#include "znn_test_util.h"

namespace znn {
namespace {

using zm2test::start_capture;
using zm2test::stop_capture;

// Shared by all the random helpers and tests below. The seed is fixed, but the numbers a test gets
// depend on the draws made before it, so running one test alone gives it other data than a full
// run.
std::mt19937 rng(2024);

// Keeps the low 16 bits of each draw, so the whole int16 range occurs, -32768 included.
std::vector<int16_t> random_s16(size_t n) {
  std::vector<int16_t> v(n);
  for (auto& x : v) x = int16_t(rng());
  return v;
}

std::vector<float> random_f32(size_t n, float range) {
  std::uniform_real_distribution<float> d(-range, range);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// W[r][n][k]: R rows of N taps of J inputs.
struct Weights {
  // Rows, taps per row and inputs per tap. The dense and convolution tests use N = 1.
  int R, N, J;
  std::vector<int16_t> v;
  // Inputs vary fastest, then taps, then rows. With N = 2 and J = 3, at(1, 0, 2) reads v[(1 * 2 +
  // 0) * 3 + 2] = v[8]. The padding of a layout is never part of v.
  int16_t at(int r, int n, int k) const { return v[(size_t(r) * N + n) * J + k]; }
};

Weights random_weights(int R, int N, int J) { return {R, N, J, random_s16(size_t(R) * N * J)}; }

// The test's own account of a layout. It is kept apart from SelLayout, so that pack() does not
// lean on the code under test.
struct Layout {
  uint16_t code;
  // Number of rows interleaved in one block. The row count has to be a multiple of it.
  int height;  // 1: row-padded
  int group;   // inputs per group, or the row padding
  // When set, the last J % group inputs are stored without padding, after the full groups of their
  // tap.
  bool tight;
};

// The stream of a layout, written from its description.
std::vector<int16_t> pack(const Layout& L, const Weights& w) {
  std::vector<int16_t> out;
  // Gives zero for inputs past J, which is how the padding gets its value.
  auto val = [&](int r, int n, int k) { return k < w.J ? w.at(r, n, k) : int16_t(0); };
  // Rounds J up to a multiple of the group: J = 5 with groups of 4 gives 8. A group of 1 leaves J
  // as it is.
  const int padded = (w.J + L.group - 1) / L.group * L.group;
  if (L.height == 1) {
    for (int r = 0; r < w.R; ++r) {
      for (int n = 0; n < w.N; ++n) {
        for (int k = 0; k < padded; ++k) out.push_back(val(r, n, k));
      }
    }
    return out;
  }
  // The division drops rows beyond the last whole block, so callers pass row counts that divide
  // evenly.
  for (int b = 0; b < w.R / L.height; ++b) {
    for (int n = 0; n < w.N; ++n) {
      // For J = 10 and groups of 4, the padded form has 12 / 4 = 3 groups, while the tight form
      // has 2 and leaves inputs 8 and 9 for the loop further down.
      const int groups = L.tight ? w.J / L.group : padded / L.group;
      for (int grp = 0; grp < groups; ++grp) {
        // Every row of the block gives its part of this group before the next group starts. With
        // two rows and groups of 4 the stream is row 0 inputs 0 to 3, row 1 inputs 0 to 3, row 0
        // inputs 4 to 7, and so on.
        for (int rr = 0; rr < L.height; ++rr) {
          for (int i = 0; i < L.group; ++i) out.push_back(val(b * L.height + rr, n, grp * L.group + i));
        }
      }
      if (L.tight) {
        const int full = w.J / L.group * L.group;
        // The leftovers are again written row by row. For J = 10 each row adds its inputs 8 and 9,
        // so a block of four rows adds 8 weights per tap.
        for (int rr = 0; rr < L.height; ++rr) {
          for (int k = full; k < w.J; ++k) out.push_back(val(b * L.height + rr, n, k));
        }
      }
    }
  }
  return out;
}

// The first number is the code handed to the kernels, the others say how pack() writes the stream.
// kRows has a group of 1, which means no padding.
const Layout kPad4{258, 1, 4, false}, kPad8{259, 1, 8, false}, kPad12{260, 1, 12, false},
    kPad16{261, 1, 16, false}, kRows{262, 1, 1, false}, k2x4{264, 2, 4, false},
    k2x8{265, 2, 8, false}, k2x16{266, 2, 16, false}, k4x4{269, 4, 4, false},
    k4x8{270, 4, 8, false}, k4x12{271, 4, 12, false}, k4x16{272, 4, 16, false},
    k4x4Tight{273, 4, 4, true};

// Taps start D inputs apart. One product is at most 2^30 in size, so the 64-bit sum cannot
// overflow at the sizes used here, and the result is a true reference. For a single tap D has no
// effect, and callers pass 0.
int64_t exact(const int16_t* x, int D, const Weights& w, int r) {
  int64_t s = 0;
  for (int n = 0; n < w.N; ++n) {
    for (int k = 0; k < w.J; ++k) s += int64_t(x[n * D + k]) * w.at(r, n, k);
  }
  return s;
}

// Fills outputs beforehand. An element that a kernel fails to write, or one that it must not
// write, then shows up in the comparisons.
constexpr float kSentinel = -777.0f;

// Dense forms: F frames of J inputs, R rows, every accepted layout; the
// row counts are multiples of four so that every layout takes them.
TEST(SelKernelsTest, FcMatchesExactSumsForEveryLayout) {
  const Layout layouts[] = {kPad4, kPad8, kPad16, kRows, k4x4, k4x8, k4x16};
  struct Shape {
    int J, R, F;
  };
  // The input counts fall below, on and between the group sizes: 1 and 5 are mostly padding in a
  // wide layout, 16 fills each group exactly, and 37 and 130 end in a partial group.
  const Shape shapes[] = {{5, 4, 1}, {16, 8, 2}, {20, 4, 3}, {37, 12, 2}, {1, 4, 1}, {130, 16, 1}};
  for (const Layout& L : layouts) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE(testing::Message() << "layout " << L.code << " J " << s.J << " R " << s.R);
      const Weights w = random_weights(s.R, 1, s.J);
      const std::vector<int16_t> packed = pack(L, w);
      SelLayout how;
      ASSERT_EQ(sel_layout(SelKernel::Fc, L.code, &how), SelUse::Accept);
      // Ties the library's own size calculation to the stream packed here. J = 5 and R = 4 with
      // layout 258 gives 4 * 8 = 32 weights.
      ASSERT_EQ(sel_weight_count(how, s.R, 1, s.J), packed.size());
      const std::vector<int16_t> x = random_s16(size_t(s.J) * s.F);
      const std::vector<float> bias = random_f32(size_t(s.R), 50.0f);
      // The conversion cuts off the fraction, so the int32 kernels get whole-number biases in the
      // same range.
      const std::vector<int32_t> ibias(bias.begin(), bias.end());
      // A power of two, so the multiplication adds no rounding of its own. Only the conversion of
      // the sum and the addition of the bias round, which is why the results can be compared with
      // EXPECT_EQ.
      const float scale = 1.0f / 65536.0f;
      // ref_out is a copy of the sentinel-filled out, so both kernels start from the same
      // contents.
      std::vector<float> out(size_t(s.R) * s.F, kSentinel), ref_out = out;
      std::vector<int32_t> iout(out.size()), iref(out.size());
      ASSERT_TRUE(f32_fc_s16_sel(x.data(), packed.data(), bias.data(), out.data(), s.J, s.R, s.F,
                                 scale, L.code, QOR_INT16));
      ASSERT_TRUE(ref::f32_fc_s16_sel(x.data(), packed.data(), bias.data(), ref_out.data(), s.J,
                                      s.R, s.F, scale, L.code, QOR_INT16));
      ASSERT_TRUE(s32_fc_s16_sel(x.data(), packed.data(), ibias.data(), iout.data(), s.J, s.R, s.F,
                                 -2, L.code, QOR_INT16));
      ASSERT_TRUE(ref::s32_fc_s16_sel(x.data(), packed.data(), ibias.data(), iref.data(), s.J, s.R,
                                      s.F, -2, L.code, QOR_INT16));
      for (int f = 0; f < s.F; ++f) {
        for (int r = 0; r < s.R; ++r) {
          // Outputs are stored frame by frame, with R values each, while the bias is indexed by
          // row alone and serves all frames.
          const size_t i = size_t(f) * s.R + r;
          const int64_t sum = exact(x.data() + f * s.J, 0, w, r);
          EXPECT_EQ(out[i], float(sum) * scale + bias[size_t(r)]) << i;
          EXPECT_EQ(ref_out[i], out[i]) << i;
          // Shift -2: left by three, then the bias, modulo 2^32.
          EXPECT_EQ(iout[i], int32_t(uint32_t(uint64_t(sum) * 8 + uint64_t(int64_t(ibias[size_t(r)]))))) << i;
          EXPECT_EQ(iref[i], iout[i]) << i;
        }
      }
    }
  }
}

// The plain int32 kernel reads rows padded to a multiple of four.
TEST(SelKernelsTest, PlainInt32FcReadsRowsPaddedToFour) {
  // Rows of 3, 4, 9 and 33 inputs take up 4, 4, 12 and 36 weights.
  for (int J : {3, 4, 9, 33}) {
    SCOPED_TRACE(J);
    // Five rows are fine here, because the plain kernel has no row blocks to fill.
    const int R = 5, F = 2;
    const Weights w = random_weights(R, 1, J);
    const std::vector<int16_t> packed = pack(kPad4, w);
    const std::vector<int16_t> x = random_s16(size_t(J) * F);
    // The two entries of size 2^30 bring results near the int32 limits, where the addition may
    // wrap.
    const std::vector<int32_t> bias = {1, -2, 3, 1 << 30, -(1 << 30)};
    // These shift left by two, not at all, and right by three.
    for (int shift : {-1, 1, 4}) {
      std::vector<int32_t> out(size_t(R) * F), ref_out(out.size());
      s32_fc_s16(x.data(), packed.data(), bias.data(), out.data(), J, R, F, shift);
      ref::s32_fc_s16(x.data(), packed.data(), bias.data(), ref_out.data(), J, R, F, shift);
      EXPECT_EQ(out, ref_out);
      for (int f = 0; f < F; ++f) {
        for (int r = 0; r < R; ++r) {
          const int64_t s = exact(x.data() + f * J, 0, w, r);
          // Right shifts act on the 64-bit sum and round down, also for negative sums. The left
          // shift is written as a multiplication, because shifting a negative value left is not
          // defined in older C++ standards.
          const int64_t shifted = shift >= 1 ? s >> (shift - 1) : s * (int64_t(1) << (1 - shift));
          // The addition is done unsigned and then cut to 32 bits, so the expected value wraps as
          // the kernel's does and signed overflow is avoided.
          EXPECT_EQ(out[size_t(f) * R + r],
                    int32_t(uint32_t(uint64_t(shifted) + uint64_t(int64_t(bias[size_t(r)])))));
        }
      }
    }
  }
}

TEST(SelKernelsTest, Int32ShiftSelection) {
  // One row, one input: the sum is x * w = 2 * 1000 (rows padded to four,
  // which is also layout 258).
  const std::vector<int16_t> x = {2}, w = {1000, 0, 0, 0};
  const std::vector<int32_t> bias = {7};
  // The extreme cases work out as follows. Shift -3 moves left by four, 2000 * 16 + 7 = 32007.
  // Shift 70 would move right by 69, more than a 64-bit value has, and has to leave only the bias
  // 7.
  struct Case {
    int shift;
    int32_t expected;
  };
  // s = 0 shifts left by one, s = 1 not at all, s = 3 right by two.
  for (const Case& c : {Case{0, 4007}, Case{1, 2007}, Case{3, 507}, Case{-3, 32007}, Case{70, 7}}) {
    SCOPED_TRACE(c.shift);
    // One slot each for the plain kernel, its reference, the layout-selected kernel and its
    // reference, which must agree on the same data.
    int32_t out[4] = {};
    s32_fc_s16(x.data(), w.data(), bias.data(), &out[0], 1, 1, 1, c.shift);
    ref::s32_fc_s16(x.data(), w.data(), bias.data(), &out[1], 1, 1, 1, c.shift);
    ASSERT_TRUE(s32_fc_s16_sel(x.data(), w.data(), bias.data(), &out[2], 1, 1, 1, c.shift, 258, QOR_INT16));
    ASSERT_TRUE(ref::s32_fc_s16_sel(x.data(), w.data(), bias.data(), &out[3], 1, 1, 1, c.shift, 258, QOR_INT16));
    for (int32_t v : out) EXPECT_EQ(v, c.expected);
  }
}

TEST(SelKernelsTest, FcGnUsesOneMatrixAndBiasPerFrame) {
  // Row-padded codes are read as unpadded rows.
  for (const Layout& L : {Layout{258, 1, 1, false}, Layout{261, 1, 1, false}, kRows, k4x4, k4x8, k4x16}) {
    SCOPED_TRACE(L.code);
    // 13 inputs leave a partial group in the interleaved layouts, so their padding is covered as
    // well.
    const int J = 13, R = 8, F = 3;
    std::vector<Weights> ws;
    std::vector<int16_t> packed;
    for (int f = 0; f < F; ++f) {
      ws.push_back(random_weights(R, 1, J));
      // Each matrix is packed on its own and appended, so frame f starts at f times the packed
      // size of one matrix.
      const auto p = pack(L, ws.back());
      packed.insert(packed.end(), p.begin(), p.end());
    }
    const std::vector<int16_t> x = random_s16(size_t(J) * F);
    const std::vector<float> bias = random_f32(size_t(R) * F, 10.0f);
    const float scale = 1.0f / 1024.0f;
    std::vector<float> out(size_t(R) * F, kSentinel), ref_out = out;
    ASSERT_TRUE(f32_fc_gn_s16_sel(x.data(), packed.data(), bias.data(), out.data(), J, R, F, scale,
                                  L.code, QOR_INT16));
    ASSERT_TRUE(ref::f32_fc_gn_s16_sel(x.data(), packed.data(), bias.data(), ref_out.data(), J, R,
                                       F, scale, L.code, QOR_INT16));
    for (int f = 0; f < F; ++f) {
      for (int r = 0; r < R; ++r) {
        const size_t i = size_t(f) * R + r;
        // Both the matrix and the bias move on with the frame: bias[i] has R * F entries here,
        // unlike the R entries shared by all frames in the dense test.
        EXPECT_EQ(out[i], float(exact(x.data() + f * J, 0, ws[size_t(f)], r)) * scale + bias[i]);
        EXPECT_EQ(ref_out[i], out[i]);
      }
    }
  }
}

// Temporal convolution: N taps D apart, every accepted layout.
TEST(SelKernelsTest, TcnMatchesExactSumsForEveryLayout) {
  // Includes 260, which the dense kernel refuses, so the accepted codes differ between kernels.
  const Layout layouts[] = {kPad4, kPad8, kPad12, kPad16, kRows, k4x4, k4x8, k4x12, k4x16};
  struct Shape {
    int N, D, J, R;
  };
  // The strides cover gaps between taps (40 for 20 inputs), taps that touch (16 for 16) and a
  // single tap, for which the stride is 0.
  const Shape shapes[] = {{3, 40, 20, 4}, {2, 16, 16, 8}, {1, 0, 7, 4}, {4, 30, 29, 8}};
  for (const Layout& L : layouts) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE(testing::Message() << "layout " << L.code << " N " << s.N << " J " << s.J);
      const Weights w = random_weights(s.R, s.N, s.J);
      const std::vector<int16_t> packed = pack(L, w);
      // Just long enough for the last tap: three taps 40 apart with 20 inputs each need 2 * 40 +
      // 20 = 100 values.
      const std::vector<int16_t> x = random_s16(size_t((s.N - 1) * s.D + s.J));
      const std::vector<float> bias = random_f32(size_t(s.R), 3.0f);
      const float scale = 1.0f / 4194304.0f;
      std::vector<float> out(size_t(s.R), kSentinel), ref_out = out;
      start_capture();
      ASSERT_TRUE(f32_tcn_s16_sel(x.data(), packed.data(), bias.data(), out.data(), s.N, s.D, s.J,
                                  s.R, scale, L.code, QOR_INT16));
      const std::string log = stop_capture();
      // The row-padded layouts print this mark without a line end, while the interleaved ones stay
      // silent.
      EXPECT_EQ(log, L.height == 1 ? "ds_1" : "");
      start_capture();
      ASSERT_TRUE(ref::f32_tcn_s16_sel(x.data(), packed.data(), bias.data(), ref_out.data(), s.N,
                                       s.D, s.J, s.R, scale, L.code, QOR_INT16));
      // The reference's output is captured only to keep it out of the test output, and its text is
      // not compared.
      stop_capture();
      for (int r = 0; r < s.R; ++r) {
        EXPECT_EQ(out[size_t(r)], float(exact(x.data(), s.D, w, r)) * scale + bias[size_t(r)]) << r;
        EXPECT_EQ(ref_out[size_t(r)], out[size_t(r)]) << r;
      }
    }
  }
}

// 263 to 268 are reported and read as 269; 273 is read as 269 silently.
TEST(SelKernelsTest, TcnReadsOtherInterleavesAsFourRowGroupsOfFour) {
  // J = 10 tells the padded and tight forms apart: 269 stores 12 inputs per row and tap, the tight
  // form only 10. Reading code 273 as tight would therefore take the wrong weights from this
  // stream.
  const int N = 2, D = 12, J = 10, R = 4;
  const Weights w = random_weights(R, N, J);
  const std::vector<int16_t> packed = pack(k4x4, w);
  const std::vector<int16_t> x = random_s16(size_t(N - 1) * D + J);
  const std::vector<float> bias(R, 0.0f);
  std::vector<float> want(R);
  // Code 269 matches the packing, so its result is the one that the other codes must reproduce
  // from the same stream.
  ASSERT_TRUE(f32_tcn_s16_sel(x.data(), packed.data(), bias.data(), want.data(), N, D, J, R, 1.0f,
                              269, QOR_INT16));
  for (uint16_t code : {263, 265, 268, 273}) {
    SCOPED_TRACE(code);
    std::vector<float> out(R, kSentinel);
    start_capture();
    ASSERT_TRUE(f32_tcn_s16_sel(x.data(), packed.data(), bias.data(), out.data(), N, D, J, R, 1.0f,
                                code, QOR_INT16));
    const std::string log = stop_capture();
    // The notice only reports the code. The call still returns true and computes, which sets it
    // apart from the refusals tested below.
    EXPECT_EQ(log, code == 273 ? "" : "not support layout " + std::to_string(code) + "\n");
    EXPECT_EQ(out, want);
  }
}

TEST(SelKernelsTest, ConvMatchesExactSumsForEveryLayout) {
  // The only test against exact sums that covers the two-row layouts and the tight one.
  const Layout layouts[] = {kPad4, kPad8, kPad16, kRows, k2x4, k2x8, k2x16,
                            k4x4, k4x8, k4x16, k4x4Tight};
  struct Shape {
    int J, D, C, P;
  };
  // P positions start D inputs apart, so with J = 5 and D = 3 neighbouring windows overlap by two.
  // With J = 3 the tight layout has no full group at all and consists of leftovers only.
  const Shape shapes[] = {{5, 3, 4, 3}, {48, 16, 8, 2}, {22, 7, 12, 4}, {3, 1, 4, 5}, {64, 64, 16, 1}};
  for (const Layout& L : layouts) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE(testing::Message() << "layout " << L.code << " J " << s.J << " C " << s.C);
      const Weights w = random_weights(s.C, 1, s.J);
      const std::vector<int16_t> packed = pack(L, w);
      SelLayout how;
      ASSERT_EQ(sel_layout(SelKernel::Conv, L.code, &how), SelUse::Accept);
      // The tight form differs from the padded one here: for J = 5 and C = 4, code 273 takes 20
      // weights and code 269 takes 32.
      ASSERT_EQ(sel_weight_count(how, s.C, 1, s.J), packed.size());
      // Ends with the last window: J = 5, D = 3 and P = 3 need 2 * 3 + 5 = 11 values.
      const std::vector<int16_t> x = random_s16(size_t(s.P - 1) * s.D + s.J);
      const std::vector<float> bias = random_f32(size_t(s.C), 8.0f);
      const float scale = 1.0f / 8388608.0f;
      std::vector<float> out(size_t(s.C) * s.P, kSentinel), ref_out = out;
      ASSERT_TRUE(f32_conv_s16_sel(x.data(), packed.data(), bias.data(), out.data(), s.J, s.D, s.C,
                                   s.P, scale, L.code, QOR_INT16));
      ASSERT_TRUE(ref::f32_conv_s16_sel(x.data(), packed.data(), bias.data(), ref_out.data(), s.J,
                                        s.D, s.C, s.P, scale, L.code, QOR_INT16));
      for (int p = 0; p < s.P; ++p) {
        for (int c = 0; c < s.C; ++c) {
          const size_t i = size_t(p) * s.C + c;
          // All positions use the same weights and biases, and only the start of the input window
          // moves.
          EXPECT_EQ(out[i], float(exact(x.data() + p * s.D, 0, w, c)) * scale + bias[size_t(c)]) << i;
          EXPECT_EQ(ref_out[i], out[i]) << i;
        }
      }
    }
  }
}

// Float inputs: each row summed in lanes k % g, group after group, then the
// lanes halved pairwise.
TEST(SelKernelsTest, ConvF32SumsInGroupLanes) {
  for (const Layout& L : {k4x4, k4x8, k4x16, k4x4Tight}) {
    // With J = 11 and J = 35 the last group is partial, and with J = 4 the wider layouts have
    // nothing but a partial group.
    for (int J : {4, 11, 16, 35}) {
      SCOPED_TRACE(testing::Message() << "layout " << L.code << " J " << J);
      const int C = 8, P = 3, D = 5;
      const Weights w = random_weights(C, 1, J);
      const std::vector<int16_t> packed = pack(L, w);
      const std::vector<float> x = random_f32(size_t(P - 1) * D + J, 2.0f);
      const std::vector<float> bias = random_f32(C, 1.0f);
      const float scale = 1.0f / 32768.0f;
      std::vector<float> out(size_t(C) * P, kSentinel), ref_out = out;
      ASSERT_TRUE(f32_conv_f32_sel(x.data(), packed.data(), bias.data(), out.data(), J, D, C, P,
                                   scale, L.code, QOR_INT16));
      ASSERT_TRUE(ref::f32_conv_f32_sel(x.data(), packed.data(), bias.data(), ref_out.data(), J, D,
                                        C, P, scale, L.code, QOR_INT16));
      // Compares bytes, which is stricter than ==, since it also tells 0.0 from -0.0.
      EXPECT_EQ(std::memcmp(out.data(), ref_out.data(), out.size() * sizeof(float)), 0);
      const int g = L.group;
      for (int p = 0; p < P; ++p) {
        for (int c = 0; c < C; ++c) {
          // Sized for the widest group, 16. Narrower layouts use only the first g lanes.
          float lanes[16] = {};
          for (int k = 0; k < J; ++k) {
            // The product is rounded to float before it is added. Fusing the two steps would round
            // once and could change the last bits, and the comparison below allows no difference.
            const float prod = x[size_t(p * D + k)] * float(w.at(c, 0, k));
            lanes[k % g] += prod;
          }
          // For g = 4 this first adds lane 2 to lane 0 and lane 3 to lane 1, then lane 1 to lane
          // 0. Float addition depends on order, so a plain left-to-right sum might not match.
          for (int n = g / 2; n >= 1; n /= 2) {
            for (int i = 0; i < n; ++i) lanes[i] += lanes[i + n];
          }
          EXPECT_EQ(out[size_t(p) * C + c], lanes[0] * scale + bias[size_t(c)]) << p << "," << c;
        }
      }
    }
  }
}

// J = 5 with layout 258 occupies 8 weights per row, 262 exactly 5.
TEST(SelKernelsTest, RowPaddingOfFiveInputs) {
  SelLayout how;
  ASSERT_EQ(sel_layout(SelKernel::Fc, 258, &how), SelUse::Accept);
  EXPECT_EQ(sel_row_stride(how, 5), 8);
  // Three rows of eight weights, padding included.
  EXPECT_EQ(sel_weight_count(how, 3, 1, 5), 24u);
  ASSERT_EQ(sel_layout(SelKernel::Fc, 262, &how), SelUse::Accept);
  EXPECT_EQ(sel_row_stride(how, 5), 5);
  const std::vector<int16_t> x = {1, 2, 3, 4, 5};
  // Row 0 is five ones and three zeros of padding, and row 1 starts at index 8. Read with a stride
  // of 5, row 1 would pick up the one at index 8 as its fourth weight and give 4 instead of 1.
  const std::vector<int16_t> w258 = {1, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  // The same two rows without padding, so row 1 starts at index 5.
  const std::vector<int16_t> w262 = {1, 1, 1, 1, 1, 1, 0, 0, 0, 0};
  const std::vector<float> bias = {0, 0};
  float out[2];
  ASSERT_TRUE(f32_fc_s16_sel(x.data(), w258.data(), bias.data(), out, 5, 2, 1, 1.0f, 258, QOR_INT16));
  EXPECT_EQ(out[0], 15.0f);
  EXPECT_EQ(out[1], 1.0f);
  ASSERT_TRUE(f32_fc_s16_sel(x.data(), w262.data(), bias.data(), out, 5, 2, 1, 1.0f, 262, QOR_INT16));
  EXPECT_EQ(out[0], 15.0f);
  EXPECT_EQ(out[1], 1.0f);
}

// Sums beyond 32 bits stay exact: 4096 products of the largest magnitude,
// and pairs of (-32768)^2 whose pair sum is 2^31.
TEST(SelKernelsTest, LargeSumsAreExact) {
  struct Case {
    int16_t value;
    // The value squared, widened to 64 bits so that multiplying it by J cannot overflow.
    int64_t product;
  };
  for (const Case& c : {Case{32767, 32767 * 32767}, Case{-32768, int64_t(1) << 30}}) {
    for (const Layout& L : {kPad16, k4x4, k4x16, kRows}) {
      SCOPED_TRACE(testing::Message() << "value " << c.value << " layout " << L.code);
      // For -32768 the sum is 2^30 * 4096 = 2^42, far past int32, so a kernel that gathered it in
      // 32 bits would lose the upper part.
      const int J = 4096, R = 4;
      const Weights w{R, 1, J, std::vector<int16_t>(size_t(R) * J, c.value)};
      const std::vector<int16_t> packed = pack(L, w);
      const std::vector<int16_t> x(J, c.value);
      const std::vector<int32_t> ibias(R, 0);
      const std::vector<float> bias(R, 0.0f);
      std::vector<int32_t> iout(R);
      std::vector<float> out(R);
      // Shift 13 moves the sum right by 12, which undoes the factor 4096 and leaves the single
      // product, 2^30 for -32768. The result fits int32 again although the sum did not.
      ASSERT_TRUE(s32_fc_s16_sel(x.data(), packed.data(), ibias.data(), iout.data(), J, R, 1, 13,
                                 L.code, QOR_INT16));
      ASSERT_TRUE(f32_fc_s16_sel(x.data(), packed.data(), bias.data(), out.data(), J, R, 1, 1.0f,
                                 L.code, QOR_INT16));
      const int64_t sum = c.product * J;  // beyond int32
      for (int r = 0; r < R; ++r) {
        EXPECT_EQ(iout[size_t(r)], int32_t(sum >> 12));
        // The sum is converted to float once at the end. Rounding partial sums on the way could
        // give another value.
        EXPECT_EQ(out[size_t(r)], float(sum));
      }
    }
  }
}

// Refusals print their reason and write nothing.
TEST(SelKernelsTest, RefusedDtypesLayoutsAndRowCounts) {
  const std::vector<int16_t> x(64, 1), w(1024, 1);
  const std::vector<float> bias(16, 0.0f);
  struct Case {
    const char* what;
    uint16_t layout, dtype;
    int rows;
    const char* message;
  };
  // Apart from the field under test the arguments are acceptable: 16 inputs, one frame, and four
  // rows unless the row count is what is refused.
  const Case cases[] = {
      {"int8 weights", 269, QOR_INT8, 4, "not support weight_dtype QOR_INT8\n"},
      {"float weights", 269, QOR_FP32, 4, "op f32_fc_s16_sel invalid weight dtype 403\n"},
      {"layout 260", 260, QOR_INT16, 4, "not support layout 260\n"},
      {"two-row layout", 264, QOR_INT16, 4, "not support layout 264\n"},
      {"layout 273", 273, QOR_INT16, 4, "not support layout 273\n"},
      {"six rows of a four-row layout", 269, QOR_INT16, 6,
       "op f32_fc_s16_sel rows 6 not a multiple of 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> out(16, kSentinel);
    start_capture();
    EXPECT_FALSE(f32_fc_s16_sel(x.data(), w.data(), bias.data(), out.data(), 16, c.rows, 1, 1.0f,
                                c.layout, c.dtype));
    EXPECT_FALSE(ref::f32_fc_s16_sel(x.data(), w.data(), bias.data(), out.data(), 16, c.rows, 1,
                                     1.0f, c.layout, c.dtype));
    const std::string log = stop_capture();
    // The message appears twice because the kernel and its reference each print it once, in the
    // same words.
    EXPECT_EQ(log, std::string(c.message) + c.message);
    // Checks the whole buffer, not just the rows asked for, so a partial write before the refusal
    // would be found.
    for (float v : out) EXPECT_EQ(v, kSentinel);
  }
  // The float-input convolution takes only the four-row layouts; the
  // two-row convolution needs pairs of channels.
  std::vector<float> out(64, kSentinel);
  const std::vector<float> xf(64, 1.0f);
  start_capture();
  EXPECT_FALSE(f32_conv_f32_sel(xf.data(), w.data(), bias.data(), out.data(), 8, 8, 4, 1, 1.0f, 271, QOR_INT16));
  EXPECT_FALSE(f32_conv_s16_sel(x.data(), w.data(), bias.data(), out.data(), 8, 8, 3, 1, 1.0f, 265, QOR_INT16));
  // Both calls were captured together, so this also fixes the order and that neither of them
  // prints anything more.
  EXPECT_EQ(stop_capture(), "not support layout 271\nop f32_conv_s16_sel rows 3 not a multiple of 2\n");
  for (float v : out) EXPECT_EQ(v, kSentinel);
}

TEST(SelKernelsTest, ConvRowPaddedReportsChannelCountsOtherThanFours) {
  // Three channels are not a multiple of four, but row-padded rows stand alone, so the kernel
  // reports the count and still computes.
  const int J = 4, D = 4, C = 3, P = 2;
  const Weights w = random_weights(C, 1, J);
  const std::vector<int16_t> packed = pack(kPad4, w);
  const std::vector<int16_t> x = random_s16(size_t(P - 1) * D + J);
  const std::vector<float> bias(C, 0.0f);
  std::vector<float> out(size_t(C) * P);
  start_capture();
  ASSERT_TRUE(f32_conv_s16_sel(x.data(), packed.data(), bias.data(), out.data(), J, D, C, P, 1.0f,
                               258, QOR_INT16));
  // A single call with two positions prints the notice twice, and both lines are expected.
  EXPECT_EQ(stop_capture(), "f32_conv_s16 out_chan 3 !=4x\nf32_conv_s16 out_chan 3 !=4x\n");
}

TEST(SelKernelsTest, EightBitWeightsCountTimes256) {
  for (int J : {5, 16, 40}) {
    SCOPED_TRACE(J);
    // Rows are padded to 16 weights: 5 takes 16, 16 takes 16 and 40 takes 48.
    const int R = 3, F = 2, stride = (J + 15) / 16 * 16;
    // Starts at zero, so the padding after each row stays zero when the loop fills in the first J
    // weights.
    std::vector<int8_t> w(size_t(R) * stride, 0);
    for (int r = 0; r < R; ++r) {
      for (int k = 0; k < J; ++k) w[size_t(r) * stride + k] = int8_t(rng());
    }
    const std::vector<int16_t> x = random_s16(size_t(J) * F);
    const std::vector<float> bias = random_f32(R, 1.0f);
    const float scale = 1.0f / 1073741824.0f;
    std::vector<float> out(size_t(R) * F), ref_out(out.size());
    start_capture();
    f32_fc_s16_8bit(x.data(), w.data(), bias.data(), out.data(), J, R, F, scale);
    ref::f32_fc_s16_8bit(x.data(), w.data(), bias.data(), ref_out.data(), J, R, F, scale);
    const std::string log = stop_capture();
    // One notice from the kernel and one from its reference.
    EXPECT_EQ(zm2test::count_of(log, "for not compatible datashuffle option\n"), 2);
    EXPECT_EQ(out, ref_out);
    for (int f = 0; f < F; ++f) {
      for (int r = 0; r < R; ++r) {
        int64_t s = 0;
        // Scaling by 256 puts an 8-bit weight in the int16 range, so -128 acts as -32768. The
        // factor belongs to the sum itself and not to the scale argument.
        for (int k = 0; k < J; ++k) s += int64_t(x[size_t(f * J + k)]) * w[size_t(r) * stride + k] * 256;
        EXPECT_EQ(out[size_t(f) * R + r], float(s) * scale + bias[size_t(r)]);
      }
    }
  }
}

TEST(SelKernelsTest, OffsetMultiplyAdd) {
  // Lengths below eight, exactly eight, and eight with a remainder of five.
  for (int n : {1, 8, 13}) {
    std::vector<int16_t> x = random_s16(size_t(n)), w = random_s16(size_t(n));
    // Together with the offset below, the first element gives (-32768 - 32767) * -32768 =
    // 2147450880, just under the int32 limit of 2147483647.
    x[0] = -32768;
    w[0] = -32768;
    const int16_t o = 32767;  // (x - o) * w at its largest: 65535 * 32768
    const std::vector<float> base = random_f32(size_t(n), 4.0f);
    // The static_cast matters: out(size_t(n)) would be parsed as the declaration of a function
    // with a parameter n, not as a vector of n elements.
    std::vector<float> out(static_cast<size_t>(n)), ref_out(static_cast<size_t>(n));
    f32_offset_madd_s16(x.data(), o, w.data(), base.data(), out.data(), n, 0.5f);
    ref::f32_offset_madd_s16(x.data(), o, w.data(), base.data(), ref_out.data(), n, 0.5f);
    EXPECT_EQ(out, ref_out);
    for (int i = 0; i < n; ++i) {
      // The difference needs 17 bits, so it is formed in 64 bits here. Wrapping it to int16 would
      // spoil the first element.
      EXPECT_EQ(out[size_t(i)], float((int64_t(x[size_t(i)]) - o) * w[size_t(i)]) * 0.5f + base[size_t(i)]);
    }
  }
}

}  // namespace
}  // namespace znn
