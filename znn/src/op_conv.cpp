// Convolution operators: conv1 (ops 2 and 3), cnn2 (17), the depthwise cnn2h
// (23), the dilated temporal tcn (4) and btnk (27), a stack of dilated
// steps with a residual input and per-step history kept between frames.
#include <algorithm>

#include "op_common.h"
#include "znn/kernels.h"

namespace znn {
namespace {

enum class ConvOp { Conv1, Cnn2, Cnn2h };

const char* init_name(ConvOp op) {
  switch (op) {
    case ConvOp::Conv1: return "op_conv1_init";
    case ConvOp::Cnn2: return "op_cnn2_init";
    default: return "op_cnn2h_init";
  }
}

// Elements [lo, hi) a windowed read covers: `count` windows `step` apart,
// each starting at `first` and `len` long (steps may be negative).
struct Extent {
  // Equal bounds mean that nothing has been added yet.
  int64_t lo = 0, hi = 0;
  // Widens the range to cover the new windows, gaps between them included. A negative step makes
  // the last window the lowest: first 0, step -10, count 3 and len 4 give [-20, 4). Empty windows
  // are skipped, so a layer that reads nothing keeps [0, 0) and passes the bounds check.
  void add(int64_t first, int64_t step, int64_t count, int64_t len) {
    if (count <= 0 || len <= 0) return;
    const int64_t a = first, b = first + (count - 1) * step;
    const int64_t from = std::min(a, b), to = std::max(a, b) + len;
    if (hi == lo) {
      lo = from;
      hi = to;
    } else {
      lo = std::min(lo, from);
      hi = std::max(hi, to);
    }
  }
};

// The input of conv1, cnn2 and cnn2h: the single input, or all inputs joined
// row by row into temp0 (one plane of input 0's rows).
const int16_t* conv_input(znn_layer* l) {
  // The last link is the output, so fewer than three links means a single input, which is used in
  // place without a copy.
  if (l->link_num < 3) return link_ptr<int16_t>(in_link(l, 0));
  auto* dst = static_cast<int16_t*>(l->temp0);
  const int inputs = l->link_num - 1;
  const size_t rows = in_link(l, 0)->tensor->shape[1];
  size_t width = 0;
  for (int i = 0; i < inputs; ++i) width += in_link(l, i)->tensor->shape[0];
  size_t col = 0;
  for (int i = 0; i < inputs; ++i) {
    const znn_link* k = in_link(l, i);
    const size_t w = k->tensor->shape[0];
    const int16_t* src = link_ptr<int16_t>(k);
    // Row j of each input goes side by side into joined row j. With widths 3 and 5 the joined row
    // is 8 wide and the second input's row starts at 8 * j + 3. conv_init has made sure that the
    // inputs have equal row counts and that the widths add up to C, the size temp0 was taken for.
    for (size_t j = 0; j < rows; ++j) {
      std::memcpy(dst + j * width + col, src + j * w, w * sizeof(int16_t));
    }
    col += w;
  }
  return dst;
}

// Set-up of conv1, cnn2 and cnn2h.
uint16_t conv_init(znn_graph_ctx* g, znn_layer* l, ConvOp op) {
  const char* name = init_name(op);
  Setup s(g, l, name);
  LayerScratch scratch(g);
  const uint64_t C = s.P(0), n_out = s.P(1), positions = s.P(2);
  // Holds one float per output value, the kernel's target whenever it can't write straight to the
  // output. A failure is only remembered in `ok`, so that a wrong link count, join or parameter
  // count is reported ahead of the missing memory.
  l->temp1 = scratch.take(n_out * positions * kF32Bytes);
  bool ok = l->temp1 != nullptr;
  // This has to come before in(0) is used: with no inputs, link 0 would be the output or not
  // exist.
  if (s.inputs() < 1) return s.refuse("link count");
  const znn_link* in0 = s.in(0);
  const bool joined = l->link_num >= 3;
  if (joined) {
    const uint16_t rows = in0->tensor->shape[1];
    uint64_t width = 0;
    for (int i = 0; i < s.inputs(); ++i) {
      const znn_tensor* t = s.in(i)->tensor;
      if (t->shape[1] != rows) {
        std::printf("ZNN: %s error, input[%d].shape[1] = %d is not match with %d!\n",
                    "concat_s16_check", i, int(t->shape[1]), int(rows));
        std::printf("ZNN: %s.%s error: input concat error!\n", name, l->name);
        return kZnnErrUnsupported;
      }
      width += t->shape[0];
    }
    // The kernels step through the joined plane in rows of C, so the summed widths must equal it
    // exactly.
    if (width != C) {
      std::printf("ZNN: %s.%s error, cat_out_chan(%d) is not match conv1.input_chan(%d)!\n", name,
                  l->name, int(width), int(C));
      return kZnnErrUnsupported;
    }
    l->temp0 = scratch.take(uint64_t(rows) * dtype_size(in0->tensor->dtype) * C);
    ok = ok && l->temp0;
  }
  if (op == ConvOp::Conv1) {
    // Weights and bias, plus the alphas when the activation is a prelu.
    const int wanted = l->afun_type == kAfunPrelu ? 3 : 2;
    if (l->param_num != wanted) return kZnnErrUnsupported;
  }
  if (!ok) {
    std::printf("%s.%s error: temp memory alloc failed!\n", name, l->name);
    return uint16_t(g->mem.state | kZnnErrMemory);
  }

  // Inputs of the join are int16, each holding one plane of its rows.
  if (joined) {
    for (int i = 0; i < s.inputs(); ++i) {
      const znn_tensor* t = s.in(i)->tensor;
      if (t->dtype != QOR_INT16 || !Setup::holds(s.in(i), uint64_t(t->shape[0]) * t->shape[1])) {
        return s.refuse("joined input");
      }
    }
  }
  const uint16_t in_dtype = Setup::dtype(in0);
  const znn_tensor* w = s.weight(0, 0);
  if (!w) return s.refuse("weights[0]");
  const uint64_t plane = uint64_t(in0->tensor->shape[1]);
  // Gathers the input elements the run will touch, in the same strides the run function computes,
  // so a change to either side must be made in both. The result is compared with the real storage
  // further down.
  Extent read;
  if (op == ConvOp::Conv1) {
    const uint64_t len = s.P(4);
    const int64_t step = int64_t(s.Ps(5)) * int64_t(C);
    if (w->layout < kZnnLayoutSelected) {
      if (in_dtype != QOR_INT16) return s.refuse("input dtype");
      // The plain layout is counted in whole chunks of 16 for weights and inputs alike: a len of
      // 40 gives 32 of each per output.
      const uint64_t used = len / 16 * 16;
      if (!s.weight(0, n_out * used, QOR_INT16)) return s.refuse("weights[0] size");
      read.add(0, step, int64_t(positions), int64_t(used));
    } else if (w->layout >= kZnnLayoutInvalid) {
      std::printf("invalid layout %d", int(w->layout));
      // A joined input can't take this path, because conv_input builds the joined plane from int16
      // values only.
      return kZnnErrUnsupported;
    } else if (in_dtype == QOR_FP32 && !joined) {
      if (uint16_t err = sel_setup(s, "f32_conv_f32_sel", SelKernel::ConvF32, 0, int(n_out), 1, int(len))) {
        return err;
      }
      read.add(0, step, int64_t(positions), int64_t(len));
    } else if (in_dtype == QOR_INT16) {
      if (uint16_t err = sel_setup(s, "f32_conv_s16_sel", SelKernel::Conv, 0, int(n_out), 1, int(len))) {
        return err;
      }
      read.add(0, step, int64_t(positions), int64_t(len));
    } else {
      std::printf("invalid dtype %d", int(in_dtype));
      return kZnnErrUnsupported;
    }
  } else {
    if (in_dtype != QOR_INT16) return s.refuse("input dtype");
    const uint64_t taps = s.P(3);
    // The run takes the distance between frames as an int.
    if ((op == ConvOp::Cnn2 ? C : n_out) * plane > uint64_t(INT32_MAX)) return s.refuse("frame stride");
    const int64_t pos_step = int64_t(s.Ps(6)) * int64_t(op == ConvOp::Cnn2 ? C : n_out);
    if (op == ConvOp::Cnn2) {
      const uint64_t used = uint64_t(s.P(5)) / 16 * 16;
      if (!s.weight(0, n_out * taps * used, QOR_INT16)) return s.refuse("weights[0] size");
      // Taps are frames: one plane of input 0 apart.
      for (uint64_t t = 0; t < taps; ++t) {
        // Tap t starts t whole planes after the first, and its windows then move by pos_step. With
        // C = 32 and 10 rows, tap 2 begins at element 640.
        read.add(int64_t(t * C * plane), pos_step, int64_t(positions), int64_t(used));
      }
    } else {
      const uint64_t row_taps = s.P(4);
      // The depthwise form has one weight per channel and tap, with the channels padded to a
      // multiple of 16: 20 channels take 32 weights for each of the taps * row_taps positions.
      if (!s.weight(0, (n_out + 15) / 16 * 16 * taps * row_taps, QOR_INT16)) {
        return s.refuse("weights[0] size");
      }
      for (uint64_t a = 0; a < taps; ++a) {
        for (uint64_t b = 0; b < row_taps; ++b) {
          // A window is one row of n_out channels, taken at row b of frame a. Rows are n_out apart
          // here, where cnn2 uses C.
          read.add(int64_t(a * n_out * plane + b * n_out), pos_step, int64_t(positions), int64_t(n_out));
        }
      }
    }
    // No softmax row geometry reaches these activations.
    if (s.is_softmax()) return s.refuse("activation");
  }
  // A joined plane in temp0 has exactly plane * C elements and nothing in front of it, so negative
  // positions are refused. A single input may reach back into the history before its current
  // frame, as far as span allows.
  const bool inside = joined ? (read.lo >= 0 && uint64_t(read.hi) <= plane * C)
                             : Setup::span(in0, read.lo, read.hi);
  if (!inside) return s.refuse("input window");
  if (!s.weight(1, n_out, QOR_FP32)) return s.refuse("bias");
  if (!s.prelu_ok(n_out)) return s.refuse("prelu alpha");
  const uint16_t od = Setup::dtype(s.out());
  if ((od != QOR_INT16 && od != QOR_FP32) || !Setup::holds(s.out(), n_out * positions)) {
    return s.refuse("output size");
  }
  return 0;
}

// Kernel target: the output itself for a float output without activation.
float* conv_target(znn_layer* l) {
  const znn_link* out = out_link(l);
  // Writing in place saves a copy, but is possible only when neither an activation nor a
  // conversion to int16 has to follow.
  if (!l->afun && out->tensor->dtype == QOR_FP32) return link_ptr<float>(out);
  return static_cast<float*>(l->temp1);
}

void conv_output(znn_layer* l, float* target, uint32_t count, uint16_t channels,
                 const znn_softmax_extra* softmax) {
  // Equal pointers mean that conv_target chose the output itself, so the results are already where
  // they belong.
  if (target == link_data(out_link(l))) return;
  output_step(l, target, count, channels, softmax);
}

}  // namespace

uint16_t op_conv1_init(znn_graph_ctx* g, znn_layer* l) { return conv_init(g, l, ConvOp::Conv1); }
uint16_t op_cnn2_init(znn_graph_ctx* g, znn_layer* l) { return conv_init(g, l, ConvOp::Cnn2); }
uint16_t op_cnn2h_init(znn_graph_ctx* g, znn_layer* l) { return conv_init(g, l, ConvOp::Cnn2h); }

uint16_t op_conv1_run(znn_layer* l) {
  const int C = P(l, 0), n_out = P(l, 1), rows = P(l, 2), len = P(l, 4);
  const int step = layer_param_s16(l, 5) * C;
  const znn_link* in0 = in_link(l, 0);
  const znn_tensor& w = l->weights[0];
  const auto* wd = static_cast<const int16_t*>(w.data);
  const float* bias = weight_ptr<float>(l, 1);
  float* target = conv_target(l);
  if (w.layout < kZnnLayoutSelected) {
    // int16 inputs need the combined scale of input and weights to turn raw sums into real values.
    f32_conv1_s16(conv_input(l), wd, bias, target, len, step, n_out, rows,
                  product_scale(in0->tensor->qscale, w.qscale));
  } else if (in0->tensor->dtype == QOR_FP32) {
    // Float inputs are real values already, so only the weights' scale is applied.
    if (!f32_conv_f32_sel(link_ptr<float>(in0), wd, bias, target, len, step, n_out, rows,
                          q_to_real_scale(w.qscale), w.layout, w.dtype)) {
      // The selected kernels refuse before they write a result, so the output keeps its previous
      // content.
      return kZnnErrUnsupported;
    }
  } else if (!f32_conv_s16_sel(conv_input(l), wd, bias, target, len, step, n_out, rows,
                               product_scale(in0->tensor->qscale, w.qscale), w.layout, w.dtype)) {
    return kZnnErrUnsupported;
  }
  const znn_tensor* out = out_link(l)->tensor;
  // Softmax takes its row geometry from the output's shape; the other run functions in this file
  // pass none, and their set-up refuses a softmax.
  const znn_softmax_extra softmax{out->shape[0], out->shape[1]};
  conv_output(l, target, uint32_t(rows) * n_out, uint16_t(n_out), &softmax);
  return 0;
}

uint16_t op_cnn2_run(znn_layer* l) {
  const int C = P(l, 0), n_out = P(l, 1), positions = P(l, 2), taps = P(l, 3), tap_len = P(l, 5);
  const int pos_stride = layer_param_s16(l, 6) * C;
  const znn_link* in0 = in_link(l, 0);
  // Distance between taps, one full plane of input 0. The multiplication stays within int because
  // conv_init refused larger frame strides.
  const int tap_stride = C * int(in0->tensor->shape[1]);
  const znn_tensor& w = l->weights[0];
  float* target = conv_target(l);
  f32_cnn2_s16(conv_input(l), static_cast<const int16_t*>(w.data), weight_ptr<float>(l, 1), target,
               tap_len, taps, pos_stride, tap_stride, n_out, positions,
               product_scale(in0->tensor->qscale, w.qscale));
  conv_output(l, target, uint32_t(positions) * n_out, uint16_t(n_out), nullptr);
  return 0;
}

uint16_t op_cnn2h_run(znn_layer* l) {
  // The input width is taken to be the output count, since each channel is filtered on its own;
  // both strides are therefore multiples of `channels`.
  const int channels = P(l, 1), positions = P(l, 2), taps = P(l, 3), row_taps = P(l, 4);
  const int pos_stride = layer_param_s16(l, 6) * channels;
  const znn_link* in0 = in_link(l, 0);
  const int tap_stride = channels * int(in0->tensor->shape[1]);
  const znn_tensor& w = l->weights[0];
  float* target = conv_target(l);
  f32_cnn2h_s16(conv_input(l), static_cast<const int16_t*>(w.data), weight_ptr<float>(l, 1), target,
                row_taps, taps, pos_stride, tap_stride, channels, positions,
                product_scale(in0->tensor->qscale, w.qscale));
  conv_output(l, target, uint32_t(positions) * channels, uint16_t(channels), nullptr);
  return 0;
}

// tcn reads P2 frames of its history input, P3 planes apart; the plain
// kernel writes whole groups of four outputs only, so the output count must
// be a multiple of four.
uint16_t op_tcn_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_tcn_init");
  if (l->link_num > 2) {
    std::printf("ZNN: %s.%s error, link num(%d) is out of range!\n", "op_tcn_init", l->name,
                int(l->link_num));
    return kZnnErrConfig;
  }
  LayerScratch scratch(g);
  const uint64_t n_in = s.P(0), n_out = s.P(1), taps = s.P(2);
  l->temp1 = scratch.take(n_out * kF32Bytes);
  // Catches a failed scratch request, but also an error left in the graph earlier, so this layer
  // can return a code it did not cause.
  if (uint16_t err = s.prior()) return err;
  if (s.inputs() < 1) return s.refuse("link count");
  const znn_link* in = s.in(0);
  if (Setup::dtype(in) != QOR_INT16) return s.refuse("input dtype");
  const znn_tensor* w = s.weight(0, 0);
  if (!w) return s.refuse("weights[0]");
  if (w->layout < kZnnLayoutSelected) {
    if (n_out % 4 != 0) return s.refuse("output count");
    // Input rows are padded to 16 weights: 8 outputs, 3 taps and 40 inputs need 8 * 3 * 48 = 1152.
    if (!s.weight(0, n_out * taps * ((n_in + 15) / 16 * 16), QOR_INT16)) return s.refuse("weights[0] size");
  } else if (w->layout >= kZnnLayoutInvalid) {
    std::printf("invalid layout %d", int(w->layout));
    return kZnnErrUnsupported;
  } else if (uint16_t err = sel_setup(s, "f32_tcn_s16_sel", SelKernel::Tcn, 0, int(n_out), int(taps), int(n_in))) {
    return err;
  }
  const int64_t stride = int64_t(in->plane_len) * s.Ps(3);
  // op_tcn_run narrows the same product to int, so a stride outside that range has to be refused
  // here.
  if (stride > INT32_MAX || stride < -int64_t(INT32_MAX)) return s.refuse("frame stride");
  Extent read;
  // A negative P3 reads older frames: with a plane of 40, P3 = -1, 3 taps and 40 inputs the range
  // is [-80, 40), which needs 80 elements of history in front of the frame.
  read.add(0, stride, int64_t(taps), int64_t(n_in));
  if (!Setup::span(in, read.lo, read.hi)) return s.refuse("input window");
  if (!s.weight(1, n_out, QOR_FP32)) return s.refuse("bias");
  if (!s.prelu_ok(n_out)) return s.refuse("prelu alpha");
  if (s.is_softmax()) return s.refuse("activation");
  const uint16_t od = Setup::dtype(s.out());
  if ((od != QOR_INT16 && od != QOR_FP32) || !Setup::holds(s.out(), n_out)) return s.refuse("output size");
  return 0;
}

uint16_t op_tcn_run(znn_layer* l) {
  const int n_in = P(l, 0), n_out = P(l, 1), taps = P(l, 2);
  const znn_link* in = in_link(l, 0);
  const int stride = int(int64_t(in->plane_len) * layer_param_s16(l, 3));
  const znn_tensor& w = l->weights[0];
  const auto* wd = static_cast<const int16_t*>(w.data);
  const float* bias = weight_ptr<float>(l, 1);
  float* acc = static_cast<float*>(l->temp1);
  const float scale = product_scale(in->tensor->qscale, w.qscale);
  if (w.layout < kZnnLayoutSelected) {
    f32_tcn_s16(link_ptr<int16_t>(in), wd, bias, acc, taps, stride, n_in, n_out, scale);
  } else if (!f32_tcn_s16_sel(link_ptr<int16_t>(in), wd, bias, acc, taps, stride, n_in, n_out, scale,
                              w.layout, w.dtype)) {
    return kZnnErrUnsupported;
  }
  // The kernel writes to temp1 even for a float output; output_step then activates, converts or
  // copies.
  output_step(l, acc, uint32_t(n_out), uint16_t(n_out), nullptr);
  return 0;
}

namespace {

struct BtnkShape {
  int C, n_out, taps, dilation, steps;
  // g: rows kept before the newest (none when the taps read no older row).
  int history() const { return std::max(dilation * (taps - 1), 0); }
  size_t row_pad() const { return size_t(C + 15) / 16 * 16; }
  // Sized with padded rows, although op_btnk_run stores its rows only C apart. For C = 20 and 4
  // older rows that is 160 elements reserved and 100 filled, with the spare ones behind the newest
  // row.
  size_t buffer() const { return size_t(history() + 1) * row_pad(); }  // int16 per step
  size_t step_weights() const { return size_t(taps) * row_pad() * n_out; }
};

BtnkShape btnk_shape(const znn_layer* l) {
  return {P(l, 0), P(l, 1), P(l, 2), layer_param_s16(l, 3), P(l, 5)};
}

}  // namespace

// btnk: P5 rows of C channels; steps 0 .. P5 - 2 each keep g + 1 rows of
// history (persistent, zeroed at set-up) and write output row s; the last
// row passes through.
uint16_t op_btnk_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_btnk_init");
  if (l->link_num > 2) {
    std::printf("ZNN: %s.%s error, link num(%d) is out of range!\n", "op_btnk_init", l->name,
                int(l->link_num));
    return kZnnErrConfig;
  }
  const BtnkShape d = btnk_shape(l);
  // Tap t reads history row t * dilation: a negative dilation would read in
  // front of the history, no steps leave no last row to pass through.
  if ((d.dilation < 0 && d.taps > 1) || d.steps == 0) return s.refuse("history size");
  const uint64_t rows = uint64_t(d.history()) + 1;
  // Size in bytes: steps - 1 buffers of two-byte values, hence 2 * steps - 2. It is persistent
  // rather than scratch because the rows have to survive from one run to the next.
  l->temp0 = layer_persistent(g, rows * (2 * uint64_t(d.steps) - 2) * d.row_pad());
  LayerScratch scratch(g);
  l->temp1 = scratch.take(uint64_t(d.n_out) * kF32Bytes);
  if (uint16_t err = s.prior()) return err;
  if (s.inputs() < 1) return s.refuse("link count");
  const uint64_t frame = uint64_t(d.steps) * d.C;
  if (Setup::dtype(s.in(0)) != QOR_INT16 || !Setup::holds(s.in(0), frame)) return s.refuse("input size");
  if (Setup::dtype(s.out()) != QOR_INT16 || !Setup::holds(s.out(), frame)) return s.refuse("output size");
  // Each step writes n_out values at the start of an output row of C, so a larger count would
  // spill into the next row.
  if (d.n_out % 4 != 0 || d.n_out > d.C) return s.refuse("output count");
  // The last row has no step of its own, so weights and biases are counted for one fewer.
  const uint64_t steps = uint64_t(d.steps) - 1;
  if (!s.weight(0, steps * d.step_weights(), QOR_INT16)) return s.refuse("weights[0] size");
  if (!s.weight(1, steps * uint64_t(d.n_out), QOR_FP32)) return s.refuse("bias");
  if (!s.prelu_ok(uint64_t(d.n_out))) return s.refuse("prelu alpha");
  if (s.is_softmax()) return s.refuse("activation");
  return 0;
}

uint16_t op_btnk_run(znn_layer* l) {
  const BtnkShape d = btnk_shape(l);
  const znn_link* in = in_link(l, 0);
  const znn_link* out = out_link(l);
  const int16_t* x = link_ptr<int16_t>(in);
  int16_t* y = link_ptr<int16_t>(out);
  const znn_tensor& w = l->weights[0];
  const int16_t* ws = static_cast<const int16_t*>(w.data);
  const float* bias = weight_ptr<float>(l, 1);
  float* acc = static_cast<float*>(l->temp1);
  const float scale = product_scale(in->tensor->qscale, w.qscale);
  const size_t C = size_t(d.C);
  const int g = d.history();
  for (int s = 0; s + 1 < d.steps; ++s) {
    int16_t* hist = static_cast<int16_t*>(l->temp0) + size_t(s) * d.buffer();
    // Drops the oldest row and moves the others down by one, freeing the last place for the new
    // row. It must happen exactly once per step and run, or the taps would read rows of the wrong
    // age. With no history it moves nothing and the newest row is the only one.
    std::memmove(hist, hist + C, size_t(g) * C * sizeof(int16_t));
    int16_t* newest = hist + size_t(g) * C;
    if (s == 0) {
      std::memcpy(newest, x, C * sizeof(int16_t));
    } else {
      // The residual: previous step's output row plus this input row, raw.
      const int16_t* prev = y + size_t(s - 1) * C;
      const int16_t* row = x + size_t(s) * C;
      for (size_t k = 0; k < C; ++k) {
        const int32_t v = int32_t(prev[k]) + row[k];
        // The sum is formed in 32 bits and saturated: 30000 + 5000 is stored as 32767 instead of
        // wrapping to a negative value.
        newest[k] = int16_t(std::clamp(v, -32768, 32767));
      }
    }
    // Taps run from oldest to newest: with 3 taps and a dilation of 2 they read rows 0, 2 and 4,
    // the last being the row just stored.
    f32_tcn_s16(hist, ws, bias, acc, d.taps, d.dilation * d.C, d.C, d.n_out, scale);
    output_step(l, acc, uint32_t(d.n_out), uint16_t(d.n_out), nullptr, size_t(s) * C);
    // Each step has its own weights and biases, laid out one after another, so both pointers
    // advance even though the scale stays the same.
    ws += d.step_weights();
    bias += d.n_out;
  }
  // With a single step the loop above does not run and this copy is the whole operation. memmove
  // also allows input and output to share storage.
  std::memmove(y + size_t(d.steps - 1) * C, x + size_t(d.steps - 1) * C, C * sizeof(int16_t));
  return 0;
}

}  // namespace znn
