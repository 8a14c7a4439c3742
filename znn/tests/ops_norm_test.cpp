// Normalisation operators against float references computed here; the
// mean_var ring across frames.
#include <deque>

#include "op_test_util.h"

namespace zm2test {
namespace {

// Runs each normalisation operator as a one-layer net and compares its output with a reference
// computed in double from the same input. The tests share one sequence: declare input and output,
// add weights in the order the operator expects, add the layer with the first weight index, check
// set-up, then set the input and step. Quantised outputs may differ by one output step, float
// outputs by 1e-4. Mean_var is stepped repeatedly, because its result depends on earlier frames.
// Refused configurations are checked through the graph state and the log.
constexpr uint16_t kOpLayerNorm = 1, kOpPadLayerNorm = 19, kOpFrameGroupNorm = 20, kOpBatchNorm = 26,
                   kOpMeanVar = 116, kOpNorm = 117;

// Splits the bits of a float into two 16-bit params, low half first: 1.0f is 0x3F800000 and gives
// {0x0000, 0x3F80}. The memcpy reads the bits without breaking the aliasing rules.
std::vector<uint16_t> words_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return {uint16_t(b & 0xFFFF), uint16_t(b >> 16)};
}

// The gamma type, not the input type, decides which reference is used: int16 gamma means the
// integer path with its truncated mean. A constant input makes the variance zero.
struct LayerNormCase {
  const char* what;
  uint16_t in_dtype, gamma_dtype;
  bool constant;
};

TEST(LayerNormTest, GroupsFollowTheReference) {
  const LayerNormCase cases[] = {
      {"float input", kF32, kF32, false},
      {"int16 input, float gamma", kS16, kF32, false},
      {"integer path, two groups", kS16, kS16, false},
      {"integer path, constant group", kS16, kS16, true},
      {"float path, constant group", kF32, kF32, true},
  };
  // A raw value v with exponent q stands for v * 2^q / 32768, so qo = 3 covers -8 to 8. Among 12
  // values none lies more than sqrt(11), about 3.32, deviations from the mean; with gamma up to
  // 1.5 and beta up to 0.5 the result stays below 5.5 and does not saturate.
  const int P0 = 4, P1 = 3, L = P0 * P1, groups = 2, qin = 2, qg = 1, qo = 3;
  for (const LayerNormCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int16_t> x16 = random_s16(size_t(L * groups), -20000, 20000);
    if (c.constant) x16.assign(x16.size(), 1234);
    std::vector<double> x = reals(x16, qin);
    // The float input holds the same real values as the int16 input, so one reference serves both.
    std::vector<float> x32(x.begin(), x.end());
    const auto g16 = random_s16(L, -16000, 16000);
    const std::vector<double> gamma = c.gamma_dtype == kS16 ? reals(g16, qg) : std::vector<double>();
    const auto g32 = random_f32(L, 0.5f, 1.5f);
    const auto beta = random_f32(L, -0.5f, 0.5f);
    Net net;
    const int in = net.input(c.in_dtype, qin, L * groups);
    const int out = net.output(kS16, qo, L * groups);
    // Gamma has to be added before beta: the layer receives only the first index and a count of 2.
    const int w0 = c.gamma_dtype == kS16 ? net.weight_s16(g16, qg) : net.weight_f32(g32);
    net.weight_f32(beta);
    net.layer(kOpLayerNorm, {P0, P1, groups}, {Net::whole(in, L * groups), Net::whole(out, L * groups)}, w0, 2);
    NetRun run(net);
    ASSERT_TRUE(run.ok()) << run.graph.log;
    if (c.in_dtype == kS16) {
      run.set(0, x16);
    } else {
      run.set(0, x32);
    }
    ASSERT_EQ(run.step(), 1);
    std::vector<double> want;
    for (int g = 0; g < groups; ++g) {
      double mean = 0, var = 0;
      for (int k = 0; k < L; ++k) mean += x[size_t(g * L + k)];
      mean /= L;
      if (c.gamma_dtype == kS16) {
        // The integer path subtracts the truncated integer mean.
        int64_t sum = 0;
        for (int k = 0; k < L; ++k) sum += x16[size_t(g * L + k)];
        // Integer division drops the fraction towards zero: a sum of 100 over 12 values gives 8,
        // and -100 gives -8. The variance below is taken around this truncated mean too.
        mean = real_of(int16_t(sum / L), qin);
      }
      for (int k = 0; k < L; ++k) var += (x[size_t(g * L + k)] - mean) * (x[size_t(g * L + k)] - mean);
      // The 1e-5 keeps sigma above zero for a constant group, where it becomes about 0.00316 and
      // the quotient is 0 rather than 0 / 0.
      const double sigma = std::sqrt(var / L + 1e-5);
      for (int k = 0; k < L; ++k) {
        const double gm = c.gamma_dtype == kS16 ? gamma[size_t(k)] : g32[size_t(k)];
        want.push_back((x[size_t(g * L + k)] - mean) / sigma * gm + beta[size_t(k)]);
      }
    }
    const auto got = run.out<int16_t>(0, want.size());
    expect_s16_near(got, want, qo, 1, c.what);
    // With zero deviations gamma drops out and the output is beta itself, so the first group is
    // compared exactly. The factor 4096 is 32768 / 2^3 for qo = 3.
    if (c.constant && c.gamma_dtype == kF32) {
      for (int k = 0; k < L; ++k) EXPECT_EQ(got[size_t(k)], int16_t(std::round(beta[size_t(k)] * 4096.0f)));
    }
  }
}

TEST(PadLayerNormTest, PresentValuesNormalisedOverThePaddedLength) {
  struct Case {
    const char* what;
    uint16_t P0, P1, P3;
  };
  // M = 16 with 8 present; M = 12 with all 12 present (the twelve-value path).
  for (const Case& c : {Case{"eight of sixteen", 4, 4, 2}, Case{"twelve", 6, 2, 2}}) {
    SCOPED_TRACE(c.what);
    // M is the full length that the statistics divide by, N the part stored in the tensors: 4 x 4
    // = 16 against 2 x 4 = 8 in the first case.
    const int M = c.P1 * c.P0, N = c.P3 * c.P0, groups = 3, qo = 2;
    const float eps = 1e-3f;
    const auto x = random_f32(size_t(N * groups), -2.0f, 2.0f);
    const auto gamma = random_f32(size_t(N), 0.5f, 1.5f), beta = random_f32(size_t(N), -0.3f, 0.3f);
    Net net;
    const int in = net.input(kF32, 0, uint32_t(N * groups));
    const int out = net.output(kS16, qo, uint32_t(N * groups));
    const int w0 = net.weight_f32(gamma);
    net.weight_f32(beta);
    std::vector<uint16_t> params = {c.P0, c.P1, groups, c.P3};
    for (uint16_t v : words_of(eps)) params.push_back(v);
    net.layer(kOpPadLayerNorm, params, {Net::whole(in, N * groups), Net::whole(out, N * groups)}, w0, 2);
    NetRun run(net);
    ASSERT_TRUE(run.ok()) << run.graph.log;
    run.set(0, x);
    ASSERT_EQ(run.step(), 1);
    std::vector<double> want;
    for (int g = 0; g < groups; ++g) {
      const float* xg = x.data() + g * N;
      double mean = 0, dev = 0;
      for (int k = 0; k < N; ++k) mean += xg[k];
      mean /= M;  // the missing values are zeros
      for (int k = 0; k < N; ++k) dev += (xg[k] - mean) * (xg[k] - mean);
      // Each missing zero lies one mean away from the mean and adds mean * mean. The first case
      // adds eight such terms, the second none.
      dev += (M - N) * mean * mean;
      const double sigma = std::sqrt(dev / M + eps);
      for (int k = 0; k < N; ++k) want.push_back((xg[k] - mean) / sigma * gamma[size_t(k)] + beta[size_t(k)]);
    }
    expect_s16_near(run.out<int16_t>(0, want.size()), want, qo, 1, c.what);
  }
}

TEST(FrameGroupNormTest, NormalisesTheFifthFrameOverTheWindow) {
  // Five frames is the smallest valid window, seven shows that frames after the fifth still count
  // in the statistics, and four must be refused.
  for (int frames : {5, 7, 4}) {
    SCOPED_TRACE(frames);
    const int G = 6, groups = 2, n = frames * groups * G;
    const auto x = random_f32(size_t(n), -3.0f, 3.0f);
    const auto gamma = random_f32(G, 0.5f, 1.5f), beta = random_f32(G, -0.3f, 0.3f);
    Net net;
    const int in = net.input(kF32, 0, uint32_t(n));
    // The output holds a single frame, 2 x 6 = 12 values, whatever the window length.
    const int out = net.output(kF32, 0, uint32_t(groups * G));
    const int w0 = net.weight_f32(gamma);
    net.weight_f32(beta);
    net.layer(kOpFrameGroupNorm, {2, 3, groups, uint16_t(frames)}, {Net::whole(in, n), Net::whole(out, groups * G)},
              w0, 2);
    NetRun run(net);
    if (frames < 5) {
      // The fifth frame would lie outside a shorter window.
      EXPECT_EQ(run.graph.state(), kZnnErrUnsupported);
      EXPECT_TRUE(contains(run.graph.log, "frame window is out of range")) << run.graph.log;
      continue;
    }
    ASSERT_TRUE(run.ok()) << run.graph.log;
    run.set(0, x);
    ASSERT_EQ(run.step(), 1);
    std::vector<double> want;
    for (int g = 0; g < groups; ++g) {
      double mean = 0, dev = 0;
      for (int f = 0; f < frames; ++f) {
        // Values are ordered by frame, then group, then position: frame 1, group 1, position 2 is
        // at 12 + 6 + 2 = 20. Mean and deviation of a group cover all its frames.
        for (int k = 0; k < G; ++k) mean += x[size_t(f * groups * G + g * G + k)];
      }
      mean /= frames * G;
      for (int f = 0; f < frames; ++f) {
        for (int k = 0; k < G; ++k) dev += std::pow(x[size_t(f * groups * G + g * G + k)] - mean, 2);
      }
      const double sigma = std::sqrt(dev / (frames * G) + 1e-5);
      for (int k = 0; k < G; ++k) {
        // Index 4 picks the fifth frame, which starts at 4 x 12 = 48. A window of four frames has
        // only 48 values, so this read would begin past its end.
        want.push_back((x[size_t(4 * groups * G + g * G + k)] - mean) / sigma * gamma[size_t(k)] + beta[size_t(k)]);
      }
    }
    expect_f32_near(run.out<float>(0, want.size()), want, 1e-4, "frame_group_norm");
  }
}

TEST(BatchNormTest, StoredStatistics) {
  const int n = 10, qin = 1, qo = 3;
  const auto x = random_s16(n);
  const auto mean = random_f32(n, -0.5f, 0.5f), var = random_f32(n, 0.1f, 2.0f);
  const auto gamma = random_f32(n, 0.5f, 1.5f), beta = random_f32(n, -0.5f, 0.5f);
  Net net;
  const int in = net.input(kS16, qin, n);
  const int out = net.output(kS16, qo, n);
  // The four tensors go in as mean, variance, gamma, beta. The reference uses them element by
  // element, so no statistic is taken from the input.
  const int w0 = net.weight_f32(mean);
  net.weight_f32(var);
  net.weight_f32(gamma);
  net.weight_f32(beta);
  net.layer(kOpBatchNorm, {n}, {Net::whole(in, n), Net::whole(out, n)}, w0, 4);
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  run.set(0, x);
  ASSERT_EQ(run.step(), 1);
  std::vector<double> want;
  for (int i = 0; i < n; ++i) {
    want.push_back((real_of(x[size_t(i)], qin) - mean[size_t(i)]) / std::sqrt(var[size_t(i)] + 1e-5) * gamma[size_t(i)] +
                   beta[size_t(i)]);
  }
  expect_s16_near(run.out<int16_t>(0, n), want, qo, 1, "batch_norm");
}

TEST(NormTest, DivisionByTheL2Norm) {
  struct Case {
    const char* what;
    std::vector<int16_t> x;
    std::vector<int16_t> expected;  // empty: compare with the reference
  };
  // A single non-zero value divided by its own norm is 1 or -1. In Q15, 1.0 saturates to 32767
  // while -1.0 fits as -32768. The zero vector needs a fixed expectation because the reference
  // would compute 0 / 0.
  const Case cases[] = {
      {"one positive value", {0, 0, 300, 0, 0}, {0, 0, 32767, 0, 0}},
      {"one negative value", {0, -5, 0, 0, 0}, {0, -32768, 0, 0, 0}},
      {"zero vector", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
      {"general", random_s16(9), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = int(c.x.size());
    Net net;
    // The input exponent cancels in the quotient, which is why the reference below can work on raw
    // integers.
    const int in = net.input(kS16, 4, uint32_t(n));
    const int out = net.output(kS16, 0, uint32_t(n));
    net.layer(kOpNorm, {uint16_t(n)}, {Net::whole(in, n), Net::whole(out, n)});
    NetRun run(net);
    ASSERT_TRUE(run.ok()) << run.graph.log;
    run.set(0, c.x);
    ASSERT_EQ(run.step(), 1);
    const auto got = run.out<int16_t>(0, size_t(n));
    if (!c.expected.empty()) {
      EXPECT_EQ(got, c.expected);
      continue;
    }
    double sq = 0;
    for (int16_t v : c.x) sq += double(v) * v;
    std::vector<double> want;
    for (int16_t v : c.x) want.push_back(v / std::sqrt(sq));
    expect_s16_near(got, want, 0, 1, "norm");
  }
}

// Each 32-bit value becomes two params, low half first: 70000 would be passed as 4464 and 1.
std::vector<uint16_t> mean_var_params(uint32_t r0, uint32_t r1, uint32_t w) {
  return {uint16_t(r0), uint16_t(r0 >> 16), uint16_t(r1), uint16_t(r1 >> 16), uint16_t(w), uint16_t(w >> 16)};
}

// Running statistics over the last W frames; the first W - 1 frames count
// the missing ones as zeros. Output rows: R0 means, then R0 deviations.
TEST(MeanVarTest, RingCarriesAcrossFrames) {
  const int R0 = 3, R1 = 2, W = 4, D = R0 * R1, qin = 2;
  Net net;
  const int in = net.input(kS16, qin, D);
  const int out = net.output(kF32, 0, 2 * D);
  net.layer(kOpMeanVar, mean_var_params(R0, R1, W), {Net::whole(in, D), Net::whole(out, 2 * D)});
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  // The reference ring starts with W zero frames and keeps that length, since each step drops the
  // oldest frame before adding the new one.
  std::deque<std::vector<double>> ring(W, std::vector<double>(D, 0.0));
  // Nine frames fill the ring of four and wrap it more than once; frame 3 is the first whose
  // window has no zero frames left.
  for (int f = 0; f < 9; ++f) {
    SCOPED_TRACE(f);
    const auto x = random_s16(D, -8000, 8000);
    run.set(0, x);
    ASSERT_EQ(run.step(), 1);
    ring.pop_front();
    ring.push_back(reals(x, qin));
    std::vector<double> want(2 * D);
    for (int r = 0; r < R1; ++r) {
      for (int k = 0; k < R0; ++k) {
        double s = 0, s2 = 0;
        for (const auto& fr : ring) {
          s += fr[size_t(r * R0 + k)];
          s2 += fr[size_t(r * R0 + k)] * fr[size_t(r * R0 + k)];
        }
        const double mean = s / W;
        // The variance is held at 1e-4 or more before 1e-5 is added, so rounding cannot put a
        // negative number under the root. The smallest deviation is sqrt(1.1e-4), about 0.0105.
        const double var = std::max(s2 / W - mean * mean, 1e-4) + 1e-5;
        // Each row r takes 2 * R0 places. For r = 1 the means are at 6 to 8 and the deviations at
        // 9 to 11.
        want[size_t(2 * r * R0 + k)] = mean;
        want[size_t(2 * r * R0 + R0 + k)] = std::sqrt(var);
      }
    }
    expect_f32_near(run.out<float>(0, want.size()), want, 1e-4, "mean_var");
    // The reference ring is left untouched here, so frame 5 passes only if the operator still
    // averages over frames 2 to 5 after the reset.
    if (f == 4) {
      // State tensors are zeroed; the ring lives in the arena heap and stays.
      start_capture();
      znn_reset_state(run.graph.get());
      stop_capture();
    }
  }
}

TEST(MeanVarTest, WindowOfZeroIsRefused) {
  Net net;
  const int in = net.input(kF32, 0, 4);
  const int out = net.output(kF32, 0, 8);
  // The 4 inputs and 8 outputs match the first two values, which leaves the zero window as the
  // reason for refusal.
  net.layer(kOpMeanVar, mean_var_params(4, 1, 0), {Net::whole(in, 4), Net::whole(out, 8)});
  NetRun run(net);
  EXPECT_EQ(run.graph.state(), kZnnErrUnsupported);
  EXPECT_TRUE(contains(run.graph.log, "invalid circ_buf init fmt_len 0")) << run.graph.log;
  EXPECT_TRUE(contains(run.graph.log, "op_mean_var_init.L0 error, window is out of range!")) << run.graph.log;
  run.set(0, std::vector<float>(4, 1.0f));
  // A graph refused at set-up still takes an input, and stepping it returns the set-up status
  // instead of 1.
  EXPECT_EQ(run.step(), kZnnErrUnsupported);
}

}  // namespace
}  // namespace zm2test
