// The delayed binding both APO libraries use for qorvak_voxpipe: a load by
// name through the process's library search list, and a failure hook that
// tries once more from the folder of the library holding the hook. Each
// library keeps its own hook function (so "own folder" is its own) and its
// own log; what the hook does, and the lines a trace log is given, is here.
#pragma once
#include <functional>
#include <mutex>
#include <string>

#include "platform/com.h"
#include "platform/dynlib.h"

namespace apotrace {
class TraceLog;
}

namespace apodelay {

// The notification codes the binding passes to a hook.
enum DelayLoadCode : unsigned {
  kDliStartProcessing = 0,
  kDliNotePreLoadLibrary = 1,
  kDliNotePreGetProcAddress = 2,
  kDliFailLoadLib = 3,
  kDliFailGetProc = 4,
  kDliNoteEndProcessing = 5,
};

// What a hook is told of the current request.
struct DelayLoadInfo {
  const char* dll = nullptr;             // library file name, e.g. "qorvak_voxpipe.so"
  const char* proc = nullptr;            // function name (codes 2 and 4)
  platform::LibHandle module = nullptr;  // the library, once loaded
  int last_error = 0;                    // code of the failed load or look-up
};

// The steps of a failure a hook reports, each in its library's own words.
enum class HookEvent {
  kLoadFailure,     // text: nothing
  kLoadPath,        // text: the full path tried
  kReloadFailed,    // error: the load's code
  kProcFailure,     // text: the function name
  kProcReloadFailed,
};
using HookReport = std::function<void(HookEvent event, const std::string& text, int error)>;

// The action of a failure hook. Code 3: loads info->dll again by full path
// from the folder of the module whose code holds own_code (its own
// dependencies through that folder); code 4: looks the function up once
// more. Null for every other code, and for a second failure (with
// info->last_error set).
void* FailureHookAction(unsigned code, DelayLoadInfo* info, const void* own_code, const HookReport& report);

// FailureHookAction for a library whose log is a trace log
// (apo/common/TraceLog.h): each step is a line of source
// "DelayLoadHook.cpp", context 0.
void* TraceLogFailureHookAction(unsigned code, DelayLoadInfo* info, const void* own_code, apotrace::TraceLog& log);

using Hook = void* (*)(unsigned code, DelayLoadInfo* info);
// Fills a table through lookup(function name, required); false when a
// required one is missing.
using BindEntries = std::function<bool(const std::function<void*(const char*, bool)>& lookup)>;

// Binds every function of dll into a table: the library is loaded by name
// (once; *lib keeps it for the process's life), the hook is asked on a
// failed load or look-up. S_OK, or the failure as an HRESULT (126 for the
// library, 127 for a function).
HRESULT BindAll(const char* dll, platform::LibHandle* lib, Hook hook, const BindEntries& bind);

// A library's binding made once per process: Bind calls BindAll under its
// lock until a call succeeds (a failure is tried again at the next call);
// true once bound. The library loaded stays for the process's life.
class OnceBinding {
 public:
  bool Bind(const char* dll, Hook hook, const BindEntries& bind);

 private:
  std::mutex mu_;
  platform::LibHandle lib_ = nullptr;
  bool bound_ = false;
};

}  // namespace apodelay
