// What the registry stand-in's source files share: how its files and
// folders are looked at and mended, the account a root process acts as in
// another user's hive, and the file of the HKLM values the group writes.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace platform::reg::detail {

// One line on standard error; each text once per process, since a refused
// file is met again on every call that needs it.
void log_once(const std::string& text);

// ---- files and folders ----

// What an entry of the registry's folders must be: no link, a regular file
// (or a folder), owned by owner, writable by nobody mode does not let write
// it. Read bits beyond mode are only mended: they let nobody change what is
// there.
struct Rule {
  uid_t owner = 0;
  mode_t mode = 0600;
  bool group = false;  // belongs to the group of platform::access
  // The group's file belongs to whoever wrote it last: its folder (root's,
  // mode 0770 with the group) lets nobody else make a file there.
  bool any_owner = false;
};

// An entry looked at through a path-only descriptor: nothing is opened for
// reading or writing, so no lock SQLite holds on the file is dropped.
class Entry {
 public:
  enum State { kMissing, kGood, kBad, kFailed };
  Entry(int dirfd, const char* name, const Rule& rule, bool folder = false);
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  State state() const { return state_; }
  int error() const { return error_; }  // errno when kFailed
  const struct stat& stat() const { return st_; }
  // Gives a good entry the rule's group and exact mode (what a umask or an
  // earlier version left); the owner stays.
  void mend() const;
  // Why it is bad, for the log.
  const std::string& why() const { return why_; }
  // The look every caller takes: a bad entry is logged once as refused,
  // with what becomes of it (remedy, such as "replaced"; none when nothing
  // is done), and a good one is mended when mend is set. Its state.
  State settle(const std::string& folder, const char* remedy, bool mend) const;

 private:
  std::string name_;
  int fd_ = -1;
  int error_ = 0;
  State state_ = kFailed;
  struct stat st_ {};
  Rule rule_;
  std::string why_;
};

// For its lifetime the calling thread reaches files as another account
// (its file-system ids; Linux keeps them per thread): in a folder that
// account owns, a planted link or journal then leads nowhere the account
// could not go itself. Only a root process switches; elsewhere it does
// nothing.
class AsAccount {
 public:
  AsAccount(bool active, uid_t uid, gid_t gid);
  ~AsAccount();
  AsAccount(const AsAccount&) = delete;
  AsAccount& operator=(const AsAccount&) = delete;

 private:
  bool active_ = false;
  uid_t old_uid_ = 0;
  gid_t old_gid_ = 0;
};

// Name of a SQLite file layer that maps no file into memory: no shared
// WAL index and no memory-mapped reads, so a file another account may
// shrink cannot raise SIGBUS here. A database in WAL mode does not open
// through it.
const char* unmapped_vfs();

// ---- the HKLM values the group writes ----

struct GroupValue {
  std::string name;  // as first written
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

struct GroupKey {
  std::string path;  // below HKEY_LOCAL_MACHINE, folded, keys separated by '\'
  uint64_t changes = 0;
  std::vector<GroupValue> values;  // in the order first set
};

using GroupKeys = std::vector<GroupKey>;

// The list of what the group writes (kept in registry.cpp): a key path of
// the group's file (folded parts separated by '\', as the file keeps it)
// that may hold the group's values, and a value the group writes in it.
// Every account of the group may write the file directly, so a key or
// value it holds that is not on the list is ignored when the file is read,
// as a write of it through the registry is refused.
bool group_writes_key(std::string_view path);
bool group_writes_value(std::string_view path, std::string_view name);

// The group's file in its folder: read by every account of the group,
// written whole (a temporary file renamed over it) under a lock on the
// folder, so readers see one version or the next and never half of one.
class GroupFile {
 public:
  explicit GroupFile(std::string folder);
  // The keys as the file holds them now, read again only when it changed,
  // without what is not on the group's list (each logged once). A
  // missing, unreadable or refused file holds nothing.
  std::shared_ptr<const GroupKeys> keys();
  // Changes the file under the writers' lock; change returns false when
  // nothing is to be written. kAccessDenied for an account that may not
  // write it.
  Status update(const std::function<bool(GroupKeys&)>& change);
  const std::string& folder() const { return folder_; }

 private:
  std::shared_ptr<const GroupKeys> read(int dirfd, bool writer, struct stat* id);

  std::mutex mu_;
  std::string folder_;
  struct stat id_ {};
  bool have_id_ = false;
  std::shared_ptr<const GroupKeys> cache_;
};

// The group's file name in its folder, and its size limit: far above
// what the few values listed for the group need.
constexpr const char* kGroupFileName = "machine_values";
constexpr size_t kMaxGroupFileBytes = 1 << 20;

// How long a writer waits for another process's lock before it gives up.
constexpr int kBusyTimeoutMs = 5000;

}  // namespace platform::reg::detail
