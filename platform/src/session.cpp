#include "platform/session.h"

#include <cerrno>
#include <cstdio>

#include "platform/paths.h"

namespace platform {
namespace {

constexpr uint32_t kConsoleSession = 1;

// Empty without a runtime folder: nobody is logged on then.
std::string console_user_file() {
  const std::string folder = runtime_dir();
  return folder.empty() ? std::string() : folder + "/console_user";
}

// False with errno when the file exists but cannot be read; present is
// false when it does not exist.
bool read_console_user(std::string* name, bool* present, int* error) {
  *present = false;
  name->clear();
  FILE* f = std::fopen(console_user_file().c_str(), "rb");
  if (!f) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    *error = errno;
    return false;
  }
  *present = true;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) name->append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    *error = EIO;
    return false;
  }
  // One line; its line end is not part of the name.
  if (!name->empty() && name->back() == '\n') name->pop_back();
  if (!name->empty() && name->back() == '\r') name->pop_back();
  return true;
}

bool usable_as_folder(const std::string& name) {
  return name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace

uint32_t active_console_session_id() { return kConsoleSession; }

bool session_user_name(uint32_t session_id, std::string* name, int* error) {
  name->clear();
  if (session_id != kConsoleSession) {
    *error = kErrorSessionNotFound;
    return false;
  }
  bool present = false;
  std::string text;
  if (!read_console_user(&text, &present, error)) return false;
  if (!usable_as_folder(text)) {
    *error = kErrorNoSuchUser;
    return false;
  }
  *name = text;
  return true;
}

std::optional<std::string> console_user() {
  std::string name;
  bool present = false;
  int error = 0;
  if (!read_console_user(&name, &present, &error) || !present) return std::nullopt;
  return name;
}

std::string user_local_appdata(const std::string& user) {
  return root() + "/Users/" + user + "/AppData/Local";
}

}  // namespace platform
