/*
 * Keeps the process's one trace log in a function-local static, built on first use, and passes
 * printf-style lines to it.
 */
#include "WakeFxLog.h"

#include <cstdarg>

namespace wakefx {

apotrace::TraceLog& WakeTraceLog() {
  static apotrace::TraceLog log("C:\\QorvakTest\\QorvakWakeFx.log");
  return log;
}

void WakeLog(const char* sourceFile, int line, uint32_t tag, bool trace, const char* format, ...) {
  apotrace::TraceLog& log = WakeTraceLog();
  // Leaves before the argument list is opened, so a disabled log formats nothing.
  if (!log.Enabled()) return;
  va_list args;
  va_start(args, format);
  log.Write(sourceFile, line, tag, trace, format, args);
  va_end(args);
}

bool IsWakeLogEnabled() { return WakeTraceLog().Enabled(); }

void SetWakeLogEnabled(bool enabled) { WakeTraceLog().SetEnabled(enabled); }

}  // namespace wakefx
