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

// Reads a regular file whole into *text. With no_follow a link at the last
// component is refused rather than read through. kMissing: no such file or
// folder; kRefused: a link (with no_follow) or not a regular file; *error
// holds the errno value on anything but kOk.
ReadResult read_whole_file(const std::string& path, bool no_follow, std::string* text, int* error);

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
