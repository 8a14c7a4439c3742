/*
 * Hands the shared one-time binding this library's engine name, failure hook and entry binder. The
 * hook passes its own address along, which ties a reload to this library's folder.
 */
#include "DelayLoadHook.h"

#include "DownlinkLog.h"
#include "VoxpipeApi.h"

namespace spkfx {
namespace {

constexpr const char* kVoxpipe = "qorvak_voxpipe.so";

apodelay::OnceBinding g_binding;

}  // namespace

void* DelayLoadFailureHook(unsigned code, apodelay::DelayLoadInfo* info) {
  return apodelay::TraceLogFailureHookAction(code, info, reinterpret_cast<const void*>(&DelayLoadFailureHook),
                                             DownlinkTraceLog());
}

bool BindVoxpipe() { return g_binding.Bind(kVoxpipe, &DelayLoadFailureHook, &BindVoxpipeEntries); }

}  // namespace spkfx
