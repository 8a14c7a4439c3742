// copy (op 105): P0 * P1 elements from the input link to the output link.
#include <cstdio>
#include <cstring>

#include "znn/ops.h"

namespace znn {

// Both links must hold the n = P0 * P1 elements from their current frame on.
uint16_t op_copy_init(znn_graph_ctx*, znn_layer* l) {
  const znn_link* in = &l->links[0];
  const znn_link* out = &l->links[l->link_num - 1];
  const uint64_t bytes = uint64_t(layer_param(l, 0)) * layer_param(l, 1) * dtype_size(in->tensor->dtype);
  const uint64_t in_bytes = uint64_t(link_capacity(in)) * dtype_size(in->tensor->dtype);
  const uint64_t out_bytes = uint64_t(link_capacity(out)) * dtype_size(out->tensor->dtype);
  if (l->link_num < 2 || bytes > in_bytes || bytes > out_bytes) {
    std::printf("ZNN: %s.%s error, copy size %d is out of range!\n", "op_copy_init", l->name,
                int(uint32_t(layer_param(l, 0)) * layer_param(l, 1)));
    return kZnnErrUnsupported;
  }
  return 0;
}

uint16_t op_copy_run(znn_layer* layer) {
  const znn_link* in = &layer->links[0];
  const znn_link* out = &layer->links[layer->link_num - 1];
  const uint16_t dtype = in->tensor->dtype;
  if (dtype != QOR_FP32 && dtype != QOR_INT16) return 0;
  const size_t n = size_t(layer_param(layer, 0)) * layer_param(layer, 1);
  // Input and output may be parts of one tensor.
  std::memmove(link_data(out), link_data(in), n * dtype_size(dtype));
  return 0;
}

}  // namespace znn
