// ZNN: the module's own neural-network runtime.
//
// A caller reads a ZM2 model image whole into memory and hands it to
// znn_create; the graph uses the image in place (it must outlive the graph and
// stay unchanged) and takes all other memory from one private arena sized at
// creation. Per frame the caller fills the bound input buffers, calls znn_run
// and reads the outputs in place. Messages go to the standard output.
//
// Status words: bit 15 set means an error (kZnnErr*); an error of creation or
// of a run is latched and every later znn_run returns it.
#pragma once
#include <cstddef>
#include <cstdint>

struct znn_graph;

// Error codes (bit 15 set).
inline constexpr uint16_t kZnnErrConfig = 0x8400;       // layer configuration out of range
inline constexpr uint16_t kZnnErrMemory = 0x8800;       // arena shortfall, null buffer or handle
inline constexpr uint16_t kZnnErrUnsupported = 0x9000;  // unsupported or malformed model content
inline constexpr uint16_t kZnnErrorBit = 0x8000;

// Run flags of znn_set_flags.
inline constexpr uint32_t kZnnFlagEnable = 1;
inline constexpr uint32_t kZnnFlagProfile = 2;

// Builds a graph from a ZM2 image of image_len bytes. Null when the image does
// not start with the ZM2 tag or the graph block cannot be allocated. A graph
// whose image is malformed or whose preparation failed is still returned; its
// state holds the error and it never runs.
znn_graph* znn_create(const void* image, size_t image_len);
uint16_t znn_release(znn_graph* graph);
uint16_t znn_set_flags(znn_graph* graph, uint32_t flags);
// Binds the caller's buffer (port count values of the port's dtype, or one u32
// row index for a table-index port) to input port port_index.
uint16_t set_graph_input_ptr(znn_graph* graph, const void* buffer, int port_index);
// Address of output port output_index's current frame; valid for the life of
// the graph, rewritten by every run. Null when the index is out of range.
const void* get_graph_output_ptr(znn_graph* graph, int output_index);
// Runs one frame: 0 when running is not enabled, 1 after a completed run,
// otherwise an error code.
uint16_t znn_run(znn_graph* graph);
// The graph's latched status word: 0 after creation, 1 after a completed
// run, 2 during one, an error code once one occurred.
uint16_t znn_get_state(znn_graph* graph);
uint16_t znn_clr_input_state(znn_graph* graph, int input_index);
uint16_t znn_reset_state(znn_graph* graph);
uint16_t znn_set_frame_divider(znn_graph* graph, uint32_t n);
