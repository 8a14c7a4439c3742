// At load the library opens its own log file (emptied) and writes its
// version; the file stays open for the life of the process.
#include "engine_log.h"

namespace {

constexpr const char* kLogFile = "C:\\qorvaktest\\qorvaklog_vesperra.txt";

__attribute__((constructor)) void open_engine_log() {
  front_log_open(kLogFile, "w+");
  front_log_print("========================");
  front_log_print("version:%s", QK_WAKECORE_VERSION);
  front_log_print("========================");
}

}  // namespace
