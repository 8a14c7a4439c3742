// Entry points of the qorvak_vox2 pipeline module.
#include <new>

#include "ModuleApi.h"
#include "log.h"
#include "Vox2.h"

using qk::vox2::Vox2;

QK_MODULE_ENTRY_POINTS(qorvak_vox2)

QK_API void* qorvak_vox2_module_create(ModuleConfig config) {
  try {
    return new Vox2(config);
  } catch (const std::exception& e) {
    log_error("[%s] cannot be created: %s", config.module_name.c_str(), e.what());
    return nullptr;
  }
}

QK_API void qorvak_vox2_module_run(void* handle, FrameBuffer** fb, uint32_t frame_index) {
  if (handle) static_cast<Vox2*>(handle)->run(fb, frame_index);
}

// Settings are fixed at creation: measure, reset and update do nothing.
QK_API void qorvak_vox2_module_measure(void*, FrameBuffer**, uint32_t) {}
QK_API void qorvak_vox2_module_reset(void*, uint64_t, uint64_t, uint64_t) {}
QK_API void qorvak_vox2_module_update_param(void*, const char*) {}

QK_API void qorvak_vox2_module_release(void* handle) { delete static_cast<Vox2*>(handle); }
