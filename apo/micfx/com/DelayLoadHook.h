// The capture APO's delayed binding of qorvak_voxpipe: the library is not
// loaded with the APO but bound, all functions at once, before the first
// engine is made. A load by name through the process's search list comes
// first; the hook is the fallback when that load, or a function look-up,
// fails.
#pragma once
#include <string>

#include "DelayLoad.h"

namespace micfx {

using apodelay::DelayLoadCode;
using apodelay::DelayLoadInfo;
using apodelay::kDliFailGetProc;
using apodelay::kDliFailLoadLib;
using apodelay::kDliNoteEndProcessing;
using apodelay::kDliNotePreGetProcAddress;
using apodelay::kDliNotePreLoadLibrary;
using apodelay::kDliStartProcessing;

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
