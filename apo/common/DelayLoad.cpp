/*
 * Loads a library at run time and fills a function table from it, telling a hook about the steps
 * and asking it for a substitute when one fails. OnceBinding::Bind enters BindAll, which passes
 * one DelayLoadInfo to all its hook calls. A hook built on FailureHookAction answers with a
 * library handle or a function address, and BindAll carries on with that. The error a failed load
 * reports travels back through last_error in the same record.
 */
#include "DelayLoad.h"

#include <cstring>

#include "TraceLog.h"
#include "platform/library_search.h"

namespace apodelay {

void* FailureHookAction(unsigned code, DelayLoadInfo* info, const void* own_code, const HookReport& report) {
  if (code == kDliFailLoadLib) {
    report(HookEvent::kLoadFailure, {}, 0);
    // The folder of the module holding the hook, read into a buffer of the
    // size the path has always been given.
    char self[260] = {};
    const std::string own = platform::module_path_of(own_code);
    // Copies at most 259 characters; the zeroed buffer supplies the terminator.
    std::strncpy(self, own.c_str(), sizeof self - 1);
    std::string folder = self;
    const size_t slash = folder.rfind('/');
    if (slash != std::string::npos) folder.resize(slash);
    // For a module at /opt/a/b.so and the dll c.so this gives /opt/a/c.so.
    const std::string path = folder + "/" + info->dll;
    report(HookEvent::kLoadPath, path, 0);
    int error = 0;
    platform::LibHandle lib = platform::load_library_at(path, &error);
    if (!lib) {
      info->last_error = error;
      report(HookEvent::kReloadFailed, path, error);
    }
    return lib;
  }
  if (code == kDliFailGetProc) {
    report(HookEvent::kProcFailure, info->proc ? info->proc : "", 0);
    void* fn = platform::find_symbol(info->module, info->proc);
    if (!fn) {
      info->last_error = platform::kErrorProcNotFound;
      report(HookEvent::kProcReloadFailed, info->proc ? info->proc : "", platform::kErrorProcNotFound);
    }
    return fn;
  }
  return nullptr;
}

void* TraceLogFailureHookAction(unsigned code, DelayLoadInfo* info, const void* own_code, apotrace::TraceLog& log) {
  // Capturing log by reference is enough, because the reports are made before FailureHookAction
  // returns.
  return FailureHookAction(code, info, own_code, [&log](HookEvent event, const std::string& text, int) {
    constexpr const char* kHookSource = "DelayLoadHook.cpp";
    switch (event) {
      case HookEvent::kLoadFailure:
        log.Print(kHookSource, __LINE__, 0, false, "Dll Load Failure.");
        break;
      case HookEvent::kLoadPath:
        log.Print(kHookSource, __LINE__, 0, false, "Load delay dll: Path is %s", text.c_str());
        break;
      case HookEvent::kReloadFailed:
        log.Print(kHookSource, __LINE__, 0, false, "reload DLL Failure");
        break;
      case HookEvent::kProcFailure:
        log.Print(kHookSource, __LINE__, 0, false, "Dll Function Load Failure.");
        break;
      case HookEvent::kProcReloadFailed:
        log.Print(kHookSource, __LINE__, 0, false, "reload dll Function Failure.");
        break;
    }
  });
}

HRESULT BindAll(const char* dll, platform::LibHandle* lib, Hook hook, const BindEntries& bind) {
  DelayLoadInfo info;
  info.dll = dll;
  hook(kDliStartProcessing, &info);
  // Already set when an earlier attempt loaded the library but missed a function; the load and its
  // notices are then skipped.
  if (!*lib) {
    hook(kDliNotePreLoadLibrary, &info);
    *lib = platform::load_library_by_name(dll, &info.last_error);
    // A hook that also fails has put its own error into last_error, so the next line returns the
    // code of the last attempt.
    if (!*lib) *lib = static_cast<platform::LibHandle>(hook(kDliFailLoadLib, &info));
    if (!*lib) return HRESULT_FROM_WIN32(uint32_t(info.last_error));
  }
  // A library once loaded stays: a later binding after a failed one looks
  // its functions up in the same module.
  info.module = *lib;
  // info is captured by reference so that the hook sees the name being looked up. A missing
  // optional function comes back null without the hook being asked.
  const bool ok = bind([&info, hook](const char* name, bool required) -> void* {
    info.proc = name;
    if (!required) return platform::find_symbol(info.module, name);
    hook(kDliNotePreGetProcAddress, &info);
    void* fn = platform::find_symbol(info.module, name);
    return fn ? fn : hook(kDliFailGetProc, &info);
  });
  if (!ok) return HRESULT_FROM_WIN32(platform::kErrorProcNotFound);
  hook(kDliNoteEndProcessing, &info);
  return S_OK;
}

bool OnceBinding::Bind(const char* dll, Hook hook, const BindEntries& bind) {
  // Held through the whole load, so a second caller waits and then finds bound_ set instead of
  // binding again.
  std::lock_guard<std::mutex> lock(mu_);
  if (bound_) return true;
  bound_ = SUCCEEDED(BindAll(dll, &lib_, hook, bind));
  return bound_;
}

}  // namespace apodelay
