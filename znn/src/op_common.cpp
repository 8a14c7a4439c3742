/*
 * Converts between the int16 or fp32 values a link holds and the floats the operators compute
 * with. Each function branches on the tensor's dtype, applying the qscale for int16 and copying
 * for fp32. output_step is the last stage of a run: it hands finished results to the layer's
 * activation if there is one, and otherwise does the same conversion itself at an offset into the
 * output frame.
 */
#include "op_common.h"

namespace znn {

bool link_to_f32(const znn_link* k, float* dst, size_t n, float factor) {
  const znn_tensor* t = k->tensor;
  if (t->dtype == QOR_INT16) {
    s16_to_f32(link_ptr<int16_t>(k), dst, n, q_to_real_scale(t->qscale) * factor);
    return true;
  }
  if (t->dtype == QOR_FP32) {
    const float* src = link_ptr<float>(k);
    if (factor == 1.0f) {
      // The caller may pass the link's own storage as dst; memmove also permits a partial overlap.
      if (src != dst) std::memmove(dst, src, n * sizeof(float));
    } else {
      for (size_t i = 0; i < n; ++i) dst[i] = src[i] * factor;
    }
    return true;
  }
  return false;
}

bool f32_to_link(const float* src, const znn_link* k, size_t n) {
  const znn_tensor* t = k->tensor;
  if (t->dtype == QOR_INT16) {
    f32_to_s16(src, link_ptr<int16_t>(k), n, q_to_raw_scale(t->qscale));
    return true;
  }
  if (t->dtype == QOR_FP32) {
    float* dst = link_ptr<float>(k);
    if (dst != src) std::memmove(dst, src, n * sizeof(float));
    return true;
  }
  return false;
}

bool output_step(znn_layer* l, const float* src, uint32_t count, uint16_t channels,
                 const znn_softmax_extra* softmax, size_t offset) {
  const znn_link* out = out_link(l);
  const znn_tensor* t = out->tensor;
  void* dst = static_cast<uint8_t*>(link_data(out)) + offset * dtype_size(t->dtype);
  if (l->afun) {
    const znn_operand s{const_cast<float*>(src), count, QOR_FP32, 0};
    const znn_operand d{dst, count, t->dtype, t->qscale};
    const void* extra = nullptr;
    znn_prelu_extra prelu{};
    if (l->afun == afun_prelu) {
      const znn_tensor& a = l->weights[2];
      // The cast relies on set-up, where prelu_ok accepts only fp32 alphas.
      prelu = {channels, a.dtype, a.qscale, static_cast<const float*>(a.data)};
      extra = &prelu;
    } else if (l->afun == afun_softmax) {
      extra = softmax;
    }
    // An activation that refuses its dtypes has said so; the output keeps
    // its previous content.
    l->afun(&s, &d, extra);
    return true;
  }
  if (t->dtype == QOR_INT16) {
    f32_to_s16(src, static_cast<int16_t*>(dst), count, q_to_raw_scale(t->qscale));
    return true;
  }
  if (t->dtype == QOR_FP32) {
    if (dst != src) std::memmove(dst, src, size_t(count) * sizeof(float));
    return true;
  }
  return false;
}

}  // namespace znn
