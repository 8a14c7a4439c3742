#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace platform {

FILE* open_nofollow(const std::string& path, const char* mode) {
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

}  // namespace platform
