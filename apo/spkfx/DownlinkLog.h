// The downlink library's diagnostic log, C:\QorvakTest\QorvakSpkFx.log, in
// the trace-log form the APO libraries share (apo/common/TraceLog.h). Off
// until an APO object reads the registry switches; process-wide.
#pragma once
#include <cstdint>

#include "TraceLog.h"

namespace spkfx {

// contextValue: 0 or the low 32 bits of the caller's APO object.
void DownlinkLog(const char* sourceFile, int line, uint32_t contextValue, bool trace, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

bool IsDownlinkLogEnabled();
void SetDownlinkLogEnabled(bool enabled);

// The log itself (its file is opened when it is switched on; tests close it).
apotrace::TraceLog& DownlinkTraceLog();

// The low 32 bits of an object's address, as lines show it.
inline uint32_t LogContext(const void* object) { return uint32_t(reinterpret_cast<uintptr_t>(object)); }

}  // namespace spkfx
