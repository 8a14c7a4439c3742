/*
 * Turns a path into something the host can use, and turns a refusal into one readable sentence.
 * One route opens a recording and hands back a descriptor. The other reads a document into memory,
 * and its text then goes to the JSON step, which accepts only an object. Nothing is printed here:
 * a failing step fills the caller's error string and returns -1 or false, so error must point to a
 * string.
 */
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace audiohost {

std::string fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

namespace {

std::string notRegular(const char* what, const std::string& path, mode_t mode) {
  const std::string kind = fileKind(mode);
  // A kind that already starts with "not " gets no second half: a directory gives "is a directory,
  // not a regular file", the fallback just "is not a regular file".
  return std::string(what) + " " + path + " is " + kind + (kind.rfind("not ", 0) == 0 ? "" : ", not a regular file");
}

}  // namespace

int openRegularInput(const std::string& path, const char* what, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, because the stat below may overwrite errno.
    const int err = errno;
    // A directory may not open at all; say what it is rather than why.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      *error = notRegular(what, path, st.st_mode);
    else
      *error = std::string("cannot read ") + what + " " + path + ": " + std::strerror(err);
    return -1;
  }
  struct stat st {};
  // Checked on the descriptor, so the answer holds for the file that was opened even if path names
  // another by now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = notRegular(what, path, st.st_mode);
    return -1;
  }
  // Non-blocking mode matters for the open alone; callers get a descriptor with ordinary reads.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool readDocument(const std::string& path, const char* what, size_t max_bytes, std::string* text,
                  std::string* error) {
  struct stat st {};
  // A failing stat is not reported here; the read below meets the same path and supplies the
  // error.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *error = notRegular(what, path, st.st_mode);
    return false;
  }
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

bool parseObject(const std::string& text, const std::string& named, nlohmann::json* doc, std::string* error) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    *error = named + " is empty";
    return false;
  }
  try {
    *doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..."
    std::string why = e.what();
    const size_t tag = why.find("] ");
    if (why.rfind("[json.exception.", 0) == 0 && tag != std::string::npos) why.erase(0, tag + 2);
    // The library quotes what it read last, which may be any byte.
    std::string shown;
    for (unsigned char c : why) {
      if (c >= 0x20 && c < 0x7f) {
        shown += static_cast<char>(c);
      } else {
        // A newline byte becomes the four characters \x0A, which keeps the message on one line of
        // printable ASCII.
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        shown += hex;
      }
    }
    *error = named + " is not valid JSON: " + shown;
    return false;
  }
  if (!doc->is_object()) {
    *error = "the top level of " + named + " is " + doc->type_name() + ", not an object";
    return false;
  }
  return true;
}

}  // namespace audiohost
