/*
 * Hands kernel log text to log_log as data, so percent signs stay literal.
 */
#include "DspLogToHost.h"

#include "log.h"

namespace modcommon {

void DspLineToHost(qk::dsp::LogLevel level, const char* file, int line, const char* text) {
  log_log(level == qk::dsp::LogLevel::kError ? LOG_ERROR : LOG_INFO, file, line, "%s", text);
}

}  // namespace modcommon
