#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace audiohost {

int openRegularInput(const std::string& path, const char* what, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = std::string("cannot read ") + what + " " + path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = std::string(what) + " " + path + " is not a regular file";
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool readDocument(const std::string& path, const char* what, size_t max_bytes, std::string* text,
                  std::string* error) {
  const int fd = openRegularInput(path, what, error);
  if (fd < 0) return false;
  text->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot read ") + what + " " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    if (text->size() + size_t(n) > max_bytes) {
      ::close(fd);
      *error = std::string(what) + " " + path + " holds more than " + std::to_string(max_bytes) +
               " bytes; documents over 4 MB (" + std::to_string(max_bytes) + " bytes) are refused";
      text->clear();
      return false;
    }
    text->append(buf, size_t(n));
  }
  ::close(fd);
  return true;
}

}  // namespace audiohost
