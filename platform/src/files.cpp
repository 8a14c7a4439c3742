/*
 * Opens files for writing without following a link at the path's end, reads whole regular files up
 * to a limit, and replaces a file's content in one step. Where profile_user names a user for the
 * path, written files are handed to that user. The result and error from read_whole_file go
 * together into read_failure_text, which words the message.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/access.h"
#include "platform/paths.h"

namespace platform {

// Only modes with 'a' or 'w' are accepted, and both create the file if needed; a plain "r" returns
// null. The caller owns the returned stream, and the descriptor is closed here if no stream can be
// made.
FILE* open_nofollow(const std::string& path, const char* mode, mode_t group_mode) {
  int flags = O_CLOEXEC | O_NOFOLLOW | O_CREAT;
  if (std::strchr(mode, 'a')) {
    flags |= O_APPEND | (std::strchr(mode, '+') ? O_RDWR : O_WRONLY);
  } else if (std::strchr(mode, 'w')) {
    flags |= O_TRUNC | (std::strchr(mode, '+') ? O_RDWR : O_WRONLY);
  } else {
    return nullptr;
  }
  const auto user = profile_user(path);
  // A file that is given away below is made private first, so nobody opens
  // it in between.
  int fd = ::open(path.c_str(), flags, user || group_mode ? 0600 : 0666);
  if (fd < 0) return nullptr;
  if (user)
    give_to_profile_user(fd, *user, kProfileFileMode);
  else if (group_mode)
    access::give_to_group(fd, uid_t(-1), group_mode);
  FILE* f = ::fdopen(fd, mode);
  if (!f) ::close(fd);
  return f;
}

ReadResult read_whole_file(const std::string& path, bool no_follow, std::string* text, int* error,
                           size_t max_bytes) {
  text->clear();
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Both are then turned away by the regular-file
  // check.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (no_follow) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    *error = errno;
    if (errno == ENOENT || errno == ENOTDIR) return ReadResult::kMissing;
    return errno == ELOOP ? ReadResult::kRefused : ReadResult::kFailed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return ReadResult::kRefused;
  }
  char buf[65536];
  ReadResult result = ReadResult::kOk;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      result = ReadResult::kFailed;
      break;
    }
    if (n == 0) break;
    // text never exceeds max_bytes, so the subtraction cannot wrap, as a sum could. With a limit
    // of 10 and 8 bytes held, a read of 3 is refused because only 2 are left.
    if (size_t(n) > max_bytes - text->size()) {
      *error = EFBIG;
      result = ReadResult::kRefused;
      break;
    }
    text->append(buf, size_t(n));
  }
  ::close(fd);
  // A failure part of the way through leaves no partial text for the caller.
  if (result != ReadResult::kOk) text->clear();
  return result;
}

std::string read_failure_text(const std::string& path, ReadResult result, int error, size_t max_bytes) {
  if (result == ReadResult::kRefused) {
    switch (error) {
      case EFBIG:
        return path + " holds more than " + std::to_string(max_bytes) + " bytes";
      case EISDIR:
        return path + " is a folder, not a file";
      case ELOOP:
        return path + " is a symbolic link, which is not followed";
      default:
        return path + " is not a regular file";
    }
  }
  return path + ": " + std::strerror(error);
}

namespace {

std::atomic<bool> g_fail_before_rename{false};

bool fail(int* error, int code) {
  if (error) *error = code;
  return false;
}

}  // namespace

namespace files_testing {
void set_fail_before_rename(bool fail) { g_fail_before_rename = fail; }
}  // namespace files_testing

bool replace_file(const std::string& path, const std::string& content, int* error) {
  const std::string folder(folder_of(path));
  const std::string name(base_name(path));
  if (name.empty() || name == "." || name == "..") return fail(error, EINVAL);
  // The user owns the folders of a profile: no link there is followed.
  const auto user = profile_user(path);
  const int dir =
      user ? open_root_dir_nofollow(folder, false)
           : ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure must not be reported as code 0, so ENOENT stands in when errno was not set.
  if (dir < 0) return fail(error, errno ? errno : ENOENT);

  struct stat old_st {};
  bool had_old = false;
  // The target is looked at through the open folder and without following links. Only a regular
  // file or a missing name may go on; the old mode and owner are kept for the new file.
  if (::fstatat(dir, name.c_str(), &old_st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(old_st.st_mode) || !S_ISREG(old_st.st_mode)) {
      ::close(dir);
      return fail(error, S_ISLNK(old_st.st_mode) ? EEXIST : EINVAL);
    }
    had_old = true;
  } else if (errno != ENOENT) {
    const int e = errno;
    ::close(dir);
    return fail(error, e);
  }

  // A name of our own beside the target; O_EXCL|O_NOFOLLOW so nothing
  // planted under that name can be written through.
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", unsigned(rd()));
    tmp = "." + name + suffix;
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name that is already taken is worth another try with a new suffix; other errors would
    // come back each time.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int e = errno;
    ::close(dir);
    return fail(error, e);
  }

  int e = 0;
  if (user) {
    give_to_profile_user(fd, *user, kProfileFileMode);
  } else if (had_old) {
    ::fchmod(fd, old_st.st_mode & 07777);
    // Only a privileged writer may hand the file back to its owner; for
    // anybody else this fails harmlessly and the writer keeps it.
    if (::fchown(fd, old_st.st_uid, old_st.st_gid) != 0) errno = 0;
  } else {
    ::fchmod(fd, 0644);
  }
  for (size_t done = 0; done < content.size() && e == 0;) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      // An interrupted write is retried from the same offset, and a short one goes on from where
      // it stopped.
      if (errno != EINTR) e = errno;
    } else {
      done += size_t(n);
    }
  }
  // The data is flushed before the rename, so that a crash does not leave the target's name on
  // content that never reached the disk.
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && g_fail_before_rename) e = EIO;
  // The rename swaps the file within one folder, so a reader opening the name gets the old content
  // or the new, not a mixture. On any earlier error it is skipped, the temporary is removed and
  // the old file stays.
  if (e == 0 && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) e = errno;
  if (e != 0) ::unlinkat(dir, tmp.c_str(), 0);
  ::close(dir);
  return e == 0 ? true : fail(error, e);
}

}  // namespace platform
