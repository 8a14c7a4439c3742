// File opening rules shared by every deliverable that writes debug files.
#pragma once
#include <sys/types.h>

#include <cstdio>
#include <string>

namespace platform {

// fopen with the given mode ("wb", "ab+", "w", ...) on an already mapped
// path; fails instead of following a symbolic link at the last component,
// so a planted link cannot redirect a dump or log file. With group_mode the
// file, new or not, is given to the group of platform::access with that
// mode, whatever the umask (the owner stays). A file in a user's profile
// folder always belongs to that user and the group (kProfileFileMode).
FILE* open_nofollow(const std::string& path, const char* mode, mode_t group_mode = 0);

// The group_mode of logs and dumps: their owner writes them, the accounts
// that take part read them, nobody else does.
constexpr mode_t kLogFileMode = 0640;

// Outcome of reading a whole file.
enum class ReadResult { kOk, kMissing, kRefused, kFailed };

// No limit on what read_whole_file reads.
constexpr size_t kNoReadLimit = static_cast<size_t>(-1);

// Reads a regular file whole into *text. With no_follow a link at the last
// component is refused rather than read through. The open never blocks (a
// FIFO nobody writes is opened and then refused). At most max_bytes are
// read: the bytes are counted as they arrive, since a file's size can lie
// (one that grows while it is read). kMissing: no such file or folder;
// kRefused: a link (with no_follow, ELOOP), a folder (EISDIR), not a
// regular file (EINVAL) or more than max_bytes (EFBIG); *error holds the
// errno value on anything but kOk, and *text is empty then.
ReadResult read_whole_file(const std::string& path, bool no_follow, std::string* text, int* error,
                           size_t max_bytes = kNoReadLimit);

// One line saying why read_whole_file failed on path, for a person: "<path>
// is not a regular file", "<path> holds more than 4194304 bytes", "<path>:
// No such file or directory".
std::string read_failure_text(const std::string& path, ReadResult result, int error, size_t max_bytes);

}  // namespace platform

namespace platform {

// Replaces a file's whole content without ever leaving it half written: the
// text goes to a temporary file in the same folder, which is then renamed
// over the target, so a crash leaves either the old content or the new.
// A target that is a symbolic link or not a regular file is refused and
// left alone (false, *error EEXIST for a link, EINVAL otherwise); an
// existing target keeps its mode and, where the caller may set it, its
// owner. In a user's profile folder no link below the state root is
// followed and the file, new or old, belongs to the user and the group
// (kProfileFileMode), whatever the umask. On any failure the target is unchanged, *error holds the errno
// value and no temporary file is left.
bool replace_file(const std::string& path, const std::string& content, int* error = nullptr);

namespace files_testing {
// When set, replace_file fails (EIO) after writing its temporary file and
// before the rename, as a crash there would.
void set_fail_before_rename(bool fail);
}  // namespace files_testing

}  // namespace platform
