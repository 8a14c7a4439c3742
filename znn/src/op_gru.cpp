// GRU operators: gru (op 13), a streaming GRU whose state lives from frame
// to frame, and gru2 (op 14), a bidirectional GRU over the frames of one run.
// Each has an integer form (int32 biases, fixed-point gates) and a float form
// (float biases and gates), chosen by the dtype of the input bias.
#include <algorithm>

#include "gru_fixed.h"
#include "op_common.h"
#include "znn/kernels.h"

namespace znn {
namespace {

constexpr int kGates = 3;  // reset, update, candidate

bool float_variant(const znn_layer* l) { return l->weights[2].dtype == QOR_FP32; }

// Products of the integer forms: plain weights (rows padded to 4) or a
// selected layout; int32 sums in the bias's fixed point, bias added.
void s32_product(const znn_tensor& w, const int16_t* x, const int32_t* bias, int32_t* out, int J,
                 int R, int F, int shift) {
  const auto* wd = static_cast<const int16_t*>(w.data);
  if (w.layout < kZnnLayoutSelected) {
    s32_fc_s16(x, wd, bias, out, J, R, F, shift);
  } else {
    s32_fc_s16_sel(x, wd, bias, out, J, R, F, shift, w.layout, w.dtype);
  }
}

// The float forms always read plain weights.
void f32_product(const znn_tensor& w, const int16_t* x, const float* bias, float* out, int J, int R,
                 int F, float scale) {
  f32_fc_s16(x, static_cast<const int16_t*>(w.data), bias, out, J, R, F, scale);
}

// Weight and bias checks of one direction: weights[first .. first + 3].
uint16_t direction_setup(const Setup& s, int first, bool is_float, uint64_t I, uint64_t H) {
  const uint64_t rows = kGates * H;
  const uint64_t widths[2] = {I, H};
  for (int k = 0; k < 2; ++k) {
    const int wi = first + k;
    const znn_tensor* w = s.weight(wi, 0);
    if (!w) return s.refuse("weights");
    if (is_float) {
      if (!s.weight(wi, plain_weight_count(rows, widths[k]), QOR_INT16)) return s.refuse("weights size");
    } else if (w->layout < kZnnLayoutSelected) {
      if (!s.weight(wi, rows * ((widths[k] + 3) / 4 * 4), QOR_INT16)) return s.refuse("weights size");
    } else if (w->layout >= kZnnLayoutInvalid) {
      std::printf("invalid layout %d", int(w->layout));
      return kZnnErrUnsupported;
    } else if (uint16_t err = sel_setup(s, "s32_fc_s16_sel", SelKernel::S32Fc, wi, int(rows), 1,
                                        int(widths[k]))) {
      return err;
    }
  }
  for (int k = 2; k < 4; ++k) {
    const bool ok = is_float ? s.weight(first + k, rows, QOR_FP32) != nullptr
                             : s.weight_bytes(first + k, rows * sizeof(int32_t));
    if (!ok) return s.refuse("bias size");
  }
  return 0;
}

uint16_t gru_common_setup(const Setup& s, int param_num, const char* name) {
  const znn_layer* l = s.layer();
  if (l->param_num != param_num) {
    std::printf("ZNN: %s.%s error! param_num = %d is too less!\n", name, l->name, int(l->param_num));
    return kZnnErrUnsupported;
  }
  if (uint16_t err = s.prior()) {
    std::printf("ZNN: %s.%s error: temp memory alloc error!\n", name, l->name);
    return err;
  }
  if (s.inputs() < 1) return s.refuse("link count");
  if (Setup::dtype(s.in(0)) != QOR_INT16) return s.refuse("input dtype");
  if (Setup::dtype(s.out()) != QOR_INT16) return s.refuse("output dtype");
  if (!s.weight(2, 0)) return s.refuse("weights");
  return 0;
}

void bias_scale_warning(const znn_layer* l) {
  const int qx = l->weights[2].qscale, qh = l->weights[3].qscale;
  if (qx != qh) std::printf(">> gru_run: bias scale not equal Ibx %d, Ibs %d\n", qx, qh);
}

// The float gate step of one frame: R and X hold the 3H sums of the frame
// (R is overwritten); state is updated and written to out at qscale qh.
void float_gate(float* R, const float* X, float* state, int16_t* out, int H, int qh) {
  const size_t h = size_t(H);
  f32_vadd(R, X, R, 2 * h);
  f32_sigm_f32(R, R, 2 * h);
  float* n = R + 2 * h;
  f32_vmul(R, n, n, h);
  f32_vadd(n, X + 2 * h, n, h);
  f32_tanh_f32(n, n, h);
  f32_vblend(state, n, R + h, h);
  f32_to_s16(state, out, h, q_to_raw_scale(qh));
}

void int_gate(const int32_t* R, const int32_t* X, int32_t* state, int16_t* out, int H, int b, int qh) {
  for (int k = 0; k < H; ++k) {
    const int32_t x[3] = {X[k], X[H + k], X[2 * H + k]};
    const int32_t r[3] = {R[k], R[H + k], R[2 * H + k]};
    state[k] = gru_gate_q24(x, r, state[k], b);
    out[k] = gru_output_s16(state[k], qh);
  }
}

// Streams a float gru runs: two sets of T when the two-stream mode is on and
// the graph counts ticks.
int gru_streams(const znn_layer* l) {
  const int T = P(l, 2);
  return (float_variant(l) && P(l, 3) != 0 && l->graph->tick_enabled) ? 2 * T : T;
}

}  // namespace

uint16_t op_gru_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_gru_init");
  const uint64_t I = s.P(0), H = s.P(1), T = s.P(2);
  const bool two_stream = s.P(3) != 0;
  const uint64_t L = (two_stream ? 8 : 4) * T * H;
  LayerScratch scratch(g);
  l->temp0 = scratch.take(3 * L);
  l->temp1 = scratch.take(3 * L);
  l->temp2 = layer_persistent(g, L);
  if (uint16_t err = gru_common_setup(s, 4, "op_gru_init")) return err;
  l->run = gru_run_for(l);
  const bool is_float = float_variant(l);
  if (!Setup::holds(s.in(0), T * I)) return s.refuse("input size");
  // A two-stream float layer may be switched to 2T streams at any run.
  if (!Setup::holds(s.out(), (is_float && two_stream ? 2 : 1) * T * H)) return s.refuse("output size");
  return direction_setup(s, 0, is_float, I, H);
}

uint16_t op_gru_run(znn_layer* l) {
  const int I = P(l, 0), H = P(l, 1), T = P(l, 2);
  const znn_link* in = in_link(l, 0);
  const znn_link* out = out_link(l);
  const int16_t* x = link_ptr<int16_t>(in);
  int16_t* y = link_ptr<int16_t>(out);
  const znn_tensor& wx = l->weights[0];
  const znn_tensor& wh = l->weights[1];
  const int qx = in->tensor->qscale, qh = out->tensor->qscale;
  bias_scale_warning(l);
  const int b = l->weights[2].qscale;
  auto* R = static_cast<int32_t*>(l->temp0);
  auto* X = static_cast<int32_t*>(l->temp1);
  auto* state = static_cast<int32_t*>(l->temp2);
  s32_product(wx, x, weight_ptr<int32_t>(l, 2), X, I, kGates * H, T, b - wx.qscale - qx);
  // The recurrent input of stream t is its output of the previous run.
  s32_product(wh, y, weight_ptr<int32_t>(l, 3), R, H, kGates * H, T, l->weights[3].qscale - wh.qscale - qh);
  for (int t = 0; t < T; ++t) {
    const size_t sums = size_t(t) * kGates * H;
    int_gate(R + sums, X + sums, state + size_t(t) * H, y + size_t(t) * H, H, b, qh);
  }
  return 0;
}

uint16_t op_gru_f32_run(znn_layer* l) {
  const int I = P(l, 0), H = P(l, 1), T = P(l, 2);
  const int streams = gru_streams(l);
  const znn_link* in = in_link(l, 0);
  const znn_link* out = out_link(l);
  int16_t* y = link_ptr<int16_t>(out);
  auto* state = static_cast<float*>(l->temp2);
  const size_t set = size_t(T) * H;
  if (streams > T && l->graph->tick) {
    // The streams started at the last tick take over; a fresh set starts.
    std::memmove(y, y + set, set * sizeof(int16_t));
    std::fill(y + set, y + 2 * set, int16_t(0));
    std::memmove(state, state + set, set * sizeof(float));
    std::fill(state + set, state + 2 * set, 0.0f);
  }
  const znn_tensor& wx = l->weights[0];
  const znn_tensor& wh = l->weights[1];
  const int qx = in->tensor->qscale, qh = out->tensor->qscale;
  auto* R = static_cast<float*>(l->temp0);
  auto* X = static_cast<float*>(l->temp1);
  f32_product(wx, link_ptr<int16_t>(in), weight_ptr<float>(l, 2), X, I, kGates * H, T,
              product_scale(qx, wx.qscale));
  f32_product(wh, y, weight_ptr<float>(l, 3), R, H, kGates * H, streams, product_scale(qh, wh.qscale));
  for (int t = 0; t < streams; ++t) {
    // Both stream sets read the same T input frames: only T are computed.
    const float* Xt = X + size_t(t % T) * kGates * H;
    float_gate(R + size_t(t) * kGates * H, Xt, state + size_t(t) * H, y + size_t(t) * H, H, qh);
  }
  return 0;
}

uint16_t op_gru2_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_gru2_init");
  const uint64_t I = s.P(0), H = s.P(1), T = s.P(2);
  LayerScratch scratch(g);
  l->temp0 = scratch.take(T * H * 12);
  l->temp1 = scratch.take(T * H * 12);
  l->temp2 = scratch.take(H * 4);
  if (uint16_t err = gru_common_setup(s, 8, "op_gru2_init")) return err;
  l->run = gru_run_for(l);
  // Both directions start at a frame of the run.
  if (T == 0) return s.refuse("frame count");
  const bool is_float = float_variant(l);
  if (!Setup::holds(s.in(0), T * I)) return s.refuse("input size");
  if (!Setup::holds(s.out(), T * 2 * H)) return s.refuse("output size");
  if (is_float && !s.weight(6, 0, QOR_FP32)) return s.refuse("weights[6] dtype");
  if (uint16_t err = direction_setup(s, 0, is_float, I, H)) return err;
  return direction_setup(s, 4, is_float, I, H);
}

namespace {

// One direction of gru2 over T frames: forward from frame 0, or backward
// from frame T - 1; each step's recurrent input is the half of the previous
// step's output frame (zeros at the first step).
template <typename Sum, typename Step>
void gru2_direction(int T, int H, int16_t* y, bool backward, Sum&& recurrent, Step&& step) {
  const size_t frame = size_t(2) * H;
  const size_t half = backward ? size_t(H) : 0;
  const int first = backward ? T - 1 : 0;
  std::fill(y + first * frame + half, y + first * frame + half + H, int16_t(0));
  for (int i = 0; i < T; ++i) {
    const int t = backward ? T - 1 - i : i;
    const int prev = backward ? std::min(t + 1, T - 1) : std::max(t - 1, 0);
    recurrent(y + prev * frame + half);
    step(t, y + t * frame + half);
  }
}

}  // namespace

uint16_t op_gru2_run(znn_layer* l) {
  const int I = P(l, 0), H = P(l, 1), T = P(l, 2);
  const znn_link* in = in_link(l, 0);
  const int16_t* x = link_ptr<int16_t>(in);
  int16_t* y = link_ptr<int16_t>(out_link(l));
  const int qx = in->tensor->qscale, qh = out_link(l)->tensor->qscale;
  bias_scale_warning(l);
  // Both directions use the forward biases' fixed point.
  const int b = l->weights[2].qscale, bh = l->weights[3].qscale;
  auto* R = static_cast<int32_t*>(l->temp0);
  auto* X = static_cast<int32_t*>(l->temp1);
  auto* state = static_cast<int32_t*>(l->temp2);
  for (int dir = 0; dir < 2; ++dir) {
    const znn_tensor& wx = l->weights[4 * dir];
    const znn_tensor& wh = l->weights[4 * dir + 1];
    const auto* bx = weight_ptr<int32_t>(l, 4 * dir + 2);
    const auto* bhv = weight_ptr<int32_t>(l, 4 * dir + 3);
    s32_product(wx, x, bx, X, I, kGates * H, T, b - wx.qscale - qx);
    std::fill(state, state + H, 0);
    gru2_direction(
        T, H, y, dir == 1,
        [&](const int16_t* prev) { s32_product(wh, prev, bhv, R, H, kGates * H, 1, bh - wh.qscale - qh); },
        [&](int t, int16_t* o) { int_gate(R, X + size_t(t) * kGates * H, state, o, H, b, qh); });
  }
  return 0;
}

uint16_t op_gru2_f32_run(znn_layer* l) {
  const int I = P(l, 0), H = P(l, 1), T = P(l, 2);
  const znn_link* in = in_link(l, 0);
  const int16_t* x = link_ptr<int16_t>(in);
  int16_t* y = link_ptr<int16_t>(out_link(l));
  const int qx = in->tensor->qscale, qh = out_link(l)->tensor->qscale;
  auto* R = static_cast<float*>(l->temp0);
  auto* X = static_cast<float*>(l->temp1);
  auto* state = static_cast<float*>(l->temp2);
  for (int dir = 0; dir < 2; ++dir) {
    const znn_tensor& wx = l->weights[4 * dir];
    const znn_tensor& wh = l->weights[4 * dir + 1];
    const float* bx = weight_ptr<float>(l, 4 * dir + 2);
    const float* bhv = weight_ptr<float>(l, 4 * dir + 3);
    f32_product(wx, x, bx, X, I, kGates * H, T, product_scale(qx, wx.qscale));
    std::fill(state, state + H, 0.0f);
    const float sh = product_scale(qh, wh.qscale);
    gru2_direction(
        T, H, y, dir == 1, [&](const int16_t* prev) { f32_product(wh, prev, bhv, R, H, kGates * H, 1, sh); },
        [&](int t, int16_t* o) { float_gate(R, X + size_t(t) * kGates * H, state, o, H, qh); });
  }
  return 0;
}

znn_run_fn gru_run_for(const znn_layer* l) {
  const bool is_float = l->param_num > 2 && l->weights && l->weights[2].dtype == QOR_FP32;
  if (l->op_type == 14) return is_float ? op_gru2_f32_run : op_gru2_run;
  return is_float ? op_gru_f32_run : op_gru_run;
}

}  // namespace znn
