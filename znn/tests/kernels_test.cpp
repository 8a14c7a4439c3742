// Plain-layout kernels against a reference computed here from plain weight
// matrices: lane-wise single-precision accumulation of exact pair sums, as the
// kernels define them (the final sum over lanes may differ in order, hence
// a tolerance), and against their scalar reference bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "op_test_util.h"
#include "znn/kernels.h"

namespace znn {
namespace {

using Matrix = std::vector<std::vector<int16_t>>;  // [output][tap * row_len + k]

// Feeds every random helper below. The seed is fixed, but the state carries over from test to
// test, so the data of a test depends on the draws made before it.
std::mt19937 rng(42);

// Both limits are inclusive, so the default range can give -32768, the value with the largest
// products.
std::vector<int16_t> random_s16(size_t n, int lo = -32768, int hi = 32767) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<int16_t> v(n);
  for (auto& x : v) x = int16_t(d(rng));
  return v;
}

std::vector<float> random_f32(size_t n, float range = 1.0f) {
  std::uniform_real_distribution<float> d(-range, range);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

Matrix random_matrix(int n_out, int len) {
  // Written with static_cast because m(size_t(n_out)) would declare a function. With n_out = 0 the
  // matrix is simply empty.
  Matrix m(static_cast<size_t>(n_out));
  for (auto& row : m) row = random_s16(size_t(len));
  return m;
}

// One output the way the kernels define it: per chunk of 16 (of each
// tap), eight exact pair sums added to single-precision lanes.
double lanes_dot(const int16_t* x, int taps, int tap_stride, int row_len, int chunks_per_tap,
                 const std::vector<int16_t>& w, double* magnitude) {
  // Single precision on purpose: the rounding of each addition is part of what the kernels define,
  // so a double here would give a different reference.
  float lanes[8] = {};
  for (int t = 0; t < taps; ++t) {
    for (int k = 0; k < chunks_per_tap; ++k) {
      for (int l = 0; l < 8; ++l) {
        int64_t pair = 0;
        for (int h = 0; h < 2; ++h) {
          // Lane l of chunk k takes columns k * 16 + 2 * l and the one after it. For k = 1 and l =
          // 2 these are columns 20 and 21.
          const int col = k * 16 + 2 * l + h;
          // Columns past the row are padding and count as zero. With 20 inputs in two chunks,
          // columns 20 to 31 are skipped, so neither x nor w is read there. The weights here are
          // unpadded, hence the step of row_len per tap.
          if (col < row_len) pair += int64_t(x[t * tap_stride + col]) * w[size_t(t * row_len + col)];
        }
        // The pair sum is exact up to this point and is rounded once, when it becomes a float.
        lanes[l] += float(pair);
      }
    }
  }
  // Adding the lanes in double makes their order matter far less, so what is left to tolerate is
  // the kernel's own order.
  double sum = 0;
  *magnitude = 0;
  for (float v : lanes) {
    sum += v;
    *magnitude += std::fabs(v);
  }
  return sum;
}

void expect_close(float got, double want, double magnitude, const char* what, size_t index) {
  // The tolerance grows with the size of the lanes and not with the result, because large lanes of
  // opposite sign can cancel to a small sum and still leave their rounding error. The tiny
  // constant keeps it above zero when all lanes are zero.
  const double tol = 2e-6 * magnitude + 1e-30;
  EXPECT_NEAR(got, want, tol) << what << " at " << index;
}

void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // Has to stop here on a mismatch, because memcmp reads a.size() elements from both vectors.
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

// Marks outputs that a kernel has not written.
constexpr float kSentinel = -12345.0f;

struct FcCase {
  int n_in, n_out, rows;
};

TEST(PlainKernelsTest, FcS16) {
  // Mixes input counts on and off a multiple of 16 with output and row counts that leave different
  // remainders, including 1, so that whole groups and leftovers are both covered.
  const FcCase cases[] = {{20, 7, 3}, {16, 4, 1}, {1, 1, 1}, {33, 5, 4}, {8, 3, 2},
                          {257, 256, 2}, {40, 9, 5}, {64, 2, 1}};
  for (const FcCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n_in << "x" << c.n_out << " rows " << c.rows);
    // Rounded up, because a partial chunk counts in this kernel: 20 inputs take 2 chunks and 257
    // take 17.
    const int chunks = (c.n_in + 15) / 16;
    const Matrix w = random_matrix(c.n_out, c.n_in);
    const std::vector<int16_t> packed = zm2test::pack_plain(w, c.n_in);
    ASSERT_EQ(packed.size(), size_t(c.n_out) * chunks * 16) << "rows padded to whole chunks";
    const std::vector<int16_t> x = random_s16(size_t(c.n_in) * c.rows);
    const std::vector<float> bias = random_f32(size_t(c.n_out), 100.0f);
    const float scale = 1.0f / 1048576.0f;
    std::vector<float> out(size_t(c.n_out) * c.rows, kSentinel), ref_out = out;
    f32_fc_s16(x.data(), packed.data(), bias.data(), out.data(), c.n_in, c.n_out, c.rows, scale);
    ref::f32_fc_s16(x.data(), packed.data(), bias.data(), ref_out.data(), c.n_in, c.n_out, c.rows, scale);
    expect_same_bits(out, ref_out);
    for (int r = 0; r < c.rows; ++r) {
      for (int j = 0; j < c.n_out; ++j) {
        double mag;
        const double s = lanes_dot(x.data() + r * c.n_in, 1, 0, c.n_in, chunks, w[size_t(j)], &mag);
        // The error bound has to include the bias, since adding it rounds at the size of the
        // larger of the two values.
        expect_close(out[size_t(r * c.n_out + j)], s * scale + bias[size_t(j)],
                     mag * scale + std::fabs(bias[size_t(j)]), "fc", size_t(r * c.n_out + j));
      }
    }
  }
}

// Four values of -32768 in a pair sum to 2^31, one beyond int32: the sum must
// still be exact.
TEST(PlainKernelsTest, FcS16ExtremePairsAreExact) {
  const int n_in = 32, n_out = 5, rows = 3;
  const Matrix w(n_out, std::vector<int16_t>(n_in, -32768));
  const std::vector<int16_t> packed = zm2test::pack_plain(w, n_in);
  const std::vector<int16_t> x(size_t(n_in) * rows, -32768);
  const std::vector<float> bias(n_out, 0.0f);
  std::vector<float> out(size_t(n_out) * rows), ref_out(out.size());
  const float scale = 1.0f / 1073741824.0f;  // 2^-30: each product is 1.0
  f32_fc_s16(x.data(), packed.data(), bias.data(), out.data(), n_in, n_out, rows, scale);
  ref::f32_fc_s16(x.data(), packed.data(), bias.data(), ref_out.data(), n_in, n_out, rows, scale);
  for (size_t i = 0; i < out.size(); ++i) {
    // Each output adds 32 products of 2^30, and the scale turns each of them into 1.0. Every step
    // is exact in float, so no tolerance is needed.
    EXPECT_EQ(out[i], 32.0f) << i;
    EXPECT_EQ(ref_out[i], 32.0f) << i;
  }
}

TEST(PlainKernelsTest, Conv1S16UsesWholeChunksOnly) {
  struct Case {
    int len, step, n_out, rows;
  };
  for (const Case& c : {Case{40, 8, 6, 4}, Case{32, 32, 3, 2}, Case{16, 1, 4, 5}, Case{47, 16, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << "len " << c.len << " n_out " << c.n_out);
    // Rounded down, unlike in the dense test: 47 inputs give two chunks, and the last 15 inputs
    // are ignored.
    const int chunks = c.len / 16;
    const int used = chunks * 16;  // a partial last chunk does not contribute
    const Matrix w = random_matrix(c.n_out, used);
    const std::vector<int16_t> packed = zm2test::pack_plain(w, used);
    // Random values also fill the ignored tail of each window, so a kernel that used them would
    // give a different result. Windows may overlap, as with a length of 40 and a step of 8.
    const std::vector<int16_t> x = random_s16(size_t((c.rows - 1) * c.step + c.len));
    const std::vector<float> bias = random_f32(size_t(c.n_out));
    const float scale = 1.0f / 65536.0f;
    std::vector<float> out(size_t(c.n_out) * c.rows, kSentinel), ref_out = out;
    f32_conv1_s16(x.data(), packed.data(), bias.data(), out.data(), c.len, c.step, c.n_out, c.rows, scale);
    ref::f32_conv1_s16(x.data(), packed.data(), bias.data(), ref_out.data(), c.len, c.step, c.n_out,
                       c.rows, scale);
    expect_same_bits(out, ref_out);
    for (int r = 0; r < c.rows; ++r) {
      for (int j = 0; j < c.n_out; ++j) {
        double mag;
        const double s = lanes_dot(x.data() + r * c.step, 1, 0, used, chunks, w[size_t(j)], &mag);
        expect_close(out[size_t(r * c.n_out + j)], s * scale + bias[size_t(j)],
                     mag * scale + std::fabs(bias[size_t(j)]), "conv1", size_t(r * c.n_out + j));
      }
    }
  }
}

TEST(PlainKernelsTest, TcnS16WritesWholeGroupsOfFour) {
  struct Case {
    int taps, tap_stride, n_in, n_out;
  };
  for (const Case& c : {Case{3, 40, 20, 6}, Case{2, 16, 16, 8}, Case{5, 64, 64, 4}, Case{1, 0, 9, 3}}) {
    SCOPED_TRACE(testing::Message() << "taps " << c.taps << " n_in " << c.n_in << " n_out " << c.n_out);
    const int chunks = (c.n_in + 15) / 16;
    // Only whole groups of four are written: 6 outputs give 4, and 3 outputs give none, so in the
    // last case the weights are empty and all of out must stay at the sentinel.
    const int fours = c.n_out / 4 * 4;
    const Matrix w = random_matrix(fours, c.taps * c.n_in);
    const std::vector<int16_t> packed = zm2test::pack_plain(w, c.n_in, c.taps, 16);
    // Reaches exactly to the end of the last tap, for example 2 * 40 + 20 = 100 values for three
    // taps of 20 inputs.
    const std::vector<int16_t> x = random_s16(size_t((c.taps - 1) * c.tap_stride + c.n_in));
    const std::vector<float> bias = random_f32(size_t(c.n_out));
    const float scale = 1.0f / 4194304.0f;
    std::vector<float> out(size_t(c.n_out), kSentinel), ref_out = out;
    f32_tcn_s16(x.data(), packed.data(), bias.data(), out.data(), c.taps, c.tap_stride, c.n_in, c.n_out, scale);
    ref::f32_tcn_s16(x.data(), packed.data(), bias.data(), ref_out.data(), c.taps, c.tap_stride, c.n_in,
                     c.n_out, scale);
    expect_same_bits(out, ref_out);
    for (int j = 0; j < c.n_out; ++j) {
      // These outputs have no row in w, so the check must come before w is indexed.
      if (j >= fours) {
        EXPECT_EQ(out[size_t(j)], kSentinel) << "outputs past the last group stay unwritten";
        continue;
      }
      double mag;
      const double s = lanes_dot(x.data(), c.taps, c.tap_stride, c.n_in, chunks, w[size_t(j)], &mag);
      expect_close(out[size_t(j)], s * scale + bias[size_t(j)], mag * scale + std::fabs(bias[size_t(j)]),
                   "tcn", size_t(j));
    }
  }
}

TEST(PlainKernelsTest, Cnn2S16) {
  struct Case {
    int tap_len, taps, pos_stride, tap_stride, n_out, positions;
  };
  for (const Case& c : {Case{32, 3, 16, 64, 7, 3}, Case{16, 1, 16, 0, 4, 2}, Case{40, 2, 8, 48, 2, 4}}) {
    SCOPED_TRACE(testing::Message() << "tap_len " << c.tap_len << " taps " << c.taps);
    // A partial chunk at the end of each tap is dropped, so a tap length of 40 uses 32 inputs. The
    // weights are made for those 32 only.
    const int chunks = c.tap_len / 16;
    const int used = chunks * 16;
    const Matrix w = random_matrix(c.n_out, c.taps * used);
    const std::vector<int16_t> packed = zm2test::pack_plain(w, used, c.taps, 16);
    const std::vector<int16_t> x =
        random_s16(size_t((c.positions - 1) * c.pos_stride + (c.taps - 1) * c.tap_stride + c.tap_len));
    const std::vector<float> bias = random_f32(size_t(c.n_out));
    const float scale = 1.0f / 8388608.0f;
    std::vector<float> out(size_t(c.n_out) * c.positions, kSentinel), ref_out = out;
    f32_cnn2_s16(x.data(), packed.data(), bias.data(), out.data(), c.tap_len, c.taps, c.pos_stride,
                 c.tap_stride, c.n_out, c.positions, scale);
    ref::f32_cnn2_s16(x.data(), packed.data(), bias.data(), ref_out.data(), c.tap_len, c.taps,
                      c.pos_stride, c.tap_stride, c.n_out, c.positions, scale);
    expect_same_bits(out, ref_out);
    for (int p = 0; p < c.positions; ++p) {
      for (int j = 0; j < c.n_out; ++j) {
        // Moving to another position shifts the whole window by pos_stride, while the taps inside
        // it stay tap_stride apart. The weights are the same at each position.
        double mag;
        const double s =
            lanes_dot(x.data() + p * c.pos_stride, c.taps, c.tap_stride, used, chunks, w[size_t(j)], &mag);
        expect_close(out[size_t(p * c.n_out + j)], s * scale + bias[size_t(j)],
                     mag * scale + std::fabs(bias[size_t(j)]), "cnn2", size_t(p * c.n_out + j));
      }
    }
  }
}

TEST(PlainKernelsTest, Cnn2hS16Depthwise) {
  struct Case {
    int taps_in, taps_out, pos_stride, tap_stride, channels, positions;
  };
  // 24 channels need a second block that is half full, 16 fill one block exactly, and 5 leave most
  // of a single block as padding.
  for (const Case& c : {Case{3, 2, 24, 96, 24, 3}, Case{1, 1, 16, 0, 16, 2}, Case{2, 3, 5, 40, 5, 2}}) {
    SCOPED_TRACE(testing::Message() << "channels " << c.channels);
    // W[c][a][b], packed per block of 16 channels, per a, per b.
    std::vector<std::vector<int16_t>> w(size_t(c.channels));
    for (auto& row : w) row = random_s16(size_t(c.taps_out * c.taps_in));
    std::vector<int16_t> packed;
    for (int c0 = 0; c0 < c.channels; c0 += 16) {
      for (int a = 0; a < c.taps_out; ++a) {
        for (int b = 0; b < c.taps_in; ++b) {
          // The 16 channels of a block lie side by side for each tap, so the channel varies
          // fastest, then b, then a, then the block.
          for (int l = 0; l < 16; ++l) {
            const int ch = c0 + l;
            // Lanes past the last channel get zero weights. With 24 channels these are lanes 8 to
            // 15 of the second block.
            packed.push_back(ch < c.channels ? w[size_t(ch)][size_t(a * c.taps_in + b)] : int16_t(0));
          }
        }
      }
    }
    const std::vector<int16_t> x = random_s16(size_t((c.positions - 1) * c.pos_stride +
                                                     (c.taps_out - 1) * c.tap_stride +
                                                     (c.taps_in - 1) * c.channels + c.channels));
    const std::vector<float> bias = random_f32(size_t(c.channels));
    const float scale = 1.0f / 1048576.0f;
    std::vector<float> out(size_t(c.channels) * c.positions, kSentinel), ref_out = out;
    f32_cnn2h_s16(x.data(), packed.data(), bias.data(), out.data(), c.taps_in, c.taps_out, c.pos_stride,
                  c.tap_stride, c.channels, c.positions, scale);
    ref::f32_cnn2h_s16(x.data(), packed.data(), bias.data(), ref_out.data(), c.taps_in, c.taps_out,
                       c.pos_stride, c.tap_stride, c.channels, c.positions, scale);
    expect_same_bits(out, ref_out);
    for (int p = 0; p < c.positions; ++p) {
      for (int ch = 0; ch < c.channels; ++ch) {
        // Each product is exact and added to its channel's lane in tap order.
        float acc = 0;
        for (int a = 0; a < c.taps_out; ++a) {
          for (int b = 0; b < c.taps_in; ++b) {
            // The channels of one input tap are stored together, so the next b is c.channels
            // further on, while a moves by tap_stride.
            const int16_t xv = x[size_t(p * c.pos_stride + a * c.tap_stride + b * c.channels + ch)];
            // The product is at most 2^30 in size and fits int32. It is rounded when it becomes a
            // float, and again when it is added.
            acc += float(int32_t(xv) * w[size_t(ch)][size_t(a * c.taps_in + b)]);
          }
        }
        // Each channel has a single lane, so no sum over lanes could differ in order, and exact
        // equality holds, unlike in the tests above.
        EXPECT_EQ(out[size_t(p * c.channels + ch)], acc * scale + bias[size_t(ch)]) << p << "," << ch;
      }
    }
  }
}

TEST(PlainKernelsTest, Fc1S16) {
  // Output counts of one, just below eight, exactly eight, and two eights with three left over.
  for (int n_out : {1, 7, 8, 19}) {
    const std::vector<int16_t> w = random_s16(size_t(n_out));
    const std::vector<float> bias = random_f32(size_t(n_out));
    // The largest input magnitude: times a weight of -32768 it gives 2^30, which the scale turns
    // into 1.0.
    const int16_t x0 = -32768;
    const float scale = 1.0f / 1073741824.0f;
    std::vector<float> out(static_cast<size_t>(n_out)), ref_out(out.size());
    f32_fc1_s16(x0, w.data(), bias.data(), out.data(), n_out, scale);
    ref::f32_fc1_s16(x0, w.data(), bias.data(), ref_out.data(), n_out, scale);
    expect_same_bits(out, ref_out);
    for (int j = 0; j < n_out; ++j) {
      EXPECT_EQ(out[size_t(j)], float(int32_t(x0) * w[size_t(j)]) * scale + bias[size_t(j)]) << j;
    }
  }
}

TEST(PlainKernelsTest, FcF32) {
  const FcCase cases[] = {{16, 7, 3}, {20, 5, 2}, {8, 1, 1}, {256, 257, 2}, {7, 4, 2}};
  for (const FcCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n_in << "x" << c.n_out << " rows " << c.rows);
    // Float chunks hold eight values, and a partial one is dropped: 20 inputs use 16. With 7
    // inputs there are no chunks, so the output is the bias alone.
    const int chunks = c.n_in / 8;
    std::vector<std::vector<float>> w(size_t(c.n_out));
    for (auto& row : w) row = random_f32(size_t(chunks * 8));
    const std::vector<float> packed = zm2test::pack_plain(w, chunks * 8, 1, 8);
    const std::vector<float> x = random_f32(size_t(c.n_in) * c.rows, 4.0f);
    const std::vector<float> bias = random_f32(size_t(c.n_out));
    std::vector<float> out(size_t(c.n_out) * c.rows, kSentinel), ref_out = out;
    f32_fc_f32(x.data(), packed.data(), bias.data(), out.data(), c.n_in, c.n_out, c.rows);
    ref::f32_fc_f32(x.data(), packed.data(), bias.data(), ref_out.data(), c.n_in, c.n_out, c.rows);
    expect_same_bits(out, ref_out);
    for (int r = 0; r < c.rows; ++r) {
      for (int j = 0; j < c.n_out; ++j) {
        float lanes[8] = {};
        for (int k = 0; k < chunks * 8; ++k) {
          // Kept in its own variable so that the product is rounded before the addition.
          float prod = x[size_t(r * c.n_in + k)] * w[size_t(j)][size_t(k)];
          lanes[k % 8] += prod;
        }
        double sum = 0, mag = 0;
        for (float v : lanes) {
          sum += v;
          // Collects the lane sizes for the tolerance, as lanes_dot does for the int16 kernels.
          mag += std::fabs(v);
        }
        expect_close(out[size_t(r * c.n_out + j)], sum + bias[size_t(j)], mag + std::fabs(bias[size_t(j)]),
                     "fc_f32", size_t(r * c.n_out + j));
      }
    }
  }
}

TEST(PlainKernelsTest, CosSimUsesWholeChunksOfEight) {
  // Of the 12 values per row only the first 8 are compared, but the rows still lie 12 apart.
  const int width = 12, count = 3;
  std::vector<float> v = random_f32(width);
  std::vector<float> rows = random_f32(size_t(width) * count);
  for (int i = 8; i < width; ++i) v[size_t(i)] = 1e6f;  // past the last whole chunk: ignored
  // Makes the expected similarity of row 0 equal to 1, which the last check relies on.
  for (int k = 0; k < 8; ++k) rows[size_t(k)] = v[size_t(k)];  // row 0 equals v
  std::vector<float> out(count), ref_out(count);
  f32_cos_sim(rows.data(), v.data(), out.data(), width, count);
  ref::f32_cos_sim(rows.data(), v.data(), ref_out.data(), width, count);
  expect_same_bits(out, ref_out);
  for (int i = 0; i < count; ++i) {
    double dot = 0, nr = 0, nv = 0;
    for (int k = 0; k < 8; ++k) {
      dot += double(v[size_t(k)]) * rows[size_t(i * width + k)];
      nr += double(rows[size_t(i * width + k)]) * rows[size_t(i * width + k)];
      nv += double(v[size_t(k)]) * v[size_t(k)];
    }
    // The 1e-7 is added to each squared length before the root, which keeps the divisor above zero
    // even for a row of zeros.
    EXPECT_NEAR(out[size_t(i)], dot / std::sqrt((nr + 1e-7) * (nv + 1e-7)), 1e-5) << i;
  }
  // Equal vectors give nv / (nv + 1e-7), slightly below 1, so a small tolerance is needed. The
  // huge values past element 8 in v would pull the result far from 1 if they counted.
  EXPECT_NEAR(out[0], 1.0f, 1e-6f) << "row 0 equals v over the used elements";
}

}  // namespace
}  // namespace znn
