// Records of a ZNN graph as the runtime builds them and the operators see them.
// Internal to the network code: callers use znn.h.
#pragma once
#include <cstdint>
#include <cstring>

#include "znn/arena.h"
#include "znn/znn.h"

// Element kinds (dtype word: high byte element size, low byte kind).
inline constexpr uint16_t QOR_INT8 = 0x100;
inline constexpr uint16_t QOR_INT16 = 0x200;
inline constexpr uint16_t QOR_FP32 = 0x403;

// Memory types of tensors.
inline constexpr uint16_t kZnnMemNone = 0;
inline constexpr uint16_t kZnnMemWeights = 1;
inline constexpr uint16_t kZnnMemState = 2;
inline constexpr uint16_t kZnnMemWork = 3;

// Layout codes of weight tensors.
inline constexpr uint16_t kZnnLayoutSelected = 256;  // 256 .. 511: interleaved kernels
inline constexpr uint16_t kZnnLayoutInvalid = 512;   // 512 and above

// Graph states below the error codes.
inline constexpr uint16_t kZnnStateCreated = 0;
inline constexpr uint16_t kZnnStateDone = 1;
inline constexpr uint16_t kZnnStateRunning = 2;

inline constexpr uint16_t kZnnPortTableIndex = 1;  // port kind: caller passes a u32 row index

struct znn_graph_ctx;
struct znn_layer;

struct znn_tensor {
  const char* name;
  void* data;
  uint32_t count;  // elements, history included
  uint16_t dtype;
  uint16_t mtype;
  int16_t qscale;  // an int16 element holds the real value times 2^(15 - qscale)
  uint16_t aux0;
  uint16_t layout;
  uint16_t aux1;
  // shape[0] row length, shape[1] rows; copied from the image so they can be
  // read whatever the image's alignment.
  uint16_t shape[4];
};

struct znn_link {
  znn_tensor* tensor;
  uint32_t row_offset;    // row index * shape[0]
  uint32_t plane_offset;  // plane index * shape[0] * shape[1]; elements of history kept
  uint16_t count;
  uint16_t row_len;
  uint32_t plane_len;
};

struct znn_port {
  const char* name;
  uint32_t count;
  uint16_t dtype;
  uint16_t aux0;  // copied from the image, not interpreted
  uint16_t aux1;
  uint16_t table;        // weight-tensor index read by a table-index input
  const uint8_t* shape;  // the port's 16 shape bytes in the image
  uint16_t kind;
  const void* data;  // input: the caller's buffer; output: current frame of its link
};

// Operand of an activation function.
struct znn_operand {
  void* data;
  uint32_t count;
  uint16_t dtype;
  int16_t qscale;
};

struct znn_prelu_extra {
  uint16_t channels;
  uint16_t alpha_dtype;
  int16_t alpha_qscale;
  const float* alpha;
};

struct znn_softmax_extra {
  uint16_t row_len;
  uint16_t rows;
};

using znn_afun_fn = uint16_t (*)(const znn_operand* src, const znn_operand* dst, const void* extra);
using znn_run_fn = uint16_t (*)(znn_layer* layer);

struct znn_layer {
  znn_graph_ctx* graph;
  const char* name;
  uint32_t run_state;  // 1 once run; 0 again after its input state is cleared
  uint16_t op_type;
  uint16_t afun_type;
  uint16_t run_once;
  uint16_t link_num;   // links[0 .. link_num-2] inputs, links[link_num-1] output
  uint16_t param_num;  // weight tensors
  znn_link* links;
  znn_tensor* weights;
  uint32_t cycles;  // counter ticks of the last run
  // Parameter words in the image; read them with layer_param / layer_param32,
  // which the image checks guarantee stay inside the image.
  const uint8_t* params;
  void* temp0;
  void* temp1;
  void* temp2;
  znn_afun_fn afun;
  znn_run_fn run;
};

struct znn_graph_ctx {
  uint16_t state;
  nn_mem_handle mem;  // copy of the arena cursor taken at creation
  const uint8_t* model;
  uint32_t run_count;
  uint32_t tick_count;
  uint32_t tick_period;
  uint32_t tick;
  uint32_t tick_enabled;
  uint32_t layer_num;
  uint32_t input_num;
  uint32_t output_num;
  uint32_t weight_num;
  uint32_t data_num;
  uint32_t link_count;
  znn_layer* layers;
  znn_tensor* tensors;
  znn_link* links;
  znn_port* ports;
  znn_tensor* weight_tensors;
  znn_tensor* data_tensors;
  const char* strings;
  const uint8_t* weights_area;
  const uint8_t* param_area;
};

struct znn_prof {
  uint32_t count;
  uint64_t clk_start;
  int32_t clk_max;
  int32_t clk_min;
  float clk_sum;
  uint64_t time_start;
  int32_t time_max;
  int32_t time_min;
  float time_sum;
};

struct znn_graph {
  uint32_t run_flags;
  uint32_t frame_count;
  nn_arena arena;
  nn_mem_handle mem;
  znn_graph_ctx ctx;
  znn_prof prof;
};

namespace znn {

inline constexpr uint32_t kTickPeriodDefault = 3000;
inline constexpr uint32_t kProfReportFrames = 400;
inline constexpr int32_t kProfMinInit = 0x7FFFFFFF;
inline constexpr size_t kGraphArenaSlack = 4096;  // added to rw_size for alignment
inline constexpr size_t kTableAlign = 8;
inline constexpr size_t kBufferAlign = 64;

inline uint32_t dtype_size(uint16_t dtype) { return dtype >> 8; }

inline uint16_t layer_param(const znn_layer* l, unsigned i) {
  uint16_t v;
  std::memcpy(&v, l->params + 2 * i, 2);
  return v;
}
inline int16_t layer_param_s16(const znn_layer* l, unsigned i) {
  int16_t v;
  std::memcpy(&v, l->params + 2 * i, 2);
  return v;
}
inline uint32_t layer_param32(const znn_layer* l, unsigned i) {
  uint32_t v;
  std::memcpy(&v, l->params + 4 * i, 4);
  return v;
}

// Element offset of a link's current frame in its tensor.
inline uint32_t link_frame_offset(const znn_link* l) { return l->row_offset + l->plane_offset; }
// Elements from the link's current frame to the end of its tensor.
inline uint32_t link_capacity(const znn_link* l) { return l->tensor->count - link_frame_offset(l); }
// Address of a link's current frame (null when its tensor has no storage).
inline void* link_data(const znn_link* l) {
  if (!l->tensor->data) return nullptr;
  return static_cast<uint8_t*>(l->tensor->data) +
         size_t(link_frame_offset(l)) * dtype_size(l->tensor->dtype);
}

// A layer's scratch: carved downward from the arena end as it stood at
// creation, starting from that point again for every layer (layers run one
// after another and keep nothing in scratch), 64-byte aligned. A shortfall
// prints the stack message, marks the graph's arena failed and yields null.
class LayerScratch {
 public:
  explicit LayerScratch(znn_graph_ctx* g) : g_(g), top_(g->mem.stack_ptr) {}
  void* take(uint64_t bytes);

 private:
  znn_graph_ctx* g_;
  uint8_t* top_;
};

// Persistent layer buffer from the arena heap, 64-byte aligned and zeroed; a
// shortfall prints the heap message, marks the graph's arena failed and
// yields null.
void* layer_persistent(znn_graph_ctx* g, uint64_t bytes);

// True when the graph's state, or its arena, already holds an error.
inline bool graph_failed(const znn_graph_ctx* g) {
  return ((g->state | g->mem.state) & kZnnErrorBit) != 0;
}

}  // namespace znn
