// Graph creation, port binding and the per-frame run of the network runtime.
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "znn/graph.h"
#include "znn/ops.h"
#include "znn/vec.h"
#include "zm2_image.h"

namespace znn {

// Turns a model image into a graph, binds caller buffers to its ports and runs its layers in
// order, once per call. The graph object and its arena share one block, with lasting tables and
// tensors taken from the heap end and layer scratch from the stack end. Creation fills tensors,
// links, layers and ports in that order, because later tables point into earlier ones. Weights,
// names and parameters are read in place, so the image must outlive the graph. A run loads the
// inputs and then calls the layers; the context's state records the outcome and is tested before
// the next run.
void* LayerScratch::take(uint64_t bytes) {
  return arena_stack_alloc(&g_->mem, &top_, size_t(bytes), kBufferAlign, ArenaReport::Plain);
}

void* layer_persistent(znn_graph_ctx* g, uint64_t bytes) {
  return arena_heap_alloc(&g->mem, size_t(bytes), kBufferAlign, ArenaReport::Plain);
}

namespace {

// Rounds the object size up so that the arena behind it starts aligned. With an alignment of 64, a
// size of 200 would give 256.
constexpr size_t kGraphHeader = (sizeof(znn_graph) + kBufferAlign - 1) / kBufferAlign * kBufferAlign;

template <typename T>
T* heap_table(znn_graph_ctx* g, size_t n) {
  return static_cast<T*>(arena_heap_alloc(&g->mem, n * sizeof(T), kTableAlign, ArenaReport::Plain));
}

// One block holds the graph object and, behind it, its arena.
znn_graph* new_graph(size_t arena_bytes) {
  // A failed allocation gives null instead of an exception. free_graph must pass the same
  // alignment to operator delete.
  void* block = ::operator new(kGraphHeader + arena_bytes, std::align_val_t{kBufferAlign},
                               std::nothrow);
  if (!block) return nullptr;
  return new (block) znn_graph{};
}

// The object was built by placement new, so its destructor is called by hand before the block,
// arena included, is returned.
void free_graph(znn_graph* g) {
  g->~znn_graph();
  ::operator delete(static_cast<void*>(g), std::align_val_t{kBufferAlign});
}

uint8_t* arena_block(znn_graph* g) { return reinterpret_cast<uint8_t*>(g) + kGraphHeader; }

// The minima start at kProfMinInit rather than zero, which no elapsed time would undercut.
void reset_prof(znn_prof* p) {
  p->count = 0;
  p->clk_max = 0;
  p->clk_min = kProfMinInit;
  p->clk_sum = 0.0f;
  p->time_max = 0;
  p->time_min = kProfMinInit;
  p->time_sum = 0.0f;
}

// Keeps the last plane_offset elements of a tensor at its start: history for
// the frame about to be written behind them.
void shift_history(const znn_link* l) {
  const uint32_t k = l->plane_offset;
  if (k == 0 || !l->tensor->data) return;
  const size_t es = dtype_size(l->tensor->dtype);
  uint8_t* d = static_cast<uint8_t*>(l->tensor->data);
  // With count 30 and an offset of 10, elements 20 to 29 move to 0 to 9. An offset above half the
  // count makes the ranges overlap, hence memmove. The offset must not exceed the count, or the
  // subtraction wraps.
  std::memmove(d, d + size_t(l->tensor->count - k) * es, size_t(k) * es);
}

// Weight tensors come first in the table and data tensors behind them. Weights point straight into
// the image and must not be written despite the const_cast; state and work tensors get arena
// memory.
uint16_t init_tensor(znn_graph_ctx* g, const zm2::Header& h) {
  const unsigned total = unsigned(h.weights) + h.datas;
  for (unsigned i = 0; i < total; ++i) {
    const zm2::TensorRec r = zm2::read_tensor(g->model, h, i);
    znn_tensor& t = g->tensors[i];
    t.name = g->strings + r.name;
    t.count = r.count;
    t.dtype = r.dtype;
    t.mtype = r.mtype;
    t.qscale = r.qscale;
    t.aux0 = r.aux0;
    t.layout = r.layout;
    t.aux1 = r.aux1;
    std::memcpy(t.shape, r.shape, sizeof(t.shape));
    switch (r.mtype) {
      case kZnnMemNone:
        t.data = nullptr;
        break;
      case kZnnMemWeights:
        t.data = const_cast<uint8_t*>(g->weights_area + r.weight_off);
        break;
      case kZnnMemState:
      case kZnnMemWork:
        t.data = layer_persistent(g, uint64_t(r.count) * dtype_size(r.dtype));
        break;
      default:
        std::printf("ZNN: %s.%s error! unsupported mtype: %d \n", "init_tensor", t.name,
                    int(r.mtype));
        return kZnnErrUnsupported;
    }
  }
  return 0;
}

// Offsets are counted in elements. For a shape starting 40, 4, row 2 gives row_offset 80 and plane
// 3 gives plane_offset 3 * 160 = 480.
void init_links(znn_graph_ctx* g, const zm2::Header& h) {
  for (unsigned i = 0; i < h.links; ++i) {
    const zm2::LinkRec r = zm2::read_link(g->model, h, i);
    znn_link& l = g->links[i];
    l.tensor = &g->data_tensors[r.tensor];
    const uint32_t row_len = l.tensor->shape[0];
    l.row_len = uint16_t(row_len);
    l.plane_len = row_len * l.tensor->shape[1];
    l.row_offset = uint32_t(r.row) * row_len;
    l.plane_offset = uint32_t(r.plane) * l.plane_len;
    l.count = r.count;
  }
}

// Prepares layers in image order and stops at the first refusal. A layer's links are consecutive
// with its output last, which run_graph and clr_graph_input_state rely on.
uint16_t init_layer(znn_graph_ctx* g, const zm2::Header& h) {
  for (unsigned i = 0; i < h.layers; ++i) {
    const zm2::LayerRec r = zm2::read_layer(g->model, h, i);
    znn_layer& l = g->layers[i];
    l.graph = g;
    l.name = g->strings + r.name;
    l.params = g->param_area + r.param_off;
    l.op_type = r.op;
    l.afun_type = r.afun;
    l.run_once = r.run_once;
    l.link_num = r.link_num;
    l.param_num = r.param_num;
    l.links = g->links + r.first_link;
    l.weights = r.param_num ? g->weight_tensors + r.first_weight : nullptr;
    l.afun = znn_get_afun(r.afun);
    const znn_op_def* op = znn_find_op(r.op);
    if (!op || !op->run) {
      std::printf("ZNN: %s error, unsupported optype: %d\n", "init_layer", int(r.op));
      return kZnnErrUnsupported;
    }
    // Set before init, so that an init routine which picks another run routine has the last word.
    l.run = op->run;
    if (op->init) {
      if (uint16_t res = op->init(g, &l)) return res;
    }
  }
  return 0;
}

void init_ports(znn_graph_ctx* g, const zm2::Header& h) {
  const unsigned total = unsigned(h.inputs) + h.outputs;
  for (unsigned i = 0; i < total; ++i) {
    const zm2::PortRec r = zm2::read_port(g->model, h, i);
    znn_port& p = g->ports[i];
    p.name = g->strings + r.name;
    p.count = r.count;
    p.dtype = r.dtype;
    p.kind = r.kind;
    p.table = r.table;
    p.aux0 = r.aux0;
    p.aux1 = r.aux1;
    p.shape = g->model + r.shape_off;
    // Port i uses link i. Inputs stay null until set_graph_input_ptr; outputs point into the
    // graph's own tensors.
    p.data = i < h.inputs ? nullptr : link_data(&g->links[i]);
  }
}

// Builds the graph context from a checked image; returns the graph state.
uint16_t init_graph(znn_graph_ctx* g, const nn_mem_handle& mem, const uint8_t* image) {
  // This is a copy: allocations made during set-up change g->mem, and znn_create carries the
  // result back.
  g->mem = mem;
  g->model = image;
  const zm2::Header h = zm2::read_header(image);
  g->layer_num = h.layers;
  g->input_num = h.inputs;
  g->output_num = h.outputs;
  g->weight_num = h.weights;
  g->data_num = h.datas;
  g->link_count = h.links;
  g->run_count = 0;
  g->tick_count = 0;
  g->tick_period = kTickPeriodDefault;
  g->tick = 0;
  g->tick_enabled = 0;

  g->layers = heap_table<znn_layer>(g, h.layers);
  g->tensors = heap_table<znn_tensor>(g, size_t(h.weights) + h.datas);
  g->links = heap_table<znn_link>(g, h.links);
  g->ports = heap_table<znn_port>(g, size_t(h.inputs) + h.outputs);
  g->strings = reinterpret_cast<const char*>(image + h.string_off);
  g->weights_area = image + h.weight_off;
  g->param_area = image + h.param_off;

  uint16_t state = 0;
  if (!g->layers || !g->tensors || !g->links || !g->ports) {
    // Without its tables the graph has nothing to show; it never runs.
    g->layer_num = g->input_num = g->output_num = g->weight_num = g->data_num = g->link_count = 0;
  } else {
    g->weight_tensors = g->tensors;
    g->data_tensors = g->tensors + h.weights;
    const uint16_t tensors = init_tensor(g, h);
    init_links(g, h);
    state |= tensors;
    // A refused tensor stops the preparation; its layers stay unprepared.
    if (!tensors) {
      g->state = uint16_t(state | g->mem.state);
      state |= init_layer(g, h);
    }
    init_ports(g, h);
  }
  // Merged again because preparing the layers may have run the arena short too.
  g->state = uint16_t(state | g->mem.state);
  std::printf("ZNN: %s info: tag = %s, rom_size = %.1fkB, rw_size = %.1fkB, MOPS = %d !\n",
              "init_graph", g->strings, h.rom_size / 1024.0, h.rw_size / 1024.0, int(h.mops));
  return g->state;
}

// Reads the caller's buffers afresh on each run. Data of the tensor's own type is copied without
// rescaling, so int16 input must already use the tensor's scale; float input for an int16 tensor
// is quantised here.
uint16_t load_input(znn_graph_ctx* g) {
  for (uint32_t i = 0; i < g->input_num; ++i) {
    const znn_port& port = g->ports[i];
    const znn_link* link = &g->links[i];
    const znn_tensor* t = link->tensor;
    // History moves before the new frame is written, or the values to keep could be overwritten.
    shift_history(link);
    if (!port.data) {
      std::printf("ZNN: %s.%s error, ptr is NULL!\n", "load_input", port.name);
      return kZnnErrMemory;
    }
    void* dst = link_data(link);
    // The port carries a row number instead of data. For a table of shape 64 by 1000, index 999 is
    // the last one accepted and copies 64 elements starting at element 63936.
    if (port.kind == kZnnPortTableIndex) {
      uint32_t index;
      std::memcpy(&index, port.data, sizeof(index));
      const znn_tensor& table = g->weight_tensors[port.table];
      if (index >= table.shape[1]) {
        std::printf("ZNN: %s.%s error, tab_index = %d is out of range!\n", "load_input", port.name,
                    int(index));
        return kZnnErrUnsupported;
      }
      const size_t row = size_t(table.shape[0]) * dtype_size(table.dtype);
      std::memcpy(dst, static_cast<const uint8_t*>(table.data) + size_t(index) * row, row);
    } else if (port.dtype == t->dtype) {
      std::memcpy(dst, port.data, size_t(port.count) * dtype_size(t->dtype));
    } else if (t->dtype == QOR_INT16 && port.dtype == QOR_FP32) {
      f32_to_s16(static_cast<const float*>(port.data), static_cast<int16_t*>(dst), port.count,
                 q_to_raw_scale(t->qscale));
    } else {
      std::printf("ZNN: %s.%s error, dtype = %d is unsupported!\n", "load_input", port.name,
                  int(port.dtype));
      return kZnnErrUnsupported;
    }
  }
  return 0;
}

uint16_t run_graph(znn_graph_ctx* g) {
  // A run is refused while the state is at or above kZnnStateRunning. kZnnStateDone has to lie
  // below that, or a graph could run only once.
  if (g->state >= kZnnStateRunning) {
    std::printf("ZNN: %s error, state = 0x%0x!\n", "run_graph", unsigned(g->state));
    return g->state;
  }
  g->state = kZnnStateRunning;
  if (uint16_t err = load_input(g)) {
    g->state = err;
    return err;
  }
  for (uint32_t i = 0; i < g->layer_num; ++i) {
    znn_layer& l = g->layers[i];
    const int64_t start = platform::perf_counter();
    // A run-once layer that has already run is skipped before its history shifts, so its output
    // stays as it was until clr_graph_input_state clears run_state.
    if (l.run_once == 1 && l.run_state != 0) continue;
    l.run_state = 1;
    shift_history(&l.links[l.link_num - 1]);
    const uint16_t res = l.run(&l);
    l.cycles = uint32_t(platform::perf_counter() - start);
    if (res) {
      g->state = res;
      return res;
    }
  }
  // Stops at the maximum instead of wrapping to zero. A run that failed above counts neither here
  // nor towards the tick.
  if (g->run_count != 0xFFFFFFFFu) ++g->run_count;
  if (g->tick_enabled) {
    // A period lowered below the running count still ticks on the next run.
    if (++g->tick_count >= g->tick_period) {
      g->tick_count = 0;
      g->tick = 1;
    } else {
      g->tick = 0;
    }
  }
  g->state = kZnnStateDone;
  return kZnnStateDone;
}

// Both spans are ticks of the same counter and differ only in their start reading. They are cut to
// 32 bits, which at 10 MHz covers about 214 seconds. Once kProfReportFrames samples are in, the
// averages are printed and the totals start over.
void ZNN_prof(znn_graph* graph) {
  znn_prof& p = graph->prof;
  const int64_t now = platform::perf_counter();
  const int32_t clk = int32_t(uint32_t(uint64_t(now) - p.clk_start));
  const int32_t t = int32_t(uint32_t(uint64_t(now) - p.time_start));
  if (clk > p.clk_max) p.clk_max = clk;
  if (clk < p.clk_min) p.clk_min = clk;
  if (t > p.time_max) p.time_max = t;
  if (t < p.time_min) p.time_min = t;
  p.clk_sum += float(clk);
  p.time_sum += float(t);
  if (++p.count < kProfReportFrames) return;
  const double ms = 1000.0 / double(platform::perf_frequency());
  std::printf("ZNN_prof: clk_avg = %d, clk_range = (%d, %d)\n", int(p.clk_sum / kProfReportFrames),
              p.clk_min, p.clk_max);
  std::printf("ZNN_prof: time_avg = %.3fmS, time_range = (%.3fmS, %.3fmS)\n",
              p.time_sum / kProfReportFrames * ms, p.time_min * ms, p.time_max * ms);
  reset_prof(&p);
}

// Lets run-once layers that read this input directly run again. The search leaves out the last
// link, a layer's output, and takes data tensor number index to be the tensor of that input port.
void clr_graph_input_state(znn_graph_ctx* g, int index) {
  if (index < 0 || uint32_t(index) >= g->input_num) {
    std::printf("ZNN: %s error, port_ix(%d) out of range!", "clr_graph_input_state", index);
    return;
  }
  const znn_tensor* input = &g->data_tensors[index];
  for (uint32_t i = 0; i < g->layer_num; ++i) {
    znn_layer& l = g->layers[i];
    for (int k = 0; k + 1 < l.link_num; ++k) {
      if (l.links[k].tensor == input) {
        l.run_state = 0;
        std::printf("ZNN: %s %s run_state is reset!", "clr_graph_input_state", l.name);
      }
    }
  }
}

uint16_t null_handle(const char* fn) {
  std::printf("ZNN: %s failed!, ptr is null!", fn);
  return kZnnErrMemory;
}

}  // namespace
}  // namespace znn

using namespace znn;

znn_graph* znn_create(const void* image_ptr, size_t image_len) {
  const uint8_t* image = static_cast<const uint8_t*>(image_ptr);
  if (!zm2::has_tag(image, image_len)) {
    std::printf("ZNN: model format tag error! only supported *.ZM2 format model!\n");
    return nullptr;
  }
  if (const char* fault = zm2::check_image(image, image_len)) {
    // A damaged image gets a graph without arena that reports the error.
    std::printf("ZNN: %s error, model image is invalid: %s!\n", "znn_create", fault);
    znn_graph* g = new_graph(0);
    if (!g) return nullptr;
    reset_prof(&g->prof);
    g->ctx.model = image;
    g->ctx.state = kZnnErrUnsupported;
    return g;
  }
  const zm2::Header h = zm2::read_header(image);
  const size_t total = size_t(h.rw_size) + kGraphArenaSlack;
  znn_graph* g = new_graph(total);
  if (!g) {
    std::printf("ZNN: %s error, graph memory alloc failed!\n", "znn_create");
    return nullptr;
  }
  uint8_t* base = arena_block(g);
  // heap_ptr starts at the bottom and heap_limit at the top; the gap between them is the free
  // space reported below.
  g->arena = {base, int32_t(total), base, base + total};
  g->mem = {&g->arena, base + total, base, 0};
  std::printf(
      "Qorvak: heap & stack initial ok! heap_ptr = 0x%p, stack_ptr = 0x%p, total_size = %d, \n",
      static_cast<void*>(base), static_cast<void*>(base + total), int(total));
  // The result is not tested here: a graph whose set-up failed is still returned, and the caller
  // learns of it from znn_get_state.
  init_graph(&g->ctx, g->mem, image);
  g->mem.heap_ptr = g->arena.heap_ptr;
  g->mem.state = g->ctx.mem.state;
  reset_prof(&g->prof);
  const nn_arena& a = g->arena;
  std::printf(
      "Qorvak: memory prof info: heap_used = %.1fkB, stack_used = %.1fkB, free_size = %.1fkB,\n",
      (a.heap_ptr - a.base) / 1024.0, (a.base + a.total_size - a.heap_limit) / 1024.0,
      (a.heap_limit - a.heap_ptr) / 1024.0);
  g->run_flags = 0;
  g->frame_count = 0;
  std::printf("ZNN: %s success!\n", "znn_create");
  return g;
}

// Output pointers handed out earlier lead into the freed block and must not be used afterwards.
// The image stays with the caller.
uint16_t znn_release(znn_graph* graph) {
  if (!graph) return null_handle("znn_release");
  free_graph(graph);
  return 0;
}

// Flags are only added; a bit set by an earlier call stays on.
uint16_t znn_set_flags(znn_graph* graph, uint32_t flags) {
  if (!graph) return null_handle("znn_set_flags");
  graph->run_flags |= flags;
  return 0;
}

// Stores the pointer without copying. The buffer is read during each run, so it must stay valid,
// and it can be refilled in place between runs.
uint16_t set_graph_input_ptr(znn_graph* graph, const void* buffer, int port_index) {
  if (!graph) return null_handle("set_graph_input_ptr");
  if (!buffer) {
    std::printf("ZNN: %s error, input ptr is null!", "set_graph_input_ptr");
    return kZnnErrMemory;
  }
  if (port_index < 0 || uint32_t(port_index) >= graph->ctx.input_num) {
    std::printf("ZNN: %s error, port_ix(%d) out of range!\n", "set_graph_input_ptr", port_index);
    return kZnnErrMemory;
  }
  graph->ctx.ports[port_index].data = buffer;
  return 0;
}

// Outputs follow the inputs in the port table. The address is fixed at creation, while later runs
// may replace the contents.
const void* get_graph_output_ptr(znn_graph* graph, int output_index) {
  if (!graph) return nullptr;
  const znn_graph_ctx& g = graph->ctx;
  if (output_index < 0 || uint32_t(output_index) >= g.output_num) {
    std::printf("ZNN: %s error, port_ix(%d) out of range!\n", "get_graph_output_ptr", output_index);
    return nullptr;
  }
  return g.ports[g.input_num + uint32_t(output_index)].data;
}

// Without kZnnFlagEnable, which a new graph lacks, the call returns 0 and counts no frame. With
// it, frame_count rises even if the run then fails.
uint16_t znn_run(znn_graph* graph) {
  if (!graph) return null_handle("znn_run");
  if (!(graph->run_flags & kZnnFlagEnable)) return 0;
  ++graph->frame_count;
  const bool profile = graph->run_flags & kZnnFlagProfile;
  if (profile) {
    graph->prof.clk_start = uint64_t(platform::perf_counter());
    graph->prof.time_start = uint64_t(platform::perf_counter());
  }
  const uint16_t res = run_graph(&graph->ctx);
  if (profile) ZNN_prof(graph);
  return res;
}

uint16_t znn_get_state(znn_graph* graph) {
  if (!graph) return null_handle("znn_get_state");
  return graph->ctx.state;
}

uint16_t znn_clr_input_state(znn_graph* graph, int input_index) {
  if (!graph) return null_handle("znn_clr_input_state");
  clr_graph_input_state(&graph->ctx, input_index);
  return 0;
}

// Zeroes the state tensors and lets run-once layers fed directly by an input run again. Input
// tensors, which come first, are not cleared, nor are buffers that layers hold themselves.
uint16_t znn_reset_state(znn_graph* graph) {
  if (!graph) return null_handle("znn_reset_state");
  znn_graph_ctx& g = graph->ctx;
  for (uint32_t i = g.input_num; i < g.data_num; ++i) {
    znn_tensor& t = g.data_tensors[i];
    if (t.mtype == kZnnMemState && t.data) {
      std::memset(t.data, 0, size_t(t.count) * dtype_size(t.dtype));
    }
  }
  for (uint32_t i = 0; i < g.input_num; ++i) clr_graph_input_state(&g, int(i));
  return 0;
}

// A divider of 0 turns the tick off and 1 raises it on each completed run. The count already
// reached is kept.
uint16_t znn_set_frame_divider(znn_graph* graph, uint32_t n) {
  if (!graph) return null_handle("znn_set_frame_divider");
  graph->ctx.tick_period = n;
  graph->ctx.tick_enabled = n != 0 ? 1 : 0;
  return 0;
}
