// GRU operators over several frames against a float GRU written here:
// streaming gru (integer and float, one or more streams, the two-stream
// refresh at each tick) and the bidirectional gru2; and the fixed-point gate
// arithmetic at its limits.
#include <climits>

#include "gru_fixed.h"
#include "op_test_util.h"

namespace zm2test {
namespace {

constexpr uint16_t kOpGru = 13, kOpGru2 = 14;
constexpr int kBiasQ = 4;  // integer biases in Q27

using Matrix = std::vector<std::vector<int16_t>>;

// One direction's weights: Wx (3H x I), Wh (3H x H), biases (real values).
struct GruWeights {
  Matrix wx, wh;
  std::vector<float> bx, bh;
};

GruWeights random_gru(int I, int H) {
  return {random_matrix(3 * H, I, -9000, 9000), random_matrix(3 * H, H, -9000, 9000),
          random_f32(size_t(3 * H), -0.4f, 0.4f), random_f32(size_t(3 * H), -0.4f, 0.4f)};
}

// Adds the four weight tensors of one direction; returns the first index.
int add_gru_weights(Net& net, const GruWeights& g, int I, int H, bool is_float, uint16_t layout) {
  auto pack = [&](const Matrix& m, int J) {
    if (is_float) return pack_plain(m, J);
    return layout == 0 ? pack_rows(m, J, 4) : pack_four_row(m, J, 4);
  };
  const int first = net.weight_s16(pack(g.wx, I), 0, is_float ? 0 : layout);
  net.weight_s16(pack(g.wh, H), 0, is_float ? 0 : layout);
  for (const auto* b : {&g.bx, &g.bh}) {
    if (is_float) {
      net.weight_f32(*b);
    } else {
      std::vector<int32_t> raw;
      for (float v : *b) raw.push_back(int32_t(std::lround(std::ldexp(double(v), 31 - kBiasQ))));
      net.weight_raw(kI32, kBiasQ, raw);
    }
  }
  return first;
}

// The float GRU step: h = z h + (1 - z) n, with the recurrent input the
// quantised previous output.
std::vector<double> gru_step(const GruWeights& g, const std::vector<double>& x,
                             const std::vector<double>& h_in, std::vector<double>& state) {
  const size_t H = state.size();
  auto dense = [](const Matrix& w, const std::vector<double>& v, const std::vector<float>& b, size_t row) {
    double s = b[row];
    for (size_t k = 0; k < v.size(); ++k) s += v[k] * real_of(w[row][k], 0);
    return s;
  };
  for (size_t k = 0; k < H; ++k) {
    const double r = sigmoid(dense(g.wx, x, g.bx, k) + dense(g.wh, h_in, g.bh, k));
    const double z = sigmoid(dense(g.wx, x, g.bx, H + k) + dense(g.wh, h_in, g.bh, H + k));
    const double n = std::tanh(dense(g.wx, x, g.bx, 2 * H + k) + r * dense(g.wh, h_in, g.bh, 2 * H + k));
    state[k] = z * state[k] + (1 - z) * n;
  }
  return state;
}

std::vector<double> quantised(const std::vector<double>& v) {
  std::vector<double> q;
  for (double x : v) q.push_back(std::clamp(std::round(x * 32768.0), -32768.0, 32767.0) / 32768.0);
  return q;
}

struct GruCase {
  const char* what;
  bool is_float;
  uint16_t layout;
  int T;
  double lsb;  // tolerance in output steps (Q15): the table interpolation
};

// T independent streams, each carrying its state from run to run.
TEST(GruTest, StreamsFollowTheFloatReference) {
  const GruCase cases[] = {
      {"float, one stream", true, 0, 1, 16},
      {"float, three streams", true, 0, 3, 16},
      {"integer, plain weights", false, 0, 1, 16},
      {"integer, layout 269, two streams", false, 269, 2, 16},
  };
  for (const GruCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int I = 10, H = 8, T = c.T, frames = 6;
    const GruWeights g = random_gru(I, H);
    Net net;
    const int in = net.input(kS16, 0, uint32_t(I * T));
    const int out = net.output(kS16, 0, uint32_t(H * T));
    const int w0 = add_gru_weights(net, g, I, H, c.is_float, c.layout);
    net.layer(kOpGru, {uint16_t(I), uint16_t(H), uint16_t(T), 0}, {Net::whole(in, I * T), Net::whole(out, H * T)},
              w0, 4);
    NetRun run(net);
    ASSERT_TRUE(run.ok()) << run.graph.log;
    std::vector<std::vector<double>> state(size_t(T), std::vector<double>(H, 0.0)), h(state);
    for (int f = 0; f < frames; ++f) {
      SCOPED_TRACE(f);
      const auto x = random_s16(size_t(I * T), -20000, 20000);
      run.set(0, x);
      ASSERT_EQ(run.step(), 1) << run.graph.run_log;
      std::vector<double> want;
      for (int t = 0; t < T; ++t) {
        const std::vector<double> xt = reals(std::vector<int16_t>(x.begin() + t * I, x.begin() + (t + 1) * I), 0);
        h[size_t(t)] = quantised(gru_step(g, xt, h[size_t(t)], state[size_t(t)]));
        want.insert(want.end(), h[size_t(t)].begin(), h[size_t(t)].end());
      }
      expect_s16_near(run.out<int16_t>(0, size_t(H * T)), want, 0, c.lsb, c.what);
    }
  }
}

// Two-stream float gru with the frame divider: a second stream set runs
// beside the first from the same input frames, and at every tick it takes
// over while a fresh set starts from zero.
TEST(GruTest, TwoStreamRefreshAtEachTick) {
  const int I = 6, H = 4, T = 1, frames = 8, period = 3;
  const GruWeights g = random_gru(I, H);
  Net net;
  const int in = net.input(kS16, 0, uint32_t(I));
  const int out = net.output(kS16, 0, uint32_t(2 * H));
  const int w0 = add_gru_weights(net, g, I, H, true, 0);
  net.layer(kOpGru, {uint16_t(I), uint16_t(H), uint16_t(T), 1}, {Net::whole(in, I), Net::whole(out, 2 * H)}, w0, 4);
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  ASSERT_EQ(znn_set_frame_divider(run.graph.get(), period), 0);
  std::vector<double> sa(H, 0.0), sb(H, 0.0), ha(H, 0.0), hb(H, 0.0);
  for (int f = 1; f <= frames; ++f) {
    SCOPED_TRACE(f);
    if (f > 1 && (f - 1) % period == 0) {
      // The previous run ticked.
      sa = sb;
      ha = hb;
      sb.assign(H, 0.0);
      hb.assign(H, 0.0);
    }
    const auto x = random_s16(size_t(I), -20000, 20000);
    run.set(0, x);
    ASSERT_EQ(run.step(), 1);
    const auto xr = reals(x, 0);
    ha = quantised(gru_step(g, xr, ha, sa));
    hb = quantised(gru_step(g, xr, hb, sb));
    std::vector<double> want = ha;
    want.insert(want.end(), hb.begin(), hb.end());
    expect_s16_near(run.out<int16_t>(0, size_t(2 * H)), want, 0, 16, "streams");
  }
}

// A two-stream float layer needs room for both stream sets; the integer
// form never runs two sets. Bad parameters are refused at set-up.
TEST(GruTest, SetupRefusals) {
  struct Case {
    const char* what;
    bool is_float;
    int weights;
    int out_frames;
    uint16_t flag, layout;
    uint16_t status;
    const char* message;
  };
  const Case cases[] = {
      {"three weight tensors", true, 3, 1, 0, 0, kZnnErrUnsupported,
       "ZNN: op_gru_init.L0 error! param_num = 3 is too less!\n"},
      {"two-stream output of one set", true, 4, 1, 1, 0, kZnnErrUnsupported, "output size is out of range"},
      {"two-stream output of two sets", true, 4, 2, 1, 0, 0, ""},
      {"integer two-stream flag", false, 4, 1, 1, 0, 0, ""},
      {"integer layout beyond 511", false, 4, 1, 0, 600, kZnnErrUnsupported, "invalid layout 600"},
      {"integer layout 264", false, 4, 1, 0, 264, kZnnErrUnsupported, "not support layout 264\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int I = 4, H = 4;
    Net net;
    const int in = net.input(kS16, 0, uint32_t(I));
    const int out = net.output(kS16, 0, uint32_t(H * c.out_frames));
    const int w0 = add_gru_weights(net, random_gru(I, H), I, H, c.is_float, c.layout);
    net.layer(kOpGru, {I, H, 1, c.flag}, {Net::whole(in, I), Net::whole(out, H * c.out_frames)}, w0, c.weights);
    NetRun run(net);
    EXPECT_EQ(run.graph.state(), c.status);
    EXPECT_TRUE(contains(run.graph.log, c.message)) << run.graph.log;
    if (c.status) {
      run.set(0, std::vector<int16_t>(I, 100));
      EXPECT_EQ(run.step(), c.status);
    }
  }
}

// gru2: forward over the run's frames, then backward; each output frame is
// [forward h, backward h], both directions starting from zero.
TEST(Gru2Test, BidirectionalOverTheFramesOfARun) {
  for (bool is_float : {true, false}) {
    for (int T : {1, 4}) {
      SCOPED_TRACE(testing::Message() << (is_float ? "float" : "integer") << " T " << T);
      const int I = 7, H = 5;
      const GruWeights fw = random_gru(I, H), bw = random_gru(I, H);
      Net net;
      const int in = net.input(kS16, 0, uint32_t(I * T));
      const int out = net.output(kS16, 0, uint32_t(2 * H * T));
      const int w0 = add_gru_weights(net, fw, I, H, is_float, 0);
      add_gru_weights(net, bw, I, H, is_float, 0);
      net.layer(kOpGru2, {I, H, uint16_t(T)}, {Net::whole(in, I * T), Net::whole(out, 2 * H * T)}, w0, 8);
      NetRun run(net);
      ASSERT_TRUE(run.ok()) << run.graph.log;
      for (int frame = 0; frame < 2; ++frame) {
        const auto x = random_s16(size_t(I * T), -20000, 20000);
        run.set(0, x);
        ASSERT_EQ(run.step(), 1);
        std::vector<std::vector<double>> fwd(static_cast<size_t>(T)), bwd(static_cast<size_t>(T));
        std::vector<double> state(H, 0.0), h(H, 0.0);
        auto xt = [&](int t) { return reals(std::vector<int16_t>(x.begin() + t * I, x.begin() + (t + 1) * I), 0); };
        for (int t = 0; t < T; ++t) fwd[size_t(t)] = h = quantised(gru_step(fw, xt(t), h, state));
        state.assign(H, 0.0);
        h.assign(H, 0.0);
        for (int t = T - 1; t >= 0; --t) bwd[size_t(t)] = h = quantised(gru_step(bw, xt(t), h, state));
        std::vector<double> want;
        for (int t = 0; t < T; ++t) {
          want.insert(want.end(), fwd[size_t(t)].begin(), fwd[size_t(t)].end());
          want.insert(want.end(), bwd[size_t(t)].begin(), bwd[size_t(t)].end());
        }
        expect_s16_near(run.out<int16_t>(0, want.size()), want, 0, 16, "gru2");
      }
    }
  }
}

// The fixed-point gates at their limits.
TEST(GruFixedTest, TablesAndLimits) {
  using namespace znn;
  const int b = kBiasQ;
  const int64_t one = int64_t(1) << (31 - b);
  EXPECT_EQ(gru_sigmoid_q31(0, b), 1 << 30);
  // 10.0 and beyond: 32767/32768; -10.0 and below: the complement.
  for (int64_t g : {10 * one, 11 * one, int64_t(INT32_MAX) * 4}) {
    EXPECT_EQ(gru_sigmoid_q31(g, b) >> 16, 32767) << g;
    EXPECT_EQ(gru_sigmoid_q31(-g, b), 0x7FFFFFFF - 2 * 32768 * 32767) << g;
  }
  // |g| = 6 hits the last tanh entry with no fraction: nothing past it is read.
  EXPECT_EQ(gru_tanh_q15(6 * one, b), 32767);
  EXPECT_EQ(gru_tanh_q15(-6 * one, b), -32767);
  EXPECT_EQ(gru_tanh_q15(7 * one, b), 32767);
  EXPECT_EQ(gru_tanh_q15(0, b), 0);
  // Halfway between two entries.
  const int64_t half_step = one / 32;
  EXPECT_EQ(gru_tanh_q15(half_step, b), (2 * (16384 * kGruTanhQ15[1])) >> 16);
  for (int i = 0; i <= kGruTanhLast; ++i) {
    EXPECT_NEAR(kGruTanhQ15[i], std::min(32767.0, std::round(32768 * std::tanh(i / 16.0))), 0) << i;
  }
  for (int i = 0; i <= kGruSigmoidLast; ++i) {
    EXPECT_NEAR(kGruSigmoidQ15[i], std::min(32767.0, std::round(32768 * sigmoid(i / 16.0))), 0) << i;
  }
  EXPECT_EQ(kGruSigmoidQ15[kGruSigmoidLast + 1], 0);
  // Extreme states stay on their side instead of wrapping.
  const int32_t x[3] = {int32_t(10 * one), int32_t(10 * one), int32_t(6 * one)};
  const int32_t r[3] = {0, 0, INT32_MAX};
  EXPECT_GT(gru_gate_q24(x, r, INT32_MAX, b), 0);
  EXPECT_LT(gru_gate_q24(x, r, INT32_MIN, b), 0);
  EXPECT_EQ(gru_output_s16(INT32_MAX, 0), 32767);
  EXPECT_EQ(gru_output_s16(INT32_MIN, 0), -32768);
  EXPECT_EQ(gru_output_s16(1 << 24, 0), 32767) << "1.0 saturates in Q15";
  EXPECT_EQ(gru_output_s16(1 << 23, 0), 16384);
  EXPECT_EQ(gru_output_s16(1 << 23, 1), 8192);
}

}  // namespace
}  // namespace zm2test
