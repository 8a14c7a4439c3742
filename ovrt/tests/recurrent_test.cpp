// Recurrent cells and sequences against a plain reference of the gate
// equations.
#include <cmath>

#include "ovrt_test_util.h"

using namespace irtest;

namespace {

// Recurrent cells and sequences run through the runtime and are compared with Ref, which computes
// the same gate equations in plain loops. ramp() makes repeatable weights, and the same vectors go
// into the network's constants and into Ref, so both sides compute from equal numbers. After one
// inference a test steps Ref through time, with the state vectors updated in place by each call,
// and compares outputs and final states. The last test stops at reading, where a badly shaped
// weight must be refused.
float sigm(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Cycles through mod values around zero: mod 5 and scale 0.1 give -0.2, -0.1, 0, 0.1, 0.2. The
// remainder is cast to int before subtracting, as an unsigned difference would wrap below zero.
std::vector<float> ramp(size_t n, float scale, int mod) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = scale * float(int(i % size_t(mod)) - mod / 2);
  return v;
}

// One step of a cell for one batch row. W [G*H, I], R [G*H, H].
struct Ref {
  size_t H, I;
  std::vector<float> W, R, B;
  float dot(const float* w, const float* v, size_t n) const {
    float a = 0;
    for (size_t i = 0; i < n; ++i) a += w[i] * v[i];
    return a;
  }
  // Rows come in the order update, reset, candidate. The new state is collected in out because
  // every row still reads the whole old h.
  void gru(const float* x, std::vector<float>& h, bool lbr) const {
    std::vector<float> z(H), r(H), out(H);
    for (size_t j = 0; j < H; ++j) {
      z[j] = sigm(dot(&W[j * I], x, I) + dot(&R[j * H], h.data(), H) + B[j]);
      r[j] = sigm(dot(&W[(H + j) * I], x, I) + dot(&R[(H + j) * H], h.data(), H) + B[H + j]);
    }
    for (size_t j = 0; j < H; ++j) {
      float a = dot(&W[(2 * H + j) * I], x, I) + B[2 * H + j];
      if (lbr) {
        // Here the reset gate scales the finished product, including a bias of its own at 3 * H,
        // so B must hold 4 * H values in this mode.
        a += r[j] * (dot(&R[(2 * H + j) * H], h.data(), H) + B[3 * H + j]);
      } else {
        // Otherwise the reset gate scales the state before the product, and B needs only 3 * H
        // values.
        std::vector<float> rh(H);
        for (size_t k = 0; k < H; ++k) rh[k] = r[k] * h[k];
        a += dot(&R[(2 * H + j) * H], rh.data(), H);
      }
      // z weighs the old state: near 1 the state is kept, near 0 it is replaced by the candidate.
      out[j] = (1 - z[j]) * std::tanh(a) + z[j] * h[j];
    }
    h = out;
  }
  void lstm(const float* x, std::vector<float>& h, std::vector<float>& c) const {
    std::vector<float> g(4 * H);
    // All four gates are computed from the old h before the loop below overwrites it. Their order
    // is forget, input, candidate, output.
    for (size_t j = 0; j < 4 * H; ++j) g[j] = dot(&W[j * I], x, I) + dot(&R[j * H], h.data(), H) + B[j];
    for (size_t j = 0; j < H; ++j) {
      // The cell state must be updated first, since the next line derives h from the new c.
      c[j] = sigm(g[j]) * c[j] + sigm(g[H + j]) * std::tanh(g[2 * H + j]);
      h[j] = sigm(g[3 * H + j]) * std::tanh(c[j]);
    }
  }
  void rnn(const float* x, std::vector<float>& h) const {
    std::vector<float> o(H);
    for (size_t j = 0; j < H; ++j) o[j] = std::tanh(dot(&W[j * I], x, I) + dot(&R[j * H], h.data(), H) + B[j]);
    h = o;
  }
};

TEST(OvrtRecurrent, LstmCellAndGruCellWithLinearBeforeReset) {
  const size_t H = 3, I = 2;
  // B has one value per gate row, 4 * H = 12.
  Ref l{H, I, ramp(4 * H * I, 0.15f, 7), ramp(4 * H * H, 0.1f, 5), ramp(4 * H, 0.05f, 3)};
  std::vector<float> x = {0.7f, -1.2f}, h0 = {0.1f, -0.2f, 0.3f}, c0 = {0.5f, 0.0f, -0.5f};
  IrWriter w;
  auto px = w.parameter("x", {1, I});
  auto ph = w.parameter("h", {1, H});
  auto pc = w.parameter("c", {1, H});
  auto cell = w.op("LSTMCell", {px, ph, pc, w.constant(l.W, {4 * H, I}), w.constant(l.R, {4 * H, H}), w.constant(l.B, {4 * H})},
                   {{"hidden_size", "3"}}, "opset4", 2);
  w.result(cell.out(0));
  w.result(cell.out(1));
  Ref g{H, I, ramp(3 * H * I, 0.2f, 5), ramp(3 * H * H, 0.1f, 7), ramp(4 * H, 0.1f, 4)};
  // Shares x and h with the LSTM cell, so one inference covers both. B again has 4 * H values,
  // here three gates plus the extra reset bias.
  auto gru = w.op("GRUCell", {px, ph, w.constant(g.W, {3 * H, I}), w.constant(g.R, {3 * H, H}), w.constant(g.B, {4 * H})},
                  {{"hidden_size", "3"}, {"linear_before_reset", "true"}}, "opset3");
  w.result(gru);

  auto got = run_once(w, {x, h0, c0});
  // Ref overwrites its states, so each cell gets its own copy of h0.
  std::vector<float> h = h0, c = c0, hg = h0;
  l.lstm(x.data(), h, c);
  g.gru(x.data(), hg, true);
  expect_near(got[0], h);
  expect_near(got[1], c);
  expect_near(got[2], hg);
}

TEST(OvrtRecurrent, BidirectionalGruSequenceAndShortRnnSequence) {
  const size_t H = 2, I = 3, T = 4, Bt = 2;
  std::vector<float> x = ramp(Bt * T * I, 0.3f, 9);
  Ref fwd{H, I, ramp(3 * H * I, 0.2f, 5), ramp(3 * H * H, 0.15f, 7), ramp(3 * H, 0.1f, 3)};
  Ref bwd{H, I, ramp(3 * H * I, -0.1f, 7), ramp(3 * H * H, 0.2f, 3), ramp(3 * H, -0.1f, 5)};
  // Puts the forward weights before the backward ones, matching the leading direction axis of size
  // 2 in W, R and B.
  auto cat = [](std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  IrWriter w;
  auto px = w.parameter("x", {Bt, T, I});
  auto h0 = w.constant(std::vector<float>(Bt * 2 * H, 0.0f), {Bt, 2, H});
  auto seq = w.op("GRUSequence",
                  {px, h0, w.constant_i64({4, 4}, {Bt}), w.constant(cat(fwd.W, bwd.W), {2, 3 * H, I}),
                   w.constant(cat(fwd.R, bwd.R), {2, 3 * H, H}), w.constant(cat(fwd.B, bwd.B), {2, 3 * H})},
                  {{"hidden_size", "2"}, {"direction", "bidirectional"}}, "opset5", 2);
  w.result(seq.out(0));
  w.result(seq.out(1));
  Ref rn{H, I, ramp(H * I, 0.25f, 5), ramp(H * H, 0.3f, 3), ramp(H, 0.1f, 2)};
  // Row 0 is shorter than the time axis, 2 of 4 steps, while row 1 uses it fully.
  auto rs = w.op("RNNSequence",
                 {px, w.constant(std::vector<float>(Bt * H, 0.0f), {Bt, 1, H}), w.constant_i64({2, 4}, {Bt}),
                  w.constant(rn.W, {1, H, I}), w.constant(rn.R, {1, H, H}), w.constant(rn.B, {1, H})},
                 {{"hidden_size", "2"}, {"direction", "forward"}}, "opset5", 2);
  w.result(rs.out(0));
  w.result(rs.out(1));
  auto got = run_once(w, {x});

  // y is laid out as batch, direction, time, hidden. ry starts at zero because the steps past a
  // row's length are never written below.
  std::vector<float> y(Bt * 2 * T * H), ho(Bt * 2 * H), ry(Bt * T * H, 0.0f), rho(Bt * H);
  for (size_t b = 0; b < Bt; ++b) {
    std::vector<float> hf(H, 0.0f), hb(H, 0.0f), hr(H, 0.0f);
    for (size_t t = 0; t < T; ++t) {
      fwd.gru(&x[(b * T + t) * I], hf, false);
      std::copy(hf.begin(), hf.end(), y.begin() + long(((b * 2 + 0) * T + t) * H));
      // The backward pass starts at the last step, but each result is stored at the time it was
      // read from, not in order of computation. For b = 1 and t = 0, tb is 3 and the offset is
      // ((1*2+1)*4+3)*2 = 30, the last pair of y's 32 values.
      size_t tb = T - 1 - t;
      bwd.gru(&x[(b * T + tb) * I], hb, false);
      std::copy(hb.begin(), hb.end(), y.begin() + long(((b * 2 + 1) * T + tb) * H));
    }
    std::copy(hf.begin(), hf.end(), ho.begin() + long((b * 2) * H));
    // The backward direction's final state is the one reached after time 0.
    std::copy(hb.begin(), hb.end(), ho.begin() + long((b * 2 + 1) * H));
    size_t len = b == 0 ? 2 : 4;  // steps past a row's length give zeros and keep the state
    for (size_t t = 0; t < len; ++t) {
      rn.rnn(&x[(b * T + t) * I], hr);
      std::copy(hr.begin(), hr.end(), ry.begin() + long((b * T + t) * H));
    }
    std::copy(hr.begin(), hr.end(), rho.begin() + long(b * H));
  }
  expect_near(got[0], y);
  expect_near(got[1], ho);
  expect_near(got[2], ry);
  expect_near(got[3], rho);
}

TEST(OvrtRecurrent, WrongWeightShapesAreRefused) {
  IrWriter w;
  auto x = w.parameter("x", {1, 3});
  auto h = w.parameter("h", {1, 2});
  // With hidden size 2, R should be [6,2]; it is given as [4,2] with a matching 8 values. W and B
  // have the right shapes, so R is the only mismatch.
  w.result(w.op("GRUCell", {x, h, w.constant(std::vector<float>(18, 0), {6, 3}), w.constant(std::vector<float>(8, 0), {4, 2}),
                            w.constant(std::vector<float>(6, 0), {6})},
                {{"hidden_size", "2"}}, "opset3"));
  ovrt::Core core;
  try {
    core.read_model(w.xml(), w.weights_tensor());
    ADD_FAILURE() << "read a GRU cell with a short R";
  } catch (const ovrt::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("R shape"), std::string::npos) << e.what();
  }
}

}  // namespace
