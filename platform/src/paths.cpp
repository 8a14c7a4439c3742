#include "platform/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/access.h"

namespace platform {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Name of an existing entry of dir equal to name ignoring case; name itself
// when there is none (or the exact name exists).
std::string resolve_component(const std::string& dir, const std::string& name) {
  struct stat st;
  std::string exact = dir + "/" + name;
  if (::lstat(exact.c_str(), &st) == 0) return name;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return name;
  std::vector<std::string> hits;
  while (dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, name.c_str()) == 0) hits.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (hits.empty()) return name;
  std::sort(hits.begin(), hits.end());
  return hits.front();
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string root() {
  std::string r = env_or_empty("QORVAK_ROOT");
  if (!r.empty()) return r;
  if (::geteuid() == 0) return "/var/lib/qorvak";
  std::string home = env_or_empty("HOME");
  if (home.empty()) home = "/tmp";
  return home + "/.local/share/qorvak";
}

namespace {

// A folder to keep sockets in: a real folder (no link) of the given owner
// that no other account may write, so nobody else could have planted an
// endpoint in it first.
bool runtime_folder_of(const std::string& path, uid_t owner) {
  if (path.empty() || path.front() != '/') return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string runtime_dir() {
  std::string r = env_or_empty("QORVAK_RUNTIME_DIR");
  if (!r.empty()) return r;
  // A root service and a user's audio host must meet in one folder: the
  // system one, which only root can make, whenever it exists.
  constexpr const char* kSystemRuntime = "/run/qorvak";
  if (::geteuid() == 0 || runtime_folder_of(kSystemRuntime, 0)) return kSystemRuntime;
  const std::string xdg = env_or_empty("XDG_RUNTIME_DIR");
  if (runtime_folder_of(xdg, ::geteuid())) return xdg + "/qorvak";
  // Never a shared folder such as /tmp, where another account could make
  // the folder and a false endpoint first.
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    std::fprintf(stderr,
                 "qorvak: no runtime folder: /run/qorvak does not exist and XDG_RUNTIME_DIR is not "
                 "set to a folder of this account that only it may write; set QORVAK_RUNTIME_DIR\n");
  return {};
}

namespace {

// Appends the components of p from position i to out, each matched against
// what exists; ".." never climbs above floor.
void append_components(std::string& out, std::string_view p, size_t i, size_t floor) {
  while (i < p.size()) {
    while (i < p.size() && is_sep(p[i])) ++i;
    size_t j = i;
    while (j < p.size() && !is_sep(p[j])) ++j;
    if (j > i) {
      std::string comp(p.substr(i, j - i));
      if (comp == ".") {
      } else if (comp == "..") {
        size_t cut = out.rfind('/');
        if (cut != std::string::npos && out.size() - cut > 1 && out.size() > floor) out.resize(cut);
      } else {
        out += "/" + resolve_component(out, comp);
      }
    }
    i = j;
  }
  if (!p.empty() && is_sep(p.back())) out += "/";
}

bool has_drive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

}  // namespace

std::string native_path(std::string_view p) {
  if (!has_drive(p)) return std::string(p);
  std::string out = root();
  // The drive letter is one more folder; upper case so "c:" and "C:" agree.
  std::string letter(1, static_cast<char>(p[0] >= 'a' ? p[0] - 'a' + 'A' : p[0]));
  out += "/" + resolve_component(out, letter);
  // Never climb above the drive folder.
  append_components(out, p, 2, root().size() + 2);
  return out;
}

std::vector<std::string> find_files(std::string_view pattern) {
  std::string native = native_path(pattern);
  std::string_view folder = folder_of(native);
  std::string_view mask = base_name(native);
  // As on Windows, trailing spaces and dots of the name pattern are ignored.
  while (!mask.empty() && (mask.back() == ' ' || mask.back() == '.')) mask.remove_suffix(1);
  if (mask.empty()) return {};
  std::string dir = folder.empty() ? std::string(".") : std::string(folder);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    std::string m(mask);
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (::fnmatch(m.c_str(), n.c_str(), FNM_CASEFOLD) == 0) names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    int c = ::strcasecmp(a.c_str(), b.c_str());
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<std::string> out;
  out.reserve(names.size());
  for (auto& n : names) out.push_back(std::string(folder) + n);
  return out;
}

std::optional<std::string> profile_user(std::string_view path) {
  const std::string users = root() + "/Users/";
  if (path.size() <= users.size() || path.compare(0, users.size(), users) != 0)
    return std::nullopt;
  const size_t end = std::min(path.find('/', users.size()), path.size());
  std::string name(path.substr(users.size(), end - users.size()));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

bool give_to_profile_user(int fd, const std::string& user, mode_t mode) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  const bool known = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found;
  return access::give_to_group(fd, known ? found->pw_uid : uid_t(-1), mode);
}

bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  if (profile_user(path)) {
    // The user owns folders here and could plant links in them: none is
    // followed, and what is made is theirs.
    const int fd = open_root_dir_nofollow(path, true);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty()) {
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    i = j + 1;
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string request_path(std::string_view p) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  std::string full;
  if (p.size() >= 3 && letter(p[0]) && p[1] == ':' && is_sep(p[2]))
    full = std::string(p);
  else if (p.size() >= 1 && p[0] == '\\' && (p.size() == 1 || !is_sep(p[1])))
    full = "C:" + std::string(p);  // one leading separator: the root of drive C
  else
    return {};  // UNC, device, relative, drive-relative and native paths
  // C:\Users\... is where this machine keeps the users' profiles.
  size_t i = 3;
  while (i < full.size() && is_sep(full[i])) ++i;
  size_t j = i;
  while (j < full.size() && !is_sep(full[j])) ++j;
  // A path that climbs with ".." stays on the drive, as native_path keeps it.
  const bool climbs = full.find("..") != std::string::npos;
  if (!climbs && (full[0] == 'C' || full[0] == 'c') &&
      ::strcasecmp(full.substr(i, j - i).c_str(), "Users") == 0) {
    std::string out = root() + "/Users";
    append_components(out, full, j, out.size());
    return out;
  }
  return native_path(full);
}

int open_root_dir_nofollow(const std::string& native_dir, bool create) {
  const std::string base = root();
  if (base.empty() || native_dir.size() < base.size() ||
      native_dir.compare(0, base.size(), base) != 0 ||
      (native_dir.size() > base.size() && native_dir[base.size()] != '/'))
    return -1;
  // The root itself may be reached through links (it is configured); below
  // it every component is opened without following one.
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && create && make_dirs(base)) fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t i = base.size();
  // Components below the root: Users/<user>/... is that user's profile.
  int depth = 0;
  bool under_users = false;
  std::string user;
  while (fd >= 0 && i < native_dir.size()) {
    while (i < native_dir.size() && native_dir[i] == '/') ++i;
    size_t j = native_dir.find('/', i);
    if (j == std::string::npos) j = native_dir.size();
    if (j == i) break;
    const std::string comp = native_dir.substr(i, j - i);
    i = j;
    if (comp == "." || comp == "..") {
      ::close(fd);
      return -1;
    }
    ++depth;
    if (depth == 1) under_users = comp == "Users";
    if (depth == 2 && under_users) user = comp;
    const bool in_profile = !user.empty();
    bool made = false;
    if (create) {
      made = ::mkdirat(fd, comp.c_str(), in_profile ? 0700 : 0755) == 0;
      if (!made && errno != EEXIST) {
        ::close(fd);
        return -1;
      }
    }
    const int next = ::openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (fd >= 0 && made && in_profile) give_to_profile_user(fd, user, kProfileFolderMode);
    // Every user passes through it to their own profile, whatever the umask.
    if (fd >= 0 && made && depth == 1 && under_users) ::fchmod(fd, 0755);
  }
  return fd;
}

std::string_view base_name(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string_view folder_of(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? std::string_view() : path.substr(0, cut + 1);
}

}  // namespace platform
