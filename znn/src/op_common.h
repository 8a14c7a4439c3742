// Helpers shared by the operators: set-up checks that keep every run inside
// its tensors, dtype conversions of links and the output step of the matrix
// operators.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kernels_sel_common.h"
#include "znn/graph.h"
#include "znn/kernels_sel.h"
#include "znn/ops.h"
#include "znn/vec.h"

namespace znn {

inline constexpr uint64_t kF32Bytes = sizeof(float);

// Set-up of one layer. The runtime trusts the sizes the model gives, so every
// region a run routine will read or write is checked here: a layer that
// would reach outside its tensors is refused ("ZNN: <init>.<layer> error,
// <what> is out of range!") with 0x9000.
class Setup {
 public:
  Setup(znn_graph_ctx* g, znn_layer* l, const char* init_name)
      : g_(g), l_(l), name_(init_name) {}

  uint16_t refuse(const char* what) const {
    std::printf("ZNN: %s.%s error, %s is out of range!\n", name_, l_->name, what);
    return kZnnErrUnsupported;
  }
  // The error already in the graph (earlier shortfalls included), or 0.
  uint16_t prior() const {
    const uint16_t s = g_->state | g_->mem.state;
    return (s & kZnnErrorBit) ? s : 0;
  }
  // "reports" preparations: a missing buffer prints the allocation line and
  // fails with 0x8800 together with any earlier error.
  uint16_t reported(bool ok) const {
    if (!ok) std::printf("%s.%s error: temp memory alloc failed!\n", name_, l_->name);
    return uint16_t((ok ? 0 : kZnnErrMemory) | prior());
  }

  uint16_t P(unsigned i) const { return layer_param(l_, i); }
  int16_t Ps(unsigned i) const { return layer_param_s16(l_, i); }
  int inputs() const { return int(l_->link_num) - 1; }
  const znn_link* in(int i) const { return &l_->links[i]; }
  const znn_link* out() const { return &l_->links[l_->link_num - 1]; }
  static uint16_t dtype(const znn_link* k) { return k->tensor->dtype; }

  // Elements [lo, hi) counted from the link's current frame lie inside its
  // tensor (lo may be negative: history in front of the frame).
  static bool span(const znn_link* k, int64_t lo, int64_t hi) {
    if (hi < lo) return false;
    if (hi == lo) return true;
    return lo >= -int64_t(link_frame_offset(k)) && hi <= int64_t(link_capacity(k));
  }
  static bool holds(const znn_link* k, uint64_t n) {
    return n <= uint64_t(INT64_MAX) && span(k, 0, int64_t(n));
  }
  // Weight tensor i of the layer exists, has storage and the dtype (when
  // given) and holds n elements.
  const znn_tensor* weight(int i, uint64_t n, uint16_t dtype = 0) const {
    if (i >= l_->param_num || !l_->weights) return nullptr;
    const znn_tensor* t = &l_->weights[i];
    if (!t->data || (dtype && t->dtype != dtype) || t->count < n) return nullptr;
    return t;
  }
  bool weight_bytes(int i, uint64_t bytes) const {
    const znn_tensor* t = weight(i, 0);
    return t && uint64_t(t->count) * dtype_size(t->dtype) >= bytes;
  }
  // A prelu activation takes one alpha per channel from weights[2].
  bool prelu_ok(uint64_t channels) const {
    return l_->afun_type != kAfunPrelu || weight(2, channels, QOR_FP32);
  }
  bool has_afun() const { return l_->afun != nullptr; }
  bool is_softmax() const { return l_->afun == afun_softmax; }

  znn_graph_ctx* graph() const { return g_; }
  znn_layer* layer() const { return l_; }
  const char* name() const { return name_; }

 private:
  znn_graph_ctx* g_;
  znn_layer* l_;
  const char* name_;
};

// Set-up of a layout-selected kernel reading weights[wi] (`matrices` times
// rows x taps x J values): prints what the kernel would print and refuses a
// layer whose kernel would not compute.
inline uint16_t sel_setup(const Setup& s, const char* kernel, SelKernel k, int wi, int rows,
                          int taps, int J, uint64_t matrices = 1) {
  const znn_tensor* t = s.weight(wi, 0);
  if (!t) return s.refuse("weights[0]");
  SelLayout how;
  if (!sel_front(kernel, k, t->layout, t->dtype, rows, &how)) return kZnnErrUnsupported;
  if (!s.weight(wi, sel_weight_count(how, rows, taps, J) * matrices)) {
    return s.refuse("weights[0] size");
  }
  return 0;
}

// Weight values of the plain 4x16 interleaved layout: every row padded to
// whole chunks of 16.
inline uint64_t plain_weight_count(uint64_t rows, uint64_t n_in) { return rows * ((n_in + 15) / 16 * 16); }

inline uint64_t round_up8(uint64_t v) { return (v + 7) / 8 * 8; }

inline const znn_link* in_link(const znn_layer* l, int i) { return &l->links[i]; }
inline const znn_link* out_link(const znn_layer* l) { return &l->links[l->link_num - 1]; }
inline uint16_t P(const znn_layer* l, unsigned i) { return layer_param(l, i); }

template <typename T>
T* link_ptr(const znn_link* k) {
  return static_cast<T*>(link_data(k));
}
template <typename T>
const T* weight_ptr(const znn_layer* l, int i) {
  return static_cast<const T*>(l->weights[i].data);
}

// n values of a link as floats: int16 at its qscale times `factor`, fp32
// times `factor`. False for any other dtype.
bool link_to_f32(const znn_link* k, float* dst, size_t n, float factor = 1.0f);
// n floats into a link: int16 at its qscale, fp32 copied. False for any
// other dtype (nothing written).
bool f32_to_link(const float* src, const znn_link* k, size_t n);

// The output step of the matrix operators: `count` fp32 results in src go
// through the layer's activation to the output link, or without one are
// converted (int16) or copied (fp32). A prelu takes `channels` alphas from
// weights[2]. The results land `offset` elements into the output's frame.
// Returns false when the output dtype takes neither.
bool output_step(znn_layer* l, const float* src, uint32_t count, uint16_t channels,
                 const znn_softmax_extra* softmax, size_t offset = 0);

}  // namespace znn
