// Operator table of the network runtime: op codes bound to their preparation
// and run routines.
//
// Preparation (init) runs once per layer at graph creation: it reserves the
// layer's scratch (LayerScratch) and persistent buffers and checks its
// configuration against the image; it returns 0 or a status word. A run
// routine gets the layer record and returns 0, or a status that stops the
// frame and is latched by the graph.
#pragma once
#include <cstdint>

#include "znn/graph.h"

namespace znn {

using znn_init_fn = uint16_t (*)(znn_graph_ctx* g, znn_layer* layer);

struct znn_op_def {
  uint16_t code;
  const char* name;
  // Bytes of parameter words the op reads; the image checks make sure the
  // layer's parameter block holds them.
  uint16_t param_bytes;
  // Trailing links the op writes (its outputs); they must have arena storage.
  uint8_t out_links;
  znn_init_fn init;  // null: nothing to prepare
  znn_run_fn run;    // null: operator not available, the code is refused
};

// The table entry of an op code, or null for a code outside the table.
const znn_op_def* znn_find_op(uint16_t code);

// Operators: preparation (with the set-up checks) and run routines.
#define ZNN_OP(name)                                   \
  uint16_t op_##name##_init(znn_graph_ctx* g, znn_layer* l); \
  uint16_t op_##name##_run(znn_layer* l);
ZNN_OP(fc)
ZNN_OP(fc_gn)
ZNN_OP(lstm)
ZNN_OP(group_fc)
ZNN_OP(group_fc_t)
ZNN_OP(group_glu)
ZNN_OP(group_mask)
ZNN_OP(xcorr)
ZNN_OP(gru)
ZNN_OP(gru2)
ZNN_OP(conv1)
ZNN_OP(cnn2)
ZNN_OP(cnn2h)
ZNN_OP(tcn)
ZNN_OP(btnk)
ZNN_OP(layer_norm)
ZNN_OP(pad_layer_norm)
ZNN_OP(frame_group_norm)
ZNN_OP(batch_norm)
ZNN_OP(norm)
ZNN_OP(mean_var)
ZNN_OP(add)
ZNN_OP(mean)
ZNN_OP(prod)
ZNN_OP(mac)
ZNN_OP(vmul)
ZNN_OP(vscale)
ZNN_OP(add_mean)
ZNN_OP(trans)
ZNN_OP(concat)
ZNN_OP(concat2)
ZNN_OP(cat_c)
ZNN_OP(chunk)
ZNN_OP(copy)
#undef ZNN_OP

// Float forms of the GRU operators, and the form a layer runs (chosen at
// set-up from the dtype of its input bias).
uint16_t op_gru_f32_run(znn_layer* l);
uint16_t op_gru2_f32_run(znn_layer* l);
znn_run_fn gru_run_for(const znn_layer* l);

// The frame ring of mean_var: `window` frames of `frame_len` floats from the
// graph's arena heap, zeroed; null (with a message) for a window of 0 or a
// shortfall.
struct znn_circ_buf;
znn_circ_buf* circ_buf_init(znn_graph_ctx* g, int32_t window, int32_t frame_len);

}  // namespace znn
