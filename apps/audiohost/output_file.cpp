/*
 * Decides whether an output path may be written, and reports the file to replace and its
 * permission bits. An absent file passes with mode 0; an existing one must be regular and differ
 * from the inputs that can be found.
 */
#include "output_file.h"

#include <filesystem>

namespace audiohost {

namespace fs = std::filesystem;

bool checkOutput(const std::string& out, const std::vector<std::pair<std::string, std::string>>& inputs,
                 std::string* target, mode_t* mode, std::string* error) {
  *target = out;
  *mode = 0;
  struct stat os {};
  if (::stat(out.c_str(), &os) != 0) {
    if (errno == ENOENT) return true;
    *error = "cannot write " + out + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(os.st_mode)) {
    *error = "--out " + out + " is not a regular file";
    return false;
  }
  for (const auto& [option, path] : inputs) {
    struct stat is {};
    if (path.empty() || ::stat(path.c_str(), &is) != 0) continue;
    // Device and inode together identify a file, so hard and symbolic links are caught as well as
    // equal paths.
    if (is.st_dev == os.st_dev && is.st_ino == os.st_ino) {
      *error = "--out " + out + " is the same file as " + option + " " + path +
               "; an input is never overwritten";
      return false;
    }
  }
  std::error_code ec;
  const fs::path real = fs::canonical(out, ec);
  if (!ec) *target = real.string();
  *mode = os.st_mode & 07777;
  return true;
}

}  // namespace audiohost
