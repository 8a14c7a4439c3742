/*
 * Works out which group shares the program's files, which accounts belong to it, and gives files
 * that group and mode. The access test and both file functions resolve the group through the same
 * lookup, so they follow one rule: the named group if it exists, else the console user's primary
 * group, else none. Nothing is cached between calls except the flag that limits the fallback
 * message to one per process.
 */
#include "platform/access.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/session.h"

namespace platform::access {
namespace {

std::atomic<bool> g_fallback_logged{false};

std::optional<gid_t> named_group(const std::string& name) {
  struct group gr{};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found)
    return std::nullopt;
  return found->gr_gid;
}

// The text fields of the result point into *buf, so the buffer must outlive them; the numeric ids
// stand on their own.
std::optional<passwd> console_account(std::vector<char>* buf) {
  const auto user = console_user();
  if (!user || user->empty()) return std::nullopt;
  passwd pw{};
  passwd* found = nullptr;
  buf->assign(16384, 0);
  if (::getpwnam_r(user->c_str(), &pw, buf->data(), buf->size(), &found) != 0 || !found)
    return std::nullopt;
  return pw;
}

}  // namespace

std::string group_name() {
  const char* v = std::getenv("QORVAK_GROUP");
  return v && *v ? v : "qorvak";
}

std::optional<gid_t> group() {
  const std::string name = group_name();
  if (auto g = named_group(name)) return g;
  std::vector<char> buf;
  const auto pw = console_account(&buf);
  if (!pw) return std::nullopt;
  if (!g_fallback_logged.exchange(true))
    std::fprintf(stderr, "access: group \"%s\" does not exist; the console user's group %u takes its place\n",
                 name.c_str(), unsigned(pw->pw_gid));
  return pw->pw_gid;
}

std::optional<uid_t> console_uid() {
  std::vector<char> buf;
  const auto pw = console_account(&buf);
  if (!pw) return std::nullopt;
  return pw->pw_uid;
}

// The primary gid is tested apart from the supplementary list, which need not contain it. With no
// group at all, root and the console user still pass.
bool takes_part(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  if (uid == 0) return true;
  if (const auto c = console_uid(); c && *c == uid) return true;
  const auto g = group();
  if (!g) return false;
  return gid == *g || std::find(groups.begin(), groups.end(), *g) != groups.end();
}

bool give_to_group(int fd, uid_t owner, mode_t mode) {
  const auto g = group();
  // Not permitted as another account: the file keeps its owner and group.
  if (owner != uid_t(-1) || g) (void)::fchown(fd, owner, g ? *g : gid_t(-1));
  // Without a group the group bits are cleared, so 0660 becomes 0600. Only this step decides the
  // result.
  return ::fchmod(fd, g ? mode : mode & ~mode_t(070)) == 0;
}

void give_path_to_group(const std::string& path, mode_t mode) {
  // A path-only descriptor (O_PATH) holds and drops no lock.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  // O_NOFOLLOW with O_PATH opens a symbolic link itself, and this test then leaves it alone.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto g = group();
    const mode_t wanted = g ? mode : mode & ~mode_t(070);
    if (g && st.st_gid != *g) (void)::fchownat(fd, "", uid_t(-1), *g, AT_EMPTY_PATH);
    // fchmod refuses an O_PATH descriptor, so the mode is changed through its /proc entry.
    if ((st.st_mode & 07777) != wanted)
      (void)::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), wanted);
  }
  ::close(fd);
}

}  // namespace platform::access
