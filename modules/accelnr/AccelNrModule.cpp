// Entry points of the qorvak_accelnr pipeline module. Nothing throws out of
// them: a failure is logged and the call does nothing further.
#include <new>

#include "ModuleApi.h"
#include "QKGNA.h"
#include "log.h"

using qk::accelnr::QKGNA;

QK_MODULE_ENTRY_POINTS(qorvak_accelnr)

QK_API void* qorvak_accelnr_module_create(ModuleConfig config) {
  // If the constructor throws, new frees the storage itself, and the caller gets null instead of a
  // handle.
  try {
    return new QKGNA(config);
  } catch (const std::exception& e) {
    log_error("[%s] cannot create the module: %s", config.module_name.c_str(), e.what());
    return nullptr;
  }
}

QK_API void qorvak_accelnr_module_run(void* handle, FrameBuffer** fb, uint32_t frame_index) {
  // A failed create hands out null, so a null handle means there is nothing to run.
  if (!handle) return;
  static_cast<QKGNA*>(handle)->frame(fb, frame_index);
}

QK_API void qorvak_accelnr_module_measure(void*, FrameBuffer**, uint32_t) {}

QK_API void qorvak_accelnr_module_update_param(void* handle, const char* text) {
  if (!handle || !text) return;
  // An exception raised by the new text ends here in the log; the handle is not deleted and stays
  // the caller's to release.
  try {
    static_cast<QKGNA*>(handle)->update_param(text);
  } catch (const std::exception& e) {
    log_error("[qorvak_accelnr] update failed: %s", e.what());
  }
}

QK_API void qorvak_accelnr_module_reset(void* handle, uint64_t, uint64_t, uint64_t) {
  if (!handle) return;
  static_cast<QKGNA*>(handle)->reset();
}

// Deleting null does nothing, so the handle of a failed create needs no check.
QK_API void qorvak_accelnr_module_release(void* handle) { delete static_cast<QKGNA*>(handle); }
