// Normalisation operators: layer_norm (1), pad_layer_norm (19),
// frame_group_norm (20), batch_norm (26), norm (117) and mean_var (116),
// which keeps a ring of frames between runs.
#include <algorithm>
#include <cmath>

#include "op_common.h"

namespace znn {
namespace {

// Scales values by a mean and a spread, taken from the input itself or from stored weights, and in
// four of the six operators applies a per-element gain and offset. The operators come in pairs:
// init checks weights and tensors against the layer's parameters and reserves float buffers where
// needed, and run then indexes them without measuring the tensors again, so init must have
// returned 0 first. Arithmetic ends in float and is converted to the output's type last. Most
// buffers are refilled on each run, but mean_var keeps running sums that must change together with
// its ring.
constexpr float kNormEps = 1e-5f;
constexpr float kVarFloor = 1e-4f;   // mean_var's variance floor
constexpr float kInv12 = 0.083333336f;  // 1/12 in single precision
constexpr int kGroupNormFrame = 4;   // frame_group_norm normalises the fifth frame

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. The clamp precedes the cast because
// converting a float outside the int16 range is undefined; 40000 becomes 32767.
int16_t round_away_s16(float y) {
  return int16_t(std::clamp(std::round(y), -32768.0f, 32767.0f));
}
// In the default rounding mode halves go to the even neighbour, so 2.5 gives 2 where
// round_away_s16 gives 3. The two helpers are therefore not interchangeable.
int16_t round_even_s16(float y) {
  return int16_t(std::clamp(std::nearbyint(y), -32768.0f, 32767.0f));
}

}  // namespace

// A group is L = P0 * P1 values; gamma and beta hold one entry per position and are shared by the
// groups. The buffer covers all groups because the run fills it for the whole tensor.
uint16_t op_layer_norm_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_layer_norm_init");
  const uint64_t L = uint64_t(s.P(0)) * s.P(1), groups = s.P(2);
  LayerScratch scratch(g);
  l->temp0 = scratch.take(L * groups * kF32Bytes);
  if (uint16_t err = s.prior()) return err;
  if (s.inputs() < 1) return s.refuse("link count");
  // The run divides by L, on one path in integer arithmetic, so an empty group is refused unless
  // there are no groups to visit.
  if (groups > 0 && L == 0) return s.refuse("group length");
  const znn_tensor* gamma = s.weight(0, L);
  if (!gamma || (gamma->dtype != QOR_FP32 && gamma->dtype != QOR_INT16)) return s.refuse("gamma");
  if (!s.weight(1, L, QOR_FP32)) return s.refuse("beta");
  const uint16_t d = Setup::dtype(s.in(0));
  // A float input with int16 gamma has no path.
  if (d == QOR_FP32 && gamma->dtype != QOR_FP32) return s.refuse("gamma dtype");
  if ((d == QOR_FP32 || d == QOR_INT16) && !Setup::holds(s.in(0), L * groups)) return s.refuse("input size");
  if (Setup::dtype(s.out()) != QOR_INT16 || !Setup::holds(s.out(), L * groups)) return s.refuse("output size");
  return 0;
}

// Int16 input with int16 gamma uses exact integer sums and gathers its results in temp0 for one
// final conversion. With float gamma the input is read as float, unpacked into temp0 if it is
// int16, and each result goes straight to the output.
uint16_t op_layer_norm_run(znn_layer* l) {
  const size_t L = size_t(P(l, 0)) * P(l, 1), groups = P(l, 2);
  const znn_link* in = in_link(l, 0);
  const znn_link* out = out_link(l);
  const uint16_t d = in->tensor->dtype;
  const znn_tensor& gamma = l->weights[0];
  const float* beta = weight_ptr<float>(l, 1);
  int16_t* y = link_ptr<int16_t>(out);
  const float raw = q_to_raw_scale(out->tensor->qscale);
  float* tmp = static_cast<float*>(l->temp0);
  if (d == QOR_INT16 && gamma.dtype == QOR_INT16) {
    const int16_t* x = link_ptr<int16_t>(in);
    const float s = q_to_real_scale(in->tensor->qscale);
    const float scale = product_scale(gamma.qscale, in->tensor->qscale);
    for (size_t grp = 0; grp < groups; ++grp) {
      const int16_t* xg = x + grp * L;
      int64_t sum = 0;
      for (size_t k = 0; k < L; ++k) sum += xg[k];
      // Integer division drops the fraction towards zero: a sum of -7 over 2 values gives -3. The
      // variance is taken about this same whole-number mean, which the kernel also receives as its
      // offset.
      const int16_t u = int16_t(std::clamp<int64_t>(sum / int64_t(L), -32768, 32767));
      int64_t v = 0;
      // One factor is widened before multiplying: a difference can reach 65535, whose square,
      // 4294836225, does not fit in a 32-bit int.
      for (size_t k = 0; k < L; ++k) v += int64_t(xg[k] - u) * (xg[k] - u);
      // v is in squared raw steps, so s * s brings it to real units before the epsilon is added.
      // The epsilon keeps a group of equal values from dividing by zero.
      const float var = float(v) * (s * s) / float(L) + kNormEps;
      const float f = (1.0f / std::sqrt(var)) * scale;
      f32_offset_madd_s16(xg, u, static_cast<const int16_t*>(gamma.data), beta, tmp + grp * L, int(L), f);
    }
    f32_to_s16(tmp, y, L * groups, raw);
    return 0;
  }
  const float* x;
  if (d == QOR_FP32) {
    x = link_ptr<float>(in);
  } else if (d == QOR_INT16) {
    link_to_f32(in, tmp, L * groups);
    x = tmp;
  } else {
    // Returning 0 lets the graph go on with the next layer; this layer's output is left unwritten.
    std::printf("ZNN: %s.%s error! input_dtype(%d) not supported!\n", "op_layer_norm_run", l->name, int(d));
    return 0;
  }
  const float* gm = static_cast<const float*>(gamma.data);
  for (size_t grp = 0; grp < groups; ++grp) {
    const float* xg = x + grp * L;
    float sum = 0.0f;
    for (size_t k = 0; k < L; ++k) sum += xg[k];
    const float mean = sum / float(L);
    float dev = 0.0f;
    for (size_t k = 0; k < L; ++k) dev += (xg[k] - mean) * (xg[k] - mean);
    const float h = 1.0f / std::sqrt(dev / float(L) + kNormEps);
    for (size_t k = 0; k < L; ++k) {
      const float v = (xg[k] - mean) * h * gm[k] + beta[k];
      y[grp * L + k] = round_away_s16(v * raw);
    }
  }
  return 0;
}

// pad_layer_norm: groups of N present values normalised over M (missing
// values count as zeros); the epsilon is the float in parameter bytes 8-11.
uint16_t op_pad_layer_norm_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_pad_layer_norm_init");
  const uint64_t M = uint64_t(s.P(1)) * s.P(0), N = uint64_t(s.P(3)) * s.P(0), groups = s.P(2);
  if (s.inputs() < 1) return s.refuse("link count");
  if (groups > 0 && M == 0) return s.refuse("normalised length");
  if (!s.weight(0, N, QOR_FP32) || !s.weight(1, N, QOR_FP32)) return s.refuse("gamma or beta");
  if (Setup::dtype(s.in(0)) != QOR_FP32 || !Setup::holds(s.in(0), N * groups)) return s.refuse("input size");
  if (Setup::dtype(s.out()) != QOR_INT16 || !Setup::holds(s.out(), N * groups)) return s.refuse("output size");
  return 0;
}

// Sums run over the values present, but the divisor is M. For values 2 and 4 with N = 2 and M = 4
// the mean is 6 / 4 = 1.5; the present values give 0.25 + 6.25, the two missing zeros add 2 *
// 2.25, and the variance is 11 / 4 = 2.75 plus epsilon.
uint16_t op_pad_layer_norm_run(znn_layer* l) {
  const size_t M = size_t(P(l, 1)) * P(l, 0), N = size_t(P(l, 3)) * P(l, 0), groups = P(l, 2);
  float eps;
  std::memcpy(&eps, l->params + 8, sizeof(eps));
  const znn_link* out = out_link(l);
  const float* x = link_ptr<float>(in_link(l, 0));
  int16_t* y = link_ptr<int16_t>(out);
  const float* gamma = weight_ptr<float>(l, 0);
  const float* beta = weight_ptr<float>(l, 1);
  const float raw = q_to_raw_scale(out->tensor->qscale);
  // Twelve values of twelve: multiplications by 1/12, ties to even.
  const bool twelve = P(l, 1) == 2 && P(l, 0) == 6 && N == 12;
  for (size_t grp = 0; grp < groups; ++grp, x += N, y += N) {
    float mean, var;
    if (twelve) {
      float sum = 0.0f;
      for (size_t k = 0; k < 12; ++k) sum += x[k];
      // Multiplying by a rounded 1/12 can differ from dividing by 12 in the last bit, so merging
      // this branch with the general one could change outputs.
      mean = sum * kInv12;
      float dev = 0.0f;
      for (size_t k = 0; k < 12; ++k) dev += (x[k] - mean) * (x[k] - mean);
      var = dev * kInv12 + eps;
    } else {
      // With N above M only the first M values enter the statistics, though all N are normalised
      // below.
      const size_t used = std::min(N, M);
      float sum = 0.0f;
      for (size_t k = 0; k < used; ++k) sum += x[k];
      mean = sum / float(M);
      float dev = 0.0f;
      for (size_t k = 0; k < used; ++k) dev += (x[k] - mean) * (x[k] - mean);
      if (N < M) dev += float(M - N) * (mean * mean);
      var = dev / float(M) + eps;
    }
    const float inv = 1.0f / std::sqrt(var);
    for (size_t k = 0; k < N; ++k) {
      const float v = (inv * (x[k] - mean) * gamma[k] + beta[k]) * raw;
      y[k] = twelve ? round_even_s16(v) : round_away_s16(v);
    }
  }
  return 0;
}

// frame_group_norm: statistics over a window of at least five frames; the
// fifth frame is normalised.
uint16_t op_frame_group_norm_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_frame_group_norm_init");
  const uint64_t G = uint64_t(s.P(0)) * s.P(1), groups = s.P(2), frames = s.P(3);
  if (s.inputs() < 1) return s.refuse("link count");
  // The run reads frame index 4, so a window of four frames or fewer would put that read past the
  // input.
  if (frames <= kGroupNormFrame) return s.refuse("frame window");
  if (!s.weight(0, G, QOR_FP32) || !s.weight(1, G, QOR_FP32)) return s.refuse("gamma or beta");
  if (Setup::dtype(s.in(0)) != QOR_FP32 || !Setup::holds(s.in(0), frames * groups * G)) {
    return s.refuse("input size");
  }
  if (Setup::dtype(s.out()) != QOR_FP32 || !Setup::holds(s.out(), groups * G)) return s.refuse("output size");
  return 0;
}

// Values lie frame by frame, and group by group within a frame. With G = 2, three groups and five
// frames, stride is 6 and group 1 of the fifth frame starts at 4 * 6 + 2 = 26. A group has one
// mean and one deviation over G * frames values.
uint16_t op_frame_group_norm_run(znn_layer* l) {
  const size_t G = size_t(P(l, 0)) * P(l, 1), groups = P(l, 2), frames = P(l, 3);
  if (G == 0) return 0;
  const float* x = link_ptr<float>(in_link(l, 0));
  float* y = link_ptr<float>(out_link(l));
  const float* gamma = weight_ptr<float>(l, 0);
  const float* beta = weight_ptr<float>(l, 1);
  const size_t stride = groups * G;
  const float n = float(G * frames);
  for (size_t grp = 0; grp < groups; ++grp) {
    float sum = 0.0f;
    for (size_t f = 0; f < frames; ++f) {
      for (size_t k = 0; k < G; ++k) sum += x[f * stride + grp * G + k];
    }
    const float mean = sum / n;
    float dev = 0.0f;
    for (size_t f = 0; f < frames; ++f) {
      for (size_t k = 0; k < G; ++k) {
        const float d = x[f * stride + grp * G + k] - mean;
        dev += d * d;
      }
    }
    const float inv = 1.0f / std::sqrt(dev / n + kNormEps);
    const float* xf = x + kGroupNormFrame * stride + grp * G;
    for (size_t k = 0; k < G; ++k) y[grp * G + k] = (xf[k] - mean) * inv * gamma[k] + beta[k];
  }
  return 0;
}

// The four weights are the stored mean, variance, gamma and beta, in that order. One buffer takes
// the unpacked input and the other the float result.
uint16_t op_batch_norm_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_batch_norm_init");
  const uint64_t n = s.P(0);
  LayerScratch scratch(g);
  l->temp0 = scratch.take(n * kF32Bytes);
  l->temp1 = scratch.take(n * kF32Bytes);
  if (uint16_t err = s.prior()) return err;
  if (s.inputs() < 1) return s.refuse("link count");
  for (int i = 0; i < 4; ++i) {
    if (!s.weight(i, n, QOR_FP32)) return s.refuse("statistics");
  }
  if (Setup::dtype(s.in(0)) != QOR_INT16 || !Setup::holds(s.in(0), n)) return s.refuse("input size");
  if (Setup::dtype(s.out()) != QOR_INT16 || !Setup::holds(s.out(), n)) return s.refuse("output size");
  return 0;
}

// Nothing is measured from the input; an element uses its own stored values. An input of 3 with
// mean 1, variance 4, gamma 2 and beta 0.5 gives about 2 / 2 * 2 + 0.5 = 2.5.
uint16_t op_batch_norm_run(znn_layer* l) {
  const size_t n = P(l, 0);
  float* x = static_cast<float*>(l->temp0);
  float* y = static_cast<float*>(l->temp1);
  link_to_f32(in_link(l, 0), x, n);
  const float* mean = weight_ptr<float>(l, 0);
  const float* var = weight_ptr<float>(l, 1);
  const float* gamma = weight_ptr<float>(l, 2);
  const float* beta = weight_ptr<float>(l, 3);
  for (size_t i = 0; i < n; ++i) y[i] = (x[i] - mean[i]) / std::sqrt(var[i] + kNormEps) * gamma[i] + beta[i];
  f32_to_link(y, out_link(l), n);
  return 0;
}

uint16_t op_norm_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_norm_init");
  const uint64_t n = s.P(0);
  LayerScratch scratch(g);
  l->temp0 = scratch.take(n * kF32Bytes);
  if (uint16_t err = s.reported(l->temp0 != nullptr)) return err;
  if (s.inputs() < 1) return s.refuse("link count");
  const uint16_t di = Setup::dtype(s.in(0)), d_out = Setup::dtype(s.out());
  if ((di == QOR_INT16 || di == QOR_FP32) && !Setup::holds(s.in(0), n)) return s.refuse("input size");
  if ((d_out == QOR_INT16 || d_out == QOR_FP32) && !Setup::holds(s.out(), n)) return s.refuse("output size");
  return 0;
}

// Divides the vector by its Euclidean length: 3 and 4 have length 5 and become 0.6 and 0.8. x may
// be t itself, which works because each element is read before it is overwritten.
uint16_t op_norm_run(znn_layer* l) {
  const size_t n = P(l, 0);
  const znn_link* in = in_link(l, 0);
  float* t = static_cast<float*>(l->temp0);
  const float* x = t;
  if (in->tensor->dtype == QOR_FP32) {
    x = link_ptr<float>(in);
  } else if (!link_to_f32(in, t, n)) {
    std::printf("%s.%s error: input dtype is not QOR_INT16 or QOR_FP32!\n", "op_norm_run", l->name);
    return 0;
  }
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += x[i] * x[i];
  const float f = std::sqrt(sum);
  // A zero vector has no direction: it stays zero instead of 0 / 0.
  if (f == 0.0f) {
    std::fill(t, t + n, 0.0f);
  } else {
    for (size_t i = 0; i < n; ++i) t[i] = x[i] / f;
  }
  f32_to_link(t, out_link(l), n);
  return 0;
}

// The frame ring of mean_var.
struct znn_circ_buf {
  int32_t window;
  int32_t frame_len;
  float** frames;
  // Slot the next put fills, kept within 0 to window - 1.
  int32_t next;
};

// Takes the header, the pointer table and one buffer per slot from the arena heap. These belong to
// the graph's arena and go with it, so a failure returns null without giving anything back.
znn_circ_buf* circ_buf_init(znn_graph_ctx* g, int32_t window, int32_t frame_len) {
  if (window <= 0) {
    std::printf("invalid circ_buf init fmt_len %ld", long(window));
    return nullptr;
  }
  auto* cb = static_cast<znn_circ_buf*>(layer_persistent(g, sizeof(znn_circ_buf)));
  auto** frames = static_cast<float**>(layer_persistent(g, sizeof(float*) * size_t(window)));
  bool ok = cb && frames;
  for (int32_t i = 0; ok && i < window; ++i) {
    frames[i] = static_cast<float*>(layer_persistent(g, uint64_t(frame_len) * kF32Bytes));
    ok = frames[i] != nullptr;
  }
  if (!ok) return nullptr;
  *cb = {window, frame_len, frames, 0};
  return cb;
}

namespace {

// The oldest frame of the ring, the one the next put replaces.
const float* circ_buf_get(const znn_circ_buf* cb, int32_t data_len) {
  if (cb->frame_len != data_len) {
    std::printf("invalid %s init fmt_len %d,data_len %d", "circ_buf_get", int(cb->frame_len), int(data_len));
    return nullptr;
  }
  return cb->frames[cb->next % cb->window];
}

// With a window of 3 the slots fill in the order 0, 1, 2, 0. A frame of the wrong length is
// reported and dropped, leaving the ring unchanged.
void circ_buf_put(znn_circ_buf* cb, const float* x, int32_t data_len) {
  if (cb->frame_len != data_len) {
    std::printf("invalid %s init fmt_len %d,data_len %d", "circ_buf_put", int(cb->frame_len), int(data_len));
    return;
  }
  if (cb->next < 0 || cb->next >= cb->window) {
    std::printf("invalid %s circ_hdl->buf_indx %d", "circ_buf_put", int(cb->next));
    return;
  }
  std::memcpy(cb->frames[cb->next], x, size_t(data_len) * sizeof(float));
  cb->next = (cb->next + 1) % cb->window;
}

}  // namespace

// mean_var: running mean and standard deviation over the last W frames (R0
// values in each of R1 rows); state in the arena heap, kept for the life of
// the graph.
uint16_t op_mean_var_init(znn_graph_ctx* g, znn_layer* l) {
  Setup s(g, l, "op_mean_var_init");
  const uint64_t D = uint64_t(layer_param32(l, 0)) * layer_param32(l, 1);
  const uint32_t W = layer_param32(l, 2);
  // Halving the limit keeps 2 * D, the output length, within int32_t too.
  if (D > uint64_t(INT32_MAX) / 2 || W > uint32_t(INT32_MAX)) return s.refuse("frame size");
  if (s.inputs() < 1) return s.refuse("link count");
  const uint16_t di = Setup::dtype(s.in(0)), d_out = Setup::dtype(s.out());
  if ((di == QOR_INT16 || di == QOR_FP32) && !Setup::holds(s.in(0), D)) return s.refuse("input size");
  if ((d_out == QOR_INT16 || d_out == QOR_FP32) && !Setup::holds(s.out(), 2 * D)) return s.refuse("output size");
  // temp0 serves twice in a run: for the unpacked input, then for the 2 * D outputs. temp2 holds D
  // sums of values followed by D sums of squares.
  l->temp0 = layer_persistent(g, D * 2 * kF32Bytes);
  l->temp2 = layer_persistent(g, D * 2 * kF32Bytes);
  if (uint16_t err = s.reported(l->temp0 && l->temp2)) return err;
  l->temp1 = circ_buf_init(g, int32_t(W), int32_t(D));
  // A window of no frames would divide by zero every run.
  if (W == 0) return s.refuse("window");
  return s.prior();
}

// Updates the sums by one frame in and one frame out, so the cost does not grow with the window.
// They match the ring only while each frame added to them is also put there. The divisor is the
// full window from the first run on.
uint16_t op_mean_var_run(znn_layer* l) {
  const size_t R0 = layer_param32(l, 0), R1 = layer_param32(l, 1);
  const size_t D = R0 * R1;
  auto* cb = static_cast<znn_circ_buf*>(l->temp1);
  const znn_link* in = in_link(l, 0);
  float* area = static_cast<float*>(l->temp0);
  const float* x = area;
  if (in->tensor->dtype == QOR_FP32) {
    x = link_ptr<float>(in);
  } else if (!link_to_f32(in, area, D)) {
    std::printf("%s.%s error: input dtype is not QOR_INT16 or QOR_FP32!\n", "op_mean_var_run", l->name);
    return 0;
  }
  const float* old = circ_buf_get(cb, int32_t(D));
  if (!old) return 0;
  float* S = static_cast<float*>(l->temp2);
  float* S2 = S + D;
  for (size_t k = 0; k < D; ++k) {
    S[k] = S[k] - old[k] + x[k];
    S2[k] = S2[k] - old[k] * old[k] + x[k] * x[k];
  }
  // old points into the slot this call overwrites, so the sums must be updated first. x may be
  // area itself, so the put must also come before the loop that fills area.
  circ_buf_put(cb, x, int32_t(D));
  // x is not read again: the output area may take its place.
  const float w = float(cb->window);
  for (size_t r = 0; r < R1; ++r) {
    for (size_t k = 0; k < R0; ++k) {
      const size_t e = r * R0 + k;
      const float mean = S[e] / w;
      float var = S2[e] / w - mean * mean;
      // Rounding can leave S2 / w - mean * mean slightly negative, so the floor must precede the
      // square root. The smallest deviation is sqrt(0.00011), about 0.0105.
      var = std::max(var, kVarFloor) + kNormEps;
      area[2 * r * R0 + k] = mean;
      // A row is R0 means followed by R0 deviations: with R0 = 3, row 1 has means at 6 to 8 and
      // deviations at 9 to 11.
      area[2 * r * R0 + R0 + k] = std::sqrt(var);
    }
  }
  if (!f32_to_link(area, out_link(l), 2 * D)) {
    std::printf("%s.%s error: output dtype is not QOR_INT16 or QOR_FP32!\n", "op_mean_var_run", l->name);
  }
  return 0;
}

}  // namespace znn
