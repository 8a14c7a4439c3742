// The module host's entry for the task engine: build a chain from a
// pipeline document, feed it caller frames, pass parameter texts.
#pragma once
#include <stdint.h>

#include "FrameBuffer.h"
#include "ModuleConfig.h"
#include "qk_export.h"

struct ModuleManager;  // opaque

// Largest pipeline document the manager parses; a longer one is refused
// before parsing (real documents are a few kilobytes; parsing one of tens
// of megabytes takes minutes and gigabytes).
#define QK_MAX_PIPELINE_DOCUMENT_BYTES (4u << 20)

// One caller frame: planar blocks of one input-node frame per channel.
struct ModuleFrameInput {
  const float* near;
  const float* far;
  uint64_t reserved0;
  uint64_t reserved1;
};

// One output frame, valid during the callback only.
struct OutputFrame {
  uint64_t reserved0;
  uint64_t reserved1;
  const float* data;   // mic_num planar blocks of module_frame_size values
  const short* sdata;  // the short frame buffer
};

// Frame format of a built-in node as the chain was built: what each caller
// frame must hold (input node) or what each output frame holds (output
// node), as planar blocks of frame_size values per channel.
struct NodeFormat {
  int32_t samplerate;
  int32_t mic_num;
  int32_t ref_num;
  int32_t frame_size;  // values per channel per frame
};

typedef void (*OutputFrameCallback)(const OutputFrame* frame, void* user);
typedef void (*ModuleFrameCallback)(const char* module_name, uint32_t frame_index,
                                    uint32_t frame_length, void* user);

QK_API ModuleManager* module_manager_create(const char* text, int from_file);
QK_API void module_manager_process_frame(ModuleManager* m, const ModuleFrameInput* frame);
QK_API void module_manager_update_param(ModuleManager* m, const char* text, int from_file);
QK_API IoDesc* module_manager_get_io_desc(ModuleManager* m);
QK_API FrameBuffer* module_manager_get_frame_buffer_point(ModuleManager* m);
// Formats of the chain's input node (its first node) and of its first
// output node. 1 when the chain is built with both; else 0 and both records
// all zero. Either pointer may be null.
QK_API int module_manager_get_node_formats(ModuleManager* m, NodeFormat* input, NodeFormat* output);
// Name of the first module that should run but has no bound library (not
// found, entry points missing, create failed), or null when there is none.
// Valid until release.
QK_API const char* module_manager_get_unloaded_module(ModuleManager* m);
QK_API void module_manager_register_output_frame_callback(ModuleManager* m,
                                                          OutputFrameCallback fn, void* user);
QK_API void module_manager_register_frame_index_callback(ModuleManager* m,
                                                         ModuleFrameCallback fn, void* user);
QK_API void module_manager_release(ModuleManager* m);
