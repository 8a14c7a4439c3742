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
  if (code == kDliFailLoadLib) {
    LogPrint("HOOK", kHookLevel, 0, "Dll Load Failure.");
    // The folder of the module holding this code, read into a buffer of
    // the size the path has always been given.
    char self[260] = {};
    const std::string own = platform::module_path_of(reinterpret_cast<const void*>(&DelayLoadFailureHook));
    std::strncpy(self, own.c_str(), sizeof self - 1);
    std::string folder = self;
    const size_t slash = folder.rfind('/');
    if (slash != std::string::npos) folder.resize(slash);
    const std::string path = folder + "/" + info->dll;
    LogPrint("HOOK", kHookLevel, 0, "Load delay dll: Path is %s", path.c_str());
    // Its own dependencies (the module host) come from its own folder.
    int error = 0;
    platform::LibHandle lib = platform::load_library_at(path, &error);
    if (!lib) {
      info->last_error = error;
      LogPrint("HOOK", kHookLevel, 0, "reload DLL Failure, err = [%d]", error);
    }
    return lib;
  }
  if (code == kDliFailGetProc) {
    LogPrint("HOOK", kHookLevel, 0, "Dll Function Load Failure.");
    void* fn = platform::find_symbol(info->module, info->proc);
    if (!fn) {
      info->last_error = platform::kErrorProcNotFound;
      LogPrint("HOOK", kHookLevel, 0, "reload dll Function Failure.");
    }
    return fn;
  }
  return nullptr;
}

HRESULT LoadAllImportsForDll(const char* dll) {
  if (!dll || std::strcmp(dll, kVoxpipe) != 0) return HRESULT_FROM_WIN32(platform::kErrorModNotFound);
  std::lock_guard<std::mutex> lock(g_bind_mu);
  if (g_bound) return S_OK;
  DelayLoadInfo info;
  info.dll = kVoxpipe;
  DelayLoadFailureHook(kDliStartProcessing, &info);
  if (!g_voxpipe) {
    DelayLoadFailureHook(kDliNotePreLoadLibrary, &info);
    g_voxpipe = platform::load_library_by_name(kVoxpipe, &info.last_error);
    if (!g_voxpipe) g_voxpipe = static_cast<platform::LibHandle>(DelayLoadFailureHook(kDliFailLoadLib, &info));
    if (!g_voxpipe) return HRESULT_FROM_WIN32(uint32_t(info.last_error));
  }
  // A library once loaded stays: a later binding after a failed one looks
  // its functions up in the same module.
  info.module = g_voxpipe;
  const bool ok = BindVoxpipeEntries([&info](const char* name, bool required) -> void* {
    info.proc = name;
    if (!required) return platform::find_symbol(info.module, name);
    DelayLoadFailureHook(kDliNotePreGetProcAddress, &info);
    void* fn = platform::find_symbol(info.module, name);
    return fn ? fn : DelayLoadFailureHook(kDliFailGetProc, &info);
  });
  if (!ok) return HRESULT_FROM_WIN32(platform::kErrorProcNotFound);
  DelayLoadFailureHook(kDliNoteEndProcessing, &info);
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
