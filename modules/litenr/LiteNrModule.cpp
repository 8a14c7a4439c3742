// Entry points of the qorvak_litenr pipeline module. No exception leaves
// them: creation reports a failure as a null handle, the others catch.
#include <new>

#include "LiteNr.h"
#include "ModuleApi.h"
#include "log.h"

using qk::litenr::QKSCNS;

QK_MODULE_ENTRY_POINTS(qorvak_litenr)

QK_API void* qorvak_litenr_module_create(ModuleConfig config) {
  // The handler can still read the name because config is this function's own parameter and
  // outlives the failed constructor.
  try {
    return new QKSCNS(config);
  } catch (const std::exception& e) {
    log_error("[%s] cannot be created: %s", config.module_name.c_str(), e.what());
    return nullptr;
  }
}

QK_API void qorvak_litenr_module_run(void* handle, FrameBuffer** fb, uint32_t frame_index) {
  // A null handle, as a failed creation returns, turns the frame into a no-op.
  if (handle) static_cast<QKSCNS*>(handle)->run_frame(fb, frame_index);
}

QK_API void qorvak_litenr_module_measure(void*, FrameBuffer**, uint32_t) {}

QK_API void qorvak_litenr_module_update_param(void* handle, const char* text) {
  if (!handle || !text) return;
  // The text comes from outside the module, so an exception thrown while it is applied ends as a
  // log line.
  try {
    static_cast<QKSCNS*>(handle)->parse_json(text);
  } catch (const std::exception& e) {
    log_error("[qorvak_litenr] parameter update failed: %s", e.what());
  }
}

QK_API void qorvak_litenr_module_reset(void* handle, uint64_t, uint64_t, uint64_t) {
  if (handle) static_cast<QKSCNS*>(handle)->reset();
}

// Deleting a null pointer does nothing, so the handle of a failed creation may be released too.
QK_API void qorvak_litenr_module_release(void* handle) { delete static_cast<QKSCNS*>(handle); }
