/*
 * Maps a Windows-style path to a native one and tests whether it exists.
 */
#include "QKDebug.h"

#include <sys/stat.h>

#include "platform/paths.h"

namespace qk {

bool markerExists(const char* windowsPath) {
  struct stat st;
  return ::stat(platform::native_path(windowsPath).c_str(), &st) == 0;
}

}  // namespace qk
