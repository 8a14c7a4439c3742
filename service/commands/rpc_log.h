// Log lines of the command handlers carry the RPC server as their source.
#pragma once
#include "logging/logging.h"

#define MODE_LOG(severity, tag, ...)                                  \
  do {                                                                \
    if (::LogIsOn(severity)) {                                        \
      ::LogLine mode_log_line_("RpcServer", __LINE__, tag, severity); \
      ::LogPrintA(mode_log_line_, __VA_ARGS__);                       \
    }                                                                 \
  } while (0)
