#include "platform/library_search.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace platform {
namespace {

std::mutex& folders_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& folders() {
  static std::vector<std::string> f;
  return f;
}

std::string without_trailing_slash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string program_folder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

// A file the loader could map into this process: an ELF shared object of
// this process's class and machine.
bool is_loadable_elf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // unreadable: let the loader say why
  ElfW(Ehdr) h{};
  const ssize_t got = ::read(fd, &h, sizeof h);
  ::close(fd);
  if (got != ssize_t(sizeof h)) return false;
  // This library's own header, mapped at its base, says what fits here.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&is_loadable_elf), &info) == 0 || !info.dli_fbase) return true;
  const ElfW(Ehdr)& self = *static_cast<const ElfW(Ehdr)*>(info.dli_fbase);
  return std::equal(h.e_ident, h.e_ident + SELFMAG, ELFMAG) && h.e_ident[EI_CLASS] == self.e_ident[EI_CLASS] &&
         h.e_ident[EI_DATA] == self.e_ident[EI_DATA] && h.e_type == ET_DYN && h.e_machine == self.e_machine;
}

// The code of a failed dlopen of path.
int load_error_code(const std::string& path, const char* message) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return kErrorModNotFound;
  if (!is_loadable_elf(path)) return kErrorBadExeFormat;
  const std::string text = message ? message : "";
  // The file itself is fine: a dependency is missing, or lacks a function
  // the library needs.
  if (text.find("undefined symbol") != std::string::npos) return kErrorProcNotFound;
  return kErrorModNotFound;
}

bool holds_file(const std::string& folder, const std::string& name) {
  struct stat st{};
  return ::stat((folder + "/" + name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

void add_library_folder(const std::string& folder) {
  const std::string f = without_trailing_slash(folder);
  if (f.empty()) return;
  std::lock_guard<std::mutex> lock(folders_mutex());
  auto& list = folders();
  if (std::find(list.begin(), list.end(), f) == list.end()) list.push_back(f);
}

std::vector<std::string> library_folders() {
  std::lock_guard<std::mutex> lock(folders_mutex());
  return folders();
}

LibHandle load_library_at(const std::string& path, int* error) {
  LibHandle h = load_library(path);
  if (!h && error) *error = load_error_code(path, last_library_error().c_str());
  return h;
}

LibHandle load_library_by_name(const std::string& name, int* error) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    if (error) *error = kErrorModNotFound;
    return nullptr;
  }
  std::vector<std::string> search = library_folders();
  const std::string own = program_folder();
  if (!own.empty()) search.push_back(own);
  for (const std::string& folder : search)
    if (holds_file(folder, name)) return load_library_at(folder + "/" + name, error);
  if (error) *error = kErrorModNotFound;
  return nullptr;
}

}  // namespace platform
