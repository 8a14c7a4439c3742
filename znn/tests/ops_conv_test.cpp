// Convolution operators in small graphs against float references computed
// here: conv1 (plain and selected layouts, joined inputs), cnn2 and cnn2h
// over frame histories, tcn and btnk across frames.
#include <deque>

#include "op_test_util.h"

namespace zm2test {
namespace {

// Operator codes, given to Net::layer as its first argument. The tests below share one path: pack
// random weights for the layout, build a small net, load it in a NetRun, feed the ports, step, and
// compare with a double-precision reference computed from the unpacked weights. Since the
// reference never reads the packed data, a packing order that differs from what the operator reads
// shows up as wrong outputs.
constexpr uint16_t kOpConv1 = 2, kOpTcn = 4, kOpCnn2 = 17, kOpCnn2h = 23, kOpBtnk = 27;

// Reference activation, applied to the finished sum with its bias. A code other than these three,
// 0 included, leaves the value linear.
double act(uint16_t afun, double y) {
  if (afun == znn::kAfunRelu) return std::max(0.0, y);
  if (afun == znn::kAfunSigm) return sigmoid(y);
  if (afun == znn::kAfunTanh) return std::tanh(y);
  return y;
}

// Four-row interleave with taps: per block of four rows, per tap, per group.
std::vector<int16_t> pack_four_row_taps(const std::vector<std::vector<int16_t>>& w, int taps, int J, int g) {
  std::vector<int16_t> out;
  const int groups = (J + g - 1) / g;
  // Only full blocks of four rows are emitted, so a remainder would be dropped without notice;
  // callers pass a row count that is a multiple of four.
  for (size_t b = 0; b + 4 <= w.size(); b += 4) {
    for (int t = 0; t < taps; ++t) {
      for (int grp = 0; grp < groups; ++grp) {
        for (size_t r = b; r < b + 4; ++r) {
          for (int i = 0; i < g; ++i) {
            const int k = grp * g + i;
            // Source rows hold their taps back to back without padding, hence t * J + k, while the
            // packed form pads per tap. With J = 10 and g = 4 there are three groups, so each row
            // gives 12 values per tap, the last two zero.
            out.push_back(k < J ? w[r][size_t(t * J + k)] : int16_t(0));
          }
        }
      }
    }
  }
  return out;
}

// One conv1 geometry. `len` is the window length in input values and `stride` counts rows of C
// values. `tol` is in fixed-point steps for int16 outputs but an absolute difference for fp32
// ones.
struct Conv1Case {
  const char* what;
  int C, n_out, rows, len, stride;
  uint16_t layout;
  uint16_t in_dtype, out_dtype, afun;
  double tol;
};

// Output row r is n_out dot products over the window that starts r * step values into the input.
// The table varies layout, data types and activation, while the reference loop stays the same for
// all cases.
TEST(Conv1Test, WindowsFollowTheFloatReference) {
  const Conv1Case cases[] = {
      {"plain, partial chunk ignored", 4, 6, 5, 40, 2, 0, kS16, kS16, 0, 1},
      {"plain, fp32 output", 4, 5, 3, 32, 1, 0, kS16, kF32, 0, 1e-4},
      {"plain, sigmoid", 8, 4, 3, 16, 1, 0, kS16, kS16, znn::kAfunSigm, 3},
      {"layout 269", 4, 8, 3, 12, 1, 269, kS16, kF32, 0, 1e-5},
      {"layout 265", 2, 6, 4, 10, 3, 265, kS16, kS16, znn::kAfunRelu, 1},
      {"layout 273, fp32 input", 4, 4, 3, 22, 2, 273, kF32, kF32, 0, 1e-4},
      {"layout 272, fp32 input", 4, 8, 2, 20, 2, 272, kF32, kS16, znn::kAfunTanh, 16},
  };
  for (const Conv1Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int step = c.stride * c.C;
    // The plain layout works on whole chunks of 16, so a window of 40 uses 32 values and ignores
    // the last 8. The weights and the reference are both cut to this length, but the layer is
    // still told the full `len`.
    const int used = c.layout == 0 ? c.len / 16 * 16 : c.len;
    // Exactly enough input for the last window to end on the last value: the first case has step
    // 8, so 4 * 8 + 40 = 72.
    const int in_len = (c.rows - 1) * step + c.len;
    // Qscale 3 gives int16 outputs a range of about -8 to 8, qscale 0 about -1 to 1, which sigmoid
    // and tanh fit. Relu also gets 0, so sums above 1 are expected to saturate; expect_s16_near
    // clamps the reference the same way.
    const int qo = c.afun ? 0 : 3, qw = 0;
    const auto W = random_matrix(c.n_out, used, -10000, 10000);
    const auto bias = random_f32(size_t(c.n_out), -0.5f, 0.5f);
    std::vector<int16_t> packed;
    if (c.layout == 0) {
      packed = pack_plain(W, used);
    } else if (c.layout == 265) {
      // Two-row interleave, groups of 8.
      const int groups = (used + 7) / 8;
      // Rows are taken in pairs without a remainder path, so n_out must be even here. With 10
      // values per window there are two groups, and each row is padded with six zeros to 16.
      for (size_t b = 0; b < W.size(); b += 2) {
        for (int grp = 0; grp < groups; ++grp) {
          for (size_t r = b; r < b + 2; ++r) {
            for (int i = 0; i < 8; ++i) {
              const int k = grp * 8 + i;
              packed.push_back(k < used ? W[r][size_t(k)] : int16_t(0));
            }
          }
        }
      }
    } else if (c.layout == 273) {
      // Layout 273 has no padding: whole groups of four are interleaved across the four rows, and
      // the leftover columns follow. For a window of 22, `full` is 20 and two columns are left per
      // row.
      const int full = used / 4 * 4;
      for (size_t b = 0; b < W.size(); b += 4) {
        for (int grp = 0; grp < full / 4; ++grp) {
          for (size_t r = b; r < b + 4; ++r) {
            for (int i = 0; i < 4; ++i) packed.push_back(W[r][size_t(grp * 4 + i)]);
          }
        }
        // The leftovers come after all groups of this block and stay together per row, so a block
        // takes 4 * 22 = 88 values.
        for (size_t r = b; r < b + 4; ++r) {
          for (int k = full; k < used; ++k) packed.push_back(W[r][size_t(k)]);
        }
      }
    } else {
      // Layouts 269 and 272 differ only in group width, 4 against 16. A window of 20 in layout 272
      // is therefore padded to 32 values per row.
      packed = pack_four_row(W, used, c.layout == 269 ? 4 : 16);
    }
    std::vector<double> x;
    std::vector<int16_t> x16;
    std::vector<float> x32;
    if (c.in_dtype == kS16) {
      x16 = random_s16(size_t(in_len));
      x = reals(x16, 0);
    } else {
      x32 = random_f32(size_t(in_len), -1.0f, 1.0f);
      x.assign(x32.begin(), x32.end());
    }
    Net net;
    const int in = net.input(c.in_dtype, 0, uint32_t(in_len));
    const int out = net.output(c.out_dtype, int16_t(qo), uint32_t(c.n_out * c.rows));
    const int w0 = net.weight_s16(packed, int16_t(qw), c.layout);
    // The bias has to be added right after the packed weights, because the layer names its weights
    // by the first index and a count of two.
    net.weight_f32(bias);
    net.layer(kOpConv1, {uint16_t(c.C), uint16_t(c.n_out), uint16_t(c.rows), 0, uint16_t(c.len), uint16_t(c.stride)},
              {Net::whole(in, in_len), Net::whole(out, c.n_out * c.rows)}, w0, 2, c.afun);
    NetRun run(net);
    ASSERT_TRUE(run.ok()) << run.graph.log;
    if (c.in_dtype == kS16) {
      run.set(0, x16);
    } else {
      run.set(0, x32);
    }
    ASSERT_EQ(run.step(), 1) << run.graph.run_log;
    std::vector<double> want;
    for (int r = 0; r < c.rows; ++r) {
      for (int j = 0; j < c.n_out; ++j) {
        double s = bias[size_t(j)];
        // Uses `used`, not `len`, so the columns the plain layout ignores stay out of the sum.
        for (int k = 0; k < used; ++k) s += x[size_t(r * step + k)] * real_of(W[size_t(j)][size_t(k)], qw);
        want.push_back(act(c.afun, s));
      }
    }
    if (c.out_dtype == kS16) {
      expect_s16_near(run.out<int16_t>(0, want.size()), want, qo, c.tol, c.what);
    } else {
      expect_f32_near(run.out<float>(0, want.size()), want, c.tol, c.what);
    }
  }
}

// Several inputs are joined row by row: row j is row j of every input.
TEST(Conv1Test, JoinedInputsFormRowsOfAllChannels) {
  // Each input supplies 16 of the 32 channels. A window is one joined row, so columns 0 to 15 of W
  // apply to `a` and columns 16 to 31 to `b`.
  const int rows = 10, n_out = 4;
  const auto a = random_s16(16 * rows), b = random_s16(16 * rows);
  const auto W = random_matrix(n_out, 32, -8000, 8000);
  Net net;
  const int ia = net.input(kS16, 0, 16 * rows, {16, rows, 1, 1});
  const int ib = net.input(kS16, 0, 16 * rows, {16, rows, 1, 1});
  const int out = net.output(kS16, 3, n_out * rows);
  const int w0 = net.weight_s16(pack_plain(W, 32), 0);
  net.weight_f32(std::vector<float>(n_out, 0.25f));
  // Links list the inputs in joining order and the output last. Swapping the two inputs would pair
  // them with the wrong half of the weights.
  net.layer(kOpConv1, {32, n_out, rows, 0, 32, 1},
            {Net::whole(ia, 16 * rows), Net::whole(ib, 16 * rows), Net::whole(out, n_out * rows)}, w0, 2);
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  run.set(0, a);
  run.set(1, b);
  ASSERT_EQ(run.step(), 1);
  std::vector<double> want;
  for (int r = 0; r < rows; ++r) {
    for (int j = 0; j < n_out; ++j) {
      double s = 0.25;
      for (int k = 0; k < 16; ++k) {
        s += real_of(a[size_t(r * 16 + k)], 0) * real_of(W[size_t(j)][size_t(k)], 0);
        s += real_of(b[size_t(r * 16 + k)], 0) * real_of(W[size_t(j)][size_t(16 + k)], 0);
      }
      want.push_back(s);
    }
  }
  expect_s16_near(run.out<int16_t>(0, want.size()), want, 3, 1, "joined");
}

// Each case breaks one set-up rule and expects the graph to end in the unsupported state with the
// given text in its log. No step is run.
TEST(Conv1Test, SetupRefusals) {
  struct Case {
    const char* what;
    Shape second;     // shape of a second input ({} for one input)
    uint16_t params[6];
    int weights;      // weight tensors of the layer
    uint16_t layout;
    uint16_t in_dtype;
    const char* message;
  };
  // The geometry behind the range cases: 11 joined windows of 32 need 352 values where 10 rows of
  // 32 give 320, and for the single input the last window ends at 10 * 16 + 32 = 192, past its 160
  // values. The width case joins 16 + 14 = 30 channels against 32.
  const Case cases[] = {
      {"joined inputs with different row counts", {16, 9, 1, 1}, {32, 4, 10, 0, 32, 1}, 2, 0, kS16,
       "ZNN: concat_s16_check error, input[1].shape[1] = 9 is not match with 10!\n"
       "ZNN: op_conv1_init.L0 error: input concat error!\n"},
      {"joined width not the channel count", {14, 10, 1, 1}, {32, 4, 10, 0, 32, 1}, 2, 0, kS16,
       "ZNN: op_conv1_init.L0 error, cat_out_chan(30) is not match conv1.input_chan(32)!\n"},
      {"windows past the joined rows", {16, 10, 1, 1}, {32, 4, 11, 0, 32, 1}, 2, 0, kS16,
       "op_conv1_init.L0 error, input window is out of range!"},
      {"windows past the input", {}, {16, 4, 11, 0, 32, 1}, 2, 0, kS16,
       "op_conv1_init.L0 error, input window is out of range!"},
      {"a prelu alpha without prelu", {}, {16, 4, 2, 0, 32, 1}, 3, 0, kS16, ""},
      {"float input, layout 271", {}, {16, 4, 2, 0, 32, 1}, 2, 271, kF32, "not support layout 271\n"},
      {"float input, plain layout", {}, {16, 4, 2, 0, 32, 1}, 2, 0, kF32,
       "op_conv1_init.L0 error, input dtype is out of range!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Net net;
    const int a = net.input(c.in_dtype, 0, 160, {16, 10, 1, 1});
    // A zero first dimension means there is no second input; -1 then keeps its link out of the
    // list below.
    const int b = c.second[0] ? net.input(kS16, 0, uint32_t(c.second[0]) * c.second[1], c.second) : -1;
    const int out = net.output(kF32, 0, 64);
    // Far more than the 4 * 32 weights a case needs, so the weight size is not what these cases
    // test. Of the two float tensors after it, the second belongs to the layer only when the case
    // counts three weights.
    const int w0 = net.weight_s16(std::vector<int16_t>(4096, 1), 0, c.layout);
    net.weight_f32(std::vector<float>(64, 0.0f));
    net.weight_f32(std::vector<float>(64, 0.0f));
    std::vector<LinkDesc> links = {Net::whole(a, 160)};
    if (b >= 0) links.push_back(Net::whole(b, c.second[0] * c.second[1]));
    links.push_back(Net::whole(out, 64));
    net.layer(kOpConv1, std::vector<uint16_t>(c.params, c.params + 6), links, w0, c.weights);
    NetRun run(net);
    EXPECT_EQ(run.graph.state(), kZnnErrUnsupported);
    EXPECT_TRUE(contains(run.graph.log, c.message)) << run.graph.log;
  }
}

// A history input: `planes` earlier frames in front of the current one; the
// layer's link starts at the oldest.
struct History {
  std::deque<std::vector<int16_t>> frames;  // oldest first
  // Adds the newest frame and holds the length at `keep`. The first push also fills the front with
  // zero frames, so with keep = 3 it leaves zero, zero, f. The tests thus expect a new graph to
  // read its unfilled history as zeros.
  void push(const std::vector<int16_t>& f, size_t keep) {
    frames.push_back(f);
    while (frames.size() < keep) frames.push_front(std::vector<int16_t>(f.size(), 0));
    while (frames.size() > keep) frames.pop_front();
  }
  double at(size_t frame, size_t i, int q) const { return real_of(frames[frame][i], q); }
};

// A two-dimensional window over 3 frames and 32 values per frame. Positions start 2 rows, or 8
// values, apart, so the third covers 16 to 47 and ends exactly at the plane's 48 values.
TEST(Cnn2Test, FrameTapsOverTheHistory) {
  const int C = 4, rows = 12, n_out = 5, positions = 3, taps = 3, tap_len = 32, pos_rows = 2;
  const int plane = C * rows;
  const auto W = random_matrix(n_out, taps * tap_len, -6000, 6000);
  const auto bias = random_f32(n_out, -0.2f, 0.2f);
  Net net;
  // The port is fed one plane per step, but the tensor keeps two older planes in front of it, and
  // the layer's link spans all three.
  const int in = net.input(kS16, 0, plane, {C, rows, 1, 1}, taps - 1);
  const int out = net.output(kF32, 0, n_out * positions);
  const int w0 = net.weight_s16(pack_plain(W, tap_len, taps), 0);
  net.weight_f32(bias);
  net.layer(kOpCnn2, {C, n_out, positions, taps, 0, tap_len, pos_rows},
            {{in, 0, 0, plane * taps}, Net::whole(out, n_out * positions)}, w0, 2);
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  History h;
  // Four frames go from a history of mostly zeros to a full one and then past it, so that dropping
  // the oldest frame is covered too.
  for (int f = 0; f < 4; ++f) {
    SCOPED_TRACE(f);
    const auto x = random_s16(plane);
    h.push(x, taps);
    run.set(0, x);
    ASSERT_EQ(run.step(), 1);
    std::vector<double> want;
    for (int p = 0; p < positions; ++p) {
      for (int j = 0; j < n_out; ++j) {
        double s = bias[size_t(j)];
        for (int t = 0; t < taps; ++t) {
          for (int k = 0; k < tap_len; ++k) {
            // Tap 0 belongs to the oldest frame and the last tap to the current one, the same
            // order in which the planes lie in memory.
            s += h.at(size_t(t), size_t(p * pos_rows * C + k), 0) * real_of(W[size_t(j)][size_t(t * tap_len + k)], 0);
          }
        }
        want.push_back(s);
      }
    }
    expect_f32_near(run.out<float>(0, want.size()), want, 1e-4, "cnn2");
  }
}

// Output channel c depends on input channel c alone. Each position moves one row on, so with three
// row taps the two positions read rows 0 to 2 and 1 to 3.
TEST(Cnn2hTest, DepthwiseTapsOverFramesAndRows) {
  const int channels = 20, rows = 5, positions = 2, taps = 2, row_taps = 3;
  const int plane = channels * rows;
  // W[c][a][b], packed per block of 16 channels, per a, per b.
  const auto W = random_matrix(channels, taps * row_taps, -12000, 12000);
  std::vector<int16_t> packed;
  for (int c0 = 0; c0 < channels; c0 += 16) {
    for (int a = 0; a < taps; ++a) {
      for (int b = 0; b < row_taps; ++b) {
        for (int l = 0; l < 16; ++l) {
          // Twenty channels take two blocks of 16, and the second block has four real lanes and 12
          // zeros for each pair of taps. Indexing W without the bound would run past its rows.
          packed.push_back(c0 + l < channels ? W[size_t(c0 + l)][size_t(a * row_taps + b)] : int16_t(0));
        }
      }
    }
  }
  const auto bias = random_f32(channels, -0.2f, 0.2f);
  Net net;
  const int in = net.input(kS16, 0, plane, {channels, rows, 1, 1}, taps - 1);
  // Qscale 2 covers about -4 to 4. Six products of at most 0.37 plus a bias of 0.2 stay below 2.4,
  // so saturation plays no part here.
  const int out = net.output(kS16, 2, channels * positions);
  const int w0 = net.weight_s16(packed, 0);
  net.weight_f32(bias);
  net.layer(kOpCnn2h, {channels, channels, positions, taps, row_taps, 0, 1},
            {{in, 0, 0, plane * taps}, Net::whole(out, channels * positions)}, w0, 2, znn::kAfunRelu);
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  History h;
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(f);
    const auto x = random_s16(plane);
    h.push(x, taps);
    run.set(0, x);
    ASSERT_EQ(run.step(), 1);
    std::vector<double> want;
    for (int p = 0; p < positions; ++p) {
      for (int c = 0; c < channels; ++c) {
        double s = bias[size_t(c)];
        for (int a = 0; a < taps; ++a) {
          for (int b = 0; b < row_taps; ++b) {
            s += h.at(size_t(a), size_t(p * channels + b * channels + c), 0) *
                 real_of(W[size_t(c)][size_t(a * row_taps + b)], 0);
          }
        }
        want.push_back(std::max(0.0, s));
      }
    }
    expect_s16_near(run.out<int16_t>(0, want.size()), want, 2, 1, "cnn2h");
  }
}

// tcn with three taps two frames apart reads frames t-4, t-2 and t.
TEST(TcnTest, DilatedTapsOverFrames) {
  struct Case {
    const char* what;
    uint16_t layout;
    uint16_t afun;
    const char* run_message;
  };
  // The last case packs groups of four, as layout 269 wants, but labels them 265: the run must log
  // the message and still give correct outputs.
  for (const Case& c : {Case{"plain", 0, znn::kAfunTanh, ""}, Case{"layout 270", 270, 0, ""},
                        Case{"layout 258", 258, znn::kAfunRelu, "ds_1"},
                        Case{"layout 265 read as 269", 265, 0, "not support layout 265\n"}}) {
    SCOPED_TRACE(c.what);
    // The window is 5 frames, of which the taps read indexes 0, 2 and 4; frames 1 and 3 are only
    // held until they move into a tap's place.
    const int n_in = 10, n_out = 4, taps = 3, dilation = 2, window = (taps - 1) * dilation + 1;
    const auto W = random_matrix(n_out, taps * n_in, -8000, 8000);
    const auto bias = random_f32(n_out, -0.3f, 0.3f);
    std::vector<int16_t> packed;
    if (c.layout == 0) {
      packed = pack_plain(W, n_in, taps);
    } else if (c.layout == 258) {
      // Layout 258 is not interleaved: each output's taps follow one another, each padded from 10
      // to 12 values.
      for (const auto& row : W) {
        for (int t = 0; t < taps; ++t) {
          for (int k = 0; k < 12; ++k) packed.push_back(k < n_in ? row[size_t(t * n_in + k)] : int16_t(0));
        }
      }
    } else {
      packed = pack_four_row_taps(W, taps, n_in, c.layout == 270 ? 8 : 4);
    }
    Net net;
    const int in = net.input(kS16, 1, n_in, {n_in, 1, 1, 1}, window - 1);
    const int out = net.output(kS16, 1, n_out);
    const int w0 = net.weight_s16(packed, 0, c.layout);
    net.weight_f32(bias);
    net.layer(kOpTcn, {n_in, n_out, taps, dilation}, {{in, 0, 0, n_in * window}, Net::whole(out, n_out)}, w0, 2,
              c.afun);
    NetRun run(net);
    ASSERT_TRUE(run.ok()) << run.graph.log;
    History h;
    // The window holds only real frames from the fifth step on, so fewer steps would leave the
    // oldest tap reading zeros.
    for (int f = 0; f < 6; ++f) {
      SCOPED_TRACE(f);
      const auto x = random_s16(n_in);
      h.push(x, size_t(window));
      run.set(0, x);
      ASSERT_EQ(run.step(), 1);
      // The log is compared whole, not searched, so an additional message fails the test as well.
      EXPECT_EQ(run.graph.run_log, c.run_message);
      std::vector<double> want;
      for (int j = 0; j < n_out; ++j) {
        double s = bias[size_t(j)];
        for (int t = 0; t < taps; ++t) {
          for (int k = 0; k < n_in; ++k) {
            s += h.at(size_t(t * dilation), size_t(k), 1) * real_of(W[size_t(j)][size_t(t * n_in + k)], 0);
          }
        }
        want.push_back(act(c.afun, s));
      }
      // Tanh gets a wider tolerance of 8 steps; the others must be within one. Sums outside the
      // range of about -2 to 2 are expected to saturate.
      expect_s16_near(run.out<int16_t>(0, n_out), want, 1, c.afun == znn::kAfunTanh ? 8 : 1, c.what);
    }
  }
}

// Refusals carry different states: a bad output count is unsupported, while a wrong number of
// links is a configuration error.
TEST(TcnTest, SetupRefusals) {
  struct Case {
    const char* what;
    int n_out, links;
    uint16_t layout;
    uint16_t status;
    const char* message;
  };
  const Case cases[] = {
      {"plain outputs not in fours", 6, 2, 0, kZnnErrUnsupported, "output count is out of range"},
      {"four-row layout, six rows", 6, 2, 269, kZnnErrUnsupported, "rows 6 not a multiple of 4"},
      {"three links", 4, 3, 0, kZnnErrConfig, "ZNN: op_tcn_init.L0 error, link num(3) is out of range!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Net net;
    const int in = net.input(kS16, 0, 16);
    const int out = net.output(kS16, 0, 8);
    const int w0 = net.weight_s16(std::vector<int16_t>(1024, 0), 0, c.layout);
    net.weight_f32(std::vector<float>(8, 0.0f));
    // The input link is repeated to reach the wanted count, with the output still last; three
    // links therefore mean the same input twice.
    std::vector<LinkDesc> links(size_t(c.links - 1), Net::whole(in, 16));
    links.push_back(Net::whole(out, c.n_out));
    net.layer(kOpTcn, {16, uint16_t(c.n_out), 1, 1}, links, w0, 2);
    NetRun run(net);
    EXPECT_EQ(run.graph.state(), c.status);
    EXPECT_TRUE(contains(run.graph.log, c.message)) << run.graph.log;
  }
}

// btnk: per step a history of g + 1 rows (the newest the input row, or the
// previous step's output plus the input row), a dilated convolution over it,
// and the last row passed through.
TEST(BtnkTest, StepsWithResidualAndHistory) {
  // One step has no convolution and only tests the pass-through. With three, output row 0 comes
  // from input row 0, row 1 from output row 0 plus input row 1, and row 2 is input row 2.
  for (int steps : {1, 3}) {
    SCOPED_TRACE(steps);
    const int C = 8, taps = 2, dilation = 2, g = (taps - 1) * dilation, q = 2;
    std::vector<std::vector<std::vector<int16_t>>> W;
    std::vector<int16_t> packed;
    std::vector<float> bias;
    // The last step has no weights. The others are appended in step order, 8 rows * 2 taps * 16 =
    // 256 values and 8 biases each.
    for (int s = 0; s + 1 < steps; ++s) {
      W.push_back(random_matrix(C, taps * C, -6000, 6000));
      const auto p = pack_plain(W.back(), C, taps);
      packed.insert(packed.end(), p.begin(), p.end());
      const auto b = random_f32(C, -0.3f, 0.3f);
      bias.insert(bias.end(), b.begin(), b.end());
    }
    // With one step there is nothing to pack, yet the layer still refers to two weight tensors, so
    // both get placeholder contents.
    if (packed.empty()) packed.assign(16, 0);
    if (bias.empty()) bias.assign(1, 0.0f);
    Net net;
    const int in = net.input(kS16, q, uint32_t(steps * C));
    const int out = net.output(kS16, q, uint32_t(steps * C));
    const int w0 = net.weight_s16(packed, 0);
    net.weight_f32(bias);
    net.layer(kOpBtnk, {C, C, taps, dilation, 0, uint16_t(steps)},
              {Net::whole(in, steps * C), Net::whole(out, steps * C)}, w0, 2, znn::kAfunRelu);
    NetRun run(net);
    ASSERT_TRUE(run.ok()) << run.graph.log;
    // Histories as raw int16 rows, oldest first; zero after set-up.
    std::vector<std::deque<std::vector<int16_t>>> hist(size_t(std::max(steps - 1, 0)),
                                                       std::deque<std::vector<int16_t>>(size_t(g + 1),
                                                                                        std::vector<int16_t>(C, 0)));
    // The histories live outside this loop because they carry over from frame to frame, one for
    // each convolving step.
    for (int f = 0; f < 4; ++f) {
      SCOPED_TRACE(f);
      const auto x = random_s16(size_t(steps * C), -8000, 8000);
      run.set(0, x);
      ASSERT_EQ(run.step(), 1);
      const auto got = run.out<int16_t>(0, size_t(steps * C));
      for (int s = 0; s + 1 < steps; ++s) {
        std::vector<int16_t> newest(C);
        for (int k = 0; k < C; ++k) {
          // Feeds back the graph's own previous row instead of the reference, so rounding
          // differences do not build up from step to step. The sum is formed as int and then
          // clamped: 30000 + 8000 becomes 32767 and does not wrap.
          const int v = s == 0 ? x[size_t(k)] : got[size_t((s - 1) * C + k)] + x[size_t(s * C + k)];
          newest[size_t(k)] = int16_t(std::clamp(v, -32768, 32767));
        }
        // The new row enters before the convolution, so the last tap sees the current step.
        // Dropping one row first keeps the length at g + 1 = 3, and the two taps read rows 0 and
        // 2.
        auto& hs = hist[size_t(s)];
        hs.pop_front();
        hs.push_back(newest);
        std::vector<double> want;
        for (int j = 0; j < C; ++j) {
          double acc = bias[size_t(s * C + j)];
          for (int t = 0; t < taps; ++t) {
            for (int k = 0; k < C; ++k) {
              acc += real_of(hs[size_t(t * dilation)][size_t(k)], q) * real_of(W[size_t(s)][size_t(j)][size_t(t * C + k)], 0);
            }
          }
          want.push_back(std::max(0.0, acc));
        }
        expect_s16_near(std::vector<int16_t>(got.begin() + s * C, got.begin() + (s + 1) * C), want, q, 1, "step");
      }
      // Compared exactly, without a tolerance, since the last row is a copy and goes through no
      // weights or activation.
      const std::vector<int16_t> last(x.end() - C, x.end());
      EXPECT_EQ(std::vector<int16_t>(got.end() - C, got.end()), last) << "last row passes through";
    }
  }
}

}  // namespace
}  // namespace zm2test
