// Entry points of the qorvak_hostnr pipeline module.
#include <memory>
#include <new>
#include <string>

#include "ModuleApi.h"
#include "QKCNS.h"
#include "log.h"

using qk::hostnr::QKCNS;

QK_MODULE_ENTRY_POINTS(qorvak_hostnr)

QK_API void* qorvak_hostnr_module_create(ModuleConfig config) {
  try {
    auto module = std::make_unique<QKCNS>(config);
    // A module that would hand on silence is not made: the chain then
    // fails to build with this reason instead of running silent.
    if (const std::string why = module->unusable_reason(); !why.empty()) {
      log_error("[%s] cannot create the module: %s", config.module_name.c_str(), why.c_str());
      return nullptr;
    }
    return module.release();
  } catch (const std::exception& e) {
    log_error("[%s] cannot create the module: %s", config.module_name.c_str(), e.what());
    return nullptr;
  }
}

QK_API void qorvak_hostnr_module_run(void* handle, FrameBuffer** fb, uint32_t frame_index) {
  if (!handle) return;
  static_cast<QKCNS*>(handle)->frame(fb, frame_index);
}

QK_API void qorvak_hostnr_module_measure(void*, FrameBuffer**, uint32_t) {}

QK_API void qorvak_hostnr_module_reset(void*, uint64_t, uint64_t, uint64_t) {}

QK_API void qorvak_hostnr_module_update_param(void* handle, const char* text) {
  if (!handle || !text) return;
  try {
    static_cast<QKCNS*>(handle)->update_param(text);
  } catch (const std::exception& e) {
    log_error("[qorvak_hostnr] update failed: %s", e.what());
  }
}

QK_API void qorvak_hostnr_module_release(void* handle) { delete static_cast<QKCNS*>(handle); }
