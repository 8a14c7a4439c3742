// Entry points of the qorvak_vox4 pipeline module.
#include <new>

#include "ModuleApi.h"
#include "Vox4.h"

using qk::vox4::Vox4;

QK_MODULE_ENTRY_POINTS(qorvak_vox4)

QK_API void* qorvak_vox4_module_create(ModuleConfig config) {
  try {
    return new Vox4(config);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

QK_API void qorvak_vox4_module_run(void* handle, FrameBuffer** fb, uint32_t frame_index) {
  if (handle) static_cast<Vox4*>(handle)->run(fb, frame_index);
}

// Parameters are fixed at creation; measure, reset and update do nothing.
QK_API void qorvak_vox4_module_measure(void*, FrameBuffer**, uint32_t) {}
QK_API void qorvak_vox4_module_reset(void*, uint64_t, uint64_t, uint64_t) {}
QK_API void qorvak_vox4_module_update_param(void*, const char*) {}

QK_API void qorvak_vox4_module_release(void* handle) { delete static_cast<Vox4*>(handle); }
