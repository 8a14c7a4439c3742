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

// Operators.
uint16_t op_copy_run(znn_layer* layer);

}  // namespace znn
