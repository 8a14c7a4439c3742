// Multi-rate frame buffer through which the nodes of a chain pass data.
#pragma once
#include <stdint.h>

#include "qk_export.h"

enum FbDataType : int32_t {
  FB_BOOL = 1,     // one byte per value in the caller's memory, one bit stored
  FB_SHORT = 2,    // int16
  FB_FLOAT = 3,    // float32
  FB_COMPLEX = 4,  // two float32, real then imaginary
};

// One store or load. data holds dim channel blocks of len_per_dim values.
struct FbDataDesc {
  const char* module;
  const char* data_desc;
  void* data;
  int32_t type;
  int32_t dim;
  int32_t len_per_dim;
};

struct FbReadyDesc {
  const char* module;
  const char* data_desc;
  int32_t len_per_dim;
};

struct FrameBuffer;  // opaque
struct ModuleConfig;

#ifdef __cplusplus
#include <vector>
// Only the module manager creates frame buffers. Null when the chain's
// sizes are unusable.
QK_API FrameBuffer* fb_create(const std::vector<ModuleConfig>& configs);
// The processing nodes name the node that runs (its chain position, -1 when
// none), so that an entry of a name the chain holds more than once stores
// into its own items and reads those of the nearest entry before it.
void fb_set_running_node(FrameBuffer* fb, int position);
#endif
QK_API bool fb_release(FrameBuffer* fb);
QK_API bool fb_store_data(FrameBuffer* fb, const FbDataDesc* desc);
QK_API bool fb_load_data(FrameBuffer* fb, const FbDataDesc* desc, uint64_t frame_index,
                         int32_t frame_size);
QK_API bool fb_frame_is_ready(FrameBuffer* fb, const FbReadyDesc* desc, uint64_t frame_index,
                              int32_t frame_size, int32_t type);
