// The keyword-spotting library's diagnostic log, C:\QorvakTest\QorvakWakeFx.log,
// in the trace-log form the APO libraries share (apo/common/TraceLog.h). Off
// until an APO object finds a registry switch that turns it on; one switch
// for the process.
#pragma once
#include <cstdint>

#include "TraceLog.h"

namespace wakefx {

// tag: 0 or the low 32 bits of the caller's APO object.
void WakeLog(const char* sourceFile, int line, uint32_t tag, bool trace, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

bool IsWakeLogEnabled();
void SetWakeLogEnabled(bool enabled);

// The log itself (its file is opened when it is switched on; tests close it).
apotrace::TraceLog& WakeTraceLog();

inline uint32_t LogTag(const void* object) { return uint32_t(reinterpret_cast<uintptr_t>(object)); }

}  // namespace wakefx
