/*
 * Wraps the dynamic loader's open, lookup, close and address queries. A failed load or lookup
 * stores the loader's message in a per-thread string for last_library_error, and a later success
 * does not clear it.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

namespace platform {
namespace {
thread_local std::string t_last_error;
void remember_dl_error() {
  const char* e = ::dlerror();
  t_last_error = e ? e : "unknown error";
}
}  // namespace

LibHandle load_library(const std::string& path) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) remember_dl_error();
  return h;
}

// Clears any pending loader error first, so the message stored on failure belongs to this lookup.
void* find_symbol(LibHandle lib, const char* name) {
  if (!lib || !name) return nullptr;
  ::dlerror();
  void* s = ::dlsym(lib, name);
  if (!s) remember_dl_error();
  return s;
}

bool free_library(LibHandle lib) { return lib && ::dlclose(lib) == 0; }

std::string last_library_error() { return t_last_error; }

std::string module_path_of(const void* addr) {
  Dl_info info{};
  if (::dladdr(addr, &info) == 0 || !info.dli_fname) return {};
  char buf[PATH_MAX];
  if (::realpath(info.dli_fname, buf)) return buf;
  return info.dli_fname;
}

}  // namespace platform
