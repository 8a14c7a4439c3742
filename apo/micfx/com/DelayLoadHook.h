// The capture APO's delayed binding of qorvak_voxpipe: the library is not
// loaded with the APO but bound, all functions at once, before the first
// engine is made. A load by name through the process's search list comes
// first; the hook is the fallback when that load, or a function look-up,
// fails.
#pragma once
#include <string>

#include "platform/com.h"
#include "platform/dynlib.h"

namespace micfx {

// The notification codes the binding passes to the hook.
enum DelayLoadCode : unsigned {
  kDliStartProcessing = 0,
  kDliNotePreLoadLibrary = 1,
  kDliNotePreGetProcAddress = 2,
  kDliFailLoadLib = 3,
  kDliFailGetProc = 4,
  kDliNoteEndProcessing = 5,
};

// What the hook is told of the current request.
struct DelayLoadInfo {
  const char* dll = nullptr;               // library file name, e.g. "qorvak_voxpipe.so"
  const char* proc = nullptr;              // function name (codes 2 and 4)
  platform::LibHandle module = nullptr;    // the library, once loaded
  int last_error = 0;                      // code of the failed load or look-up
};

// Code 3: loads the library again by full path from the folder of the
// module holding this code; code 4: looks the function up once more. Null
// for every other code, and for a second failure.
void* DelayLoadFailureHook(unsigned code, DelayLoadInfo* info);

// Binds every delayed import of the named library; S_OK, or the failure as
// an HRESULT. Only "qorvak_voxpipe.so" is a delayed import: any other name
// fails at once. Once bound, the library stays loaded and bound for the
// life of the process.
HRESULT LoadAllImportsForDll(const char* dll);

// LoadAllImportsForDll with the failure logged; true when bound.
bool TryDelayLoadAllImports(const char* dll);

// Adds folder to the search list and binds qorvak_voxpipe through it.
bool BindVoxpipeApi(const std::string& folder);

}  // namespace micfx
