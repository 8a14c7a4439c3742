// Entry points of the qorvak_echoguard pipeline module.
#include <new>

#include "EchoGuard.h"
#include "ModuleApi.h"
#include "qk_eqdesign.h"

// The module exports the equaliser helpers of its canceller library for
// other components; nothing in it calls them, so hold references that keep
// them linked in.
[[gnu::used]] static void* const kExportedEqualisers[] = {
    reinterpret_cast<void*>(&webrtc::fdesignParameq), reinterpret_cast<void*>(&webrtc::fdesignParameq2),
    reinterpret_cast<void*>(&webrtc::iireq_filter), reinterpret_cast<void*>(&webrtc::ns_post_spectrum)};

QK_MODULE_ENTRY_POINTS(qorvak_echoguard)

QK_API void* qorvak_echoguard_module_create(ModuleConfig config) {
  try {
    return new EchoGuard(config);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

QK_API void qorvak_echoguard_module_run(void* handle, FrameBuffer** fb, uint32_t frame_index) {
  if (!handle) return;
  static_cast<EchoGuard*>(handle)->run(fb, frame_index);
}

QK_API void qorvak_echoguard_module_measure(void*, FrameBuffer**, uint32_t) {}

QK_API void qorvak_echoguard_module_reset(void*, uint64_t, uint64_t, uint64_t) {}

QK_API void qorvak_echoguard_module_update_param(void* handle, const char* text) {
  if (!handle) return;
  static_cast<EchoGuard*>(handle)->update_param(text);
}

QK_API void qorvak_echoguard_module_release(void* handle) { delete static_cast<EchoGuard*>(handle); }
