#include "DelayLoadHook.h"

#include <mutex>

#include "DownlinkLog.h"
#include "VoxpipeApi.h"

namespace spkfx {
namespace {

constexpr const char* kHookSource = "DelayLoadHook.cpp";
constexpr const char* kVoxpipe = "qorvak_voxpipe.so";

std::mutex g_bind_mu;
platform::LibHandle g_voxpipe = nullptr;
bool g_bound = false;

}  // namespace

void* DelayLoadFailureHook(unsigned code, apodelay::DelayLoadInfo* info) {
  return apodelay::FailureHookAction(
      code, info, reinterpret_cast<const void*>(&DelayLoadFailureHook),
      [](apodelay::HookEvent event, const std::string& text, int) {
        switch (event) {
          case apodelay::HookEvent::kLoadFailure:
            DownlinkLog(kHookSource, __LINE__, 0, false, "Dll Load Failure.");
            break;
          case apodelay::HookEvent::kLoadPath:
            DownlinkLog(kHookSource, __LINE__, 0, false, "Load delay dll: Path is %s", text.c_str());
            break;
          case apodelay::HookEvent::kReloadFailed:
            DownlinkLog(kHookSource, __LINE__, 0, false, "reload DLL Failure");
            break;
          case apodelay::HookEvent::kProcFailure:
            DownlinkLog(kHookSource, __LINE__, 0, false, "Dll Function Load Failure.");
            break;
          case apodelay::HookEvent::kProcReloadFailed:
            DownlinkLog(kHookSource, __LINE__, 0, false, "reload dll Function Failure.");
            break;
        }
      });
}

bool BindVoxpipe() {
  std::lock_guard<std::mutex> lock(g_bind_mu);
  if (g_bound) return true;
  g_bound = SUCCEEDED(apodelay::BindAll(kVoxpipe, &g_voxpipe, &DelayLoadFailureHook, &BindVoxpipeEntries));
  return g_bound;
}

}  // namespace spkfx
