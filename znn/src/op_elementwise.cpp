// Element-wise and shape operators: add (15), mean (8), prod (9), mac (16),
// vmul (110), vscale (24), add_mean (109), trans (7), concat (10),
// concat2 (25), cat_c (103) and chunk (102). (copy is in op_copy.cpp.)
#include <algorithm>

#include "op_common.h"

namespace znn {
namespace {

// Runs simple arithmetic and data-rearranging layers of a neural network graph, on int16 values
// with a per-tensor qscale or on fp32 values. An op is a pair: init checks link counts, dtypes and
// buffer sizes and may reserve scratch, and run does the work relying on those checks, so init has
// to succeed first. The arithmetic ops widen inputs to float in temp0 and temp1, combine them
// there and convert the result back to the output's dtype. The shape ops move raw values, shifting
// them where qscales differ. Inputs come first in the link list and the output last, except in
// chunk, which has one input and two outputs.
bool numeric(uint16_t dtype) { return dtype == QOR_INT16 || dtype == QOR_FP32; }

// Element-wise inputs are int16 (taken at their qscale) or fp32, each
// holding n values; so is the output.
uint16_t elementwise_setup(const Setup& s, int min_inputs, uint64_t n) {
  // A minimum of one input also keeps the divisor of the mean, link_num - 1, above zero.
  if (s.inputs() < min_inputs) return s.refuse("link count");
  for (int i = 0; i < s.inputs(); ++i) {
    if (!numeric(Setup::dtype(s.in(i))) || !Setup::holds(s.in(i), n)) return s.refuse("input size");
  }
  if (!numeric(Setup::dtype(s.out())) || !Setup::holds(s.out(), n)) return s.refuse("output size");
  return 0;
}

// Reserves two float buffers of P0 values: temp0 usually accumulates the result while temp1 holds
// the operand being converted.
uint16_t pair_scratch(znn_graph_ctx* g, znn_layer* l, const Setup& s) {
  LayerScratch scratch(g);
  l->temp0 = scratch.take(uint64_t(s.P(0)) * kF32Bytes);
  l->temp1 = scratch.take(uint64_t(s.P(0)) * kF32Bytes);
  return s.reported(l->temp0 && l->temp1);
}

// Sum of the inputs, each scaled by `factor` (1, or 1/K for the mean).
void sum_inputs(znn_layer* l, float factor) {
  // The factor is applied while converting, so the mean needs no pass of its own: with three
  // inputs it adds x/3 three times. The first input initialises the accumulator, which therefore
  // needs no clearing.
  const size_t n = P(l, 0);
  float* acc = static_cast<float*>(l->temp0);
  float* t = static_cast<float*>(l->temp1);
  link_to_f32(in_link(l, 0), acc, n, factor);
  // The bound i + 1 < link_num stops before the last link, which is the output.
  for (int i = 1; i + 1 < l->link_num; ++i) {
    link_to_f32(in_link(l, i), t, n, factor);
    f32_vadd(acc, t, acc, n);
  }
  f32_to_link(acc, out_link(l), n);
}

// Shifts of 16 and more give 0 or -1.
inline int16_t shift_down(int16_t x, int n) { return int16_t(x >> std::min(n, 15)); }
// No saturation: the value wraps.
inline int16_t shift_up(int16_t x, int n) {
  // Shifting as unsigned avoids overflow of a signed value, and the mask keeps the count within 0
  // to 31. For example 20000 shifted by 1 is 40000, which comes back as -25536.
  return int16_t(uint16_t(uint32_t(int32_t(x)) << (n & 31)));
}

}  // namespace

uint16_t op_add_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_add_init");
  if (uint16_t err = pair_scratch(g, l, s)) return err;
  return elementwise_setup(s, 1, s.P(0));
}

uint16_t op_mean_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_mean_init");
  if (uint16_t err = pair_scratch(g, l, s)) return err;
  return elementwise_setup(s, 1, s.P(0));
}

uint16_t op_prod_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_prod_init");
  // Exactly two inputs and one output, because the run multiplies links 0 and 1 and no others.
  if (l->link_num != 3) {
    std::printf("ZNN: %s.%s error! link_num = %d is invalid!\n", "op_prod_init", l->name, int(l->link_num));
    return kZnnErrUnsupported;
  }
  if (uint16_t err = pair_scratch(g, l, s)) return err;
  return elementwise_setup(s, 2, s.P(0));
}

uint16_t op_mac_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_mac_init");
  if (uint16_t err = pair_scratch(g, l, s)) return err;
  return elementwise_setup(s, 3, s.P(0));
}

uint16_t op_add_run(znn_layer* l) {
  sum_inputs(l, 1.0f);
  return 0;
}

uint16_t op_mean_run(znn_layer* l) {
  // link_num counts the output too, so four links mean three inputs and a factor of 1/3.
  sum_inputs(l, 1.0f / float(l->link_num - 1));
  return 0;
}

uint16_t op_prod_run(znn_layer* l) {
  const size_t n = P(l, 0);
  float* a = static_cast<float*>(l->temp0);
  float* b = static_cast<float*>(l->temp1);
  link_to_f32(in_link(l, 0), a, n);
  link_to_f32(in_link(l, 1), b, n);
  // The product overwrites the first operand's scratch copy, so the input tensors stay as they
  // were.
  f32_vmul(a, b, a, n);
  f32_to_link(a, out_link(l), n);
  return 0;
}

// Computes a * b + c per value, skipping conversions where an operand or the output is already
// fp32.
uint16_t op_mac_run(znn_layer* l) {
  const size_t n = P(l, 0);
  float* t0 = static_cast<float*>(l->temp0);
  float* t1 = static_cast<float*>(l->temp1);
  // Float inputs are read in place and left unchanged.
  auto operand = [&](int i, float* scratch) -> const float* {
    const znn_link* k = in_link(l, i);
    if (k->tensor->dtype == QOR_FP32) return link_ptr<float>(k);
    link_to_f32(k, scratch, n);
    return scratch;
  };
  // Each operand call may fill the scratch buffer it is given, so the returned pointer is either
  // that buffer or the input's own storage.
  const float* a = operand(0, t0);
  const float* b = operand(1, t1);
  f32_vmul(a, b, t0, n);
  // The third operand is converted only after the multiplication, because it reuses t1, which may
  // have held b until then. Fetching it earlier would overwrite b.
  const float* c = operand(2, t1);
  const znn_link* out = out_link(l);
  if (out->tensor->dtype == QOR_FP32) {
    // A float output receives the sum directly; otherwise the sum stays in t0 and is converted
    // once.
    f32_vadd(t0, c, link_ptr<float>(out), n);
  } else {
    f32_vadd(t0, c, t0, n);
    f32_to_link(t0, out, n);
  }
  return 0;
}

// vmul: a one-element input is a scalar that multiplies every value.
uint16_t op_vmul_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_vmul_init");
  if (uint16_t err = pair_scratch(g, l, s)) return err;
  const uint64_t n = s.P(0);
  if (s.inputs() < 1) return s.refuse("link count");
  for (int i = 0; i < s.inputs(); ++i) {
    const znn_link* k = s.in(i);
    // Input 0 must hold all n values, since it fills the accumulator; only later inputs may be
    // scalars.
    const uint64_t need = (i > 0 && k->count == 1) ? 1 : n;
    // Inputs of other dtypes are not measured here, because the run reports them and does not read
    // their values.
    if (numeric(Setup::dtype(k)) && !Setup::holds(k, need)) return s.refuse("input size");
  }
  if (numeric(Setup::dtype(s.out())) && !Setup::holds(s.out(), n)) return s.refuse("output size");
  return 0;
}

uint16_t op_vmul_run(znn_layer* l) {
  const size_t n = P(l, 0);
  float* acc = static_cast<float*>(l->temp0);
  float* t = static_cast<float*>(l->temp1);
  const znn_link* in0 = in_link(l, 0);
  // Only a message: processing goes on, and n values are still taken from input 0.
  if (in0->count == 1) std::printf("op_vmul_run error: input 0 size = 1!\n");
  // Without a usable first input there is nothing to multiply, so the run ends here with the
  // output unwritten and still returns 0.
  if (!link_to_f32(in0, acc, n)) {
    std::printf("%s.%s error: input 0 type not support!\n", "op_vmul_run", l->name);
    return 0;
  }
  for (int i = 1; i + 1 < l->link_num; ++i) {
    const znn_link* k = in_link(l, i);
    const uint16_t d = k->tensor->dtype;
    if (!numeric(d)) {
      // Reported and skipped: it contributes no factor.
      std::printf("%s.%s error: input %d type not support!\n", "op_vmul_run", l->name, i);
      continue;
    }
    // A scalar is converted to one float and applied in a loop, since the vector product would
    // need n values from this link.
    if (k->count == 1) {
      float s;
      link_to_f32(k, &s, 1);
      for (size_t j = 0; j < n; ++j) acc[j] *= s;
    } else {
      link_to_f32(k, t, n);
      f32_vmul(acc, t, acc, n);
    }
  }
  f32_to_link(acc, out_link(l), n);
  return 0;
}

uint16_t op_vscale_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_vscale_init");
  const int16_t rows = s.Ps(1);
  // The row count is read as signed. Zero or negative rows mean no work, so the remaining checks
  // are skipped, and the run leaves by the same test.
  if (rows <= 0) return 0;
  const uint64_t n = uint64_t(s.P(0)) * uint64_t(rows);
  if (s.inputs() < 1) return s.refuse("link count");
  // One weight per column, P0 in total, shared by all the rows.
  if (!s.weight(0, s.P(0), QOR_FP32)) return s.refuse("weights[0]");
  if (Setup::dtype(s.in(0)) != QOR_FP32 || !Setup::holds(s.in(0), n)) return s.refuse("input size");
  if (Setup::dtype(s.out()) != QOR_FP32 || !Setup::holds(s.out(), n)) return s.refuse("output size");
  return 0;
}

uint16_t op_vscale_run(znn_layer* l) {
  const size_t len = P(l, 0);
  const int rows = layer_param_s16(l, 1);
  if (rows <= 0) return 0;
  const float* x = link_ptr<float>(in_link(l, 0));
  float* y = link_ptr<float>(out_link(l));
  const float* w = weight_ptr<float>(l, 0);
  // Every row is multiplied by the same weight vector. With len = 3, value 4 is column 1 of row 1,
  // so y[4] = w[1] * x[4].
  for (int r = 0; r < rows; ++r) f32_vmul(w, x + size_t(r) * len, y + size_t(r) * len, len);
  return 0;
}

// add_mean: integer mean of int16 inputs aligned to the output's qscale.
uint16_t op_add_mean_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_add_mean_init");
  // The run uses temp0 as an array of 32-bit integer sums, not floats; temp1 is not touched by it.
  if (uint16_t err = pair_scratch(g, l, s)) return err;
  const uint64_t n = s.P(0);
  if (s.inputs() < 1) return s.refuse("link count");
  // Values are read and written as int16: every link holds n of those.
  auto room = [](const znn_link* k) { return uint64_t(link_capacity(k)) * dtype_size(k->tensor->dtype) / 2; };
  // Room is counted in two-byte units, so an fp32 link with capacity 10 has room for 20 values.
  for (int i = 0; i < s.inputs(); ++i) {
    if (room(s.in(i)) < n) return s.refuse("input size");
  }
  if (room(s.out()) < n) return s.refuse("output size");
  return 0;
}

uint16_t op_add_mean_run(znn_layer* l) {
  constexpr const char* kName = "s16_vnadd_s16_right_shift";
  constexpr int kMaxShift = 16;
  const size_t n = P(l, 0);
  const int inputs = l->link_num - 1;
  const znn_link* out = out_link(l);
  const int qo = out->tensor->qscale;
  // A wrong dtype is only reported. The run continues and treats the storage as int16, which is
  // why init measures room in int16 units.
  for (int i = 0; i < inputs; ++i) {
    if (in_link(l, i)->tensor->dtype != QOR_INT16) {
      std::printf("%s.%s error: input dtype is not QOR_INT16!\n", "op_add_mean_run", l->name);
    }
  }
  if (out->tensor->dtype != QOR_INT16) {
    std::printf("%s.%s error: output dtype is not QOR_INT16!\n", "op_add_mean_run", l->name);
  }
  // An input without storage fails the run before anything is summed.
  for (int i = 0; i < inputs; ++i) {
    if (!link_data(in_link(l, i))) {
      std::printf("%s input[%d] is NULL\n", kName, i);
      return kZnnErrMemory;
    }
  }
  auto* acc = static_cast<uint32_t*>(l->temp0);  // sums modulo 2^32
  std::fill(acc, acc + n, 0u);
  for (int i = 0; i < inputs; ++i) {
    const znn_link* k = in_link(l, i);
    // A larger qscale stands for a coarser step. An input at -12 and an output at -10 give a shift
    // of 2, so raw 1000 becomes 250 before summing; a negative shift scales up instead.
    int shift = qo - k->tensor->qscale;
    if (shift < -kMaxShift || shift > kMaxShift) {
      std::printf("%s scale_adj[%d] = %d is illegal\n", kName, i, shift);
      // With the shift limited to 16 either way, an int16 value shifted left still fits in 32
      // bits.
      shift = std::clamp(shift, -kMaxShift, kMaxShift);
    }
    const int16_t* x = link_ptr<int16_t>(k);
    for (size_t j = 0; j < n; ++j) {
      // The left shift goes through unsigned, so negative values have a defined result.
      const int32_t v = shift >= 0 ? int32_t(x[j]) >> shift : int32_t(uint32_t(int32_t(x[j])) << -shift);
      acc[j] += uint32_t(v);
    }
  }
  int16_t* y = link_ptr<int16_t>(out);
  for (size_t j = 0; j < n; ++j) {
    // The sum is read back as signed before dividing. Division truncates towards zero, so -7 over
    // two inputs gives -3, unlike the right shift above, which rounds down.
    const int32_t mean = int32_t(acc[j]) / inputs;
    // Inputs that were scaled up can give a mean outside int16, so the result saturates instead of
    // wrapping.
    y[j] = int16_t(std::clamp(mean, -32768, 32767));
  }
  return 0;
}

uint16_t op_trans_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_trans_init");
  // This op needs no scratch, so both pointers are cleared.
  l->temp0 = nullptr;
  l->temp1 = nullptr;
  if (s.P(2) != 2) {
    std::printf("ZNN: %s.%s error! ndim(: %d) only supported 2 !\n", "op_trans_init", l->name, int(s.P(2)));
    return kZnnErrUnsupported;
  }
  if (l->link_num != 2) {
    std::printf("ZNN: %s.%s error! link_num(: %d) only supported 2 !\n", "op_trans_init", l->name,
                int(l->link_num));
    return kZnnErrUnsupported;
  }
  // The element count is the same for a plain copy and for a transpose, so one size check covers
  // both paths of the run.
  const uint64_t n = uint64_t(s.P(3)) * s.P(4);
  if (Setup::dtype(s.in(0)) != QOR_INT16 || !Setup::holds(s.in(0), n)) return s.refuse("input size");
  if (Setup::dtype(s.out()) != QOR_INT16 || !Setup::holds(s.out(), n)) return s.refuse("output size");
  return 0;
}

uint16_t op_trans_run(znn_layer* l) {
  const size_t a = P(l, 3), b = P(l, 4);
  const int16_t* x = link_ptr<int16_t>(in_link(l, 0));
  int16_t* y = link_ptr<int16_t>(out_link(l));
  // P7 = 1 selects a straight copy, where memmove also allows input and output to share storage.
  if (P(l, 7) == 1) {
    std::memmove(y, x, a * b * sizeof(int16_t));
    return 0;
  }
  for (size_t i = 0; i < a; ++i) {
    // The input is b rows of a values and the output a rows of b. With a = 3 and b = 2, input 0 1
    // 2 3 4 5 becomes 0 3 1 4 2 5. Input and output must not overlap here, or values would be
    // overwritten before they are read.
    for (size_t j = 0; j < b; ++j) y[i * b + j] = x[j * a + i];
  }
  return 0;
}

// concat: inputs one after another, each as many bytes as its link carries.
uint16_t op_concat_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_concat_init");
  uint64_t bytes = 0;
  // Sizes are summed in bytes, since inputs may differ in dtype.
  for (int i = 0; i < s.inputs(); ++i) bytes += uint64_t(s.in(i)->count) * dtype_size(Setup::dtype(s.in(i)));
  const znn_link* out = s.out();
  if (bytes > uint64_t(link_capacity(out)) * dtype_size(Setup::dtype(out))) return s.refuse("output size");
  return 0;
}

uint16_t op_concat_run(znn_layer* l) {
  const znn_link* out = out_link(l);
  const int qo = out->tensor->qscale;
  auto* pos = static_cast<uint8_t*>(link_data(out));
  for (int i = 0; i + 1 < l->link_num; ++i) {
    const znn_link* k = in_link(l, i);
    const size_t e = k->count;
    const size_t bytes = e * dtype_size(k->tensor->dtype);
    const int qi = k->tensor->qscale;
    if (qi == qo) {
      // Equal qscales need no arithmetic, so the bytes are moved as they are.
      std::memmove(pos, link_data(k), bytes);
    } else if (qi < qo) {
      const int16_t* x = link_ptr<int16_t>(k);
      int16_t v;
      for (size_t j = 0; j < e; ++j) {
        // The input has the finer step, so its values are shifted down: a difference of 2 turns
        // raw 100 into 25.
        v = shift_down(x[j], qo - qi);
        // The write position is a byte pointer, so the value goes through memcpy, which has no
        // alignment requirement.
        std::memcpy(pos + 2 * j, &v, sizeof(v));
      }
    } else {
      std::printf("ZNN: warning: output scale must grate equ input scale!");
    }
    // The position advances by the input's full size whichever branch ran, which keeps later
    // inputs at the offsets init counted.
    pos += bytes;
  }
  return 0;
}

// concat2: row j of the output is row j of every input, side by side.
uint16_t op_concat2_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_concat2_init");
  const int inputs = s.inputs();
  for (int i = 1; i < inputs; ++i) {
    const uint16_t first = s.in(0)->tensor->shape[1];
    const uint16_t rows = s.in(i)->tensor->shape[1];
    // A mismatch is only reported, at the first one found; the size checks further down decide
    // whether the layer is accepted.
    if (rows != first) {
      std::printf("ZNN: %s error, input[%d].shape[1] = %d is not match with %d!\n", "concat2_shape_check", i,
                  int(rows), int(first));
      break;
    }
  }
  const znn_link* out = s.out();
  const uint64_t R = out->tensor->shape[0];
  // R is the output row length and divides the output count below and in the run, so zero is
  // refused first.
  if (R == 0 || Setup::dtype(out) != QOR_INT16) return s.refuse("output row");
  const uint64_t rows = out->count / R;
  uint64_t width = 0;
  for (int i = 0; i < inputs; ++i) {
    const uint64_t w = s.in(i)->tensor->shape[0];
    if (Setup::dtype(s.in(i)) != QOR_INT16 || !Setup::holds(s.in(i), rows * w)) return s.refuse("input size");
    width += w;
  }
  // The input widths side by side must fit in one output row. A smaller total is accepted and
  // leaves the end of each row unwritten.
  if (width > R) return s.refuse("row width");
  return 0;
}

uint16_t op_concat2_run(znn_layer* l) {
  const znn_link* out = out_link(l);
  const size_t R = out->tensor->shape[0];
  const size_t rows = out->count / R;
  int16_t* y = link_ptr<int16_t>(out);
  size_t col = 0;
  for (int i = 0; i + 1 < l->link_num; ++i) {
    const znn_link* k = in_link(l, i);
    const size_t w = k->tensor->shape[0];
    const int16_t* x = link_ptr<int16_t>(k);
    // With widths 3 and 5 and R = 8, row j of the second input lands at 8 * j + 3, right after the
    // first input's three values.
    for (size_t j = 0; j < rows; ++j) std::memmove(y + j * R + col, x + j * w, w * sizeof(int16_t));
    col += w;
  }
  return 0;
}

// cat_c: two inputs joined whole (P1 = 1) or group by group.
uint16_t op_cat_c_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_cat_c_init");
  if (uint16_t err = s.prior()) {
    std::printf("%s.%s error: temp memory alloc failed!\n", "op_cat_c_init", l->name);
    return err;
  }
  if (l->link_num != 3) return s.refuse("link count");
  const uint64_t u = s.in(0)->count, v = s.in(1)->count, t = s.P(0);
  // Grouped joining drops remainders: u = 10, v = 6 and t = 4 give 4 * (2 + 1) = 12 values. Zero
  // groups need no room, matching the run, which then writes nothing.
  const uint64_t n = s.P(1) == 1 ? u + v : t == 0 ? 0 : t * (u / t + v / t);
  const znn_link* out = s.out();
  if (uint64_t(link_capacity(out)) * dtype_size(Setup::dtype(out)) < 2 * n) return s.refuse("output size");
  // The link counts lie inside the inputs; they are read as int16.
  for (int i = 0; i < 2; ++i) {
    if (dtype_size(Setup::dtype(s.in(i))) < 2) return s.refuse("input dtype");
  }
  return 0;
}

uint16_t op_cat_c_run(znn_layer* l) {
  const znn_link* a = in_link(l, 0);
  const znn_link* b = in_link(l, 1);
  const znn_link* out = out_link(l);
  if (a->tensor->dtype != QOR_INT16) {
    std::printf("cat_c layer input data type is not int16!\n");
    return 0;
  }
  if (!link_data(a) || !link_data(b)) {
    std::printf("cat_c layer input address is null!\n");
    return 0;
  }
  if (out->tensor->dtype != QOR_INT16) {
    std::printf("cat_c layer output data type is not int16!\n");
    return 0;
  }
  const int qo = out->tensor->qscale;
  // Brings a value to the output's qscale: a finer input is shifted down, a coarser one up, where
  // it can wrap. Equal qscales give a shift of 0.
  auto rescale = [qo](int16_t x, int q) { return q < qo ? shift_down(x, qo - q) : shift_up(x, q - qo); };
  auto put = [&](const znn_link* k, size_t first, size_t count, int16_t* dst) {
    const int16_t* x = link_ptr<int16_t>(k) + first;
    const int q = k->tensor->qscale;
    for (size_t j = 0; j < count; ++j) dst[j] = rescale(x[j], q);
  };
  int16_t* y = link_ptr<int16_t>(out);
  const size_t u = a->count, v = b->count, t = P(l, 0);
  if (P(l, 1) == 1) {
    put(a, 0, u, y);
    put(b, 0, v, y + u);
    return 0;
  }
  if (t == 0) return 0;
  const size_t ga = u / t, gb = v / t;
  for (size_t g = 0; g < t; ++g) {
    // Groups of a and b alternate. With t = 2, u = 4 and v = 2 the output is a0 a1 b0 a2 a3 b1.
    put(a, g * ga, ga, y);
    put(b, g * gb, gb, y + ga);
    y += ga + gb;
  }
  return 0;
}

// chunk: each input row split between two outputs.
uint16_t op_chunk_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_chunk_init");
  if (uint16_t err = s.prior()) {
    std::printf("%s.%s error: temp memory alloc failed!\n", "op_chunk_init", l->name);
    return err;
  }
  if (l->link_num != 3) return s.refuse("link count");
  const uint64_t rows = s.P(0), stride = s.P(1), first = s.P(2), second = s.P(3);
  // If the two lengths add up to the stride, each row is cut at P2; otherwise it is cut into equal
  // halves, and an odd stride loses its last value (5 gives 2 and 2). The run makes the same
  // choice.
  const bool split = first + second == stride;
  const uint64_t len[2] = {split ? first : stride / 2, split ? second : stride / 2};
  if (rows > 0 && !Setup::holds(s.in(0), rows * stride)) return s.refuse("input size");
  for (int o = 0; o < 2; ++o) {
    const znn_link* k = &l->links[1 + o];
    // Halves are written raw, two bytes per value, whatever the dtype.
    const uint64_t room = uint64_t(link_capacity(k)) * dtype_size(Setup::dtype(k));
    // In split mode an fp32 output takes four bytes per value; the lower bound of 2 covers smaller
    // dtypes. Halves are written as int16 only.
    const uint64_t es = split ? std::max<uint64_t>(dtype_size(Setup::dtype(k)), 2) : 2;
    if (room < rows * len[o] * es) return s.refuse("output size");
  }
  return 0;
}

uint16_t op_chunk_run(znn_layer* l) {
  const znn_link* in = in_link(l, 0);
  const znn_link* outs[2] = {&l->links[l->link_num - 2], &l->links[l->link_num - 1]};
  if (in->tensor->dtype != QOR_INT16) {
    std::printf("chunk layer input data type is not int16!\n");
    return 0;
  }
  const int c0 = outs[0]->tensor->shape[0], c1 = outs[1]->tensor->shape[0];
  // The shapes must agree as well as the parameters: both outputs' first dimensions have to add up
  // to the input's, or nothing is written.
  if (c0 + c1 != in->tensor->shape[0]) {
    std::printf("error: output_node.channel %d +output_node_ext %d != input_node channel %d\n", c1, c0,
                int(in->tensor->shape[0]));
    std::printf("chunk layer output address is null!\n");
    return 0;
  }
  if (!link_data(outs[0]) || !link_data(outs[1])) {
    std::printf("chunk layer output address is null!\n");
    return 0;
  }
  const size_t rows = P(l, 0), stride = P(l, 1), first = P(l, 2), second = P(l, 3);
  const int16_t* x = link_ptr<int16_t>(in);
  if (first + second == stride) {
    // Both dtypes are checked before the first write, so a bad second output does not leave the
    // first one filled.
    for (const znn_link* o : outs) {
      const uint16_t d = o->tensor->dtype;
      if (d != QOR_INT16 && d != QOR_FP32) {
        std::printf("chunk layer output data type is not int16 or float32!\n");
        return 0;
      }
    }
    // Float outputs get real values, so the factor comes from the input's qscale.
    const float real = q_to_real_scale(in->tensor->qscale);
    const size_t len[2] = {first, second};
    for (int o = 0; o < 2; ++o) {
      const size_t offset = o == 0 ? 0 : first;
      for (size_t r = 0; r < rows; ++r) {
        // With stride 6, first 4 and second 2, row 1 feeds output 0 from x + 6 and output 1 from x
        // + 10. Each output is packed at its own length, so those rows start at 4 and 2.
        const int16_t* src = x + r * stride + offset;
        if (outs[o]->tensor->dtype == QOR_INT16) {
          // Raw values are copied without a shift, so they keep the input's qscale.
          std::memmove(link_ptr<int16_t>(outs[o]) + r * len[o], src, len[o] * sizeof(int16_t));
        } else {
          s16_to_f32(src, link_ptr<float>(outs[o]) + r * len[o], len[o], real);
        }
      }
    }
    return 0;
  }
  const size_t half = stride / 2;
  for (size_t r = 0; r < rows; ++r) {
    // The source advances by the full stride while each output advances by half, which packs the
    // output rows without gaps.
    std::memmove(link_ptr<int16_t>(outs[0]) + r * half, x + r * stride, half * sizeof(int16_t));
    std::memmove(link_ptr<int16_t>(outs[1]) + r * half, x + r * stride + half, half * sizeof(int16_t));
  }
  return 0;
}

}  // namespace znn
