// Entry points of the qorvak_classicnr pipeline module.
#include <new>

#include "ClassicAlgo.h"
#include "ModuleApi.h"

using qk::classicnr::ClassicAlgo;

QK_MODULE_ENTRY_POINTS(qorvak_classicnr)

QK_API void* qorvak_classicnr_module_create(ModuleConfig config) {
  // Running out of memory yields a null handle, which the run, update and release entries below
  // accept.
  try {
    return new ClassicAlgo(config);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

QK_API void qorvak_classicnr_module_run(void* handle, FrameBuffer** fb, uint32_t frame_index) {
  if (handle) static_cast<ClassicAlgo*>(handle)->run(fb, frame_index);
}

QK_API void qorvak_classicnr_module_measure(void*, FrameBuffer**, uint32_t) {}

// Does nothing, so the learnt filters and the overlap tail carry on.
QK_API void qorvak_classicnr_module_reset(void*, uint64_t, uint64_t, uint64_t) {}

QK_API void qorvak_classicnr_module_update_param(void* handle, const char* text) {
  // A null text leaves the current parameters in force.
  if (handle && text) static_cast<ClassicAlgo*>(handle)->parse_json(text);
}

QK_API void qorvak_classicnr_module_release(void* handle) { delete static_cast<ClassicAlgo*>(handle); }
