// Log lines of command handlers that write under the RPC server's source
// name, as the server's own lines do.
#pragma once
#include "logging/logging.h"

#define RPC_SOURCE_LOG(severity, tag, ...)                             \
  do {                                                                 \
    if (::LogIsOn(severity)) {                                         \
      ::LogLine rpc_log_line_("RpcServer", __LINE__, tag, severity);   \
      ::LogPrintA(rpc_log_line_, __VA_ARGS__);                         \
    }                                                                  \
  } while (0)
