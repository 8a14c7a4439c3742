#include "named_object.h"

#include <dirent.h>
#include <linux/futex.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/access.h"
#include "platform/sanitizer.h"

#if defined(QK_UNDER_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform::ipc::detail {
namespace {

constexpr uint32_t kMagic = 0x4B514F4E;  // set last, once the segment is usable
constexpr int kMaxHolders = 128;
constexpr size_t kPayloadOffset = 4096;
// Longest name we accept; the file name must stay below NAME_MAX.
constexpr size_t kMaxNameBytes = 200;
constexpr const char* kShmDir = "/dev/shm";
// The folder as it is made: root and the group make names in it, and the
// sticky bit keeps each name its maker's. Without a group, its owner's alone.
constexpr mode_t kFolderMode = 01770;
constexpr mode_t kPrivateFolderMode = 01700;
// The most a segment may allow.
constexpr mode_t kSegmentMode = 0660;
// Mappings one process guards at once: far more than any program here
// holds (the service keeps a few dozen named objects).
constexpr size_t kGuardSlots = 1024;

struct Holder {
  int32_t pid;
  uint32_t unused;
  uint64_t start;  // process start time, so a reused pid is not mistaken
};

// Plain data only: every account that may write the segment can write any
// of it, so nothing here is a pointer or a C library object, and what is
// read is checked before it is used as a size.
struct Header {
  uint32_t magic;
  uint32_t kind;
  uint64_t payload_size;
  uint32_t dead;  // set under lock just before the name is removed
  uint32_t unused;
  uint32_t lock;  // a lock word; guards the fields above and holders
  uint32_t unused2;
  Holder holders[kMaxHolders];
};
static_assert(sizeof(Header) <= kPayloadOffset);
static_assert(offsetof(Header, lock) == 24);

// ---- The guard against segments cut short under a mapping ----
//
// One slot per guarded mapping, free while begin is 0. The SIGBUS handler
// reads the table without a lock, so every field is a word used only with
// atomic builtins, or, in the handler, as a volatile aligned word (a whole
// load or store on every target we build). The handler is kept out of the
// thread checker's reach, atomics included: a fault can come inside the
// checker's own atomic operation, which holds the checker's lock, and an
// instrumented handler would wait on it.
struct GuardSlot {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  uint32_t broken = 0;
  uint32_t taken = 0;
};
static_assert(__atomic_always_lock_free(sizeof(uintptr_t), 0) &&
              __atomic_always_lock_free(sizeof(uint32_t), 0));

#if defined(__has_attribute) && __has_attribute(disable_sanitizer_instrumentation)
#define QK_NOT_CHECKED __attribute__((disable_sanitizer_instrumentation))
#else
#define QK_NOT_CHECKED __attribute__((no_sanitize("thread")))
#endif

template <class T>
QK_NOT_CHECKED T read_unchecked(const T& word) {
  return *static_cast<const volatile T*>(&word);
}

GuardSlot g_guard[kGuardSlots];
struct sigaction g_previous_sigbus;  // written once, before the handler runs
uintptr_t g_page_size = 4096;
std::once_flag g_guard_installed;

// Hands a fault the guard does not own to whoever handled SIGBUS before.
QK_NOT_CHECKED void pass_on(int sig, siginfo_t* info, void* context) {
  const struct sigaction& prev = g_previous_sigbus;
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  if (prev.sa_handler == SIG_IGN && info->si_code <= 0) return;  // sent, and ignored as before
  // The default action: a fault happens again once this returns and ends
  // the process; a sent signal is sent again and waits for the return.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  if (info->si_code <= 0) ::raise(sig);
}

QK_NOT_CHECKED void on_sigbus(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  // Only a fault (si_code > 0) names an address; a sent SIGBUS does not.
  if (info->si_code > 0) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardSlot& slot : g_guard) {
      const uintptr_t begin = read_unchecked(slot.begin);
      if (begin == 0 || at < begin || at >= read_unchecked(slot.end)) continue;
      const uintptr_t page = at & ~(g_page_size - 1);
      // The system call itself: no sanitizer's wrapper of mmap runs here.
      const long mapped = ::syscall(SYS_mmap, page, g_page_size, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0L);
      if (mapped == -1) break;
      *static_cast<volatile uint32_t*>(&slot.broken) = 1;
      errno = saved_errno;
      return;
    }
  }
  errno = saved_errno;
  pass_on(sig, info, context);
}

void install_guard() {
  std::call_once(g_guard_installed, [] {
    g_page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous_sigbus);
  });
}

// A slot for the range, or -1 when the table is full.
int guard(const void* at, size_t size) {
  install_guard();
  for (size_t i = 0; i < kGuardSlots; ++i) {
    uint32_t free_slot = 0;
    if (!__atomic_compare_exchange_n(&g_guard[i].taken, &free_slot, 1u, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
      continue;
    __atomic_store_n(&g_guard[i].broken, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&g_guard[i].end, reinterpret_cast<uintptr_t>(at) + size, __ATOMIC_RELAXED);
    __atomic_store_n(&g_guard[i].begin, reinterpret_cast<uintptr_t>(at), __ATOMIC_RELEASE);
    return static_cast<int>(i);
  }
  return -1;
}

void unguard(int slot) {
  if (slot < 0) return;
  __atomic_store_n(&g_guard[slot].begin, uintptr_t(0), __ATOMIC_RELEASE);
  __atomic_store_n(&g_guard[slot].end, uintptr_t(0), __ATOMIC_RELAXED);
  __atomic_store_n(&g_guard[slot].taken, 0u, __ATOMIC_RELEASE);
}

bool slot_broken(int slot) {
  return slot >= 0 && __atomic_load_n(&g_guard[slot].broken, __ATOMIC_ACQUIRE) != 0;
}

}  // namespace

uint64_t process_start(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The command name may hold spaces and parentheses: fields start after
  // the last ')'.
  char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  ++p;
  // Field 22 overall is the 20th after the name.
  for (int field = 0; field < 19 && p; ++field) {
    p = std::strchr(p + 1, ' ');
  }
  if (!p) return 0;
  return std::strtoull(p + 1, nullptr, 10);
}

namespace {

uint64_t own_start() {
  static pid_t cached_pid = 0;
  static uint64_t cached = 0;
  pid_t me = ::getpid();
  if (me != cached_pid) {
    cached = process_start(me);
    cached_pid = me;
  }
  return cached;
}

bool holder_alive(const Holder& h) {
  if (h.pid <= 0) return false;
  if (::kill(h.pid, 0) != 0 && errno != EPERM) return false;
  return process_start(h.pid) == h.start;
}

// Drops dead holders; returns the number still living.
int purge_holders(Header* h) {
  int live = 0;
  for (auto& slot : h->holders) {
    if (slot.pid == 0) continue;
    if (holder_alive(slot))
      ++live;
    else
      slot = Holder{};
  }
  return live;
}

bool add_holder(Header* h) {
  pid_t me = ::getpid();
  uint64_t start = own_start();
  Holder* free_slot = nullptr;
  for (auto& slot : h->holders) {
    if (slot.pid == me && slot.start == start) return true;
    if (slot.pid == 0 && !free_slot) free_slot = &slot;
  }
  if (!free_slot) return false;
  free_slot->pid = me;
  free_slot->start = start;
  return true;
}

int remove_holder(Header* h) {
  pid_t me = ::getpid();
  for (auto& slot : h->holders)
    if (slot.pid == me) slot = Holder{};
  return purge_holders(h);
}

// The tag of the state root QORVAK_ROOT names; empty without one.
std::string root_tag() {
  const char* r = std::getenv("QORVAK_ROOT");
  if (!r || !*r) return {};
  uint64_t hash = 1469598103934665603ULL;
  for (const char* p = r; *p; ++p) {
    hash ^= static_cast<unsigned char>(*p);
    hash *= 1099511628211ULL;
  }
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
  return buf;
}

std::string file_name(std::string_view name) {
  std::string file;
  for (char c : name) file += (c == '/') ? '.' : c;
  return file;
}

// ---- The folder ----

// A process that is not root makes (or repairs) the folder only for a
// state root of its own; the machine's folder, and any other account's,
// only root makes, so a participant never makes one as itself where a
// root-owned one is expected.
bool may_make_folder() {
  if (::geteuid() == 0) return true;
  const char* root = std::getenv("QORVAK_ROOT");
  struct stat st {};
  return root && *root && ::stat(root, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid();
}

// Root accepts only the folder as root makes it; others also one of their
// own, and either kind without the group (mode 01700).
bool folder_fit(const struct stat& st, bool root, std::optional<gid_t> group) {
  if (!S_ISDIR(st.st_mode)) return false;
  const mode_t mode = st.st_mode & 07777;
  if (root)
    return st.st_uid == 0 &&
           (group ? mode == kFolderMode && st.st_gid == *group : mode == kPrivateFolderMode);
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return mode == kPrivateFolderMode || (mode == kFolderMode && group && st.st_gid == *group);
}

// Shuts a planted folder to every other account before it is emptied:
// nobody can then add to it, not even through a descriptor kept open.
bool shut_folder(int fd) {
  return (::geteuid() != 0 || ::fchown(fd, 0, 0) == 0) && ::fchmod(fd, 0700) == 0;
}

// Empties a folder no other account may write any more, however deeply
// what was planted in it nests: each pass removes what it can and moves
// every folder found inside a subfolder up into this one, so no walk holds
// more than three descriptors and no depth is too deep. Links are never
// followed.
bool purge(int dir) {
  unsigned long moved = 0;
  for (;;) {
    const int list_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return false;
    DIR* d = ::fdopendir(list_fd);
    if (!d) {
      ::close(list_fd);
      return false;
    }
    bool empty = true;
    bool progress = false;
    bool failed = false;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (::unlinkat(dir, n.c_str(), 0) == 0 || errno == ENOENT) {
        progress = true;
        continue;
      }
      if (errno != EISDIR && errno != EPERM) {
        failed = true;
        continue;
      }
      const int sub = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !shut_folder(sub)) {
        if (sub >= 0) ::close(sub);
        failed = true;
        continue;
      }
      if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) == 0) {
        ::close(sub);
        progress = true;
        continue;
      }
      empty = false;
      const int inner_fd = ::openat(sub, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      DIR* inner = inner_fd >= 0 ? ::fdopendir(inner_fd) : nullptr;
      if (!inner) {
        if (inner_fd >= 0) ::close(inner_fd);
        ::close(sub);
        failed = true;
        continue;
      }
      while (const dirent* f = ::readdir(inner)) {
        const std::string m = f->d_name;
        if (m == "." || m == "..") continue;
        if (::unlinkat(sub, m.c_str(), 0) == 0 || errno == ENOENT) {
          progress = true;
          continue;
        }
        // A folder: up one level, under a name of its own.
        for (int tries = 0; tries < 64; ++tries) {
          char up[40];
          std::snprintf(up, sizeof up, ".purged.%lu", moved++);
          if (::renameat2(sub, m.c_str(), dir, up, RENAME_NOREPLACE) == 0) {
            progress = true;
            break;
          }
          if (errno != EEXIST) break;
        }
      }
      ::closedir(inner);
      ::close(sub);
    }
    ::closedir(d);
    if (empty && !failed) return true;
    if (!progress) return false;
  }
}

// Makes the opened folder what it should be: shuts every other account
// out first, then clears what may have been planted, then opens it to the
// group. The same whether it was just made or found wrong.
bool remake_folder(int fd, bool root, std::optional<gid_t> group) {
  if (root && ::fchown(fd, 0, 0) != 0) return false;
  if (::fchmod(fd, 0700) != 0 || !purge(fd)) return false;
  const bool grouped = group && ::fchown(fd, uid_t(-1), *group) == 0;
  if (::fchmod(fd, grouped ? kFolderMode : kPrivateFolderMode) != 0) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && folder_fit(st, root, group);
}

void log_folder(const std::string& path, const struct stat& st, const char* what) {
  std::fprintf(stderr, "named objects: folder %s (owner %u, group %u, mode %04o) %s\n",
               path.c_str(), unsigned(st.st_uid), unsigned(st.st_gid),
               unsigned(st.st_mode & 07777), what);
}

// Opens the folder of the segments, checked on its descriptor, making or
// remaking it where the caller may. -1 with *error when it is absent or may
// not be used.
int open_folder(const std::string& path, bool create, Status* error) {
  const bool root = ::geteuid() == 0;
  const auto group = platform::access::group();
  bool made = false;
  // Each pass settles one race (made or removed meanwhile).
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT) {
        if (!create) {
          *error = kFileNotFound;
          return -1;
        }
        if (!may_make_folder()) {
          *error = kAccessDenied;
          return -1;
        }
        made = ::mkdir(path.c_str(), 0700) == 0;
        if (made || errno == EEXIST) continue;
        *error = errno == EACCES ? kAccessDenied : kNoSystemResources;
        return -1;
      }
      if (err == ELOOP || err == ENOTDIR) {
        // A link or a file in the folder's place.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        log_folder(path, st, root ? "is not a folder; removed" : "is not a folder; not used");
        if (root && (::unlink(path.c_str()) == 0 || errno == ENOENT)) continue;
        *error = kAccessDenied;
        return -1;
      }
      *error = err == EACCES ? kAccessDenied : kNoSystemResources;
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      *error = kNoSystemResources;
      return -1;
    }
    if (folder_fit(st, root, group)) return fd;
    const bool ours = root || (st.st_uid == ::geteuid() && may_make_folder());
    if (!made || !ours) log_folder(path, st, ours ? "made again" : "not used");
    made = false;
    if (ours && remake_folder(fd, root, group)) return fd;
    ::close(fd);
    *error = kAccessDenied;
    return -1;
  }
  *error = kNoSystemResources;
  return -1;
}

// ---- Segment files ----

// True for root, the caller and an account that takes part: a segment of
// any other owner could have been planted (and have its mode changed).
bool owner_takes_part(uid_t uid) {
  if (uid == 0 || uid == ::geteuid()) return true;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(size_t(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(size_t(count));
  return platform::access::takes_part(uid, pw.pw_gid, groups);
}

// Why a segment file must not be used; null when it may.
const char* unfit(const struct stat& st, std::optional<gid_t> group) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if ((st.st_mode & 07777 & ~kSegmentMode) != 0) return "mode wider than 0660";
  if ((st.st_mode & 0060) != 0 && !(group && st.st_gid == *group))
    return "open to a group other than the system's";
  if (!owner_takes_part(st.st_uid)) return "owner does not take part";
  return nullptr;
}

// Opens a new segment to root, its maker and the group; to its maker alone
// where the group cannot have it (none resolves, or the maker is not in
// it), so that it never opens to some other group.
bool give_to_group(int fd) {
  if (!platform::access::give_to_group(fd, uid_t(-1), kSegmentMode)) return false;
  const auto group = platform::access::group();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if ((st.st_mode & 0060) != 0 && !(group && st.st_gid == *group)) return ::fchmod(fd, 0600) == 0;
  return true;
}

}  // namespace

namespace {

// Longest one sleep on a lock word lasts before the locker looks again
// whether its holder still lives: a holder that dies wakes nobody.
constexpr int kOwnerCheckMs = 20;

uint32_t load_word(const uint32_t* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }

bool swap_word(uint32_t* w, uint32_t* expected, uint32_t desired) {
  return __atomic_compare_exchange_n(w, expected, desired, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

// Whether a thread of that id lives (in any process). kill() with signal 0
// sends nothing; it answers for a thread id as for a process id.
bool thread_alive(uint32_t id) {
  if (id == 0 || id > uint32_t(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

void futex_wait_for(uint32_t* w, uint32_t seen, int64_t ns) {
  timespec rel{time_t(ns / 1000000000L), long(ns % 1000000000L)};
  // Shared (no private flag): the word may be mapped by other processes.
  ::syscall(SYS_futex, w, FUTEX_WAIT, seen, &rel, nullptr, 0);
}

}  // namespace

// Not cached: a child forked by a thread keeps that thread's copy of any
// cache, and its own id differs.
uint32_t lock_owner_id() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

bool held_by_caller(const uint32_t* word) {
  return (load_word(word) & ~kLockWaiters) == lock_owner_id();
}

LockResult lock_word_until(uint32_t* w, std::chrono::steady_clock::time_point until) {
  using Steady = std::chrono::steady_clock;
  const uint32_t self = lock_owner_id();
  uint32_t cur = 0;
  if (swap_word(w, &cur, self)) return LockResult::kTaken;
  for (;;) {
    if (cur == 0) {
      if (swap_word(w, &cur, self)) return LockResult::kTaken;
      continue;
    }
    const uint32_t owner = cur & ~kLockWaiters;
    // A holder that is gone, or a value that names no thread (written by
    // anyone who may write the segment, this thread's own id included,
    // which it cannot be holding while it asks): abandoned. The swap checks
    // that nobody took it meanwhile.
    if (owner == self || !thread_alive(owner)) {
      if (swap_word(w, &cur, self | (cur & kLockWaiters))) return LockResult::kAbandoned;
      continue;
    }
    const int64_t left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(until - Steady::now()).count();
    if (left <= 0) return LockResult::kTimeout;
    if (!(cur & kLockWaiters)) {
      if (!swap_word(w, &cur, cur | kLockWaiters)) continue;
      cur |= kLockWaiters;
    }
    futex_wait_for(w, cur, std::min<int64_t>(left, int64_t(kOwnerCheckMs) * 1000000));
    cur = load_word(w);
  }
}

bool lock_word_bounded(uint32_t* w) {
  return lock_word_until(w, std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(kLockBoundMs)) != LockResult::kTimeout;
}

bool unlock_word(uint32_t* w) {
  const uint32_t self = lock_owner_id();
  uint32_t cur = load_word(w);
  for (;;) {
    if ((cur & ~kLockWaiters) != self) return false;
    if (swap_word(w, &cur, 0)) break;
  }
  if (cur & kLockWaiters) ::syscall(SYS_futex, w, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  return true;
}

bool empty_folder(int dir) { return shut_folder(dir) && purge(dir); }

std::string folder_path() {
  const std::string tag = root_tag();
  return std::string(kShmDir) + (tag.empty() ? "/qorvak" : "/qorvak." + tag);
}

std::string segment_path(std::string_view name) { return folder_path() + "/" + file_name(name); }

class Segment {
 public:
  std::string key;     // folder and file: the table's key and the name in messages
  std::string folder;  // the folder's path
  std::string file;    // the name in the folder
  int dir = -1;        // the folder it was found or made in
  Header* header = nullptr;
  size_t map_size = 0;
  int slot = -1;  // its guard
  dev_t dev = 0;
  ino_t ino = 0;
  pid_t pid = 0;  // the process that mapped it (a forked child does not hold it)
  int refs = 0;

  ~Segment() {
    unmap();
    if (dir >= 0) ::close(dir);
  }

  void* payload() const { return reinterpret_cast<char*>(header) + kPayloadOffset; }
  bool broken() const { return slot_broken(slot); }

  // Maps size bytes of the file, guarded before the first byte is read: the
  // file may be cut short at any time.
  bool map(int fd, size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    slot = guard(p, size);
    if (slot < 0) {
      ::munmap(p, size);
      return false;
    }
    header = static_cast<Header*>(p);
    map_size = size;
    return true;
  }

  void unmap() {
    if (!header) return;
    if (broken()) {
      // Threads may still hold pointers into it (a caller's view): the
      // range stays mapped, as zero pages, for the life of the process.
      ::mmap(header, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
             0);
    } else {
      ::munmap(header, map_size);
    }
    unguard(slot);
    slot = -1;
    header = nullptr;
  }

  // Removes the name if it still names this segment; false when it still
  // does afterwards (another user's segment in the sticky folder). Called
  // under lock.
  bool unlink_name() {
    struct stat st;
    if (::fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != dev ||
        st.st_ino != ino)
      return true;
    if (::unlinkat(dir, file.c_str(), 0) != 0) return errno == ENOENT;
    // The folder goes with its last name (tests make one per state root);
    // a process about to publish a name in it makes it again.
    (void)::rmdir(folder.c_str());
    return true;
  }
};

namespace {

// Segments this process has mapped, by folder and name.
std::mutex g_table_mu;
std::unordered_map<std::string, Segment*> g_table;
pid_t g_table_pid = 0;

void forget_after_fork() {
  if (g_table_pid != ::getpid()) {
    // Inherited mappings belong to the parent's holdings; a child starts
    // with none of its own.
    g_table.clear();
    g_table_pid = ::getpid();
  }
}

// kStuck: a dead segment whose name this process may not remove.
enum class Try { kDone, kRetry, kAbsent, kStuck, kFailed };

// Removes the file st describes if the name still gives it.
bool remove_if_same(const Segment* seg, const struct stat& st) {
  struct stat now {};
  if (::fstatat(seg->dir, seg->file.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT;
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return true;  // replaced: look again
  if (S_ISDIR(now.st_mode)) {
    // A folder in a segment's place, perhaps full: shut and emptied first.
    const int sub =
        ::openat(seg->dir, seg->file.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return errno == ENOENT;
    const bool emptied = shut_folder(sub) && purge(sub);
    ::close(sub);
    if (!emptied) return false;
  }
  return ::unlinkat(seg->dir, seg->file.c_str(), S_ISDIR(now.st_mode) ? AT_REMOVEDIR : 0) == 0 ||
         errno == ENOENT;
}

// A file that another account may have planted or cut short: refused and
// logged, or, by root or for a file of the caller's own, removed so that
// the caller goes on as if the name were free.
Try refuse(const Segment* seg, const struct stat& st, const char* why, Status code,
           Status* error) {
  const bool remove = ::geteuid() == 0 || st.st_uid == ::geteuid();
  std::fprintf(stderr,
               "named object %s: %s (owner %u, group %u, mode %04o, %lld bytes); %s\n",
               seg->key.c_str(), why, unsigned(st.st_uid), unsigned(st.st_gid),
               unsigned(st.st_mode & 07777), static_cast<long long>(st.st_size),
               remove ? "removed" : "not used");
  if (remove && remove_if_same(seg, st)) return Try::kRetry;
  *error = code;
  return Try::kFailed;
}

Try map_existing(Segment* seg, Kind kind, size_t payload_size, bool create, Status* error) {
  // Root making a name takes back one that a participant's segment of the
  // wrong shape blocks; anyone else only opens what is there.
  const auto root_remakes = [&](const struct stat& st) {
    return create && ::geteuid() == 0 && st.st_uid != 0;
  };
  const int fd =
      ::openat(seg->dir, seg->file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return Try::kAbsent;
    if (err == EACCES) {
      *error = kAccessDenied;
      return Try::kFailed;
    }
    // A link, a folder or a device in a segment's place.
    struct stat st {};
    if (::fstatat(seg->dir, seg->file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return refuse(seg, st, "not a regular file", kAccessDenied, error);
    if (errno == ENOENT) return Try::kRetry;
    *error = kInvalidHandle;
    return Try::kFailed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    *error = kInvalidHandle;
    return Try::kFailed;
  }
  if (const char* why = unfit(st, platform::access::group())) {
    ::close(fd);
    return refuse(seg, st, why, kAccessDenied, error);
  }
  if (static_cast<size_t>(st.st_size) < kPayloadOffset) {
    ::close(fd);
    return refuse(seg, st, "shorter than its header", kInvalidHandle, error);
  }
  // Only the bytes the file has; what the header claims is checked below.
  const bool mapped = seg->map(fd, static_cast<size_t>(st.st_size));
  ::close(fd);
  if (!mapped) {
    *error = kNoSystemResources;
    return Try::kFailed;
  }
  seg->dev = st.st_dev;
  seg->ino = st.st_ino;
  Header* h = seg->header;
  const bool whole = __atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) == kMagic;
  const uint32_t seg_kind = h->kind;
  const uint64_t claimed = h->payload_size;
  if (!whole || seg->broken()) {
    seg->unmap();
    return refuse(seg, st, "not a whole segment", kInvalidHandle, error);
  }
  if (seg_kind != static_cast<uint32_t>(kind) || claimed < payload_size) {
    seg->unmap();
    if (root_remakes(st))
      return refuse(seg, st,
                    seg_kind != static_cast<uint32_t>(kind) ? "of another kind"
                                                            : "smaller than its layout",
                    kInvalidHandle, error);
    *error = kInvalidHandle;  // Windows' answer for an object of another type
    return Try::kFailed;
  }
  if (!lock_word_bounded(&h->lock)) {
    seg->unmap();
    if (root_remakes(st))
      return refuse(seg, st, "its lock is held by another process", kInvalidHandle, error);
    std::fprintf(stderr, "named object %s: its lock is held by another process; not used\n",
                 seg->key.c_str());
    *error = kInvalidHandle;
    return Try::kFailed;
  }
  // Everyone who held it has died: it no longer exists. Its name goes, by
  // whoever finds it first and may remove it.
  if (!h->dead && purge_holders(h) == 0) h->dead = 1;
  if (h->dead) {
    bool removed = seg->unlink_name();
    unlock_word(&h->lock);
    seg->unmap();
    return removed ? Try::kRetry : Try::kStuck;
  }
  // Cut short after it was made: the size the header claims (which its
  // other openers trust) may not reach past the end.
  const bool short_file = claimed > seg->map_size - kPayloadOffset;
  const bool added = !short_file && add_holder(h);
  unlock_word(&h->lock);
  if (short_file || seg->broken()) {
    seg->unmap();
    return refuse(seg, st, "shorter than its layout", kInvalidHandle, error);
  }
  if (!added) {
    seg->unmap();
    *error = kNoSystemResources;
    return Try::kFailed;
  }
  return Try::kDone;
}

// Builds a complete segment as a file without a name and then links it
// into the folder, so no process ever sees a half-made one.
Try create_new(Segment* seg, Kind kind, size_t payload_size, bool null_dacl,
               const std::function<void(void*)>& init, Status* error) {
  const int fd = ::openat(seg->dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ENOENT) return Try::kRetry;  // its last name went, and the folder with it
    *error = errno == EACCES ? kAccessDenied : kNoSystemResources;
    return Try::kFailed;
  }
  const size_t size = kPayloadOffset + ((payload_size + 4095) / 4096) * 4096;
  struct stat st {};
  // Open to everyone on Windows; here to root, the group and the creator.
  const bool mode_set = null_dacl ? give_to_group(fd) : ::fchmod(fd, 0600) == 0;
  // The pages are reserved before anything is written: on a full /dev/shm
  // the make fails here, instead of a segment whose pages fault once used.
  if (!mode_set || ::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      ::fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0 || ::fstat(fd, &st) != 0 ||
      !seg->map(fd, size)) {
    ::close(fd);
    *error = kNoSystemResources;
    return Try::kFailed;
  }
  seg->dev = st.st_dev;
  seg->ino = st.st_ino;
  Header* h = seg->header;
  h->kind = static_cast<uint32_t>(kind);
  h->payload_size = size - kPayloadOffset;
  h->lock = 0;
  add_holder(h);
  if (init) init(seg->payload());
  __atomic_store_n(&h->magic, kMagic, __ATOMIC_RELEASE);
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const int rc = ::linkat(AT_FDCWD, self, seg->dir, seg->file.c_str(), AT_SYMLINK_FOLLOW);
  const int err = errno;
  ::close(fd);
  if (rc == 0) return Try::kDone;
  seg->unmap();
  if (err == EEXIST || err == ENOENT) return Try::kRetry;
  *error = err == EACCES ? kAccessDenied : kNoSystemResources;
  return Try::kFailed;
}

void release(Segment* seg) {
  std::lock_guard<std::mutex> lk(g_table_mu);
  if (--seg->refs > 0) return;
  forget_after_fork();
  // A segment mapped by the parent before a fork is not the child's to
  // give up: the child only unmaps it.
  if (seg->pid == ::getpid()) {
    auto it = g_table.find(seg->key);
    if (it != g_table.end() && it->second == seg) g_table.erase(it);
    Header* h = seg->header;
    // With its lock kept from us, this process stays listed until it ends
    // (holders that ended are purged by the next opener).
    if (lock_word_bounded(&h->lock)) {
      if (remove_holder(h) == 0) {
        h->dead = 1;
        seg->unlink_name();
      }
      unlock_word(&h->lock);
    }
  }
  delete seg;
}

}  // namespace

SegmentRef::~SegmentRef() {
  if (seg_) release(seg_);
}

SegmentRef& SegmentRef::operator=(SegmentRef&& o) noexcept {
  if (this != &o) {
    if (seg_) release(seg_);
    seg_ = o.seg_;
    o.seg_ = nullptr;
  }
  return *this;
}

void* SegmentRef::payload() const { return seg_ ? seg_->payload() : nullptr; }

bool SegmentRef::broken() const { return seg_ && seg_->broken(); }

void SegmentRef::remove_name() {
  if (!seg_) return;
  std::lock_guard<std::mutex> lk(g_table_mu);
  forget_after_fork();
  auto it = g_table.find(seg_->key);
  // Later opens in this process must not find the retired block.
  if (it != g_table.end() && it->second == seg_) g_table.erase(it);
  Header* h = seg_->header;
  // The name goes even when its lock is kept from us: later opens must not
  // find this block.
  const bool locked = lock_word_bounded(&h->lock);
  if (locked) h->dead = 1;
  seg_->unlink_name();
  if (locked) unlock_word(&h->lock);
}

SegmentRef open_segment(std::string_view name, Kind kind, size_t payload_size, bool create,
                        bool null_dacl, const std::function<void(void*)>& init, bool* existed,
                        Status* error) {
  Status dummy;
  if (!error) error = &dummy;
  *error = kSuccess;
  if (existed) *existed = false;
  SegmentRef ref;
  if (name.empty() || name.size() > kMaxNameBytes) {
    *error = name.empty() ? kInvalidParameter : kFilenameTooLong;
    return ref;
  }
  const std::string file = file_name(name);
  if (file == "." || file == "..") {
    *error = kInvalidParameter;
    return ref;
  }
  const std::string folder = folder_path();
  const std::string key = folder + "/" + file;
  std::lock_guard<std::mutex> lk(g_table_mu);
  forget_after_fork();
  auto it = g_table.find(key);
  if (it != g_table.end()) {
    const Header* h = it->second->header;
    const uint32_t seg_kind = h->kind;
    const uint64_t claimed = h->payload_size;
    // A broken segment stays with the handles that hold it; a new open
    // maps the name again.
    if (it->second->broken()) {
      g_table.erase(it);
      it = g_table.end();
    } else if (seg_kind != static_cast<uint32_t>(kind) || claimed < payload_size) {
      *error = kInvalidHandle;
      return ref;
    }
  }
  if (it != g_table.end()) {
    ++it->second->refs;
    ref.seg_ = it->second;
    if (existed) *existed = true;
    return ref;
  }
  auto seg = std::make_unique<Segment>();
  seg->key = key;
  seg->folder = folder;
  seg->file = file;
  seg->pid = ::getpid();
  bool done = false;
  // Each pass either finishes or sees another process win a race (a
  // segment or the folder published or retired meanwhile, a planted file
  // removed); a few passes always settle it.
  for (int attempt = 0; attempt < 100 && !done; ++attempt) {
    if (seg->dir >= 0) ::close(seg->dir);
    seg->dir = open_folder(folder, create, error);
    if (seg->dir < 0) return ref;
    Try t = map_existing(seg.get(), kind, payload_size, create, error);
    if (t == Try::kDone) {
      if (existed) *existed = true;
      done = true;
      break;
    }
    if (t == Try::kFailed) return ref;
    if (t == Try::kRetry) continue;
    if (t == Try::kStuck) {
      *error = create ? kAccessDenied : kFileNotFound;
      return ref;
    }
    if (!create) {
      *error = kFileNotFound;
      return ref;
    }
    t = create_new(seg.get(), kind, payload_size, null_dacl, init, error);
    if (t == Try::kDone) done = true;
    if (t == Try::kFailed) return ref;
  }
  if (!done) {
    *error = kNoSystemResources;
    return ref;
  }
  seg->refs = 1;
  ref.seg_ = seg.release();
  g_table.emplace(key, ref.seg_);
  return ref;
}

bool Reopening::open(std::string_view name, Kind kind, size_t payload_size, bool create,
                     bool null_dacl, std::function<void(void*)> init, bool* existed,
                     Status* error) {
  name_.assign(name);
  kind_ = kind;
  payload_size_ = payload_size;
  create_ = create;
  null_dacl_ = null_dacl;
  init_ = std::move(init);
  SegmentRef ref =
      open_segment(name_, kind_, payload_size_, create_, null_dacl_, init_, existed, error);
  if (!ref) return false;
  std::lock_guard<std::mutex> lk(mu_);
  current_ = std::make_shared<SegmentRef>(std::move(ref));
  return true;
}

Reopening::Current Reopening::get() const {
  Current seen;
  {
    std::lock_guard<std::mutex> lk(mu_);
    seen = current_;
  }
  if (seen && !seen->broken()) return seen;
  std::unique_lock<std::mutex> remaking(remake_mu_, std::try_to_lock);
  if (!remaking.owns_lock()) return seen;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (current_ != seen) return current_;  // made again meanwhile
  }
  // A make that failed (a full /dev/shm, a name another account keeps) is
  // tried again after a growing pause, not on every call, and said once.
  const auto now = std::chrono::steady_clock::now();
  if (now < next_try_) return seen;
  if (seen && !failing_)
    std::fprintf(stderr, "named object %s: cut short while mapped; opened again\n",
                 segment_path(name_).c_str());
  Status error = kSuccess;
  SegmentRef ref =
      open_segment(name_, kind_, payload_size_, create_, null_dacl_, init_, nullptr, &error);
  Current fresh = ref ? std::make_shared<SegmentRef>(std::move(ref)) : nullptr;
  if (!fresh) {
    if (!failing_)
      std::fprintf(stderr, "named object %s: could not be made again (error %ld); trying again\n",
                   segment_path(name_).c_str(), error);
    failing_ = true;
    backoff_ms_ = std::min(backoff_ms_ > 0 ? backoff_ms_ * 2 : kRemakeFirstPauseMs, kRemakeMaxPauseMs);
    next_try_ = now + std::chrono::milliseconds(backoff_ms_);
  } else if (failing_) {
    std::fprintf(stderr, "named object %s: made again\n", segment_path(name_).c_str());
    failing_ = false;
    backoff_ms_ = 0;
  }
  Current old;
  {
    std::lock_guard<std::mutex> lk(mu_);
    old = std::move(current_);
    current_ = fresh;
  }
  // Calls still working on the broken one keep it until they return; the
  // last of them gives it up (never under mu_, which its release would
  // hold up for the unmapping).
  return fresh;
}

}  // namespace platform::ipc::detail
