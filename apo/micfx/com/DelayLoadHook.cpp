#include "DelayLoadHook.h"

#include <cstring>
#include <mutex>

#include "AddressRegistry.h"
#include "LogPrint.h"
#include "VoxpipeApi.h"
#include "platform/library_search.h"

namespace micfx {
namespace {

constexpr int kHookLevel = 8;
constexpr const char* kVoxpipe = "qorvak_voxpipe.so";

// The binding's state: the library once loaded, and whether every function
// was bound. Loads happen at the locks of any APO instance of the process.
std::mutex g_bind_mu;
platform::LibHandle g_voxpipe = nullptr;
bool g_bound = false;

}  // namespace

void* DelayLoadFailureHook(unsigned code, DelayLoadInfo* info) {
  return apodelay::FailureHookAction(
      code, info, reinterpret_cast<const void*>(&DelayLoadFailureHook),
      [](apodelay::HookEvent event, const std::string& text, int error) {
        switch (event) {
          case apodelay::HookEvent::kLoadFailure:
            LogPrint("HOOK", kHookLevel, 0, "Dll Load Failure.");
            break;
          case apodelay::HookEvent::kLoadPath:
            LogPrint("HOOK", kHookLevel, 0, "Load delay dll: Path is %s", text.c_str());
            break;
          case apodelay::HookEvent::kReloadFailed:
            LogPrint("HOOK", kHookLevel, 0, "reload DLL Failure, err = [%d]", error);
            break;
          case apodelay::HookEvent::kProcFailure:
            LogPrint("HOOK", kHookLevel, 0, "Dll Function Load Failure.");
            break;
          case apodelay::HookEvent::kProcReloadFailed:
            LogPrint("HOOK", kHookLevel, 0, "reload dll Function Failure.");
            break;
        }
      });
}

HRESULT LoadAllImportsForDll(const char* dll) {
  if (!dll || std::strcmp(dll, kVoxpipe) != 0) return HRESULT_FROM_WIN32(platform::kErrorModNotFound);
  std::lock_guard<std::mutex> lock(g_bind_mu);
  if (g_bound) return S_OK;
  const HRESULT hr = apodelay::BindAll(kVoxpipe, &g_voxpipe, &DelayLoadFailureHook, &BindVoxpipeEntries);
  if (FAILED(hr)) return hr;
  // The engines register their buffers where the modules the task engine
  // loads look them up: in the module host the task engine itself uses.
  BindAddressRegistryOf(g_voxpipe);
  g_bound = true;
  return S_OK;
}

bool TryDelayLoadAllImports(const char* dll) {
  if (FAILED(LoadAllImportsForDll(dll))) {
    LogPrint("MicFx", 4, 0, "[TryDelayLoadAllImports] HrLoadAllImportsForDll failed: %s", dll);
    return false;
  }
  return true;
}

bool BindVoxpipeApi(const std::string& folder) {
  platform::add_library_folder(folder);
  return TryDelayLoadAllImports(kVoxpipe);
}

}  // namespace micfx
