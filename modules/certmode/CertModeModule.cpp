// Entry points of qorvak_certmode. The library also exports the post
// filter's distortion_testmode_Init and apply_mask (TestMode.cpp).
#include <new>

#include "CertMode.h"
#include "ModuleApi.h"

QK_MODULE_ENTRY_POINTS(qorvak_certmode)

QK_API void* qorvak_certmode_module_create(ModuleConfig config) {
  try {
    return new qk::certmode::CertMode(config);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

QK_API void qorvak_certmode_module_run(void* handle, FrameBuffer** fb, uint32_t frame_index) {
  if (handle) static_cast<qk::certmode::CertMode*>(handle)->run(fb, frame_index);
}

// Measure, reset and parameter updates do nothing: the settings are fixed
// at creation.
QK_API void qorvak_certmode_module_measure(void*, FrameBuffer**, uint32_t) {}
QK_API void qorvak_certmode_module_reset(void*, uint64_t, uint64_t, uint64_t) {}
QK_API void qorvak_certmode_module_update_param(void*, const char*) {}

QK_API void qorvak_certmode_module_release(void* handle) { delete static_cast<qk::certmode::CertMode*>(handle); }
