// The library's log file, opened when the library is loaded and handed to
// the module host's log.
#include <cstdio>

#include "QKCommAttribute.h"
#include "QKDebug.h"
#include "log.h"
#include "platform/paths.h"

namespace {

struct LoadTimeLog {
  FILE* file = nullptr;

  LoadTimeLog() {
    file = platform::open_nofollow(platform::native_path(qk::kLogPath), "w");
    if (file) log_add_fp(file, 1);
    log_debug("=========================");
    log_debug("version:%s", qk::kVersion);
    log_debug("=========================");
    log_set_level(LOG_DEBUG);
  }

  ~LoadTimeLog() {
    if (!file) return;
    // Detach first: the module host keeps writing after we are gone.
    log_add_fp(nullptr, 0);
    std::fclose(file);
    file = nullptr;
  }
};

LoadTimeLog g_loadTimeLog;

}  // namespace
