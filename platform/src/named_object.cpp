#include "named_object.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/access.h"
#include "platform/clock.h"

namespace platform::ipc::detail {
namespace {

constexpr uint32_t kMagic = 0x4B514F4E;  // set last, once the segment is usable
constexpr int kMaxHolders = 128;
constexpr size_t kPayloadOffset = 4096;
// Longest name we accept; the file name must stay below NAME_MAX.
constexpr size_t kMaxNameBytes = 200;

struct Holder {
  int32_t pid;
  uint32_t unused;
  uint64_t start;  // process start time, so a reused pid is not mistaken
};

struct Header {
  uint32_t magic;
  uint32_t kind;
  uint64_t payload_size;
  uint32_t dead;  // set under lock just before the name is removed
  uint32_t unused;
  pthread_mutex_t lock;  // guards the fields above and holders
  Holder holders[kMaxHolders];
};
static_assert(sizeof(Header) <= kPayloadOffset);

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

std::string root_tag() {
  const char* r = std::getenv("QORVAK_ROOT");
  if (!r || !*r) return {};
  uint64_t hash = 1469598103934665603ULL;
  for (const char* p = r; *p; ++p) {
    hash ^= static_cast<unsigned char>(*p);
    hash *= 1099511628211ULL;
  }
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx.", static_cast<unsigned long long>(hash));
  return buf;
}

}  // namespace

bool lock_robust(pthread_mutex_t* m) {
  int rc = pthread_mutex_lock(m);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(m);
    return true;
  }
  return false;
}

std::string segment_path(std::string_view name) {
  std::string file = "qorvak." + root_tag();
  for (char c : name) file += (c == '/') ? '.' : c;
  return "/dev/shm/" + file;
}

class Segment {
 public:
  std::string path;
  Header* header = nullptr;
  size_t map_size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  pid_t pid = 0;  // the process that mapped it (a forked child does not hold it)
  int refs = 0;

  void* payload() const { return reinterpret_cast<char*>(header) + kPayloadOffset; }

  void unmap() {
    if (header) ::munmap(header, map_size);
    header = nullptr;
  }

  // Removes the name if it still names this segment; false when it still
  // does afterwards (another user's segment in the sticky /dev/shm).
  // Called under lock.
  bool unlink_name() {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) return true;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  }
};

namespace {

// Segments this process has mapped, by path.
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

std::atomic<uint64_t> g_tmp_counter{0};

void refuse_short(const std::string& path, off_t size, size_t needed) {
  std::fprintf(stderr, "named object %s: %lld bytes, shorter than the %zu its layout needs; not mapped\n",
               path.c_str(), static_cast<long long>(size), needed);
}

// kStuck: a dead segment whose name this process may not remove.
enum class Try { kDone, kRetry, kAbsent, kStuck, kFailed };

Try map_existing(Segment* seg, Kind kind, size_t payload_size, Status* error) {
  int fd = ::open(seg->path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Try::kAbsent;
    *error = errno == EACCES ? kAccessDenied : kInvalidHandle;
    return Try::kFailed;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) < kPayloadOffset) {
    ::close(fd);
    if (S_ISREG(st.st_mode)) refuse_short(seg->path, st.st_size, kPayloadOffset + payload_size);
    *error = kInvalidHandle;
    return Try::kFailed;
  }
  // Only the bytes the file has: a page past its end kills whoever touches
  // it (SIGBUS). A segment shorter than the layout is refused further down,
  // once it is known whether its holders still live.
  seg->map_size = static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, seg->map_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    *error = kNoSystemResources;
    return Try::kFailed;
  }
  seg->header = static_cast<Header*>(p);
  seg->dev = st.st_dev;
  seg->ino = st.st_ino;
  Header* h = seg->header;
  if (__atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) != kMagic ||
      h->kind != static_cast<uint32_t>(kind) || h->payload_size < payload_size) {
    seg->unmap();
    *error = kInvalidHandle;  // Windows' answer for an object of another type
    return Try::kFailed;
  }
  lock_robust(&h->lock);
  // Everyone who held it has died: it no longer exists. Its name goes, by
  // whoever finds it first and may remove it.
  if (!h->dead && purge_holders(h) == 0) h->dead = 1;
  if (h->dead) {
    bool removed = seg->unlink_name();
    pthread_mutex_unlock(&h->lock);
    seg->unmap();
    return removed ? Try::kRetry : Try::kStuck;
  }
  // Cut short after it was made: neither the opener's layout nor the size
  // the header claims (which its other openers trust) may reach past the end.
  if (seg->map_size < kPayloadOffset + payload_size ||
      h->payload_size > seg->map_size - kPayloadOffset) {
    pthread_mutex_unlock(&h->lock);
    seg->unmap();
    refuse_short(seg->path, st.st_size, kPayloadOffset + payload_size);
    *error = kInvalidHandle;
    return Try::kFailed;
  }
  bool added = add_holder(h);
  pthread_mutex_unlock(&h->lock);
  if (!added) {
    seg->unmap();
    *error = kNoSystemResources;
    return Try::kFailed;
  }
  return Try::kDone;
}

// Builds a complete segment under a private name and publishes it with
// link(), so no process ever sees a half-made one.
Try create_new(Segment* seg, Kind kind, size_t payload_size, bool null_dacl,
               const std::function<void(void*)>& init, Status* error) {
  char tmp[96];
  std::snprintf(tmp, sizeof tmp, "/dev/shm/qorvak.new.%d.%llu", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(g_tmp_counter.fetch_add(1)));
  int fd = ::open(tmp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = kNoSystemResources;
    return Try::kFailed;
  }
  size_t size = kPayloadOffset + ((payload_size + 4095) / 4096) * 4096;
  struct stat st;
  void* p = MAP_FAILED;
  // Open to everyone on Windows; here to root, the group and the creator.
  const bool mode_set =
      null_dacl ? platform::access::give_to_group(fd, uid_t(-1), 0660) : ::fchmod(fd, 0600) == 0;
  if (mode_set && ::ftruncate(fd, static_cast<off_t>(size)) == 0 && ::fstat(fd, &st) == 0)
    p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    ::unlink(tmp);
    *error = kNoSystemResources;
    return Try::kFailed;
  }
  seg->header = static_cast<Header*>(p);
  seg->map_size = size;
  seg->dev = st.st_dev;
  seg->ino = st.st_ino;
  Header* h = seg->header;
  h->kind = static_cast<uint32_t>(kind);
  h->payload_size = size - kPayloadOffset;
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&h->lock, &ma);
  pthread_mutexattr_destroy(&ma);
  add_holder(h);
  if (init) init(seg->payload());
  __atomic_store_n(&h->magic, kMagic, __ATOMIC_RELEASE);
  int rc = ::link(tmp, seg->path.c_str());
  int err = errno;
  ::unlink(tmp);
  if (rc == 0) return Try::kDone;
  seg->unmap();
  if (err == EEXIST) return Try::kRetry;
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
    auto it = g_table.find(seg->path);
    if (it != g_table.end() && it->second == seg) g_table.erase(it);
    Header* h = seg->header;
    lock_robust(&h->lock);
    if (remove_holder(h) == 0) {
      h->dead = 1;
      seg->unlink_name();
    }
    pthread_mutex_unlock(&h->lock);
  }
  seg->unmap();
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

void SegmentRef::remove_name() {
  if (!seg_) return;
  std::lock_guard<std::mutex> lk(g_table_mu);
  forget_after_fork();
  auto it = g_table.find(seg_->path);
  // Later opens in this process must not find the retired block.
  if (it != g_table.end() && it->second == seg_) g_table.erase(it);
  Header* h = seg_->header;
  lock_robust(&h->lock);
  h->dead = 1;
  seg_->unlink_name();
  pthread_mutex_unlock(&h->lock);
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
  std::string path = segment_path(name);
  std::lock_guard<std::mutex> lk(g_table_mu);
  forget_after_fork();
  auto it = g_table.find(path);
  if (it != g_table.end()) {
    Header* h = it->second->header;
    if (h->kind != static_cast<uint32_t>(kind) || h->payload_size < payload_size) {
      *error = kInvalidHandle;
      return ref;
    }
    ++it->second->refs;
    ref.seg_ = it->second;
    if (existed) *existed = true;
    return ref;
  }
  auto* seg = new Segment;
  seg->path = path;
  seg->pid = ::getpid();
  // Each pass either finishes or sees another process win a race (a
  // segment published or retired meanwhile); a few passes always settle it.
  for (int attempt = 0; attempt < 100; ++attempt) {
    Try t = map_existing(seg, kind, payload_size, error);
    if (t == Try::kDone) {
      if (existed) *existed = true;
      break;
    }
    if (t == Try::kFailed) {
      delete seg;
      return ref;
    }
    if (t == Try::kRetry) continue;
    if (t == Try::kStuck) {
      *error = create ? kAccessDenied : kFileNotFound;
      delete seg;
      return ref;
    }
    if (!create) {
      *error = kFileNotFound;
      delete seg;
      return ref;
    }
    t = create_new(seg, kind, payload_size, null_dacl, init, error);
    if (t == Try::kDone) break;
    if (t == Try::kFailed) {
      delete seg;
      return ref;
    }
  }
  if (!seg->header) {
    *error = kNoSystemResources;
    delete seg;
    return ref;
  }
  seg->refs = 1;
  g_table.emplace(path, seg);
  ref.seg_ = seg;
  return ref;
}

}  // namespace platform::ipc::detail
