// Dense operators: fc, fc_gn, lstm, the grouped dense forms (group_fc,
// group_fc_t, group_glu, group_mask) and xcorr.
#include <algorithm>

#include "op_common.h"
#include "znn/kernels.h"

namespace znn {
namespace {

// Rows of the output of group_mask: one per spectrum of 161 bins.
constexpr uint64_t kMaskRowStride = 161;

// The memcpy reads the entry without requiring the weight data to be 4-byte aligned. There is no
// bounds check on g, so each init runs table_ok before its first read.
uint32_t table_at(const znn_layer* l, int wi, uint32_t g) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(l->weights[wi].data) + 4 * size_t(g), 4);
  return v;
}

// The size table of a grouped op: `groups` u32 values in weights[wi].
bool table_ok(const Setup& s, int wi, uint32_t groups) {
  // The check covers only the presence of the table and a 4-byte element type; the entries
  // themselves are bounded later, through the size sums that each init builds from them.
  const znn_tensor* t = s.weight(wi, groups);
  return t && dtype_size(t->dtype) == 4;
}

// fc and fc_gn read the same links; the weights differ.
uint16_t fc_links(const Setup& s) {
  if (s.inputs() < 1) return s.refuse("link count");
  if (Setup::dtype(s.in(0)) != QOR_INT16) return s.refuse("input dtype");
  // Op type 118 needs a bias for each output of each of the P(2) rows; otherwise one vector of
  // P(1) values serves all rows. With P(1) = 64 and P(2) = 4 that is 256 values against 64.
  if (!s.weight(1, uint64_t(s.P(1)) * (s.layer()->op_type == 118 ? s.P(2) : 1), QOR_FP32)) {
    return s.refuse("bias");
  }
  if (!s.prelu_ok(s.P(1))) return s.refuse("prelu alpha");
  // The output holds P(2) rows of P(1) values. The product is taken in 64 bits so that large
  // parameters cannot wrap to a small size.
  if (!Setup::holds(s.out(), uint64_t(s.P(1)) * s.P(2))) return s.refuse("output size");
  return 0;
}

// The output type matters here only when the layer has no activation; with afun set, any type
// passes this test. It is called from fc_output, so a refusal comes at run time, after the product
// has been computed.
bool output_dtype_ok(const znn_layer* l) {
  const uint16_t d = out_link(l)->tensor->dtype;
  if (l->afun || d == QOR_INT16 || d == QOR_FP32) return true;
  std::printf("invalid output dtype %x\n", unsigned(d));
  return false;
}

}  // namespace

// Sizes the accumulator and checks the weights for the one kernel that op_fc_run will pick. The
// branches below must stay in the same order as those in the run method, or a layer could be
// checked for one kernel and run with another.
uint16_t op_fc_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_fc_init");
  LayerScratch scratch(g);
  l->temp0 = nullptr;
  // One fp32 accumulator per output value of all rows; the kernels write here and fc_output
  // converts from here.
  l->temp1 = scratch.take(uint64_t(s.P(1)) * s.P(2) * kF32Bytes);
  if (uint16_t err = s.reported(l->temp1 != nullptr)) return err;
  if (uint16_t err = fc_links(s)) return err;
  const uint64_t n_in = s.P(0), n_out = s.P(1), rows = s.P(2);
  const znn_tensor* w = s.weight(0, 0);
  if (!w) return s.refuse("weights[0]");
  // The single-input case is tested before the weight dtype, and it accepts int16 weights only,
  // since the run method casts them to int16 without looking at their dtype.
  if (n_in == 1) {
    // One input per row against the plain weight vector.
    if (!s.weight(0, n_out, QOR_INT16)) return s.refuse("weights[0] size");
  } else if (w->dtype == QOR_INT8) {
    // The 8-bit kernel's weight rows are padded to whole chunks of 16 inputs: n_in = 20 takes 32
    // values per output, so 10 outputs need 320.
    if (!s.weight(0, n_out * ((n_in + 15) / 16 * 16))) return s.refuse("weights[0] size");
  } else if (w->layout < kZnnLayoutSelected) {
    if (!s.weight(0, plain_weight_count(n_out, n_in), QOR_INT16)) return s.refuse("weights[0] size");
  } else if (w->layout >= kZnnLayoutInvalid) {
    std::printf("invalid layout %d", int(w->layout));
    // Layout values from kZnnLayoutInvalid up are refused here, so sel_setup below sees only those
    // from kZnnLayoutSelected up to that bound.
    return kZnnErrUnsupported;
  } else if (uint16_t err = sel_setup(s, "f32_fc_s16_sel", SelKernel::Fc, 0, int(n_out), 1, int(n_in))) {
    return err;
  }
  // All weight forms read the same input, P(2) rows of P(0) int16 values, so one check after the
  // branches covers them.
  if (!Setup::holds(s.in(0), n_in * rows)) return s.refuse("input size");
  return 0;
}


// Converts rows × n_out accumulated values to the output link (softmax
// rows follow the output tensor's shape).
static uint16_t fc_output(znn_layer* l, float* acc, int rows, int n_out) {
  // Shared last step of fc and fc_gn. The dtype is tested before output_step, so a refused layer
  // leaves the output link untouched by this function.
  if (!output_dtype_ok(l)) return kZnnErrUnsupported;
  const znn_tensor* out = out_link(l)->tensor;
  // The extents are passed as shape[1], then shape[0]; softmax therefore works on the tensor's own
  // rows, which need not be the rows and n_out of the product.
  const znn_softmax_extra softmax{out->shape[1], out->shape[0]};
  output_step(l, acc, uint32_t(rows) * n_out, uint16_t(n_out), &softmax);
  return 0;
}

// Computes x * W + b into the fp32 accumulator with the kernel that fits the weights, then lets
// fc_output write the link. The raw int16 products are brought to real values by one scale derived
// from the qscales of input and weights.
uint16_t op_fc_run(znn_layer* l) {
  const znn_link* in = in_link(l, 0);
  const int n_in = P(l, 0), n_out = P(l, 1), rows = P(l, 2);
  float* acc = static_cast<float*>(l->temp1);
  const znn_tensor& w = l->weights[0];
  const float* bias = weight_ptr<float>(l, 1);
  const float scale = product_scale(in->tensor->qscale, w.qscale);
  const int16_t* x = link_ptr<int16_t>(in);
  if (n_in == 1) {
    // Each row has a single input, x[r], which scales the same weight vector; the same bias is
    // added in each row. Row r lands at acc + r * n_out, so with n_out = 4 row 2 starts at value
    // 8.
    for (int r = 0; r < rows; ++r) {
      f32_fc1_s16(x[r], static_cast<const int16_t*>(w.data), bias, acc + size_t(r) * n_out, n_out, scale);
    }
  } else if (w.dtype == QOR_INT8) {
    f32_fc_s16_8bit(x, static_cast<const int8_t*>(w.data), bias, acc, n_in, n_out, rows, scale);
  } else if (w.layout < kZnnLayoutSelected) {
    // Plain layouts take this kernel; the selected ones go to the last branch, whose kernel
    // reports a layout or dtype it cannot handle by returning false, which ends the run before any
    // output is written.
    f32_fc_s16(x, static_cast<const int16_t*>(w.data), bias, acc, n_in, n_out, rows, scale);
  } else if (!f32_fc_s16_sel(x, static_cast<const int16_t*>(w.data), bias, acc, n_in, n_out, rows,
                             scale, w.layout, w.dtype)) {
    return kZnnErrUnsupported;
  }
  return fc_output(l, acc, rows, n_out);
}

// Unlike fc, this form has no plain or 8-bit kernel: weights pass only if they are not int8 and
// have a layout from kZnnLayoutSelected up to, but not including, kZnnLayoutInvalid.
uint16_t op_fc_gn_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_fc_gn_init");
  LayerScratch scratch(g);
  l->temp0 = nullptr;
  l->temp1 = scratch.take(uint64_t(s.P(1)) * s.P(2) * kF32Bytes);
  if (uint16_t err = s.reported(l->temp1 != nullptr)) return err;
  if (uint16_t err = fc_links(s)) return err;
  const znn_tensor* w = s.weight(0, 0);
  if (!w) return s.refuse("weights[0]");
  if (w->dtype == QOR_INT8) {
    std::printf("not support int8 fc in layer %s", "op_fc_gn_run");
    return kZnnErrUnsupported;
  }
  if (w->layout < kZnnLayoutSelected) {
    std::printf("not support invalid layout %d in layer %s", int(w->layout), l->name);
    return kZnnErrUnsupported;
  }
  if (w->layout >= kZnnLayoutInvalid) {
    std::printf("invalid layout %d", int(w->layout));
    return kZnnErrUnsupported;
  }
  // P(2) goes in as an additional last argument that fc does not pass; the kernel receives the
  // same count as rows in the run method.
  if (uint16_t err = sel_setup(s, "f32_fc_gn_s16_sel", SelKernel::FcGn, 0, s.P(1), 1, s.P(0), s.P(2))) {
    return err;
  }
  if (!Setup::holds(s.in(0), uint64_t(s.P(0)) * s.P(2))) return s.refuse("input size");
  return 0;
}

// Follows the same path as fc, through the accumulator in temp1 and fc_output, but has a single
// kernel, and its bias holds P(1) * P(2) values instead of one shared vector.
uint16_t op_fc_gn_run(znn_layer* l) {
  const znn_link* in = in_link(l, 0);
  const int n_in = P(l, 0), n_out = P(l, 1), rows = P(l, 2);
  float* acc = static_cast<float*>(l->temp1);
  const znn_tensor& w = l->weights[0];
  if (!f32_fc_gn_s16_sel(link_ptr<int16_t>(in), static_cast<const int16_t*>(w.data),
                         weight_ptr<float>(l, 1), acc, n_in, n_out, rows,
                         product_scale(in->tensor->qscale, w.qscale), w.layout, w.dtype)) {
    return kZnnErrUnsupported;
  }
  return fc_output(l, acc, rows, n_out);
}

// lstm: x, the cell state c (fp32, updated in place) and the hidden output
// h, which is also h(t-1).
uint16_t op_lstm_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_lstm_init");
  LayerScratch scratch(g);
  const uint64_t H = s.P(1), n_in = s.P(0);
  // Each buffer holds the 4 * H gate sums. temp1 takes the product with x, temp0 the final sums;
  // the run method later reuses the first H values of temp1 for tanh(c).
  l->temp0 = scratch.take(H * 4 * kF32Bytes);
  l->temp1 = scratch.take(H * 4 * kF32Bytes);
  if (l->param_num != 3) {
    std::printf("ZNN: %s.%s error! param_num = %d is too less!\n", "op_lstm_init", l->name,
                int(l->param_num));
    return kZnnErrUnsupported;
  }
  if (uint16_t err = s.prior()) {
    std::printf("ZNN: %s.%s error: temp memory alloc error!\n", "op_lstm_init", l->name);
    return err;
  }
  if (l->link_num != 3) return s.refuse("link count");
  const znn_link* c = s.in(1);
  // The cell state is written in place, so it must live in the arena.
  const uint16_t cm = c->tensor->mtype;
  // H values of c are read and written in each step, so constant memory kinds are refused along
  // with a wrong type or size.
  if (Setup::dtype(c) != QOR_FP32 || (cm != kZnnMemState && cm != kZnnMemWork) || !Setup::holds(c, H)) {
    return s.refuse("cell state");
  }
  if (Setup::dtype(s.in(0)) != QOR_INT16 || !Setup::holds(s.in(0), n_in)) return s.refuse("input size");
  if (Setup::dtype(s.out()) != QOR_INT16 || !Setup::holds(s.out(), H)) return s.refuse("output size");
  // Both weight matrices have 4 * H outputs, H for each of the four gate blocks, so H = 64 gives
  // 256 outputs. One bias of the same length serves both products together.
  if (!s.weight(0, plain_weight_count(4 * H, n_in), QOR_INT16)) return s.refuse("weights[0] size");
  if (!s.weight(1, plain_weight_count(4 * H, H), QOR_INT16)) return s.refuse("weights[1] size");
  if (!s.weight(2, 4 * H, QOR_FP32)) return s.refuse("bias");
  return 0;
}

// Runs one time step. The gate sums come from two chained products, x first and h(t-1) second;
// then c is updated in place and the new h replaces the old one. The state carries over between
// calls only in the links of c and h.
uint16_t op_lstm_run(znn_layer* l) {
  const int n_in = P(l, 0), H = P(l, 1);
  const znn_link* x = in_link(l, 0);
  const znn_link* out = out_link(l);
  float* c = link_ptr<float>(in_link(l, 1));
  int16_t* h = link_ptr<int16_t>(out);
  float* t = static_cast<float*>(l->temp1);
  float* z = static_cast<float*>(l->temp0);
  const znn_tensor& wx = l->weights[0];
  const znn_tensor& wh = l->weights[1];
  // The same qscale is used to read h(t-1) and to write the new h, so the values written by one
  // step are read back at the same scale in the next.
  const int16_t qh = out->tensor->qscale;
  // This product adds the bias. Its result t is passed as the bias of the second product, so z
  // ends up as Wx * x + Wh * h(t-1) + b with the bias counted once.
  f32_fc_s16(link_ptr<int16_t>(x), static_cast<const int16_t*>(wx.data), weight_ptr<float>(l, 2), t,
             n_in, 4 * H, 1, product_scale(x->tensor->qscale, wx.qscale));
  // The hidden output still holds h(t-1).
  f32_fc_s16(h, static_cast<const int16_t*>(wh.data), t, z, H, 4 * H, 1, product_scale(wh.qscale, qh));
  // The sums lie in blocks of H in the order i, gc, f, o, which is fixed by the order of the
  // weight outputs. For H = 64 the blocks start at 0, 64, 128 and 192. Reordering these pointers
  // would give each gate another gate's weights.
  float* i = z;
  float* gc = z + H;
  float* f = z + 2 * H;
  float* o = z + 3 * H;
  f32_sigm_f32(i, i, size_t(H));
  f32_tanh_f32(gc, gc, size_t(H));
  f32_sigm_f32(f, f, size_t(H));
  f32_sigm_f32(o, o, size_t(H));
  // The old cell state must be scaled by the forget gate before the new input is added: c = f * c,
  // then c += i * gc. The product i * gc overwrites i, which is not needed again.
  f32_vmul(c, f, c, size_t(H));
  f32_vmul(i, gc, i, size_t(H));
  f32_vadd(c, i, c, size_t(H));
  // t can be reused because the second product has already consumed it. It then holds tanh(c), and
  // after the next line o * tanh(c).
  f32_tanh_f32(c, t, size_t(H));
  f32_vmul(o, t, t, size_t(H));
  // h is overwritten only now, as the last step, since the second product above had to read the
  // previous output from this memory.
  f32_to_s16(t, h, size_t(H), q_to_raw_scale(qh));
  return 0;
}

// group_fc: groups of unit * table[g] fp32 inputs, each rounded up to 8 for
// the kernel; a group whose size is not a multiple of 8 is read through a
// zero-padded copy, so no value of the next group (or past the input) is
// read.
uint16_t op_group_fc_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_group_fc_init");
  const uint64_t unit = s.P(0), n_out = s.P(1);
  const uint32_t groups = s.P(2);
  if (s.inputs() < 1) return s.refuse("link count");
  // The table has to be checked before the loop below reads its entries.
  if (!table_ok(s, 2, groups)) return s.refuse("size table");
  uint64_t n_sum = 0, m_sum = 0, m_max = 0;
  for (uint32_t i = 0; i < groups; ++i) {
    const uint64_t n = unit * table_at(l, 2, i);
    // Three totals are kept because input, weights and padding differ in width. With unit = 3 and
    // table entries 2 and 4, n is 6 and 12, padded to 8 and 16: the input needs 18 values, the
    // weights 24 per output, and the pad buffer 16.
    n_sum += n;
    m_sum += round_up8(n);
    m_max = std::max(m_max, round_up8(n));
  }
  LayerScratch scratch(g);
  // The scratch is taken only after the loop, as the pad buffer must fit the widest padded group.
  // temp0 needs just one group's outputs because each group is converted before the next one
  // starts.
  l->temp0 = scratch.take(n_out * kF32Bytes);
  l->temp1 = scratch.take(m_max * kF32Bytes);
  if (uint16_t err = s.prior()) return err;
  if (Setup::dtype(s.in(0)) != QOR_FP32 || !Setup::holds(s.in(0), n_sum)) return s.refuse("input size");
  if (Setup::dtype(s.out()) != QOR_INT16 || !Setup::holds(s.out(), n_out * groups)) {
    return s.refuse("output size");
  }
  if (!s.weight(0, m_sum * n_out, QOR_FP32)) return s.refuse("weights[0] size");
  if (!s.weight(1, n_out * groups, QOR_FP32)) return s.refuse("bias");
  return 0;
}

// Walks the groups with four cursors. The input moves by the true size n, the weights by the
// padded size m, and bias and output by n_out, matching the totals checked at init.
uint16_t op_group_fc_run(znn_layer* l) {
  const uint32_t unit = P(l, 0), n_out = P(l, 1), groups = P(l, 2);
  const znn_link* out = out_link(l);
  const float* in = link_ptr<float>(in_link(l, 0));
  const float* w = weight_ptr<float>(l, 0);
  const float* bias = weight_ptr<float>(l, 1);
  int16_t* y = link_ptr<int16_t>(out);
  float* acc = static_cast<float*>(l->temp0);
  float* pad = static_cast<float*>(l->temp1);
  const float raw = q_to_raw_scale(out->tensor->qscale);
  for (uint32_t g = 0; g < groups; ++g) {
    const size_t n = size_t(unit) * table_at(l, 2, g);
    const size_t m = round_up8(n);
    const float* x = in;
    // A group that is already a multiple of 8 is read in place. For n = 6 the six values are
    // copied and two zeros follow, so the two padding weights of each output add nothing.
    if (m != n) {
      std::memcpy(pad, in, n * sizeof(float));
      std::fill(pad + n, pad + m, 0.0f);
      x = pad;
    }
    f32_fc_f32(x, w, bias, acc, int(m), int(n_out), 1);
    f32_to_s16(acc, y, n_out, raw);
    in += n;
    w += m * n_out;
    bias += n_out;
    y += n_out;
  }
  return 0;
}

// group_fc_t: each group's input (n values of `rows` each) is transposed
// into rows of m; the columns past n are zero.
uint16_t op_group_fc_t_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_group_fc_t_init");
  constexpr uint64_t kTransposeBytesPerUnit = 644;  // 161 floats per unit and row
  const uint64_t unit = s.P(0), n_out = s.P(1), rows = s.P(3);
  const uint32_t groups = s.P(2);
  LayerScratch scratch(g);
  l->temp0 = scratch.take(n_out * rows * kF32Bytes);
  l->temp1 = scratch.take(unit * rows * kTransposeBytesPerUnit);
  if (uint16_t err = s.prior()) return err;
  if (s.inputs() < 1) return s.refuse("link count");
  if (!table_ok(s, 2, groups)) return s.refuse("size table");
  uint64_t n_sum = 0, m_sum = 0;
  for (uint32_t i = 0; i < groups; ++i) {
    const uint64_t n = unit * table_at(l, 2, i);
    // The padded width of each group must fit the transpose buffer, which has 161 floats per unit
    // and row. With unit = 1 an entry of 160 needs 640 bytes of 644 and passes; 161 is padded to
    // 168, needs 672 and is refused.
    if (round_up8(n) * rows * kF32Bytes > unit * rows * kTransposeBytesPerUnit) {
      return s.refuse("group size");
    }
    n_sum += n;
    m_sum += round_up8(n);
  }
  if (Setup::dtype(s.in(0)) != QOR_FP32 || !Setup::holds(s.in(0), n_sum * rows)) {
    return s.refuse("input size");
  }
  if (Setup::dtype(s.out()) != QOR_INT16 || !Setup::holds(s.out(), n_out * rows * groups)) {
    return s.refuse("output size");
  }
  // The weights do not grow with rows: all rows of a group share one matrix of padded width m and
  // one bias vector of n_out values.
  if (!s.weight(0, m_sum * n_out, QOR_FP32)) return s.refuse("weights[0] size");
  if (!s.weight(1, n_out * groups, QOR_FP32)) return s.refuse("bias");
  return 0;
}

// For each group, transposes the input into temp1, multiplies all rows in one kernel call and
// converts the result to int16. The output is ordered by group, then by row, then by value.
uint16_t op_group_fc_t_run(znn_layer* l) {
  const uint32_t unit = P(l, 0), n_out = P(l, 1), groups = P(l, 2), rows = P(l, 3);
  const znn_link* out = out_link(l);
  const float* in = link_ptr<float>(in_link(l, 0));
  const float* w = weight_ptr<float>(l, 0);
  const float* bias = weight_ptr<float>(l, 1);
  int16_t* y = link_ptr<int16_t>(out);
  float* acc = static_cast<float*>(l->temp0);
  float* t = static_cast<float*>(l->temp1);
  const float raw = q_to_raw_scale(out->tensor->qscale);
  for (uint32_t g = 0; g < groups; ++g) {
    const size_t n = size_t(unit) * table_at(l, 2, g);
    const size_t m = round_up8(n);
    // Input value j of row k sits at j * rows + k and moves to k * m + j. With rows = 2, n = 3 and
    // m = 8, inputs 0 to 5 become row 0 = 0, 2, 4 and row 1 = 1, 3, 5, each followed by five
    // zeros. All columns up to m are rewritten because the buffer still holds the previous group.
    for (size_t k = 0; k < rows; ++k) {
      float* row = t + k * m;
      for (size_t j = 0; j < n; ++j) row[j] = in[j * rows + k];
      std::fill(row + n, row + m, 0.0f);
    }
    f32_fc_f32(t, w, bias, acc, int(m), int(n_out), int(rows));
    f32_to_s16(acc, y, size_t(n_out) * rows, raw);
    in += n * rows;
    w += m * n_out;
    bias += n_out;
    y += size_t(n_out) * rows;
  }
  return 0;
}

namespace {

// group_glu and group_mask share their links and weights:
// W1 (int16), b1, W2 (int16), b2, size table.
struct GluShape {
  // unit times a table entry gives a group's output width, while unit * factor gives the number of
  // floats in each scratch buffer. The callers fill this struct by position, so the field order
  // must not change on its own. The 64-bit fields keep the size products below from wrapping at 32
  // bits.
  uint64_t n_in, hidden, unit, factor, groups, rows;
};

// Checks links, scratch and weights for both operators. With mask set, the second product yields n
// values per group instead of 2n, weight rows may be padded, and the output is laid out in rows of
// fixed stride.
uint16_t glu_setup(const Setup& s, const GluShape& d, bool mask) {
  if (s.inputs() < 1) return s.refuse("link count");
  if (!table_ok(s, 4, uint32_t(d.groups))) return s.refuse("size table");
  const znn_layer* l = s.layer();
  uint64_t n_sum = 0, n_max = 0;
  for (uint32_t i = 0; i < d.groups; ++i) {
    const uint64_t n = d.unit * table_at(l, 4, i);
    n_sum += n;
    n_max = std::max(n_max, n);
  }
  const uint64_t in_pad = (d.n_in + 15) / 16 * 16, hid_pad = (d.hidden + 15) / 16 * 16;
  // Scratch: the first product and the recurrent rows in temp0, the tanh
  // values as int16 in temp1.
  const uint64_t scratch_floats = d.unit * d.factor;
  const uint64_t outs = mask ? n_max : 2 * n_max;
  // temp0 must hold either product for all rows. temp1 has the same size in bytes but stores
  // int16, hence the doubled limit: unit = 4 and factor = 10 give 40 floats or 80 int16 values.
  if (std::max(d.hidden, outs) * d.rows > scratch_floats || d.hidden * d.rows > 2 * scratch_floats) {
    return s.refuse("scratch factor");
  }
  if (Setup::dtype(s.in(0)) != QOR_INT16 || !Setup::holds(s.in(0), d.groups * d.n_in * d.rows)) {
    return s.refuse("input size");
  }
  // The last row needs only its n_sum values, not a full stride: 3 rows with n_sum = 100 take 2 *
  // 161 + 100 = 422. Zero rows are handled apart because rows - 1 would wrap in unsigned
  // arithmetic.
  const uint64_t out_len = mask ? (d.rows ? (d.rows - 1) * kMaskRowStride + n_sum : 0) : n_sum;
  if (Setup::dtype(s.out()) != QOR_FP32 || !Setup::holds(s.out(), out_len)) {
    return s.refuse("output size");
  }
  // For mask the input width counts as rounded up to 16, so n_in = 20 takes 32 weights per hidden
  // value. For glu the width is already a multiple of 16 and is used as it is. The same holds for
  // the hidden width in weights[2].
  if (!s.weight(0, d.groups * (mask ? in_pad : d.n_in) * d.hidden, QOR_INT16)) {
    return s.refuse("weights[0] size");
  }
  if (!s.weight(1, d.groups * d.hidden, QOR_FP32)) return s.refuse("weights[1] size");
  if (!s.weight(2, (mask ? hid_pad : 2 * d.hidden) * n_sum, QOR_INT16)) {
    return s.refuse("weights[2] size");
  }
  if (!s.weight(3, mask ? n_sum : 2 * n_sum, QOR_FP32)) return s.refuse("weights[3] size");
  return 0;
}

}  // namespace

// group_glu: each group's weights occupy exactly n_in x hidden and
// 2n x hidden values, so both widths must be whole chunks of 16.
uint16_t op_group_glu_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_group_glu_init");
  LayerScratch scratch(g);
  l->temp0 = scratch.take(uint64_t(s.P(2)) * s.P(3) * kF32Bytes);
  l->temp1 = scratch.take(uint64_t(s.P(2)) * s.P(3) * kF32Bytes);
  if (uint16_t err = s.prior()) return err;
  if (s.P(0) % 16 != 0 || s.P(1) % 16 != 0) return s.refuse("width");
  // The operator handles one row per group, so rows is given as 1.
  return glu_setup(s, {s.P(0), s.P(1), s.P(2), s.P(3), s.P(4), 1}, false);
}

// For each group, computes tanh(x * W1 + b1), multiplies it by W2, and gates one half of the
// result with the sigmoid of the other. The groups' outputs follow one another without gaps.
uint16_t op_group_glu_run(znn_layer* l) {
  const int n_in = P(l, 0), hidden = P(l, 1);
  const uint32_t unit = P(l, 2), groups = P(l, 4);
  const znn_link* in = in_link(l, 0);
  const int16_t* x = link_ptr<int16_t>(in);
  float* y = link_ptr<float>(out_link(l));
  const int16_t* w1 = weight_ptr<int16_t>(l, 0);
  const float* b1 = weight_ptr<float>(l, 1);
  const int16_t* w2 = weight_ptr<int16_t>(l, 2);
  const float* b2 = weight_ptr<float>(l, 3);
  const float s1 = product_scale(in->tensor->qscale, l->weights[0].qscale);
  const float s2 = product_scale(0, l->weights[2].qscale);  // tanh values at Q0
  float* a = static_cast<float*>(l->temp0);
  int16_t* th = static_cast<int16_t*>(l->temp1);
  for (uint32_t g = 0; g < groups; ++g) {
    f32_fc_s16(x, w1, b1, a, n_in, hidden, 1, s1);
    // The tanh values move to th before the second product overwrites a. Their scale, Q0, must
    // agree with the 0 passed to product_scale for s2.
    f32_tanh_s16(a, th, size_t(hidden), q_to_raw_scale(0));
    const size_t n = size_t(unit) * table_at(l, 4, g);
    // The product yields 2n values: the first n are the signal, the last n the gate. For n = 3,
    // y[0] = a[0] * sigmoid(a[3]).
    f32_fc_s16(th, w2, b2, a, hidden, int(2 * n), 1, s2);
    f32_sigm_f32(a + n, a + n, n);
    f32_vmul(a, a + n, y, n);
    // Each group has its own input slice and weights. The steps for w2, b2 and y depend on n, so
    // they follow the table entry of the group just done.
    x += n_in;
    w1 += size_t(n_in) * hidden;
    b1 += hidden;
    w2 += 2 * n * hidden;
    b2 += 2 * n;
    y += n;
  }
  return 0;
}

uint16_t op_group_mask_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_group_mask_init");
  LayerScratch scratch(g);
  l->temp0 = scratch.take(uint64_t(s.P(2)) * s.P(3) * kF32Bytes);
  l->temp1 = scratch.take(uint64_t(s.P(2)) * s.P(3) * kF32Bytes);
  if (uint16_t err = s.prior()) return err;
  return glu_setup(s, {s.P(0), s.P(1), s.P(2), s.P(3), s.P(4), s.P(5)}, true);
}

// Uses the same two products as group_glu, but over several rows at once and with a sigmoid on the
// whole result instead of a gate. The input is ordered by group and then row, while the output has
// the groups side by side in each row.
uint16_t op_group_mask_run(znn_layer* l) {
  const int n_in = P(l, 0), hidden = P(l, 1), rows = P(l, 5);
  const uint32_t unit = P(l, 2), groups = P(l, 4);
  const znn_link* in = in_link(l, 0);
  const int16_t* x = link_ptr<int16_t>(in);
  float* y = link_ptr<float>(out_link(l));
  const int16_t* w1 = weight_ptr<int16_t>(l, 0);
  const float* b1 = weight_ptr<float>(l, 1);
  const int16_t* w2 = weight_ptr<int16_t>(l, 2);
  const float* b2 = weight_ptr<float>(l, 3);
  const float s1 = product_scale(in->tensor->qscale, l->weights[0].qscale);
  const float s2 = product_scale(0, l->weights[2].qscale);
  float* a = static_cast<float*>(l->temp0);
  int16_t* th = static_cast<int16_t*>(l->temp1);
  // These padded widths are the weight strides that glu_setup checked for; stepping by the plain
  // widths would misplace the weights of later groups.
  const size_t in_pad = size_t(n_in + 15) / 16 * 16, hid_pad = size_t(hidden + 15) / 16 * 16;
  size_t column = 0;
  for (uint32_t g = 0; g < groups; ++g) {
    f32_fc_s16(x, w1, b1, a, n_in, hidden, rows, s1);
    f32_tanh_s16(a, th, size_t(hidden) * rows, q_to_raw_scale(0));
    const size_t n = size_t(unit) * table_at(l, 4, g);
    f32_fc_s16(th, w2, b2, a, hidden, int(n), rows, s2);
    // Row j of the group is packed at a + j * n but goes to the output at stride 161, shifted by
    // the widths of the earlier groups. With groups of 100 and 61 values, row 2 of the second
    // group starts at 2 * 161 + 100 = 422.
    for (int j = 0; j < rows; ++j) f32_sigm_f32(a + j * n, y + j * kMaskRowStride + column, n);
    x += size_t(n_in) * rows;
    w1 += in_pad * hidden;
    b1 += hidden;
    w2 += hid_pad * n;
    b2 += n;
    column += n;
  }
  return 0;
}

// xcorr: int16 inputs are converted into scratch, which holds one row and
// the vector; more rows would be read past it.
uint16_t op_xcorr_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_xcorr_init");
  LayerScratch scratch(g);
  const uint64_t width = s.P(0), rows = s.P(1);
  l->temp0 = scratch.take(rows * kF32Bytes);
  // fp32 inputs are used where they lie, so temp1 stays null for them; the check below must not
  // count that as a failed allocation.
  const bool fp32_in = l->links[0].tensor->dtype == QOR_FP32;
  l->temp1 = fp32_in ? nullptr : scratch.take(width * 2 * kF32Bytes);
  if (uint16_t err = s.reported(l->temp0 && (fp32_in || l->temp1))) return err;
  if (l->link_num != 3) return s.refuse("link count");
  const uint16_t d = Setup::dtype(s.in(0));
  // Both inputs must share one type because the run method looks only at the first input's dtype
  // to decide how to read both.
  if ((d != QOR_FP32 && d != QOR_INT16) || Setup::dtype(s.in(1)) != d) return s.refuse("input dtype");
  if (d == QOR_INT16 && rows > 1) return s.refuse("row count of int16 inputs");
  if (!Setup::holds(s.in(0), width * rows) || !Setup::holds(s.in(1), width)) return s.refuse("input size");
  if (Setup::dtype(s.out()) != QOR_INT16 || !Setup::holds(s.out(), rows)) return s.refuse("output size");
  return 0;
}

// Compares each of the rows of the first input with the one vector of the second by cosine
// similarity, giving one int16 value per row at the output's qscale.
uint16_t op_xcorr_run(znn_layer* l) {
  const int width = P(l, 0), rows = P(l, 1);
  const znn_link* a = in_link(l, 0);
  const znn_link* b = in_link(l, 1);
  const znn_link* out = out_link(l);
  const float* m;
  const float* v;
  if (a->tensor->dtype == QOR_FP32) {
    m = link_ptr<float>(a);
    v = link_ptr<float>(b);
  } else {
    float* t = static_cast<float*>(l->temp1);
    // The converted row fills the first width floats and the vector the next width, which uses up
    // the 2 * width floats taken at init. For width = 4 the vector starts at t + 4.
    link_to_f32(a, t, size_t(width));
    link_to_f32(b, t + width, size_t(width));
    m = t;
    v = t + width;
  }
  float* sim = static_cast<float*>(l->temp0);
  f32_cos_sim(m, v, sim, width, rows);
  f32_to_s16(sim, link_ptr<int16_t>(out), size_t(rows), q_to_raw_scale(out->tensor->qscale));
  return 0;
}

}  // namespace znn
