// Search-list test library: answers the folder it was loaded from, so a
// test can tell which of several copies the search took.
#include <dlfcn.h>

#include <cstring>

extern "C" __attribute__((visibility("default"))) const char* qk_search_probe_path() {
  static Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&qk_search_probe_path), &info) == 0) return "";
  return info.dli_fname;
}
