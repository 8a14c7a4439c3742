// Fixed Windows paths of the system mapped into one state root.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The folder that holds all machine state: $QORVAK_ROOT, else
// /var/lib/qorvak for root and $HOME/.local/share/qorvak for others.
std::string root();

// Folder for sockets: $QORVAK_RUNTIME_DIR, else /run/qorvak whenever it
// exists or can be made (always for root), else $XDG_RUNTIME_DIR/qorvak.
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

// Creates a folder and its parents; true when it exists afterwards.
bool make_dirs(const std::string& path);

// Text after the last '/' or '\'.
std::string_view base_name(std::string_view path);

// Text up to and including the last '/' or '\' (empty when there is none).
std::string_view folder_of(std::string_view path);

}  // namespace platform
