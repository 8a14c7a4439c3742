#include "QKDebug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/paths.h"

namespace qk {

bool markerExists(const char* windowsPath) {
  struct stat st;
  return ::stat(platform::native_path(windowsPath).c_str(), &st) == 0;
}

FILE* openNoFollow(const std::string& path, const char* mode) {
  int flags = O_CLOEXEC | O_NOFOLLOW | O_CREAT;
  if (std::strchr(mode, 'a')) {
    flags |= O_APPEND | (std::strchr(mode, '+') ? O_RDWR : O_WRONLY);
  } else if (std::strchr(mode, 'w')) {
    flags |= O_TRUNC | (std::strchr(mode, '+') ? O_RDWR : O_WRONLY);
  } else {
    return nullptr;
  }
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, mode);
  if (!f) ::close(fd);
  return f;
}

}  // namespace qk
