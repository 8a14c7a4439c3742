#include "DelayLoadHook.h"

#include <mutex>

#include "DownlinkLog.h"
#include "VoxpipeApi.h"

namespace spkfx {
namespace {

constexpr const char* kVoxpipe = "qorvak_voxpipe.so";

std::mutex g_bind_mu;
platform::LibHandle g_voxpipe = nullptr;
bool g_bound = false;

}  // namespace

void* DelayLoadFailureHook(unsigned code, apodelay::DelayLoadInfo* info) {
  return apodelay::TraceLogFailureHookAction(code, info, reinterpret_cast<const void*>(&DelayLoadFailureHook),
                                             DownlinkTraceLog());
}

bool BindVoxpipe() {
  std::lock_guard<std::mutex> lock(g_bind_mu);
  if (g_bound) return true;
  g_bound = SUCCEEDED(apodelay::BindAll(kVoxpipe, &g_voxpipe, &DelayLoadFailureHook, &BindVoxpipeEntries));
  return g_bound;
}

}  // namespace spkfx
