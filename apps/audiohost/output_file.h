// The output file rules of every mode of the host: an output never names
// an input (also through a link), is a regular file or absent, and is
// replaced only by a run that succeeded.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"

namespace audiohost {

// Checks out against the inputs ({option, path}; empty paths are skipped).
// target: the file to replace, with a link resolved so that the link keeps
// naming it; mode: the permissions it keeps (0 when it does not exist).
bool checkOutput(const std::string& out, const std::vector<std::pair<std::string, std::string>>& inputs,
                 std::string* target, mode_t* mode, std::string* error);

// The output is written to a file in the target's folder (so the final
// rename stays on one file system) that has no name while the run goes on:
// a failed or killed run leaves nothing behind. Only a run that succeeded
// names it and renames it over the target.
class OutputFile {
 public:
  ~OutputFile() {
    if (!named_.empty()) ::unlink(named_.c_str());
  }

  // The new file's descriptor, or -1 with a message.
  int open(const std::string& target, mode_t mode, std::string* error) {
    target_ = target;
    folder_ = std::string(platform::folder_of(target));
    base_ = std::string(platform::base_name(target));
    int fd = ::open(folder_.empty() ? "." : folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // No unnamed files on this file system: a hidden name from the start.
      for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        named_ = tempName(attempt);
        fd = ::open(named_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) break;
      }
      if (fd < 0) named_.clear();
    }
    if (fd < 0) {
      *error = "cannot write " + target + ": " + std::strerror(errno);
      return -1;
    }
    if (mode != 0) ::fchmod(fd, mode);  // a replaced file keeps its permissions
    return fd;
  }

  // Puts the finished file (open as fd) in the target's place.
  bool commit(int fd, std::string* error) {
    if (named_.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      for (int attempt = 0; attempt < 100 && named_.empty(); ++attempt) {
        const std::string name = tempName(attempt);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
          named_ = name;
        else if (errno != EEXIST)
          break;
      }
      if (named_.empty()) {
        *error = "cannot write " + target_ + ": " + std::strerror(errno);
        return false;
      }
    }
    if (::rename(named_.c_str(), target_.c_str()) != 0) {
      *error = "cannot write " + target_ + ": " + std::strerror(errno);
      return false;
    }
    named_.clear();
    return true;
  }

 private:
  std::string tempName(int attempt) const {
    return folder_ + "." + base_ + "." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".tmp";
  }

  std::string target_, folder_, base_, named_;
};


}  // namespace audiohost
