// The registry stand-in's files: checking what is there before a process
// opens it, the per-thread account switch for another user's hive, and a
// SQLite file layer without memory mappings.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/access.h"
#include "registry_internal.h"

namespace platform::reg::detail {

// Prints a line to stderr the first time its exact text is seen. Once 256 texts are held, new ones
// are dropped as silently as repeats. The set is never freed, so a call during static destruction
// still finds it.
void log_once(const std::string& text) {
  static std::mutex mu;
  // Bounded: a process meets a handful of files.
  static std::set<std::string>& seen = *new std::set<std::string>;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (seen.size() >= 256 || !seen.insert(text).second) return;
  }
  std::fprintf(stderr, "registry: %s\n", text.c_str());
}

Entry::Entry(int dirfd, const char* name, const Rule& rule, bool folder) : name_(name), rule_(rule) {
  // O_PATH needs no read permission on the file and does not block on a FIFO. With O_NOFOLLOW it
  // yields a descriptor of a symbolic link itself, which is how the link test below can see one.
  fd_ = ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = errno;
    state_ = error_ == ENOENT ? kMissing : kFailed;
    if (state_ == kFailed) why_ = std::strerror(error_);
    return;
  }
  if (::fstat(fd_, &st_) != 0) {
    error_ = errno;
    why_ = std::strerror(error_);
    return;
  }
  const auto g = access::group();
  // Without a rule for the group, or without a group on this host, the group bits go: 0660 becomes
  // 0600.
  const mode_t allowed = rule.group && g ? rule.mode : rule.mode & ~mode_t(070);
  if (S_ISLNK(st_.st_mode)) {
    why_ = "a symbolic link";
  } else if (folder ? !S_ISDIR(st_.st_mode) : !S_ISREG(st_.st_mode)) {
    why_ = folder ? "not a folder" : "not a regular file";
  } else if (!rule.any_owner && st_.st_uid != rule.owner) {
    why_ = "owned by account " + std::to_string(st_.st_uid);
  } else if ((st_.st_mode & 07222 & ~allowed) != 0) {
    // Only write, set-id and sticky bits beyond the allowed ones refuse a file; extra read or
    // execute bits pass. With 0660 allowed, 0664 is good, while 0666 leaves 0002 and is refused.
    char text[32];
    std::snprintf(text, sizeof text, "mode %04o", unsigned(st_.st_mode & 07777));
    why_ = text;
  } else {
    state_ = kGood;
    return;
  }
  state_ = kBad;
}

Entry::~Entry() {
  if (fd_ >= 0) ::close(fd_);
}

// Acts only on an entry that passed the checks, and judges by the status taken in the constructor.
void Entry::mend() const {
  if (state_ != kGood) return;
  const auto g = access::group();
  // The group changes before the mode, so that added group bits are meant for the new group. The
  // uid of -1 leaves the owner alone.
  if (rule_.group && g && st_.st_gid != *g) (void)::fchownat(fd_, "", uid_t(-1), *g, AT_EMPTY_PATH);
  // Unlike the check, this compares the whole mode: a file at 0644 passed, and becomes 0660 here.
  const mode_t wanted = rule_.group && g ? rule_.mode : rule_.mode & ~mode_t(070);
  // A path-only descriptor takes no fchmod; its /proc name reaches exactly
  // the file looked at.
  if ((st_.st_mode & 07777) != wanted)
    (void)::chmod(("/proc/self/fd/" + std::to_string(fd_)).c_str(), wanted);
}

// Logs only a refused entry; a missing or failed one is left to the caller through the returned
// state.
Entry::State Entry::settle(const std::string& folder, const char* remedy, bool mend) const {
  if (state_ == kBad)
    log_once("refused " + folder + "/" + name_ + ": " + why_ + (remedy ? std::string("; ") + remedy : ""));
  else if (state_ == kGood && mend)
    this->mend();
  return state_;
}

AsAccount::AsAccount(bool active, uid_t uid, gid_t gid) {
  if (!active || ::geteuid() != 0) return;
  active_ = true;
  // A file-system uid other than 0 drops the thread's file capabilities
  // (overriding modes, changing owners) until it is 0 again.
  old_gid_ = gid_t(::setfsgid(gid));
  // Both calls return the previous id, which the destructor puts back. The ids belong to the
  // thread, so the object must be destroyed on the thread that made it.
  old_uid_ = uid_t(::setfsuid(uid));
}

AsAccount::~AsAccount() {
  if (!active_) return;
  ::setfsuid(old_uid_);
  ::setfsgid(old_gid_);
}

namespace {

// The file layer: the default one with every file's methods cut down to
// the first version, which has neither the shared-memory calls of WAL nor
// memory-mapped reads. The default layer gives a database, its journals
// and temporary files different method tables: each gets its own copy.
sqlite3_vfs g_unmapped;
// Set once, before the layer is registered, and only read afterwards, so the forwarding functions
// take no lock.
sqlite3_vfs* g_base = nullptr;
constexpr size_t kMaxMethodTables = 8;
struct CutMethods {
  const sqlite3_io_methods* base = nullptr;
  sqlite3_io_methods cut{};
};
// Open files point into this array, so entries must neither move nor be reused. A null base marks
// a free slot.
CutMethods g_methods[kMaxMethodTables];
std::mutex g_methods_mu;

// Slots fill from the front, so the first free one proves that the table has no copy yet. Returns
// null when all eight hold other tables.
const sqlite3_io_methods* cut_methods(const sqlite3_io_methods* base) {
  std::lock_guard<std::mutex> lk(g_methods_mu);
  for (CutMethods& m : g_methods) {
    if (m.base == base) return &m.cut;
    if (m.base) continue;
    m.base = base;
    m.cut = *base;
    // SQLite checks the version before it uses the later methods, so this number is what hides
    // them; the pointers are cleared to match.
    m.cut.iVersion = 1;
    m.cut.xShmMap = nullptr;
    m.cut.xShmLock = nullptr;
    m.cut.xShmBarrier = nullptr;
    m.cut.xShmUnmap = nullptr;
    m.cut.xFetch = nullptr;
    m.cut.xUnfetch = nullptr;
    return &m.cut;
  }
  return nullptr;
}

// The default layer opens straight into SQLite's buffer, and only the method pointer is swapped.
// The copied methods therefore still get the file object they expect.
int unmapped_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  const int rc = g_base->xOpen(g_base, name, file, flags, out_flags);
  if (rc != SQLITE_OK || !file->pMethods) return rc;
  const sqlite3_io_methods* cut = cut_methods(file->pMethods);
  // SQLite calls xClose even after a failed open if pMethods is set, so the file is closed here
  // and the pointer cleared to prevent a second close.
  if (!cut) {
    file->pMethods->xClose(file);
    file->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  file->pMethods = cut;
  return SQLITE_OK;
}

// This and the calls below pass g_base in place of their own layer, because the default methods
// may rely on fields that g_unmapped leaves empty.
int unmapped_delete(sqlite3_vfs*, const char* name, int sync) { return g_base->xDelete(g_base, name, sync); }
int unmapped_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base->xAccess(g_base, name, flags, out);
}
int unmapped_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
void* unmapped_dlopen(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void unmapped_dlerror(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*unmapped_dlsym(sqlite3_vfs*, void* lib, const char* sym))(void) {
  return g_base->xDlSym(g_base, lib, sym);
}
void unmapped_dlclose(sqlite3_vfs*, void* lib) { g_base->xDlClose(g_base, lib); }
int unmapped_randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int unmapped_sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int unmapped_current_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int unmapped_last_error(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); }
int unmapped_current_time64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_base->xCurrentTimeInt64(g_base, out);
}

}  // namespace

const char* unmapped_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_base = sqlite3_vfs_find(nullptr);
    g_unmapped = sqlite3_vfs{};
    // Version 2 adds xCurrentTimeInt64 and stops short of the system-call overrides of version 3,
    // which are not filled in.
    g_unmapped.iVersion = 2;
    // SQLite allocates this many bytes per file, and the default layer's xOpen fills them.
    g_unmapped.szOsFile = g_base->szOsFile;
    g_unmapped.mxPathname = g_base->mxPathname;
    g_unmapped.zName = "qorvak-unmapped";
    g_unmapped.xOpen = unmapped_open;
    g_unmapped.xDelete = unmapped_delete;
    g_unmapped.xAccess = unmapped_access;
    g_unmapped.xFullPathname = unmapped_full_pathname;
    g_unmapped.xDlOpen = unmapped_dlopen;
    g_unmapped.xDlError = unmapped_dlerror;
    g_unmapped.xDlSym = unmapped_dlsym;
    g_unmapped.xDlClose = unmapped_dlclose;
    g_unmapped.xRandomness = unmapped_randomness;
    g_unmapped.xSleep = unmapped_sleep;
    g_unmapped.xCurrentTime = unmapped_current_time;
    g_unmapped.xGetLastError = unmapped_last_error;
    g_unmapped.xCurrentTimeInt64 = unmapped_current_time64;
    // The 0 keeps the default layer as it is; a connection gets this one only by passing the
    // returned name when it opens.
    sqlite3_vfs_register(&g_unmapped, 0);
  });
  return g_unmapped.zName;
}

}  // namespace platform::reg::detail
