// The downlink library's delayed binding of qorvak_voxpipe: the shared
// binding (apo/common/DelayLoad.h) with this library's hook, which reloads
// from this library's folder and reports to the downlink log.
#pragma once
#include "DelayLoad.h"

namespace spkfx {

void* DelayLoadFailureHook(unsigned code, apodelay::DelayLoadInfo* info);

// Binds the task functions (VoxpipeApi.h) once per process; true when
// bound. A failure is tried again at the next call.
bool BindVoxpipe();

}  // namespace spkfx
