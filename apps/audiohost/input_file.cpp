#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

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
  int err = 0;
  const platform::ReadResult got = platform::read_whole_file(path, false, text, &err, max_bytes);
  if (got == platform::ReadResult::kOk) return true;
  if (got == platform::ReadResult::kRefused && err == EFBIG)
    *error = std::string(what) + " " + path + " holds more than " + std::to_string(max_bytes) +
             " bytes; documents over 4 MB (" + std::to_string(max_bytes) + " bytes) are refused";
  else if (got == platform::ReadResult::kRefused)
    *error = std::string(what) + " " + platform::read_failure_text(path, got, err, max_bytes);
  else
    *error = std::string("cannot read ") + what + " " + platform::read_failure_text(path, got, err, max_bytes);
  return false;
}

}  // namespace audiohost
