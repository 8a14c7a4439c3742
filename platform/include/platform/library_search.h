// The process's library search list: loads by bare file name look in the
// folders the APO libraries added, then in the program's own folder.
//
// The list lives once per process (here, in qorvak_platform.so): an APO
// library that linked its own copy would add its folder to a list nobody
// else reads.
#pragma once
#include <string>
#include <vector>

#include "platform/api.h"
#include "platform/dynlib.h"

namespace platform {

// Error codes of a failed load, as callers print them.
constexpr int kErrorModNotFound = 126;   // the file or one of its dependencies is missing
constexpr int kErrorBadExeFormat = 193;  // the file is no loadable library
// kErrorProcNotFound (127, dynlib.h): a function the library needs, or the
// caller asked for, is missing.

// Adds a folder at the end of the list; a folder already there (with or
// without a trailing "/") keeps its place. Folders are never removed.
QK_PLATFORM_API void add_library_folder(const std::string& folder);

// The list in the order the folders were first added.
QK_PLATFORM_API std::vector<std::string> library_folders();

// Loads a library by bare file name ("qorvak_voxpipe.so"). The first folder
// (the list, then the program's own) that holds a file of that name decides:
// when that file does not load, no later folder is tried. The working
// folder, LD_LIBRARY_PATH and the system folders are never searched. Null
// on failure, with *error set to one of the codes above; a name holding a
// "/" is no bare name and is not found.
QK_PLATFORM_API LibHandle load_library_by_name(const std::string& name, int* error);

// Loads the library at path (its dependencies through its own folder),
// setting *error on failure like load_library_by_name.
QK_PLATFORM_API LibHandle load_library_at(const std::string& path, int* error);

}  // namespace platform
