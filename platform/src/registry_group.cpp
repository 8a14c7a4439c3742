// The file of the HKLM values the group writes. Every account of the group
// may write it, so a root process reads it as data from elsewhere: a real
// file of bounded size, read (never mapped), parsed with every length
// checked, and replaced whole.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include "platform/access.h"
#include "registry_internal.h"

namespace platform::reg::detail {
namespace {

// Layout, little-endian: "QKGV", u32 version, u32 key count; per key its
// path, u64 change count, u32 value count; per value its name, u32 type
// and data. Texts and data are a u32 length and the bytes.
constexpr char kMagic[4] = {'Q', 'K', 'G', 'V'};
constexpr uint32_t kVersion = 1;

class Reader {
 public:
  Reader(const char* p, size_t n) : p_(p), end_(p + n) {}
  bool u32(uint32_t* v) { return take(v, 4); }
  bool u64(uint64_t* v) { return take(v, 8); }
  bool text(std::string* s) {
    uint32_t n = 0;
    if (!u32(&n) || n > size_t(end_ - p_)) return false;
    s->assign(p_, n);
    p_ += n;
    return true;
  }
  bool done() const { return p_ == end_; }

 private:
  bool take(void* v, size_t n) {
    if (size_t(end_ - p_) < n) return false;
    std::memcpy(v, p_, n);  // little-endian hosts only, as the rest of the system
    p_ += n;
    return true;
  }
  const char* p_;
  const char* end_;
};

bool parse(const std::string& bytes, GroupKeys* out) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kMagic, 4) != 0) return false;
  Reader r(bytes.data() + 4, bytes.size() - 4);
  uint32_t version = 0, keys = 0;
  if (!r.u32(&version) || version != kVersion || !r.u32(&keys)) return false;
  out->clear();
  for (uint32_t k = 0; k < keys; ++k) {
    GroupKey key;
    uint32_t values = 0;
    if (!r.text(&key.path) || !r.u64(&key.changes) || !r.u32(&values)) return false;
    for (uint32_t v = 0; v < values; ++v) {
      GroupValue value;
      std::string data;
      if (!r.text(&value.name) || !r.u32(&value.type) || !r.text(&data)) return false;
      value.data.assign(data.begin(), data.end());
      key.values.push_back(std::move(value));
    }
    out->push_back(std::move(key));
  }
  return r.done();
}

// A text of the file for a log line: printable ASCII, the rest escaped,
// cut short; any account of the group chose it.
std::string printable(std::string_view text) {
  constexpr size_t kMaxShown = 160;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kMaxShown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (text.size() > kMaxShown) out += "...";
  return out;
}

// One line per ignored key or value for the life of the process, though
// the file is read again after every change. An account can fill the file
// with names, so the lines are bounded, apart from the lines of other files.
void log_ignored(const std::string& path, const std::string* name) {
  static std::mutex mu;
  static std::set<std::string>& seen = *new std::set<std::string>;
  static bool told_more = false;
  constexpr size_t kMaxLines = 64;
  std::string line = name ? "ignored value \"" + printable(*name) + "\" of " + printable(path)
                          : "ignored key " + printable(path);
  line += " in the group's file: not one the group writes";
  {
    std::lock_guard<std::mutex> lk(mu);
    if (seen.count(line)) return;
    if (seen.size() >= kMaxLines) {
      if (told_more) return;
      told_more = true;
      line = "more keys or values of the group's file ignored, without a line each";
    } else {
      seen.insert(line);
    }
  }
  std::fprintf(stderr, "registry: %s\n", line.c_str());
}

// Keeps what is on the group's list: the values root programs read from
// this file are those the group may write, whoever wrote the file. In one
// pass each: a file of the largest size holds many thousands of names.
void drop_unlisted(GroupKeys* keys) {
  GroupKeys kept;
  for (GroupKey& k : *keys) {
    if (!group_writes_key(k.path)) {
      log_ignored(k.path, nullptr);
      continue;
    }
    std::vector<GroupValue> values;
    for (GroupValue& v : k.values) {
      if (group_writes_value(k.path, v.name))
        values.push_back(std::move(v));
      else
        log_ignored(k.path, &v.name);
    }
    k.values = std::move(values);
    kept.push_back(std::move(k));
  }
  *keys = std::move(kept);
}

void put32(std::string* s, uint32_t v) { s->append(reinterpret_cast<const char*>(&v), 4); }
void put64(std::string* s, uint64_t v) { s->append(reinterpret_cast<const char*>(&v), 8); }
void put_text(std::string* s, const void* p, size_t n) {
  put32(s, uint32_t(n));
  s->append(static_cast<const char*>(p), n);
}

std::string serialise(const GroupKeys& keys) {
  std::string s(kMagic, 4);
  put32(&s, kVersion);
  put32(&s, uint32_t(keys.size()));
  for (const GroupKey& k : keys) {
    put_text(&s, k.path.data(), k.path.size());
    put64(&s, k.changes);
    put32(&s, uint32_t(k.values.size()));
    for (const GroupValue& v : k.values) {
      put_text(&s, v.name.data(), v.name.size());
      put32(&s, v.type);
      put_text(&s, v.data.data(), v.data.size());
    }
  }
  return s;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The rule of the file: mode 0660 with the group, written last by root or
// any process that held the group.
Rule file_rule() {
  Rule r;
  r.mode = 0660;
  r.group = true;
  r.any_owner = true;
  return r;
}

bool write_all(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

GroupFile::GroupFile(std::string folder) : folder_(std::move(folder)) {}

std::shared_ptr<const GroupKeys> GroupFile::read(int dirfd, bool writer, struct stat* id) {
  auto empty = std::make_shared<const GroupKeys>();
  *id = {};
  // A bad one: its next version replaces it, and a writer starts from
  // nothing.
  const Entry::State state =
      Entry(dirfd, kGroupFileName, file_rule()).settle(folder_, writer ? "replaced" : nullptr, writer);
  if (state == Entry::kMissing || state == Entry::kBad) return empty;
  // No blocking on a FIFO planted between the look and the open.
  const int fd = ::openat(dirfd, kGroupFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return empty;
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxGroupFileBytes;
  if (ok) {
    bytes.resize(size_t(st.st_size));
    size_t got = 0;
    while (ok && got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // shrunk meanwhile: what was read is checked below
      got += size_t(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  auto keys = std::make_shared<GroupKeys>();
  if (!ok || !parse(bytes, keys.get())) {
    log_once("refused " + folder_ + "/" + kGroupFileName + ": not a file of the group's values");
    return empty;
  }
  drop_unlisted(keys.get());
  *id = st;
  return keys;
}

std::shared_ptr<const GroupKeys> GroupFile::keys() {
  std::lock_guard<std::mutex> lk(mu_);
  const int dirfd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) {
    have_id_ = false;
    cache_ = std::make_shared<const GroupKeys>();
    return cache_;
  }
  struct stat now {};
  const bool exists = ::fstatat(dirfd, kGroupFileName, &now, AT_SYMLINK_NOFOLLOW) == 0;
  if (!cache_ || !exists || !have_id_ || !same_file(now, id_)) {
    cache_ = exists ? read(dirfd, false, &id_) : std::make_shared<const GroupKeys>();
    have_id_ = exists && id_.st_ino != 0;
  }
  ::close(dirfd);
  return cache_;
}

Status GroupFile::update(const std::function<bool(GroupKeys&)>& change) {
  const int dirfd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return errno == EACCES ? kAccessDenied : kRegistryIoFailed;
  // Writers take turns on the folder; an account that holds the lock for
  // ever holds up the others' writes, never their reads.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  while (::flock(dirfd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      ::close(dirfd);
      return kRegistryIoFailed;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Status result = kSuccess;
  struct stat id {};
  auto current = read(dirfd, true, &id);
  GroupKeys keys = *current;
  if (change(keys)) {
    const std::string bytes = serialise(keys);
    std::random_device rd;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, ".%08x", unsigned(rd()));
      tmp = std::string(".") + kGroupFileName + suffix;
      fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      result = errno == EACCES ? kAccessDenied : kRegistryIoFailed;
    } else {
      access::give_to_group(fd, uid_t(-1), 0660);
      bool ok = bytes.size() <= kMaxGroupFileBytes && write_all(fd, bytes) && ::fsync(fd) == 0;
      ok = ::close(fd) == 0 && ok;
      ok = ok && ::renameat(dirfd, tmp.c_str(), dirfd, kGroupFileName) == 0;
      if (!ok) {
        ::unlinkat(dirfd, tmp.c_str(), 0);
        result = kRegistryIoFailed;
      }
    }
  }
  ::close(dirfd);  // drops the lock
  std::lock_guard<std::mutex> lk(mu_);
  have_id_ = false;  // read again on the next look
  return result;
}

}  // namespace platform::reg::detail
