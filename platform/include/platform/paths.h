// Fixed Windows paths of the system mapped into one state root.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The folder that holds all machine state: $QORVAK_ROOT, else
// /var/lib/qorvak for root and $HOME/.local/share/qorvak for others.
std::string root();

// Folder for sockets: $QORVAK_RUNTIME_DIR; else /run/qorvak for root, and
// for other accounts when it exists as a folder of root's that no other
// account writes (the root service's); else $XDG_RUNTIME_DIR/qorvak when
// that variable names such a folder of the account's own. Empty when none
// is usable (told once on stderr): no shared folder such as /tmp is used.
std::string runtime_dir();

// "C:\X\Y" or "C:/X/Y" -> "<root>/C/X/Y". Each component is matched
// case-insensitively against what already exists, so "C:\QorvakTest" and
// "C:\qorvaktest" name one folder; components that do not exist yet keep
// the case they were written in. Paths without a drive letter are native
// already and come back unchanged.
std::string native_path(std::string_view windows_path);

// Files matching a pattern whose last component may hold '*' and '?'
// (the folder part is mapped like native_path). Matching is
// case-insensitive and the result is sorted case-insensitively, so "the
// first match" is the same on every machine. Trailing spaces and dots of the
// pattern are ignored, as the Windows file search does.
std::vector<std::string> find_files(std::string_view pattern);

// Creates a folder and its parents; true when it exists afterwards. Inside
// a user's profile folder (see profile_user) no symbolic link below the
// state root is followed, and the folders it makes there belong to the user
// (kProfileFolderMode, see give_to_profile_user).
bool make_dirs(const std::string& path);

// The user whose profile folder (<root>/Users/<user>) is or holds the
// native path; nothing outside every profile (the Users folder included).
std::optional<std::string> profile_user(std::string_view native_path);

// What the service keeps in a user's profile folder belongs to that user
// and the group of platform::access: the audio engine reads it, other
// accounts read nothing.
constexpr mode_t kProfileFolderMode = 0750;
constexpr mode_t kProfileFileMode = 0640;

// Gives an open file or folder of a user's profile to that user (the
// account of that name; an unknown name keeps the caller's own uid) and the
// group, with the mode (see platform::access::give_to_group).
bool give_to_profile_user(int fd, const std::string& user, mode_t mode);

// A path that a client sent in a request, as the system's own folder: a
// drive-letter path ("C:\X", "d:/x") or one starting with a single
// backslash (on drive C), mapped like native_path. UNC ("\\srv\share"),
// device ("\\?\", "\\.\"), relative, drive-relative ("C:x") and native
// paths are refused: empty result. C:\Users\... is the users' profile
// folder of this machine ($QORVAK_ROOT/Users/...).
std::string request_path(std::string_view client_path);

// Opens (and with create, makes) a folder below the state root without
// following a symbolic link in any component below the root: a planted link
// cannot lead a client's folder out of the root. The folder's descriptor
// (O_DIRECTORY, close-on-exec), or -1 when a component is a link or not a
// folder, the path is not below the root, or a folder cannot be made.
// Folders it makes in a user's profile belong to the user.
int open_root_dir_nofollow(const std::string& native_dir, bool create);

// Text after the last '/' or '\'.
std::string_view base_name(std::string_view path);

// Text up to and including the last '/' or '\' (empty when there is none).
std::string_view folder_of(std::string_view path);

}  // namespace platform
