// The op-code table and the preparation of each op's layer buffers.
//
// Scratch sizes follow the op's parameter words (P0, P1, ... in model order).
// Any shortfall marks the graph's arena failed, so the graph never runs with
// a missing buffer; "reporting" preparations also print their own line.
#include <cstdio>

#include "znn/ops.h"

namespace znn {
namespace {

constexpr uint64_t kF32 = sizeof(float);

uint16_t prior_error(const znn_graph_ctx* g) {
  const uint16_t s = g->state | g->mem.state;
  return (s & kZnnErrorBit) ? s : 0;
}

// Result of a preparation that reports its shortfalls.
uint16_t reported(const znn_graph_ctx* g, const znn_layer* l, const char* init_name, bool ok) {
  if (!ok) std::printf("%s.%s error: temp memory alloc failed!\n", init_name, l->name);
  return uint16_t((ok ? 0 : kZnnErrMemory) | prior_error(g));
}

uint16_t P(const znn_layer* l, unsigned i) { return layer_param(l, i); }

// Two scratch buffers of P0 floats (element-wise ops).
uint16_t init_pair_p0(znn_graph_ctx* g, znn_layer* l, const char* name) {
  LayerScratch s(g);
  l->temp0 = s.take(P(l, 0) * kF32);
  l->temp1 = s.take(P(l, 0) * kF32);
  return reported(g, l, name, l->temp0 && l->temp1);
}

uint16_t link_num_over_two(const znn_layer* l, const char* name) {
  std::printf("ZNN: %s.%s error, link num(%d) is out of range!\n", name, l->name, int(l->link_num));
  return kZnnErrConfig;
}

uint16_t init_layer_norm(znn_graph_ctx* g, znn_layer* l) {
  LayerScratch s(g);
  l->temp0 = s.take(uint64_t(P(l, 0)) * P(l, 1) * P(l, 2) * kF32);
  return 0;
}

uint16_t init_tcn(znn_graph_ctx* g, znn_layer* l) {
  if (l->link_num > 2) return link_num_over_two(l, "op_tcn_init");
  LayerScratch s(g);
  l->temp1 = s.take(P(l, 1) * kF32);
  return 0;
}

uint16_t init_lstm(znn_graph_ctx* g, znn_layer* l) {
  LayerScratch s(g);
  l->temp0 = s.take(P(l, 1) * 4 * kF32);
  l->temp1 = s.take(P(l, 1) * 4 * kF32);
  if (l->param_num != 3) {
    std::printf("ZNN: %s.%s error! param_num = %d is too less!\n", "op_lstm_init", l->name,
                int(l->param_num));
    return kZnnErrUnsupported;
  }
  if (uint16_t err = prior_error(g)) {
    std::printf("ZNN: %s.%s error: temp memory alloc error!\n", "op_lstm_init", l->name);
    return err;
  }
  return 0;
}

uint16_t init_fc(znn_graph_ctx* g, znn_layer* l, const char* name) {
  LayerScratch s(g);
  l->temp0 = nullptr;
  l->temp1 = s.take(uint64_t(P(l, 1)) * P(l, 2) * kF32);
  return reported(g, l, name, l->temp1 != nullptr);
}

uint16_t init_trans(znn_graph_ctx*, znn_layer* l) {
  l->temp0 = nullptr;
  l->temp1 = nullptr;
  if (P(l, 2) != 2) {
    std::printf("ZNN: %s.%s error! ndim(: %d) only supported 2 !\n", "op_trans_init", l->name,
                int(P(l, 2)));
    return kZnnErrUnsupported;
  }
  if (l->link_num != 2) {
    std::printf("ZNN: %s.%s error! link_num(: %d) only supported 2 !\n", "op_trans_init", l->name,
                int(l->link_num));
    return kZnnErrUnsupported;
  }
  return 0;
}

uint16_t init_prod(znn_graph_ctx* g, znn_layer* l) {
  if (l->link_num != 3) {
    std::printf("ZNN: %s.%s error! link_num = %d is invalid!\n", "op_prod_init", l->name,
                int(l->link_num));
    return kZnnErrUnsupported;
  }
  return init_pair_p0(g, l, "op_prod_init");
}

uint16_t init_group_fc(znn_graph_ctx* g, znn_layer* l) {
  LayerScratch s(g);
  l->temp0 = s.take(P(l, 1) * kF32);
  return 0;
}

uint16_t init_group_glu(znn_graph_ctx* g, znn_layer* l) {
  LayerScratch s(g);
  l->temp0 = s.take(uint64_t(P(l, 2)) * P(l, 3) * kF32);
  l->temp1 = s.take(uint64_t(P(l, 2)) * P(l, 3) * kF32);
  return 0;
}

uint16_t init_xcorr(znn_graph_ctx* g, znn_layer* l) {
  LayerScratch s(g);
  l->temp0 = s.take(P(l, 1) * kF32);
  const bool fp32_in = l->links[0].tensor->dtype == QOR_FP32;
  l->temp1 = fp32_in ? nullptr : s.take(P(l, 0) * 2 * kF32);
  return reported(g, l, "op_xcorr_init", l->temp0 && (fp32_in || l->temp1));
}

uint16_t init_group_fc_t(znn_graph_ctx* g, znn_layer* l) {
  // The transposed input holds up to 161 rows per unit and row.
  constexpr uint64_t kTransposeBytesPerUnit = 644;
  LayerScratch s(g);
  l->temp0 = s.take(uint64_t(P(l, 1)) * P(l, 3) * kF32);
  l->temp1 = s.take(uint64_t(P(l, 0)) * P(l, 3) * kTransposeBytesPerUnit);
  return 0;
}

uint16_t init_concat2(znn_graph_ctx*, znn_layer* l) {
  const int inputs = l->link_num - 1;
  for (int i = 1; i < inputs; ++i) {
    const uint16_t first = l->links[0].tensor->shape[1];
    const uint16_t rows = l->links[i].tensor->shape[1];
    if (rows != first) {
      std::printf("ZNN: %s error, input[%d].shape[1] = %d is not match with %d!\n",
                  "concat2_shape_check", i, int(rows), int(first));
      break;
    }
  }
  return 0;
}

uint16_t init_btnk(znn_graph_ctx* g, znn_layer* l) {
  if (l->link_num > 2) return link_num_over_two(l, "op_btnk_init");
  // History: (P3 (P2 - 1) + 1) rows per step buffer, P3 signed.
  const int64_t rows = int64_t(layer_param_s16(l, 3)) * (int64_t(P(l, 2)) - 1) + 1;
  const int64_t buffers = 2 * int64_t(P(l, 5)) - 2;
  const int64_t row_len = (int64_t(P(l, 0)) + 15) / 16 * 16;
  if (rows < 0 || buffers < 0) {
    std::printf("ZNN: %s.%s error, history size is out of range!\n", "op_btnk_init", l->name);
    return kZnnErrConfig;
  }
  l->temp0 = layer_persistent(g, uint64_t(rows) * uint64_t(buffers) * uint64_t(row_len));
  LayerScratch s(g);
  l->temp1 = s.take(P(l, 1) * kF32);
  return 0;
}

uint16_t init_after_error_check(znn_graph_ctx* g, znn_layer* l, const char* name) {
  if (uint16_t err = prior_error(g)) {
    std::printf("%s.%s error: temp memory alloc failed!\n", name, l->name);
    return err;
  }
  return 0;
}

uint16_t init_norm(znn_graph_ctx* g, znn_layer* l) {
  LayerScratch s(g);
  l->temp0 = s.take(P(l, 0) * kF32);
  return reported(g, l, "op_norm_init", l->temp0 != nullptr);
}

uint16_t init_batch_norm(znn_graph_ctx* g, znn_layer* l) {
  LayerScratch s(g);
  l->temp0 = s.take(P(l, 0) * kF32);
  l->temp1 = s.take(P(l, 0) * kF32);
  return 0;
}

// copy: n = P0 * P1 elements of the input's element size; both links must
// hold them from their current frame on.
uint16_t init_copy(znn_graph_ctx*, znn_layer* l) {
  const znn_link* in = &l->links[0];
  const znn_link* out = &l->links[l->link_num - 1];
  const uint64_t bytes = uint64_t(P(l, 0)) * P(l, 1) * dtype_size(in->tensor->dtype);
  const uint64_t in_bytes = uint64_t(link_capacity(in)) * dtype_size(in->tensor->dtype);
  const uint64_t out_bytes = uint64_t(link_capacity(out)) * dtype_size(out->tensor->dtype);
  if (l->link_num < 2 || bytes > in_bytes || bytes > out_bytes) {
    std::printf("ZNN: %s.%s error, copy size %d is out of range!\n", "op_copy_init", l->name,
                int(uint32_t(P(l, 0)) * P(l, 1)));
    return kZnnErrUnsupported;
  }
  return 0;
}

#define ZNN_INIT_NAMED(fn, name) \
  [](znn_graph_ctx* g, znn_layer* l) -> uint16_t { return fn(g, l, name); }

// Operators whose run routine is still null are refused like unknown codes.
const znn_op_def kOps[] = {
    {1, "layer_norm", 6, 1, init_layer_norm, nullptr},
    {2, "conv1", 12, 1, nullptr, nullptr},
    {3, "conv1", 12, 1, nullptr, nullptr},
    {4, "tcn", 8, 1, init_tcn, nullptr},
    {5, "lstm", 4, 1, init_lstm, nullptr},
    {6, "fc", 6, 1, ZNN_INIT_NAMED(init_fc, "op_fc_init"), nullptr},
    {7, "trans", 16, 1, init_trans, nullptr},
    {8, "mean", 2, 1, ZNN_INIT_NAMED(init_pair_p0, "op_mean_init"), nullptr},
    {9, "prod", 2, 1, init_prod, nullptr},
    {10, "concat", 0, 1, nullptr, nullptr},
    {11, "group_fc", 6, 1, init_group_fc, nullptr},
    {12, "group_glu", 10, 1, init_group_glu, nullptr},
    {13, "gru", 8, 1, nullptr, nullptr},
    {14, "gru2", 6, 1, nullptr, nullptr},
    {15, "add", 2, 1, ZNN_INIT_NAMED(init_pair_p0, "op_add_init"), nullptr},
    {16, "mac", 2, 1, ZNN_INIT_NAMED(init_pair_p0, "op_mac_init"), nullptr},
    {17, "cnn2", 14, 1, nullptr, nullptr},
    {18, "xcorr", 4, 1, init_xcorr, nullptr},
    {19, "pad_layer_norm", 12, 1, nullptr, nullptr},
    {20, "frame_group_norm", 8, 1, nullptr, nullptr},
    {21, "group_fc_t", 8, 1, init_group_fc_t, nullptr},
    {22, "group_mask", 12, 1, init_group_glu, nullptr},
    {23, "cnn2h", 14, 1, nullptr, nullptr},
    {24, "vscale", 4, 1, nullptr, nullptr},
    {25, "concat2", 0, 1, init_concat2, nullptr},
    {26, "batch_norm", 2, 1, init_batch_norm, nullptr},
    {27, "btnk", 12, 1, init_btnk, nullptr},
    {102, "chunk", 8, 2, ZNN_INIT_NAMED(init_after_error_check, "op_chunk_init"), nullptr},
    {103, "cat_c", 4, 1, ZNN_INIT_NAMED(init_after_error_check, "op_cat_c_init"), nullptr},
    {105, "copy", 4, 1, init_copy, op_copy_run},
    {109, "add_mean", 2, 1, ZNN_INIT_NAMED(init_pair_p0, "op_add_mean_init"), nullptr},
    {110, "vmul", 2, 1, ZNN_INIT_NAMED(init_pair_p0, "op_vmul_init"), nullptr},
    {116, "mean_var", 12, 1, nullptr, nullptr},
    {117, "norm", 2, 1, init_norm, nullptr},
    {118, "fc_gn", 6, 1, ZNN_INIT_NAMED(init_fc, "op_fc_gn_init"), nullptr},
};

#undef ZNN_INIT_NAMED

}  // namespace

const znn_op_def* znn_find_op(uint16_t code) {
  for (const znn_op_def& op : kOps) {
    if (op.code == code) return &op;
  }
  return nullptr;
}

}  // namespace znn
