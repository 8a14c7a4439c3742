// Entry points of the qorvak_wake2 pipeline module.
#include <new>

#include "ModuleApi.h"
#include "Wake2.h"

using qk::wake2::Wake2;

QK_MODULE_ENTRY_POINTS(qorvak_wake2)

QK_API void* qorvak_wake2_module_create(ModuleConfig config) {
  try {
    return new Wake2(config);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

QK_API void qorvak_wake2_module_run(void* handle, FrameBuffer** fb, uint32_t frame_index) {
  if (handle) static_cast<Wake2*>(handle)->run(fb, frame_index);
}

// Measure and reset do nothing; reset leaves the keyword counter alone.
QK_API void qorvak_wake2_module_measure(void*, FrameBuffer**, uint32_t) {}
QK_API void qorvak_wake2_module_reset(void*, uint64_t, uint64_t, uint64_t) {}

QK_API void qorvak_wake2_module_update_param(void* handle, const char* text) {
  if (handle && text) static_cast<Wake2*>(handle)->update_param(text);
}

QK_API void qorvak_wake2_module_release(void* handle) { delete static_cast<Wake2*>(handle); }
