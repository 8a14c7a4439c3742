// copy (op 105): P0 * P1 elements from the input link to the output link.
#include <cstring>

#include "znn/ops.h"

namespace znn {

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
