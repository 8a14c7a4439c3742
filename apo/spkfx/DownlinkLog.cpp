/*
 * Keeps one trace log for the library, created at first use, and sends the lines and the on/off
 * switch through it.
 */
#include "DownlinkLog.h"

#include <cstdarg>

namespace spkfx {

apotrace::TraceLog& DownlinkTraceLog() {
  static apotrace::TraceLog log("C:\\QorvakTest\\QorvakSpkFx.log");
  return log;
}

void DownlinkLog(const char* sourceFile, int line, uint32_t contextValue, bool trace, const char* format, ...) {
  apotrace::TraceLog& log = DownlinkTraceLog();
  // Tested before the arguments are touched, so a switched-off log formats nothing.
  if (!log.Enabled()) return;
  va_list args;
  va_start(args, format);
  log.Write(sourceFile, line, contextValue, trace, format, args);
  va_end(args);
}

bool IsDownlinkLogEnabled() { return DownlinkTraceLog().Enabled(); }

void SetDownlinkLogEnabled(bool enabled) { DownlinkTraceLog().SetEnabled(enabled); }

}  // namespace spkfx
