// Dense operators in one-layer graphs against float references computed
// here: fc, fc_gn, lstm, the grouped forms and xcorr.
#include "op_test_util.h"

namespace zm2test {
namespace {

constexpr uint16_t kOpFc = 6, kOpLstm = 5, kOpGroupFc = 11, kOpGroupGlu = 12, kOpXcorr = 18,
                   kOpGroupFcT = 21, kOpGroupMask = 22, kOpAdd = 15, kOpFcGn = 118;

// Gives the reference activation in double for a single output value. An afun without its own
// case, 0 included, falls to the default and returns y unchanged. Softmax needs a whole row, so
// its test computes the reference by itself. Only prelu reads alpha, so callers may pass any value
// for the other functions.
double activate(uint16_t afun, double y, double alpha) {
  switch (afun) {
    case znn::kAfunRelu: return std::max(0.0, y);
    case znn::kAfunSigm: return sigmoid(y);
    case znn::kAfunTanh: return std::tanh(y);
    // The slope applies to negative inputs only: with alpha 0.1, -2 becomes -0.2 while 2 stays 2.
    case znn::kAfunPrelu: return y >= 0 ? y : alpha * y;
    default: return y;
  }
}

// One row of the table describes one graph. The layout decides which packing helper lays out the
// weights, and out_dtype decides both how the result is read back and the unit in which tol
// counts.
struct FcCase {
  const char* what;
  int n_in, n_out, rows;
  uint16_t layout;  // 0: plain
  bool int8;
  uint16_t afun;
  uint16_t out_dtype;
  double tol;  // int16: steps of the output's fixed point; fp32: absolute
};

// Each case builds a graph with a single layer, runs it once on random data and recomputes every
// output in double. The reference works from the unpacked matrix, so a mistake in how a layout is
// packed or read shows up as a wrong sum.
TEST(FcTest, MatchesFloatReference) {
  const FcCase cases[] = {
      {"plain, int16 out", 20, 7, 3, 0, false, 0, kS16, 1},
      {"plain, relu", 33, 8, 1, 0, false, znn::kAfunRelu, kS16, 1},
      {"plain, fp32 out", 16, 5, 2, 0, false, 0, kF32, 1e-4},
      {"layout 269, sigmoid", 13, 8, 2, 269, false, znn::kAfunSigm, kS16, 3},
      {"layout 272, tanh", 40, 4, 1, 272, false, znn::kAfunTanh, kF32, 5e-4},
      {"layout 258", 5, 3, 2, 258, false, 0, kF32, 1e-5},
      {"layout 262", 9, 5, 3, 262, false, znn::kAfunRelu, kF32, 1e-5},
      {"int8 weights", 20, 6, 2, 0, true, 0, kF32, 1e-4},
      {"one input per row", 1, 9, 2, 0, false, 0, kS16, 1},
      {"prelu", 16, 4, 2, 0, false, znn::kAfunPrelu, kS16, 1},
  };
  for (const FcCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int qx = 0, qw = 0;
    // Sigmoid and tanh stay within -1 to 1, which qscale 0 covers. The other cases get qscale 3,
    // which reaches from -8 to just under 8 at a step of 1/4096.
    const int qo = (c.afun == znn::kAfunSigm || c.afun == znn::kAfunTanh) ? 0 : 3;
    const auto W = random_matrix(c.n_out, c.n_in, -12000, 12000);
    std::vector<std::vector<int8_t>> W8(size_t(c.n_out), std::vector<int8_t>(size_t(c.n_in)));
    for (auto& row : W8) {
      // The cast keeps the low byte of the random number, so the weights span the whole int8
      // range, -128 included.
      for (auto& v : row) v = int8_t(test_rng()());
    }
    const auto x = random_s16(size_t(c.n_in) * c.rows);
    const auto bias = random_f32(size_t(c.n_out), -0.5f, 0.5f);
    const auto alpha = random_f32(size_t(c.n_out), 0.05f, 0.3f);

    Net net;
    const int in = net.input(kS16, int16_t(qx), uint32_t(c.n_in * c.rows));
    const int out = net.output(c.out_dtype, int16_t(qo), uint32_t(c.n_out * c.rows));
    int w0;
    if (c.int8) {
      std::vector<int8_t> packed;
      for (const auto& row : W8) {
        // Int8 rows are zero-padded to a multiple of 16 values. With n_in = 20 the width is (20 +
        // 15) / 16 * 16 = 32, so 12 zeros follow each row and the next row starts at a multiple of
        // 16.
        for (int k = 0; k < (c.n_in + 15) / 16 * 16; ++k) packed.push_back(k < c.n_in ? row[size_t(k)] : 0);
      }
      w0 = net.weight_raw(QOR_INT8, int16_t(qw), packed);
    } else if (c.n_in == 1) {
      // With a single input each row is one weight, and the rows are stored back to back without
      // padding: 9 outputs take 9 values.
      std::vector<int16_t> v;
      for (const auto& row : W) v.push_back(row[0]);
      w0 = net.weight_s16(v, int16_t(qw));
    } else if (c.layout == 0) {
      w0 = net.weight_s16(pack_plain(W, c.n_in), int16_t(qw));
    } else if (c.layout < 269) {
      // Of the layouts below 269, only 258 asks for rows padded to 4. The others pass 1, which
      // leaves the row width as it is.
      const int pad = c.layout == 258 ? 4 : 1;
      w0 = net.weight_s16(pack_rows(W, c.n_in, pad), int16_t(qw), c.layout);
    } else {
      // Both layouts here interleave four rows and differ in the column block, 4 for 269 and 16
      // for 272. The n_out of such a case must be a multiple of 4, because the graph refuses other
      // row counts.
      w0 = net.weight_s16(pack_four_row(W, c.n_in, c.layout == 269 ? 4 : 16), int16_t(qw), c.layout);
    }
    // The layer receives only the index of its first weight and a count, so the matrix, the bias
    // and the optional alpha must be added one after another in this order.
    net.weight_f32(bias);
    if (c.afun == znn::kAfunPrelu) net.weight_f32(alpha);
    // The weight count must agree with what was added above: 3 when prelu brings its alpha vector,
    // otherwise 2. Passing c.afun last is what selects the activation.
    net.layer(kOpFc, {uint16_t(c.n_in), uint16_t(c.n_out), uint16_t(c.rows)},
              {Net::whole(in, c.n_in * c.rows), Net::whole(out, c.n_out * c.rows)}, w0,
              c.afun == znn::kAfunPrelu ? 3 : 2, c.afun);
    NetRun run(net);
    ASSERT_TRUE(run.ok()) << run.graph.log;
    run.set(0, x);
    ASSERT_EQ(run.step(), 1) << run.graph.run_log;

    std::vector<double> want;
    for (int r = 0; r < c.rows; ++r) {
      for (int j = 0; j < c.n_out; ++j) {
        double s = 0;
        for (int k = 0; k < c.n_in; ++k) {
          // An int8 weight counts as the high byte of an int16 one, so 64 becomes 16384 and, at
          // qscale 0, stands for 0.5.
          const double wv = c.int8 ? W8[size_t(j)][size_t(k)] * 256.0 : W[size_t(j)][size_t(k)];
          s += real_of(x[size_t(r * c.n_in + k)], qx) * std::ldexp(wv, qw - 15);
        }
        // The bias is added before the activation, and alpha is indexed by output, not by row, so
        // every row uses the same slopes. The values are pushed row by row, in the order in which
        // the output tensor is compared.
        want.push_back(activate(c.afun, s + bias[size_t(j)], alpha[size_t(j)]));
      }
    }
    if (c.out_dtype == kS16) {
      expect_s16_near(run.out<int16_t>(0, want.size()), want, qo, c.tol, c.what);
    } else {
      expect_f32_near(run.out<float>(0, want.size()), want, c.tol, c.what);
    }
  }
}

// Softmax rows follow the output's shape: shape [1, 8] is one row of 8.
TEST(FcTest, SoftmaxNormalisesRowsOfTheOutputShape) {
  const int n_in = 10, n_out = 8;
  const auto W = random_matrix(n_out, n_in, -8000, 8000);
  const auto x = random_s16(size_t(n_in));
  Net net;
  const int in = net.input(kS16, 0, n_in);
  const int out = net.output(kF32, 0, n_out, {1, 8, 1, 1});
  const int w0 = net.weight_s16(pack_plain(W, n_in), 0);
  // A zero bias lets the reference below leave the bias out.
  net.weight_f32(std::vector<float>(n_out, 0.0f));
  net.layer(kOpFc, {n_in, n_out, 1}, {Net::whole(in, n_in), Net::whole(out, n_out)}, w0, 2, znn::kAfunSoftmax);
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  run.set(0, x);
  ASSERT_EQ(run.step(), 1);
  std::vector<double> e;
  double sum = 0;
  for (int j = 0; j < n_out; ++j) {
    double s = 0;
    for (int k = 0; k < n_in; ++k) s += real_of(x[size_t(k)], 0) * real_of(W[size_t(j)][size_t(k)], 0);
    // The exponent needs no shift by the row's maximum: ten inputs of at most 1 in size times
    // weights of at most 8000 / 32768 keep s within about 2.44 either way.
    e.push_back(std::exp(s));
    sum += e.back();
  }
  for (double& v : e) v /= sum;
  expect_f32_near(run.out<float>(0, n_out), e, 1e-6, "softmax");
}

// Kernels that would not compute are refused when the graph is made; every
// run then fails with the status instead of converting stale scratch.
TEST(FcTest, RefusedKernelsFailTheGraph) {
  // weights counts the elements of the weight tensor, not its bytes. message is matched as a
  // substring of the creation log, so other text may surround it.
  struct Case {
    const char* what;
    int n_in, n_out, rows;
    uint16_t op, layout, dtype;
    size_t weights;
    const char* message;
  };
  // Sizes are picked so that the intended rule is broken. Six rows come with 6 * 16 = 96 weights,
  // enough in number, yet 6 is not a multiple of 4. With n_in = 20 the layer needs at least 4 * 20
  // = 80 weights and gets 64. Three rows of 16 need 48 inputs and get 16.
  const Case cases[] = {
      {"layout beyond 511", 16, 4, 1, kOpFc, 600, kS16, 64, "invalid layout 600"},
      {"layout 260", 16, 4, 1, kOpFc, 260, kS16, 64, "not support layout 260\n"},
      {"six rows of a four-row layout", 16, 6, 1, kOpFc, 269, kS16, 96,
       "op f32_fc_s16_sel rows 6 not a multiple of 4\n"},
      {"float weights", 16, 4, 1, kOpFc, 269, kF32, 64, "op f32_fc_s16_sel invalid weight dtype 403\n"},
      {"weights too short", 20, 4, 1, kOpFc, 0, kS16, 64, "op_fc_init.L0 error, weights[0] size is out of range!"},
      {"input too short", 16, 4, 3, kOpFc, 0, kS16, 64, "op_fc_init.L0 error, input size is out of range!"},
      {"fc_gn plain layout", 16, 4, 1, kOpFcGn, 0, kS16, 64, "not support invalid layout 0 in layer L0"},
      {"fc_gn int8", 16, 4, 1, kOpFcGn, 269, QOR_INT8, 64, "not support int8 fc in layer op_fc_gn_run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Net net;
    // The input keeps 16 values whatever the case says, and that is what makes the three-row case
    // too short. The case with 20 inputs is short here as well, but the message it expects is the
    // one about its weights.
    const int in = net.input(kS16, 0, 16);
    const int out = net.output(kS16, 0, uint32_t(c.n_out * c.rows));
    // The high byte of a dtype is its element size in bytes, so the buffer fits the tensor for
    // each dtype in the table.
    std::vector<uint8_t> wbytes(c.weights * (c.dtype >> 8), 0);
    // The call goes to the underlying writer because the typed helpers would fix the dtype, while
    // these cases need to combine any dtype with any layout.
    const int w0 = net.w.weight("w", c.dtype, 0, {uint16_t(c.weights), 1, 1, 1}, wbytes, c.layout);
    // fc_gn has a bias for each frame, so the bias is sized n_out * rows and is long enough for
    // both operators. A refusal is then not caused by the bias.
    net.weight_f32(std::vector<float>(size_t(c.n_out * c.rows), 0.0f));
    net.layer(c.op, {uint16_t(c.n_in), uint16_t(c.n_out), uint16_t(c.rows)},
              {Net::whole(in, 16), Net::whole(out, c.n_out * c.rows)}, w0, 2);
    NetRun run(net);
    EXPECT_EQ(run.graph.state(), kZnnErrUnsupported);
    EXPECT_TRUE(contains(run.graph.log, c.message)) << run.graph.log;
    run.set(0, std::vector<int16_t>(16, 1));
    // The step must return the creation status even though its input has been set.
    EXPECT_EQ(run.step(), kZnnErrUnsupported);
  }
}

// Unlike fc, where all rows share one matrix, fc_gn pairs frame f of the input with matrix f and
// with its own slice of the bias. The random matrices differ, so using the wrong one for a frame
// changes the result.
TEST(FcGnTest, EachFrameUsesItsOwnMatrix) {
  const int n_in = 12, n_out = 4, rows = 3;
  std::vector<std::vector<std::vector<int16_t>>> W;
  std::vector<int16_t> packed;
  for (int f = 0; f < rows; ++f) {
    W.push_back(random_matrix(n_out, n_in, -16000, 16000));
    // Each frame's matrix is packed by itself and then appended, so matrix f begins at f times the
    // size of one packed matrix.
    const auto p = pack_four_row(W.back(), n_in, 4);
    packed.insert(packed.end(), p.begin(), p.end());
  }
  const auto bias = random_f32(size_t(n_out * rows), -1.0f, 1.0f);
  const auto x = random_s16(size_t(n_in * rows));
  Net net;
  const int in = net.input(kS16, 0, n_in * rows);
  const int out = net.output(kS16, 3, n_out * rows);
  const int w0 = net.weight_s16(packed, 0, 269);
  net.weight_f32(bias);
  net.layer(kOpFcGn, {n_in, n_out, rows}, {Net::whole(in, n_in * rows), Net::whole(out, n_out * rows)}, w0, 2);
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  run.set(0, x);
  ASSERT_EQ(run.step(), 1);
  std::vector<double> want;
  for (int f = 0; f < rows; ++f) {
    for (int j = 0; j < n_out; ++j) {
      // The bias is laid out frame by frame: output 1 of frame 2 reads element 2 * 4 + 1 = 9.
      double s = bias[size_t(f * n_out + j)];
      for (int k = 0; k < n_in; ++k) s += real_of(x[size_t(f * n_in + k)], 0) * real_of(W[size_t(f)][size_t(j)][size_t(k)], 0);
      want.push_back(s);
    }
  }
  expect_s16_near(run.out<int16_t>(0, want.size()), want, 3, 1, "fc_gn");
}

// One LSTM step per run; the cell state tensor and the hidden output carry
// the recurrence.
TEST(LstmTest, StepsFollowTheFloatReference) {
  const int n_in = 20, H = 8, frames = 5;
  // Both matrices hold four blocks of H rows, in the order input gate, candidate, forget gate,
  // output gate. With H = 8 the forget gate takes rows 16 to 23. The bias follows the same order.
  const auto Wx = random_matrix(4 * H, n_in, -8000, 8000);
  const auto Wh = random_matrix(4 * H, H, -8000, 8000);
  const auto bias = random_f32(size_t(4 * H), -0.5f, 0.5f);
  Net net;
  const int in = net.input(kS16, 0, n_in);
  const int h = net.output(kS16, 0, H);
  const int c = net.output(kF32, 0, H);
  const int w0 = net.weight_s16(pack_plain(Wx, n_in), 0);
  net.weight_s16(pack_plain(Wh, H), 0);
  net.weight_f32(bias);
  // The layer links the cell before the hidden output, but results are read back in the order in
  // which net.output was called, so hidden is output 0 and cell is output 1.
  net.layer(kOpLstm, {n_in, H}, {Net::whole(in, n_in), Net::whole(c, H), Net::whole(h, H)}, w0, 3);
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;

  // The reference starts from zeros, as the graph's state tensors must on the first step.
  std::vector<double> cell(H, 0.0), hidden(H, 0.0);
  for (int t = 0; t < frames; ++t) {
    SCOPED_TRACE(t);
    const auto x = random_s16(size_t(n_in));
    run.set(0, x);
    ASSERT_EQ(run.step(), 1);
    std::vector<double> z(size_t(4 * H));
    // All 4 * H sums are finished before any state changes, so every gate sees the hidden values
    // of the previous step.
    for (int j = 0; j < 4 * H; ++j) {
      double s = bias[size_t(j)];
      for (int k = 0; k < n_in; ++k) s += real_of(x[size_t(k)], 0) * real_of(Wx[size_t(j)][size_t(k)], 0);
      for (int k = 0; k < H; ++k) s += hidden[size_t(k)] * real_of(Wh[size_t(j)][size_t(k)], 0);
      z[size_t(j)] = s;
    }
    for (int k = 0; k < H; ++k) {
      const double i = sigmoid(z[size_t(k)]), g = std::tanh(z[size_t(H + k)]);
      const double f = sigmoid(z[size_t(2 * H + k)]), o = sigmoid(z[size_t(3 * H + k)]);
      // From a zeroed state the first cell is i * g.
      cell[size_t(k)] = cell[size_t(k)] * f + i * g;
      // The hidden value uses the cell just updated, not the one from the previous step, so the
      // cell line has to come first.
      hidden[size_t(k)] = o * std::tanh(cell[size_t(k)]);
    }
    // The reference cell is carried on in double and never reset from the graph, so small errors
    // add up over the five frames and the tolerance has to leave room for them.
    expect_f32_near(run.out<float>(1, H), cell, 2e-3, "cell");
    const auto got = run.out<int16_t>(0, H);
    // Sixteen steps at qscale 0 are 16 / 32768, about 0.0005.
    expect_s16_near(got, hidden, 0, 16, "hidden");
    hidden = reals(got, 0);  // the graph's own h(t-1) feeds the next step
  }
}

// Group sizes that are not multiples of 8 are read through zero padding: a
// non-finite value in the next group does not reach this group's outputs.
TEST(GroupFcTest, GroupsReadOnlyTheirOwnInputs) {
  const int unit = 4, n_out = 6;
  const std::vector<uint32_t> table = {5, 2, 3};  // n = 20, 8, 12; m = 24, 8, 16
  std::vector<float> W, bias, x;
  std::vector<std::vector<std::vector<float>>> Wg;
  for (uint32_t t : table) {
    const int n = unit * int(t), m = (n + 7) / 8 * 8;
    std::vector<std::vector<float>> rows(n_out);
    for (auto& r : rows) r = random_f32(size_t(n), -1.0f, 1.0f);
    Wg.push_back(rows);
    // Only the weights are padded to 8 columns. The inputs below are appended without gaps, so
    // group 0 has 24 weight columns but just 20 values in x.
    const auto p = pack_plain(rows, n, 1, 8);
    EXPECT_EQ(p.size(), size_t(m) * n_out);
    W.insert(W.end(), p.begin(), p.end());
    const auto b = random_f32(n_out, -0.5f, 0.5f);
    bias.insert(bias.end(), b.begin(), b.end());
    const auto xs = random_f32(size_t(n), -1.0f, 1.0f);
    x.insert(x.end(), xs.begin(), xs.end());
  }
  // The groups start at 0, 20 and 28 in x. If group 0 read its 24 columns straight from x, it
  // would multiply x[21] by a padding weight of 0, and infinity times 0 is NaN, which would spoil
  // all its sums.
  x[21] = INFINITY;  // inside group 1
  Net net;
  const int in = net.input(kF32, 0, uint32_t(x.size()));
  const int out = net.output(kS16, 4, 3 * n_out);
  const int w0 = net.weight_f32(W);
  net.weight_f32(bias);
  // The table holds uint32 counts. The tensor is declared kF32 only for its four-byte elements,
  // and the bits are stored as they are, without conversion to float.
  net.weight_raw(kF32, 0, table);
  net.layer(kOpGroupFc, {unit, n_out, 3}, {Net::whole(in, int(x.size())), Net::whole(out, 3 * n_out)}, w0, 3);
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  run.set(0, x);
  ASSERT_EQ(run.step(), 1);
  const auto got = run.out<int16_t>(0, 3 * n_out);
  size_t first = 0;
  for (size_t g = 0; g < table.size(); ++g) {
    const size_t n = unit * table[g];
    // Group 1 contains the infinity, so its outputs have no finite reference and are not compared.
    if (g != 1) {
      std::vector<double> want;
      for (int j = 0; j < n_out; ++j) {
        double s = bias[g * n_out + size_t(j)];
        for (size_t k = 0; k < n; ++k) s += double(x[first + k]) * Wg[g][size_t(j)][k];
        want.push_back(s);
      }
      expect_s16_near(std::vector<int16_t>(got.begin() + long(g * n_out), got.begin() + long((g + 1) * n_out)),
                      want, 4, 1, "group");
    }
    // The offset must also move past the skipped group, or group 2 would be compared against
    // inputs that start at 20 instead of 28.
    first += n;
  }
}

// Transposed groups: the columns past each group's inputs are zero even
// when the scratch holds NaN from an earlier layer.
TEST(GroupFcTTest, TransposedGroupsIgnoreStaleScratch) {
  const int n_out = 4, rows = 3;
  const std::vector<uint32_t> table = {5, 8};
  Net net;
  // This input is created first, so it is input 0 and x is input 1. In the same way sink is output
  // 0 and the result is output 1.
  const int nan_in = net.input(kF32, 0, 1024);
  std::vector<float> x, W, bias;
  std::vector<std::vector<std::vector<float>>> Wg;
  for (uint32_t n : table) {
    std::vector<std::vector<float>> r(n_out);
    for (auto& row : r) row = random_f32(n, -1.0f, 1.0f);
    Wg.push_back(r);
    // Group 0 is padded from 5 to 8 weight columns, while group 1 already has 8. The three extra
    // weights are zero, but zero times a leftover NaN is still NaN, so the matching scratch
    // columns have to be cleared.
    const auto p = pack_plain(r, int(n), 1, 8);
    W.insert(W.end(), p.begin(), p.end());
    const auto b = random_f32(n_out, -0.5f, 0.5f);
    bias.insert(bias.end(), b.begin(), b.end());
    const auto xs = random_f32(size_t(n) * rows, -1.0f, 1.0f);
    x.insert(x.end(), xs.begin(), xs.end());
  }
  const int in = net.input(kF32, 0, uint32_t(x.size()));
  const int sink = net.output(kF32, 0, 1024);
  const int out = net.output(kS16, 4, uint32_t(n_out * rows * 2));
  const int w0 = net.weight_f32(W);
  net.weight_f32(bias);
  net.weight_raw(kF32, 0, table);
  // The add layer leaves NaN in the scratch the next layer reuses.
  net.layer(kOpAdd, {1024}, {Net::whole(nan_in, 1024), Net::whole(sink, 1024)});
  net.layer(kOpGroupFcT, {1, n_out, 2, rows}, {Net::whole(in, int(x.size())), Net::whole(out, n_out * rows * 2)},
            w0, 3);
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  run.set(0, std::vector<float>(1024, NAN));
  run.set(1, x);
  ASSERT_EQ(run.step(), 1);
  std::vector<double> want;
  size_t first = 0;
  for (size_t g = 0; g < table.size(); ++g) {
    const size_t n = table[g];
    for (int k = 0; k < rows; ++k) {
      for (int j = 0; j < n_out; ++j) {
        double s = bias[g * n_out + size_t(j)];
        // Within a group the rows vary fastest: value c of row k sits at first + c * rows + k. In
        // group 0, value 2 of row 1 is x[2 * 3 + 1] = x[7], and group 1 begins at 5 * 3 = 15.
        for (size_t c = 0; c < n; ++c) s += double(x[first + c * rows + size_t(k)]) * Wg[g][size_t(j)][c];
        // Results run by group, then row, then output, so the last of the 24 values is (1 * 3 + 2)
        // * 4 + 3 = 23.
        want.push_back(s);
      }
    }
    first += n * rows;
  }
  expect_s16_near(run.out<int16_t>(1, want.size()), want, 4, 1, "group_fc_t");
}

// group_glu and group_mask: dense, tanh (int16 at Q0), dense, gated by (or
// mapped through) a sigmoid.
struct GluCase {
  const char* what;
  uint16_t op;
  int rows;
};

// The same reference serves both operators. They share the first dense layer and the tanh and part
// only at the second layer, whose width, activation and place in the output depend on mask.
TEST(GroupGluTest, GatedGroupsFollowTheFloatReference) {
  for (const GluCase& c : {GluCase{"group_glu", kOpGroupGlu, 1}, GluCase{"group_mask", kOpGroupMask, 2}}) {
    SCOPED_TRACE(c.what);
    const bool mask = c.op == kOpGroupMask;
    const int n_in = 16, hidden = 16, unit = mask ? 1 : 2, factor = 32;
    const std::vector<uint32_t> table = {3, 2};
    std::vector<int16_t> W1, W2;
    std::vector<float> b1, b2;
    std::vector<std::vector<std::vector<int16_t>>> W1g, W2g;
    for (uint32_t t : table) {
      // glu needs two outputs for each result, n values followed by n gates. With unit 2 and table
      // {3, 2} that makes 12 and 8 rows, while the mask needs only 3 and 2.
      const int n = unit * int(t), outs = mask ? n : 2 * n;
      W1g.push_back(random_matrix(hidden, n_in, -6000, 6000));
      W2g.push_back(random_matrix(outs, hidden, -8000, 8000));
      auto p1 = pack_plain(W1g.back(), n_in), p2 = pack_plain(W2g.back(), hidden);
      W1.insert(W1.end(), p1.begin(), p1.end());
      W2.insert(W2.end(), p2.begin(), p2.end());
      auto r1 = random_f32(hidden, -0.3f, 0.3f), r2 = random_f32(size_t(outs), -0.3f, 0.3f);
      b1.insert(b1.end(), r1.begin(), r1.end());
      b2.insert(b2.end(), r2.begin(), r2.end());
    }
    const auto x = random_s16(size_t(n_in * c.rows) * table.size());
    // Mask rows are 161 values apart although the two groups fill just the first 5 of each. glu
    // packs its 2 * 5 = 10 results without gaps.
    const int out_len = mask ? 161 * c.rows : unit * 5;
    Net net;
    const int in = net.input(kS16, 0, uint32_t(x.size()));
    const int out = net.output(kF32, 0, uint32_t(out_len));
    const int w0 = net.weight_s16(W1, 0);
    net.weight_f32(b1);
    net.weight_s16(W2, 0);
    net.weight_f32(b2);
    net.weight_raw(kF32, 0, table);
    // The last entry is the number of groups and has to match the size of table. Only group_mask
    // takes a row count after it.
    std::vector<uint16_t> params = {n_in, hidden, uint16_t(unit), factor, 2};
    if (mask) params.push_back(uint16_t(c.rows));
    net.layer(c.op, params, {Net::whole(in, int(x.size())), Net::whole(out, out_len)}, w0, 5);
    NetRun run(net);
    ASSERT_TRUE(run.ok()) << run.graph.log;
    run.set(0, x);
    ASSERT_EQ(run.step(), 1);
    const auto got = run.out<float>(0, size_t(out_len));
    size_t column = 0;
    for (size_t g = 0; g < table.size(); ++g) {
      const int n = unit * int(table[g]);
      for (int j = 0; j < c.rows; ++j) {
        // Inputs are ordered by group first and then by row: group 1, row 1 starts at (1 * 2 + 1)
        // * 16 = 48.
        const int16_t* xr = x.data() + (g * c.rows + size_t(j)) * n_in;
        std::vector<double> th(hidden);
        for (int h = 0; h < hidden; ++h) {
          double s = b1[g * hidden + size_t(h)];
          for (int k = 0; k < n_in; ++k) s += real_of(xr[k], 0) * real_of(W1g[g][size_t(h)][size_t(k)], 0);
          // Rounding to 1/32768 imitates the int16 tanh that feeds the second layer. The sum stays
          // within about 3.3, so tanh remains below 1 and the rounded value does not reach 32768,
          // which int16 cannot hold.
          th[size_t(h)] = std::round(std::tanh(s) * 32768.0) / 32768.0;
        }
        const int outs = mask ? n : 2 * n;
        std::vector<double> r(static_cast<size_t>(outs));
        for (int o = 0; o < outs; ++o) {
          // Group 1's bias starts after that of group 0, at 3 for the mask and at 2 * 2 * 3 = 12
          // for glu. The expression handles two groups only; a longer table would need a running
          // offset.
          double s = b2[(g == 0 ? 0 : size_t(mask ? unit * table[0] : 2 * unit * table[0])) + size_t(o)];
          for (int h = 0; h < hidden; ++h) s += th[size_t(h)] * real_of(W2g[g][size_t(o)][size_t(h)], 0);
          r[size_t(o)] = s;
        }
        for (int k = 0; k < n; ++k) {
          const double want = mask ? sigmoid(r[size_t(k)]) : r[size_t(k)] * sigmoid(r[size_t(n + k)]);
          // For the mask, group 1 of row 1 starts at 161 + 3 = 164. For glu there is only one row,
          // so j is not needed and group 1 starts at 6.
          const size_t at = mask ? size_t(j) * 161 + column + size_t(k) : column + size_t(k);
          EXPECT_NEAR(got[at], want, 2e-3) << "group " << g << " row " << j << " value " << k;
        }
      }
      column += size_t(n);
    }
  }
}

TEST(XcorrTest, CosineSimilarityOfRows) {
  const int width = 16, rows = 3;
  auto m = random_f32(size_t(width * rows), -1.0f, 1.0f);
  const auto v = random_f32(width, -1.0f, 1.0f);
  // A row exactly opposite to v has cosine -1, which is -32768 at qscale 0 and fits int16, so the
  // end of the test can demand that exact value.
  for (int k = 0; k < width; ++k) m[size_t(k)] = -v[size_t(k)];  // row 0 opposite to v
  Net net;
  const int a = net.input(kF32, 0, uint32_t(m.size()));
  const int b = net.input(kF32, 0, width);
  const int out = net.output(kS16, 0, rows);
  net.layer(kOpXcorr, {width, rows}, {Net::whole(a, int(m.size())), Net::whole(b, width), Net::whole(out, rows)});
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  run.set(0, m);
  run.set(1, v);
  ASSERT_EQ(run.step(), 1);
  std::vector<double> want;
  for (int r = 0; r < rows; ++r) {
    double dot = 0, nr = 0, nv = 0;
    for (int k = 0; k < width; ++k) {
      dot += double(m[size_t(r * width + k)]) * v[size_t(k)];
      nr += double(m[size_t(r * width + k)]) * m[size_t(r * width + k)];
      nv += double(v[size_t(k)]) * v[size_t(k)];
    }
    // Dividing by both norms makes the result independent of the lengths of the row and of v. It
    // is computed in double so that its own rounding is negligible next to the two steps allowed.
    want.push_back(dot / std::sqrt(nr * nv));
  }
  const auto got = run.out<int16_t>(0, rows);
  expect_s16_near(got, want, 0, 2, "xcorr");
  EXPECT_EQ(got[0], -32768);
}

TEST(XcorrTest, Int16InputsTakeOneRow) {
  for (int rows : {1, 2}) {
    SCOPED_TRACE(rows);
    const int width = 8;
    Net net;
    // The two inputs differ by three qscales, so one raw step of b is worth eight of a.
    const int a = net.input(kS16, 2, width * rows);
    const int b = net.input(kS16, 5, width);
    const int out = net.output(kS16, 0, rows);
    net.layer(kOpXcorr, {width, uint16_t(rows)},
              {Net::whole(a, width * rows), Net::whole(b, width), Net::whole(out, rows)});
    NetRun run(net);
    if (rows > 1) {
      // Only one row is converted into scratch; more would be read past it.
      EXPECT_EQ(run.graph.state(), kZnnErrUnsupported);
      EXPECT_TRUE(contains(run.graph.log, "row count of int16 inputs is out of range")) << run.graph.log;
      continue;
    }
    ASSERT_TRUE(run.ok()) << run.graph.log;
    // The same vector at two qscales: cosine just under 1, saturated.
    std::vector<int16_t> va = {800, -1600, 2400, 80, 0, -8, 400, 1200}, vb;
    // Every entry of va is a multiple of 8, so the division is exact and both vectors stand for
    // the same real values: 800 at qscale 2 equals 100 at qscale 5.
    for (int16_t s : va) vb.push_back(int16_t(s / 8));
    run.set(0, va);
    run.set(1, vb);
    ASSERT_EQ(run.step(), 1);
    EXPECT_EQ(run.out<int16_t>(0, 1)[0], 32767);
  }
}

}  // namespace
}  // namespace zm2test
