#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/access.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "registry_internal.h"

namespace platform::reg {
namespace {

using detail::AsAccount;
using detail::Entry;
using detail::GroupFile;
using detail::GroupKey;
using detail::GroupKeys;
using detail::kBusyTimeoutMs;
using detail::log_once;
using detail::Rule;

// ---- the HKLM values the group writes ----

// Programs that run without root write these HKLM values themselves. They
// live in the group's file, which every account of the group may write;
// every other machine value, and so which library a class id loads, stays
// in the file only root writes. A key part "*" stands for any one key.
// Not here: what the capture APO and the session watcher have the service
// write for them (the status key, the self-learning key) and the keys the
// service creates; the service writes them as root.
struct GroupValueRule {
  std::string_view key;  // below HKEY_LOCAL_MACHINE
  std::string_view name;
};
constexpr std::string_view kCaptureFx =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\*\\FxProperties";
constexpr std::string_view kAudioEngineRecord = "SYSTEM\\CurrentControlSet\\Services\\Audiosrv";
constexpr GroupValueRule kGroupValues[] = {
    // qorvak_hivetool, which the service runs as the console user to
    // switch a capture endpoint's audio enhancement: the mark that the
    // endpoint was checked...
    {kCaptureFx, "{1D8891A5-8B7D-4C04-96E1-BC56B321E76F}"},
    // ...and the switch itself (Disable_SysFx).
    {kCaptureFx, "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5"},
    // qorvak_audiohost, the audio engine's stand-in, under the audio
    // engine's account: the record of its process, by which the service
    // notices a restarted engine.
    {kAudioEngineRecord, "ProcessId"},
    {kAudioEngineRecord, "ProcessStart"},
};

struct GroupPattern {
  std::vector<std::string> key;  // folded parts
  std::string name;              // folded
};

const std::vector<GroupPattern>& group_patterns() {
  static const std::vector<GroupPattern>& patterns = *[] {
    auto* out = new std::vector<GroupPattern>;
    for (const GroupValueRule& r : kGroupValues) {
      GroupPattern p;
      size_t i = 0;
      while (i <= r.key.size()) {
        size_t j = r.key.find('\\', i);
        if (j == std::string_view::npos) j = r.key.size();
        p.key.push_back(fold_case(r.key.substr(i, j - i)));
        i = j + 1;
      }
      p.name = fold_case(r.name);
      out->push_back(std::move(p));
    }
    return out;
  }();
  return patterns;
}

bool part_matches(const std::string& pattern, const std::string& part) {
  return pattern == "*" || pattern == part;
}

// How a key path (folded parts below HKLM) stands to a pattern's key.
bool key_is(const GroupPattern& p, const std::vector<std::string>& path) {
  if (path.size() != p.key.size()) return false;
  for (size_t i = 0; i < path.size(); ++i)
    if (!part_matches(p.key[i], path[i])) return false;
  return true;
}

bool key_holds_or_is_above(const GroupPattern& p, const std::vector<std::string>& path) {
  if (path.size() > p.key.size()) return false;
  for (size_t i = 0; i < path.size(); ++i)
    if (!part_matches(p.key[i], path[i])) return false;
  return true;
}

// A key some of whose values the group writes.
bool group_key(const std::vector<std::string>& path) {
  for (const GroupPattern& p : group_patterns())
    if (key_is(p, path)) return true;
  return false;
}

bool group_value(const std::vector<std::string>& path, const std::string& folded_name) {
  for (const GroupPattern& p : group_patterns())
    if (p.name == folded_name && key_is(p, path)) return true;
  return false;
}

// The key or one below it may hold values of the group's file.
bool group_below(const std::vector<std::string>& path) {
  for (const GroupPattern& p : group_patterns())
    if (key_holds_or_is_above(p, path)) return true;
  return false;
}

// The parts of a key path of the group's file, as the file spells them.
std::vector<std::string> file_key_parts(std::string_view path) {
  std::vector<std::string> parts;
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace

bool detail::group_writes_key(std::string_view path) { return group_key(file_key_parts(path)); }

bool detail::group_writes_value(std::string_view path, std::string_view name) {
  return group_value(file_key_parts(path), fold_case(name));
}

namespace {

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& p : path) {
    if (!out.empty()) out += '\\';
    out += p;
  }
  return out;
}

const GroupKey* group_entry(const GroupKeys& keys, const std::string& path) {
  for (const GroupKey& k : keys)
    if (k.path == path) return &k;
  return nullptr;
}

// Change counters of the group's values in a key, and in it and below.
void group_counters(const GroupKeys& keys, const std::vector<std::string>& path, uint64_t* own,
                    uint64_t* tree) {
  const std::string at = joined(path);
  *own = 0;
  *tree = 0;
  for (const GroupKey& k : keys) {
    if (k.path == at) *own += k.changes;
    if (at.empty() || k.path == at ||
        (k.path.size() > at.size() && k.path.compare(0, at.size(), at) == 0 && k.path[at.size()] == '\\'))
      *tree += k.changes;
  }
}

// ---- files ----

// Below the state root: the machine hives in a folder only root writes,
// the group's values in a folder inside it the group writes, and each
// user's hive in that user's profile folder.
constexpr const char* kRegistryFolder = "registry";
constexpr const char* kMachineFile = "machine.db";
constexpr const char* kGroupFolder = "group";
constexpr const char* kUserFile = "hkcu.db";
// Every hive in one file, as earlier versions kept them; split on first use.
constexpr const char* kOldFile = "registry.db";
constexpr const char* kMigratedFile = "registry.db.migrated";
constexpr const char* kJournals[] = {"-wal", "-shm", "-journal"};
constexpr mode_t kMachineFileMode = 0640;
constexpr mode_t kRegistryFolderMode = 0750;
constexpr mode_t kGroupFolderMode = 0770;
constexpr mode_t kUserFileMode = 0600;
// An old file larger than this is not taken in: far beyond any registry.
constexpr off_t kMaxOldFileBytes = off_t(256) << 20;

// Row ids of the machine hive's roots, and of a user hive's one root.
constexpr int64_t kLocalMachineId = 1;
constexpr int64_t kClassesRootId = 2;
constexpr int64_t kUsersId = 3;
constexpr int64_t kUserTopId = 1;

// Access rights that write a key or its values.
constexpr uint32_t kWriteRights = kSetValue | kCreateSubKey | kCreateLink | kDelete |
                                  0x00040000 /* write DAC */ | 0x00080000 /* write owner */;

// How often a waiter looks for changes made by other processes; changes of
// this process wake it at once.
constexpr auto kPollPeriod = std::chrono::milliseconds(10);

const char* const kTables =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " own_changes INTEGER NOT NULL DEFAULT 0,"
    " tree_changes INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, fold));";
const char* const kMachineRoots =
    "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES"
    " (1, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),"
    " (2, 0, 'HKEY_CLASSES_ROOT', 'HKEY_CLASSES_ROOT'),"
    " (3, 0, 'HKEY_USERS', 'HKEY_USERS');";

struct KeyObject;

// One SQLite connection to one hive file, used by one thread at a time.
struct Connection {
  sqlite3* db = nullptr;
  pid_t pid = 0;
  std::unordered_map<const char*, sqlite3_stmt*> stmts;
  // Statements stepped during the current call; reset at its end so that
  // no read snapshot outlives the call.
  std::vector<sqlite3_stmt*> active;
  bool in_read = false;  // a read transaction of the current call is open

  ~Connection() {
    for (auto& [sql, st] : stmts) sqlite3_finalize(st);
    if (db) sqlite3_close(db);
  }
};

// A hive file as this process uses it.
struct Hive {
  std::string path;
  std::string user;     // a user hive's account; empty for the machine hive
  bool writable = false;
  bool wal = false;     // the machine hive keeps a write-ahead journal
  // A root process in another account's hive: every file access as that
  // account, and no file mapped into memory.
  bool foreign = false;
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  Connection* read = nullptr;        // used under g_mu
  Connection* write = nullptr;       // used by the committing thread
  Connection* checkpoint = nullptr;  // used under checkpoint_mu
  std::mutex checkpoint_mu;
  std::atomic<int> wal_pages{0};

  ~Hive() {
    for (Connection* c : {read, write, checkpoint}) {
      if (!c) continue;
      if (c->pid != ::getpid()) {
        // The parent's, in a forked child: dropped without touching it.
        c->db = nullptr;
        c->stmts.clear();
        continue;
      }
      AsAccount as(foreign, uid, gid);
      delete c;
    }
  }
};

// The hives of one state root, as one process uses them.
struct State {
  std::string root;
  pid_t pid = 0;
  std::shared_ptr<Hive> machine;
  std::map<std::string, std::shared_ptr<Hive>> users;
  std::shared_ptr<GroupFile> group;
};

std::mutex g_mu;
State* g_state = nullptr;
uint64_t g_generation = 0;
// Never destroyed, like the waiters' condition below: a program's monitor
// threads may still close keys while the process exits.
std::unordered_map<Key, std::shared_ptr<KeyObject>>& g_handles =
    *new std::unordered_map<Key, std::shared_ptr<KeyObject>>;
Key g_next_handle = 0x1000;

// Wakes this process's change waiters: a local change or a closed handle.
std::mutex g_wake_mu;
std::condition_variable& g_wake_cv = *new std::condition_variable;
uint64_t g_wake_epoch = 0;

void wake_waiters() {
  {
    std::lock_guard<std::mutex> lk(g_wake_mu);
    ++g_wake_epoch;
  }
  g_wake_cv.notify_all();
}

struct KeyObject {
  std::shared_ptr<Hive> hive;
  int64_t id = 0;  // its row; 0 for a key that only the group's file holds
  bool hklm = false;               // a key of HKEY_LOCAL_MACHINE
  std::vector<std::string> path;   // then its folded keys below it
  bool hku = false;                // HKEY_USERS itself
  uint32_t access = 0;
  uint64_t generation = 0;
  uint64_t seen_own = 0;
  uint64_t seen_tree = 0;
  uint64_t seen_group_own = 0;
  uint64_t seen_group_tree = 0;
  std::atomic<bool> closed{false};
  bool deletion_reported = false;
};

// The state of the current root, under g_mu: made anew after the root
// changed (handles of the old one are then refused) and in a forked child.
State* current_state() {
  const std::string want = root();
  if (g_state && g_state->pid == ::getpid() && g_state->root == want) return g_state;
  delete g_state;  // its hives drop the connections a forked child inherited untouched
  g_state = new State;
  g_state->root = want;
  g_state->pid = ::getpid();
  g_state->group =
      std::make_shared<GroupFile>(want + "/" + kRegistryFolder + "/" + kGroupFolder);
  ++g_generation;
  return g_state;
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Another connection's write transaction (this process's committer, a key
// being made elsewhere) lasts well under a millisecond: wait for it in short
// steps, not in the growing sleeps of SQLite's own busy timeout, up to the
// same limit.
int busy_wait(void*, int attempt) {
  constexpr int kStepUs = 100;
  if (attempt >= kBusyTimeoutMs * 1000 / kStepUs) return 0;
  ::usleep(kStepUs);
  return 1;
}

std::string current_user_name() {
  passwd pw{};
  passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name)
    return res->pw_name;
  return std::to_string(::geteuid());
}

struct Account {
  uid_t uid;
  gid_t gid;
};

std::optional<Account> account_named(const std::string& name) {
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (name.empty() || ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res)
    return std::nullopt;
  return Account{pw.pw_uid, pw.pw_gid};
}

// ---- opening hive files ----

// Opens a connection to a hive's file (checked and made beforehand). The
// one that may write it also sets the journal up and makes the tables.
Connection* open_db(const Hive& h) {
  AsAccount as(h.foreign, h.uid, h.gid);
  auto c = std::make_unique<Connection>();
  c->pid = ::getpid();
  const int flags = (h.writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(h.path.c_str(), &c->db, flags, h.foreign ? detail::unmapped_vfs() : nullptr) !=
      SQLITE_OK)
    return nullptr;
  sqlite3_busy_handler(c->db, &busy_wait, nullptr);
  // A hive another account may write is data from elsewhere: no schema
  // code of its own runs here, and nothing of it is mapped.
  sqlite3_db_config(c->db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(c->db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  exec(c->db, "PRAGMA mmap_size=0");
  if (!h.writable) return c.release();
  if (h.wal) {
    // Switching to WAL needs a moment of exclusive access; another process
    // doing the same can make it fail once.
    bool wal = false;
    for (int attempt = 0; attempt < 50 && !wal; ++attempt) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(c->db, "PRAGMA journal_mode=WAL", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        auto mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        wal = mode && std::strcmp(mode, "wal") == 0;
      }
      sqlite3_finalize(st);
      if (!wal) ::usleep(20000);
    }
    if (!wal) return nullptr;
    // The accounts that only read the file cannot make the journal and its
    // index in root's folder: they stay when the last writer closes.
    int persist = 1;
    sqlite3_file_control(c->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  } else {
    // A user's hive keeps a rollback journal: one without a shared-memory
    // index, which root can open as that user.
    exec(c->db, "PRAGMA journal_mode=DELETE");
  }
  if (!exec(c->db, "PRAGMA synchronous=NORMAL")) return nullptr;
  if (!exec(c->db, "BEGIN IMMEDIATE")) return nullptr;
  bool made = exec(c->db, kTables);
  if (made && h.user.empty()) {
    made = exec(c->db, kMachineRoots);
  } else if (made) {
    char* sql = sqlite3_mprintf(
        "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES (1, 0, %Q, %Q);",
        h.user.c_str(), fold_case(h.user).c_str());
    made = sql && exec(c->db, sql);
    sqlite3_free(sql);
  }
  if (!made) {
    exec(c->db, "ROLLBACK");
    return nullptr;
  }
  if (!exec(c->db, "COMMIT")) return nullptr;
  return c.release();
}

// Makes a hive file that does not exist yet: private first, then given the
// mode (and group) it keeps.
bool make_file(int dirfd, const char* name, mode_t mode, bool group) {
  const int fd = ::openat(dirfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST;
  bool ok = group ? access::give_to_group(fd, uid_t(-1), mode) : ::fchmod(fd, mode) == 0;
  ::close(fd);
  return ok;
}

void remove_with_journals(int dirfd, const std::string& name) {
  ::unlinkat(dirfd, name.c_str(), 0);
  for (const char* suffix : kJournals) ::unlinkat(dirfd, (name + suffix).c_str(), 0);
}

// Looks at a hive file and its journals before SQLite opens them. Their
// owner (mine) logs and removes a bad one and, with create, makes a
// missing hive file (mode create_mode); anyone else refuses a bad one.
// With mend, good ones get the rule's exact mode and group.
Status prepare_hive_file(int dirfd, const std::string& folder, const std::string& name,
                         const Rule& rule, bool mine, bool mend, bool create, mode_t create_mode) {
  Entry::State state;
  {
    Entry e(dirfd, name.c_str(), rule);
    state = e.settle(folder, mine ? "replaced" : nullptr, mend);
    if (state == Entry::kBad) {
      if (!mine) return kRegistryIoFailed;
      remove_with_journals(dirfd, name);
      state = Entry::kMissing;
    } else if (state == Entry::kFailed) {
      return e.error() == EACCES ? kAccessDenied : kRegistryIoFailed;
    }
  }
  if (state == Entry::kMissing) {
    if (!mine || !create) return kFileNotFound;
    if (!make_file(dirfd, name.c_str(), create_mode, rule.group)) return kRegistryIoFailed;
  }
  for (const char* suffix : kJournals) {
    const std::string journal = name + suffix;
    if (Entry(dirfd, journal.c_str(), rule).settle(folder, mine ? "removed" : nullptr, mend) ==
        Entry::kBad) {
      if (!mine) return kRegistryIoFailed;
      ::unlinkat(dirfd, journal.c_str(), 0);
    }
  }
  return kSuccess;
}

// Opens (as owner, makes) a folder of the registry in parent, checked as
// rule says: a bad one is logged, and as its owner set aside and made
// anew. -1 with *why on failure.
int open_folder(int parent, const std::string& where, const char* name, const Rule& rule,
                bool mine, Status* why) {
  // Made, or set aside and made again, then opened: a few rounds at most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Entry e(parent, name, rule, true);
    const Entry::State state = e.settle(where, mine ? "set aside" : nullptr, false);
    if (state == Entry::kMissing) {
      if (!mine) {
        *why = kRegistryIoFailed;
        return -1;
      }
      if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
        *why = errno == EACCES ? kAccessDenied : kRegistryIoFailed;
        return -1;
      }
      continue;  // look at what is there now
    }
    if (state == Entry::kFailed) {
      *why = e.error() == EACCES ? kAccessDenied : kRegistryIoFailed;
      return -1;
    }
    if (state == Entry::kBad) {
      if (!mine) {
        *why = kRegistryIoFailed;
        return -1;
      }
      std::random_device rd;
      const std::string aside = std::string(name) + ".refused." + std::to_string(rd());
      if (::renameat(parent, name, parent, aside.c_str()) != 0) {
        *why = kRegistryIoFailed;
        return -1;
      }
      continue;
    }
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      *why = errno == EACCES ? kAccessDenied : kRegistryIoFailed;
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_ino != e.stat().st_ino) {
      ::close(fd);
      continue;
    }
    if (mine) access::give_to_group(fd, uid_t(-1), rule.mode);
    return fd;
  }
  *why = kRegistryIoFailed;
  return -1;
}

bool migrate(State* s, int rootfd, int regfd);

// The machine hive (HKLM, HKCR, HKU but the users' own hives), opened on
// first use. Its folder's owner (root; in a test root, its owner) writes
// it and the group's folder inside; everyone else of the group reads.
std::shared_ptr<Hive> machine_hive(State* s, Status* why) {
  if (s->machine) return s->machine;
  const uid_t me = ::geteuid();
  const int rootfd = open_root_dir_nofollow(s->root, true);
  if (rootfd < 0) {
    *why = kRegistryIoFailed;
    return nullptr;
  }
  // Whose folder it is decides who writes the machine hive: root's is
  // root's alone; a test root's belongs to whoever made it.
  struct stat rst {};
  ::fstat(rootfd, &rst);
  const uid_t owner = me == 0 ? 0 : (rst.st_uid == me ? me : 0);
  const bool mine = owner == me;
  const std::string folder = s->root + "/" + kRegistryFolder;
  const int regfd = open_folder(rootfd, s->root, kRegistryFolder,
                                Rule{owner, kRegistryFolderMode, true, false}, mine, why);
  if (regfd < 0) {
    ::close(rootfd);
    return nullptr;
  }
  *why = prepare_hive_file(regfd, folder, kMachineFile, Rule{owner, kMachineFileMode, true, false},
                           mine, mine, true, kMachineFileMode);
  if (*why == kSuccess && mine) {
    Status group_why = kSuccess;
    const int groupfd = open_folder(regfd, folder, kGroupFolder,
                                    Rule{owner, kGroupFolderMode, true, false}, true, &group_why);
    if (groupfd >= 0) ::close(groupfd);
  }
  if (*why != kSuccess) {
    if (*why == kFileNotFound) *why = kRegistryIoFailed;  // nobody made it yet
    ::close(regfd);
    ::close(rootfd);
    return nullptr;
  }
  if (!mine && ::faccessat(regfd, kMachineFile, R_OK, AT_EACCESS) != 0) {
    *why = kAccessDenied;
    ::close(regfd);
    ::close(rootfd);
    return nullptr;
  }
  auto h = std::make_shared<Hive>();
  h->path = folder + "/" + kMachineFile;
  h->writable = mine;
  h->wal = true;
  h->pid = ::getpid();
  h->read = open_db(*h);
  if (!h->read) {
    *why = kRegistryIoFailed;
    ::close(regfd);
    ::close(rootfd);
    return nullptr;
  }
  if (mine) {
    // SQLite gives the journals the file's mode; as root also its owner
    // and group, otherwise they take the caller's group.
    for (const char* suffix : kJournals)
      Entry(regfd, (std::string(kMachineFile) + suffix).c_str(), Rule{owner, kMachineFileMode, true, false})
          .settle(folder, nullptr, true);
  }
  s->machine = h;
  if (mine) migrate(s, rootfd, regfd);
  ::close(regfd);
  ::close(rootfd);
  return h;
}

// A user's own hive (HKEY_CURRENT_USER, HKEY_USERS\<account>) in the
// profile folder. The account itself writes it; so does root, as that
// account; another account reads it only if its owner let it.
std::shared_ptr<Hive> user_hive(State* s, const std::string& name, bool create, Status* why) {
  if (auto it = s->users.find(name); it != s->users.end()) return it->second;
  const uid_t me = ::geteuid();
  const bool self = name == current_user_name();
  std::optional<Account> acct = self ? Account{me, ::getegid()} : account_named(name);
  if (!acct) {
    *why = kFileNotFound;
    return nullptr;
  }
  auto h = std::make_shared<Hive>();
  h->user = name;
  h->uid = acct->uid;
  h->gid = acct->gid;
  h->pid = ::getpid();
  h->foreign = !self && me == 0;
  h->writable = self || me == 0;
  const std::string folder = s->root + "/Users/" + name;
  h->path = folder + "/" + kUserFile;
  // Root makes a profile folder for its user (paths gives it to them);
  // nobody else can in root's state root.
  const int dirfd = open_root_dir_nofollow(folder, self || (me == 0 && create));
  if (dirfd < 0) {
    if (self) log_once("no profile folder " + folder + " for HKEY_CURRENT_USER");
    *why = self ? kRegistryIoFailed : (errno == EACCES ? kAccessDenied : kFileNotFound);
    return nullptr;
  }
  {
    AsAccount as(h->foreign, h->uid, h->gid);
    // Another account's hive keeps the mode its owner chose: only a link,
    // another kind of file or another owner is refused.
    const Rule rule{h->uid, mode_t(self ? kUserFileMode : 0777), false, false};
    *why = prepare_hive_file(dirfd, folder, kUserFile, rule, h->writable, self, self || create,
                             kUserFileMode);
  }
  if (*why == kSuccess && !h->writable && ::faccessat(dirfd, kUserFile, R_OK, AT_EACCESS) != 0)
    *why = kAccessDenied;
  ::close(dirfd);
  if (*why != kSuccess) return nullptr;
  h->read = open_db(*h);
  if (!h->read) {
    *why = kRegistryIoFailed;
    return nullptr;
  }
  s->users[name] = h;
  return h;
}

// ---- statements ----

sqlite3_stmt* stmt(Connection* c, const char* sql) {
  sqlite3_stmt* st = nullptr;
  auto it = c->stmts.find(sql);
  if (it != c->stmts.end()) {
    st = it->second;
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  } else {
    if (sqlite3_prepare_v3(c->db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
      return nullptr;
    c->stmts.emplace(sql, st);
  }
  c->active.push_back(st);
  return st;
}

void reset_active(Connection* c) {
  for (sqlite3_stmt* st : c->active) sqlite3_reset(st);
  c->active.clear();
}

// Runs a cached statement without results.
bool run(Connection* c, const char* sql) {
  sqlite3_stmt* st = stmt(c, sql);
  return st && sqlite3_step(st) == SQLITE_DONE;
}

// A prepared statement with a key id bound to ?1; null on a database failure.
sqlite3_stmt* stmt_for(Connection* c, const char* sql, int64_t id) {
  sqlite3_stmt* st = stmt(c, sql);
  if (st) sqlite3_bind_int64(st, 1, id);
  return st;
}

void bind_text(sqlite3_stmt* st, int i, std::string_view s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// Starts the read transaction of a call. A connection that only reads the
// machine hive sees its journal's index without taking part in it: at the
// moment the writer rebuilds it, the first read fails and is tried again.
bool begin_read(Connection* c, bool read_only) {
  if (!read_only) return run(c, "BEGIN");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    if (run(c, "BEGIN")) {
      sqlite3_stmt* st = stmt(c, "SELECT 1 FROM keys WHERE id=1");
      const int rc = st ? sqlite3_step(st) : SQLITE_ERROR;
      if (rc == SQLITE_ROW || rc == SQLITE_DONE) return true;
      reset_active(c);
      exec(c->db, "ROLLBACK");
      const int primary = rc & 0xFF;
      if (primary != SQLITE_BUSY && primary != SQLITE_READONLY && primary != SQLITE_PROTOCOL) return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(200);
  }
}

// A write transaction that takes the write lock at once, so two processes
// never deadlock upgrading read locks.
class Transaction {
 public:
  explicit Transaction(Connection* c) : c_(c) {
    // A read left open would pin an old snapshot, and the write lock is
    // refused on one (without waiting) once another process has written.
    reset_active(c);
    if (c->in_read) {
      run(c, "COMMIT");
      reset_active(c);
      c->in_read = false;
    }
    ok_ = exec(c->db, "BEGIN IMMEDIATE");
  }
  ~Transaction() {
    if (ok_ && !done_) {
      reset_active(c_);
      exec(c_->db, "ROLLBACK");
    }
  }
  bool ok() const { return ok_; }
  bool commit() {
    done_ = true;
    reset_active(c_);
    if (exec(c_->db, "COMMIT")) return true;
    exec(c_->db, "ROLLBACK");
    return false;
  }

 private:
  Connection* c_;
  bool ok_ = false;
  bool done_ = false;
};

// ---- names and paths ----

uint32_t utf16_units(std::string_view s) { return static_cast<uint32_t>(utf8_to_utf16(s).size()); }

// UTF-16 little-endian bytes, the form wide registry data is stored in;
// terminated adds the two zero bytes of a terminating NUL.
std::vector<uint8_t> utf16le(std::string_view utf8, bool terminated) {
  std::u16string w = utf8_to_utf16(utf8);
  std::vector<uint8_t> out((w.size() + (terminated ? 1 : 0)) * 2, 0);
  for (size_t i = 0; i < w.size(); ++i) {
    out[2 * i] = static_cast<uint8_t>(w[i] & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
  }
  return out;
}

// Splits "a\b\c" into its keys. A trailing '\' is allowed; a leading one
// or an empty key in the middle is a bad path.
Status split_path(std::string_view path, std::vector<std::string_view>* parts) {
  parts->clear();
  if (path.empty()) return kSuccess;
  if (path.front() == '\\') return kBadPathname;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    if (j == i) return kBadPathname;
    std::string_view part = path.substr(i, j - i);
    if (utf16_units(part) > kMaxKeyNameUnits) return kFilenameTooLong;
    parts->push_back(part);
    i = j + 1;
  }
  return kSuccess;
}

bool key_row_exists(Connection* c, int64_t id) {
  sqlite3_stmt* st = stmt_for(c, "SELECT 1 FROM keys WHERE id=?1", id);
  if (!st) return false;
  return sqlite3_step(st) == SQLITE_ROW;
}

// Child key id, 0 when missing, -1 on a database failure.
int64_t find_child(Connection* c, int64_t parent, std::string_view name) {
  sqlite3_stmt* st = stmt_for(c, "SELECT id FROM keys WHERE parent=?1 AND fold=?2", parent);
  if (!st) return -1;
  bind_text(st, 2, fold_case(name));
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) return sqlite3_column_int64(st, 0);
  return rc == SQLITE_DONE ? 0 : -1;
}

// Parent of a key (0 for a root), -1 when the key is gone.
int64_t parent_of(Connection* c, int64_t id) {
  sqlite3_stmt* st = stmt_for(c, "SELECT parent FROM keys WHERE id=?1", id);
  if (!st) return -1;
  return sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
}

// Counts a change of key id: its own counter and the subtree counters of
// it and every key above it. One small statement per level: a recursive
// query would build a temporary table (and its page cache) on every write.
bool bump(Connection* c, int64_t id) {
  sqlite3_stmt* st = stmt_for(c, "UPDATE keys SET own_changes=own_changes+1 WHERE id=?1", id);
  if (!st) return false;
  if (sqlite3_step(st) != SQLITE_DONE) return false;
  for (int64_t cur = id; cur > 0;) {
    st = stmt_for(c, "UPDATE keys SET tree_changes=tree_changes+1 WHERE id=?1", cur);
    if (!st) return false;
    if (sqlite3_step(st) != SQLITE_DONE) return false;
    cur = parent_of(c, cur);
    if (cur < 0) return false;
  }
  return true;
}

// Walks (and with create, makes) the keys of parts below base. Inside a
// write transaction when create is set.
template <class Part>
Status walk(Connection* c, int64_t base, const std::vector<Part>& parts, bool create, int64_t* out,
            bool* created) {
  int64_t cur = base;
  if (created) *created = false;
  // Inside the write transaction the base may have gone since it was looked up.
  if (create && !key_row_exists(c, base)) return kKeyDeleted;
  for (const Part& part : parts) {
    int64_t next = find_child(c, cur, part);
    if (next < 0) return kRegistryIoFailed;
    if (next == 0) {
      if (!create) return kFileNotFound;
      sqlite3_stmt* st =
          stmt_for(c, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)", cur);
      if (!st) return kRegistryIoFailed;
      bind_text(st, 2, part);
      bind_text(st, 3, fold_case(part));
      if (sqlite3_step(st) != SQLITE_DONE) return kRegistryIoFailed;
      next = sqlite3_last_insert_rowid(c->db);
      if (!bump(c, cur)) return kRegistryIoFailed;
      if (created) *created = true;
    }
    cur = next;
  }
  *out = cur;
  return kSuccess;
}

// HKEY_CURRENT_CONFIG: a link to this key of HKLM, made on first use by
// those who may.
const std::vector<std::string_view> kCurrentConfigParts = {"SYSTEM", "CurrentControlSet",
                                                           "Hardware Profiles", "Current"};

Status current_config_row(Connection* c, bool may_create, int64_t* id) {
  if (walk(c, kLocalMachineId, kCurrentConfigParts, false, id, nullptr) == kSuccess) return kSuccess;
  if (!may_create) return kFileNotFound;
  Transaction tx(c);
  if (!tx.ok()) return kRegistryIoFailed;
  Status s = walk(c, kLocalMachineId, kCurrentConfigParts, true, id, nullptr);
  if (s != kSuccess) return s;
  return tx.commit() ? kSuccess : kRegistryIoFailed;
}

bool is_root(Key k) { return k >= kClassesRoot && k <= kCurrentConfig && k != 0x80000004; }

bool read_counters(Connection* c, int64_t id, uint64_t* own, uint64_t* tree) {
  sqlite3_stmt* st = stmt_for(c, "SELECT own_changes, tree_changes FROM keys WHERE id=?1", id);
  if (!st) return false;
  if (sqlite3_step(st) != SQLITE_ROW) return false;
  *own = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
  *tree = static_cast<uint64_t>(sqlite3_column_int64(st, 1));
  return true;
}

// ---- one registry call ----

// What a call works on: a key of a hive.
struct Target {
  std::shared_ptr<Hive> hive;
  int64_t id = 0;  // 0: a key only the group's file holds; -1: HKCC, looked up on entry
  bool hklm = false;
  std::vector<std::string> path;  // with hklm: the folded keys below HKLM
  bool hku = false;
};

// The hive and key of a predefined root.
Status root_target(State* s, Key root, Target* t) {
  Status why = kSuccess;
  *t = Target{};
  switch (root) {
    case kLocalMachine:
    case kClassesRoot:
    case kUsers:
    case kCurrentConfig:
      t->hive = machine_hive(s, &why);
      if (!t->hive) return why;
      t->id = root == kLocalMachine  ? kLocalMachineId
              : root == kClassesRoot ? kClassesRootId
              : root == kUsers       ? kUsersId
                                     : -1;
      t->hklm = root == kLocalMachine || root == kCurrentConfig;
      t->hku = root == kUsers;
      if (root == kCurrentConfig)
        for (std::string_view p : kCurrentConfigParts) t->path.push_back(fold_case(p));
      return kSuccess;
    case kCurrentUser:
      t->hive = user_hive(s, current_user_name(), true, &why);
      if (!t->hive) return why;
      t->id = kUserTopId;
      return kSuccess;
    default:
      return kInvalidHandle;
  }
}

// One registry call: the process lock, the state of the root, and one read
// transaction on the hive it works in (one lock of the shared index instead
// of one per query); the statements it used are reset at its end.
class Call {
 public:
  Call() : lk_(g_mu), state_(current_state()) {}
  ~Call() { leave(); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  State* state() const { return state_; }

  // Works in hive h from here on.
  Status enter(const std::shared_ptr<Hive>& h) {
    if (hive_ == h) return c ? kSuccess : kRegistryIoFailed;
    leave();
    hive_ = h;
    as_.emplace(h->foreign, h->uid, h->gid);
    if (!h->read) h->read = open_db(*h);
    c = h->read;
    if (!c) return kRegistryIoFailed;
    c->in_read = begin_read(c, !h->writable);
    return kSuccess;
  }

  // Resolves k, checking the access a handle was opened with, and enters
  // its hive.
  Status key(Key k, uint32_t need, Target* t) {
    if (is_root(k)) {
      Status s = root_target(state_, k, t);
      if (s == kSuccess) s = enter(t->hive);
      if (s == kSuccess && t->id < 0) s = current_config_row(c, t->hive->writable, &t->id);
      return s;
    }
    auto it = g_handles.find(k);
    if (it == g_handles.end() || it->second->generation != g_generation) return kInvalidHandle;
    const KeyObject& o = *it->second;
    if ((o.access & need) != need) return kAccessDenied;
    *t = Target{o.hive, o.id, o.hklm, o.path, o.hku};
    Status s = enter(t->hive);
    if (s != kSuccess) return s;
    if (t->id > 0) return key_row_exists(c, t->id) ? kSuccess : kKeyDeleted;
    // A key of the group's file alone lives as long as its entry there.
    return group_entry(*state_->group->keys(), joined(t->path)) ? kSuccess : kKeyDeleted;
  }

  Connection* c = nullptr;

 private:
  void leave() {
    if (c) {
      reset_active(c);
      if (c->in_read) {
        if (!run(c, "COMMIT")) exec(c->db, "ROLLBACK");
        reset_active(c);
        c->in_read = false;
      }
    }
    c = nullptr;
    as_.reset();
    hive_.reset();
  }

  std::unique_lock<std::mutex> lk_;
  State* state_;
  std::shared_ptr<Hive> hive_;
  std::optional<AsAccount> as_;
};

// Below HKEY_USERS a key named after an account is that account's own
// hive: base moves there and the name leaves parts.
Status route_users(Call& call, Target* base, std::vector<std::string_view>* parts, bool create) {
  if (!base->hku || parts->empty()) return kSuccess;
  const std::string name((*parts)[0]);
  if (name != current_user_name() && !account_named(name)) return kSuccess;
  Status why = kSuccess;
  auto h = user_hive(call.state(), name, create, &why);
  if (!h) return why;
  *base = Target{};
  base->hive = h;
  base->id = kUserTopId;
  parts->erase(parts->begin());
  return call.enter(h);
}

Key new_handle(Call& call, const Target& t, uint32_t access) {
  auto obj = std::make_shared<KeyObject>();
  obj->hive = t.hive;
  obj->id = t.id;
  obj->hklm = t.hklm;
  obj->path = t.path;
  obj->hku = t.hku;
  obj->access = access;
  obj->generation = g_generation;
  if (t.id > 0) read_counters(call.c, t.id, &obj->seen_own, &obj->seen_tree);
  if (t.hklm && group_below(t.path))
    group_counters(*call.state()->group->keys(), t.path, &obj->seen_group_own, &obj->seen_group_tree);
  Key k = g_next_handle;
  g_next_handle += 4;
  g_handles.emplace(k, std::move(obj));
  return k;
}

const detail::GroupValue* group_value_in(const GroupKey& k, std::string_view name) {
  const std::string folded = fold_case(name);
  for (const detail::GroupValue& v : k.values)
    if (fold_case(v.name) == folded) return &v;
  return nullptr;
}

Status open_or_create(Key parent, std::string_view sub_key, uint32_t access, Key* out,
                      uint32_t* disposition, bool create) {
  if (!out) return kInvalidParameter;
  *out = kNullKey;
  std::vector<std::string_view> parts;
  Status s = split_path(sub_key, &parts);
  if (s != kSuccess) return s;
  Target t;
  std::shared_ptr<GroupFile> group;  // set when the key is to be made in the group's file
  {
    Call call;
    s = call.key(parent, 0, &t);
    if (s == kSuccess) s = route_users(call, &t, &parts, create);
    if (s != kSuccess) return s;
    const int64_t base = t.id;
    if (t.hklm)
      for (std::string_view p : parts) t.path.push_back(fold_case(p));
    if (!parts.empty()) t.hku = false;  // a key below HKEY_USERS, not it
    const bool listed = t.hklm && group_key(t.path);
    Hive& h = *t.hive;
    Connection* c = call.c;
    int64_t id = 0;
    // Below a key of the group's file alone, the walk starts at HKLM.
    s = base > 0 ? walk(c, base, parts, false, &id, nullptr)
                 : walk(c, kLocalMachineId, t.path, false, &id, nullptr);
    bool created = false;
    bool make = s == kFileNotFound && create;
    if (s == kFileNotFound && listed && group_entry(*call.state()->group->keys(), joined(t.path))) {
      // A key of the group's file alone: those who may write the machine
      // hive give it its row there.
      if (h.writable && base > 0) {
        make = true;
      } else {
        s = kSuccess;
        make = false;
      }
    }
    if (make) {
      if (h.writable && base > 0) {
        Transaction tx(c);
        if (!tx.ok()) return kRegistryIoFailed;
        s = walk(c, base, parts, true, &id, &created);
        if (s != kSuccess) return s;
        if (!tx.commit()) return kRegistryIoFailed;
        wake_waiters();
        if (!create) created = false;
      } else if (listed) {
        group = call.state()->group;
      } else {
        return kAccessDenied;
      }
    }
    if (!group) {
      if (s != kSuccess) return s;
      // Writing a key of a hive the caller may not write: only the group's
      // values of it.
      if ((access & kWriteRights) && !h.writable && !listed) return kAccessDenied;
      if (disposition) *disposition = created ? kCreatedNewKey : kOpenedExistingKey;
      t.id = id;
      *out = new_handle(call, t, access);
      return kSuccess;
    }
  }
  // Made by an account that may not write the machine hive: the key lives
  // in the group's file alone, where its values go.
  const std::string at = joined(t.path);
  bool made = false;
  s = group->update([&](GroupKeys& keys) {
    if (group_entry(keys, at)) return false;
    GroupKey k;
    k.path = at;
    k.changes = 1;
    keys.push_back(std::move(k));
    made = true;
    return true;
  });
  if (s != kSuccess) return s;
  if (made) wake_waiters();
  Call call;
  if (call.state()->group != group) return kKeyDeleted;  // the state root changed meanwhile
  s = call.enter(t.hive);
  if (s != kSuccess) return s;
  t.id = 0;
  if (disposition) *disposition = made ? kCreatedNewKey : kOpenedExistingKey;
  *out = new_handle(call, t, access);
  return kSuccess;
}

// Removes key id, its values and every key below it, deepest first.
bool remove_subtree(Connection* c, int64_t id) {
  static const char* const kDeletes[] = {
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL"
      " SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id)"
      " DELETE FROM vals WHERE key IN sub",
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL"
      " SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id)"
      " DELETE FROM keys WHERE id IN sub",
  };
  for (const char* sql : kDeletes) {
    sqlite3_stmt* st = stmt_for(c, sql, id);
    if (!st || sqlite3_step(st) != SQLITE_DONE) return false;
  }
  return true;
}

// Names of the direct sub keys of HKEY_USERS: the machine hive's and the
// accounts that have a hive of their own, in the registry's order.
std::vector<std::string> users_key_names(Call& call) {
  std::vector<std::string> names;
  if (sqlite3_stmt* st = stmt_for(call.c, "SELECT name FROM keys WHERE parent=?1", kUsersId))
    while (sqlite3_step(st) == SQLITE_ROW)
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                         size_t(sqlite3_column_bytes(st, 0)));
  const std::string folder = call.state()->root + "/Users";
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), (name + "/" + kUserFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode) && (name == current_user_name() || account_named(name)))
        names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return fold_case(a) < fold_case(b);
  });
  names.erase(std::unique(names.begin(), names.end(),
                          [](const std::string& a, const std::string& b) {
                            return fold_case(a) == fold_case(b);
                          }),
              names.end());
  return names;
}

// ---- value writes ----

// A value write waiting to be committed.
struct ValueWrite {
  Key key;
  std::string_view name;
  uint32_t type;
  const void* data;
  uint32_t size;
  Status result = kRegistryIoFailed;
  bool done = false;
  std::shared_ptr<Hive> hive{};
  int64_t id = 0;
};

// Value writes of concurrent callers are committed together: the thread
// that finds no commit under way takes every write waiting and commits them
// in one transaction per hive, while those arriving meanwhile queue for the
// next. One transaction costs about as much as one write, so with several
// writers a write waits for at most the commit under way and its own,
// instead of for every writer ahead of it one by one.
std::mutex g_batch_mu;
std::condition_variable g_batch_cv;
std::vector<ValueWrite*> g_batch;
bool g_committing = false;
pid_t g_batch_pid = 0;  // a forked child starts with no commit under way

// WAL pages written by value writes since the last checkpoint. The writing
// connection does not checkpoint after its own commits, where the copy and
// its flushes would hold up every write queued for the next batch: the
// thread whose batch crossed this many pages checkpoints on a connection
// of its own once its batch is answered, while others write on.
constexpr int kCheckpointPages = 500;

int note_wal_pages(void* hive, sqlite3*, const char*, int pages) {
  static_cast<Hive*>(hive)->wal_pages.store(pages, std::memory_order_relaxed);
  return SQLITE_OK;
}

void checkpoint_if_due(Hive& h) {
  if (h.wal_pages.load(std::memory_order_relaxed) < kCheckpointPages) return;
  std::unique_lock<std::mutex> lk(h.checkpoint_mu, std::try_to_lock);
  if (!lk.owns_lock()) return;  // one checkpoint at a time; others skip theirs
  if (!h.checkpoint) h.checkpoint = open_db(h);
  if (!h.checkpoint) return;
  // Passive: readers and writers of every process go on meanwhile.
  if (sqlite3_wal_checkpoint_v2(h.checkpoint->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                nullptr) == SQLITE_OK)
    h.wal_pages.store(0, std::memory_order_relaxed);
}

// The hive and key row a value write goes to (the row's existence is
// checked inside the write transaction); -1 for HKEY_CURRENT_CONFIG, looked
// up on the writing connection.
Status write_target(State* s, ValueWrite* w) {
  if (is_root(w->key)) {
    Target t;
    Status st = root_target(s, w->key, &t);
    if (st != kSuccess) return st;
    if (!t.hive->writable) return kAccessDenied;
    w->hive = t.hive;
    w->id = t.id;
    return kSuccess;
  }
  auto it = g_handles.find(w->key);
  if (it == g_handles.end() || it->second->generation != g_generation) return kInvalidHandle;
  const KeyObject& o = *it->second;
  if ((o.access & kSetValue) != kSetValue) return kAccessDenied;
  if (!o.hive->writable || o.id <= 0) return kAccessDenied;
  w->hive = o.hive;
  w->id = o.id;
  return kSuccess;
}

// The committing thread's own connection to a hive: a commit does not
// hold g_mu, so other threads' opens and reads go on meanwhile.
Connection* writer(Hive& h) {
  if (!h.write) {
    h.write = open_db(h);
    // In place of SQLite's checkpoint after the commit (see checkpoint_if_due).
    if (h.write && h.wal) sqlite3_wal_hook(h.write->db, &note_wal_pages, &h);
  }
  return h.write;
}

// Answers writes of a batch: their callers go on at once, while the
// committing thread may still commit other hives.
void release(const std::vector<ValueWrite*>& writes) {
  {
    std::lock_guard<std::mutex> lk(g_batch_mu);
    for (ValueWrite* w : writes) w->done = true;
  }
  g_batch_cv.notify_all();
}

// Commits a batch of value writes, one transaction per hive, sets each
// one's result and answers it (a write is not touched once answered). A
// database failure fails every write of its hive (none is kept). The
// machine hive goes first: a user's hive syncs its journal on every
// commit, which the machine hive's writers need not wait for. The hives
// written, for their checkpoints.
std::vector<std::shared_ptr<Hive>> commit_batch(const std::vector<ValueWrite*>& batch) {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    State* s = current_state();
    for (ValueWrite* w : batch) w->result = write_target(s, w);
  }
  std::vector<std::shared_ptr<Hive>> hives;
  std::vector<ValueWrite*> refused;
  for (ValueWrite* w : batch) {
    if (w->result != kSuccess)
      refused.push_back(w);
    else if (std::find(hives.begin(), hives.end(), w->hive) == hives.end())
      hives.push_back(w->hive);
  }
  std::stable_partition(hives.begin(), hives.end(), [](const std::shared_ptr<Hive>& h) { return h->wal; });
  std::vector<std::vector<ValueWrite*>> per_hive(hives.size());
  for (ValueWrite* w : batch)
    if (w->result == kSuccess)
      per_hive[size_t(std::find(hives.begin(), hives.end(), w->hive) - hives.begin())].push_back(w);
  release(refused);
  for (size_t n = 0; n < hives.size(); ++n) {
    Hive& h = *hives[n];
    const std::vector<ValueWrite*>& writes = per_hive[n];
    AsAccount as(h.foreign, h.uid, h.gid);
    Connection* c = writer(h);
    if (!c) {
      for (ValueWrite* w : writes) w->result = kRegistryIoFailed;
      release(writes);
      continue;
    }
    for (ValueWrite* w : writes)
      if (w->id < 0) w->result = current_config_row(c, true, &w->id);
    bool kept = false;
    {
      Transaction tx(c);
      bool failed = !tx.ok();
      for (size_t i = 0; i < writes.size() && !failed; ++i) {
        ValueWrite* w = writes[i];
        if (w->result != kSuccess) continue;
        if (!key_row_exists(c, w->id)) {
          w->result = kKeyDeleted;
          continue;
        }
        sqlite3_stmt* st = stmt_for(c,
                                    "INSERT INTO vals(key, name, fold, type, data)"
                                    " VALUES(?1, ?2, ?3, ?4, ?5)"
                                    " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type,"
                                    " data=excluded.data",
                                    w->id);
        if (!st) {
          failed = true;
          break;
        }
        bind_text(st, 2, w->name);
        bind_text(st, 3, fold_case(w->name));
        sqlite3_bind_int64(st, 4, w->type);
        sqlite3_bind_blob(st, 5, w->size ? w->data : "", static_cast<int>(w->size), SQLITE_TRANSIENT);
        failed = sqlite3_step(st) != SQLITE_DONE || !bump(c, w->id);
        kept = true;
      }
      if (failed || (kept && !tx.commit())) {
        for (ValueWrite* w : writes)
          if (w->result == kSuccess) w->result = kRegistryIoFailed;
        kept = false;
      }
    }
    reset_active(c);
    // Waiters see the change before its writer goes on.
    if (kept) wake_waiters();
    release(writes);
  }
  return hives;
}

// Sets a value of the group's file in the key at path.
Status group_set(GroupFile& group, const std::string& path, std::string_view name, uint32_t type,
                 const void* data, uint32_t size) {
  Status s = group.update([&](GroupKeys& keys) {
    auto it = std::find_if(keys.begin(), keys.end(), [&](const GroupKey& k) { return k.path == path; });
    if (it == keys.end()) {
      keys.emplace_back();
      it = keys.end() - 1;
      it->path = path;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    const std::string folded = fold_case(name);
    auto v = std::find_if(it->values.begin(), it->values.end(),
                          [&](const detail::GroupValue& g) { return fold_case(g.name) == folded; });
    if (v == it->values.end()) {
      it->values.emplace_back();
      v = it->values.end() - 1;
      v->name = std::string(name);
    }
    v->type = type;
    v->data.assign(bytes, bytes + size);
    ++it->changes;
    return true;
  });
  if (s == kSuccess) wake_waiters();
  return s;
}

// Where a value write goes: the group's file (*group set, with the key's
// path) or the hive's batch.
Status route_write(Key key, std::string_view name, std::shared_ptr<GroupFile>* group,
                   std::string* path) {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    State* s = current_state();
    if (is_root(key)) {
      // No predefined root holds a value of the group's.
      Target t;
      Status st = root_target(s, key, &t);
      if (st != kSuccess) return st;
      return t.hive->writable ? kSuccess : kAccessDenied;
    }
    auto it = g_handles.find(key);
    if (it == g_handles.end() || it->second->generation != g_generation) return kInvalidHandle;
    const KeyObject& o = *it->second;
    if ((o.access & kSetValue) != kSetValue) return kAccessDenied;
    if (!o.hklm || !group_value(o.path, fold_case(name)))
      return o.hive->writable && o.id > 0 ? kSuccess : kAccessDenied;
  }
  // The key must still be there.
  Call call;
  Target t;
  Status s = call.key(key, kSetValue, &t);
  if (s != kSuccess) return s;
  *group = call.state()->group;
  *path = joined(t.path);
  return kSuccess;
}

Status write_value(Key key, std::string_view name, uint32_t type, const void* data,
                   uint32_t size) {
  if (!data && size != 0) return kInvalidParameter;
  if (utf16_units(name) > kMaxValueNameUnits) return kInvalidParameter;
  std::shared_ptr<GroupFile> group;
  std::string path;
  Status routed = route_write(key, name, &group, &path);
  if (routed != kSuccess) return routed;
  if (group) return group_set(*group, path, name, type, data, size);
  ValueWrite w{key, name, type, data, size};
  std::unique_lock<std::mutex> lk(g_batch_mu);
  if (g_batch_pid != ::getpid()) {
    g_batch_pid = ::getpid();
    g_batch.clear();
    g_committing = false;
  }
  g_batch.push_back(&w);
  g_batch_cv.wait(lk, [&] { return w.done || !g_committing; });
  if (w.done) return w.result;
  // This thread commits the writes waiting now, its own among them.
  g_committing = true;
  std::vector<ValueWrite*> batch;
  batch.swap(g_batch);
  lk.unlock();
  // Answers every write of the batch, this thread's own among them.
  std::vector<std::shared_ptr<Hive>> hives = commit_batch(batch);
  lk.lock();
  g_committing = false;
  lk.unlock();
  g_batch_cv.notify_all();
  for (const std::shared_ptr<Hive>& h : hives)
    if (h->wal) checkpoint_if_due(*h);
  return w.result;
}

// ---- taking in the file of earlier versions ----

struct OldValue {
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

struct OldKey {
  std::string name;
  std::vector<OldValue> values;
  std::vector<OldKey> keys;
};

// The keys are a tree of rows; the depth bound ends a loop a damaged file
// could hold.
bool read_old_key(sqlite3* db, int64_t id, OldKey* out, int depth) {
  if (depth > 512) return false;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY rowid", -1, &st,
                         nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_int64(st, 1, id);
  while (sqlite3_step(st) == SQLITE_ROW) {
    OldValue v;
    v.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                  size_t(sqlite3_column_bytes(st, 0)));
    v.type = uint32_t(sqlite3_column_int64(st, 1));
    auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 2));
    v.data.assign(p, p + sqlite3_column_bytes(st, 2));
    out->values.push_back(std::move(v));
  }
  sqlite3_finalize(st);
  std::vector<std::pair<int64_t, std::string>> children;
  if (sqlite3_prepare_v2(db, "SELECT id, name FROM keys WHERE parent=?1 ORDER BY id", -1, &st, nullptr) !=
      SQLITE_OK)
    return false;
  sqlite3_bind_int64(st, 1, id);
  while (sqlite3_step(st) == SQLITE_ROW)
    children.emplace_back(sqlite3_column_int64(st, 0),
                          std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                                      size_t(sqlite3_column_bytes(st, 1))));
  sqlite3_finalize(st);
  for (auto& [child, name] : children) {
    OldKey k;
    k.name = name;
    if (!read_old_key(db, child, &k, depth + 1)) return false;
    out->keys.push_back(std::move(k));
  }
  return true;
}

// Puts an old key's values and keys below row id of a hive, inside a
// write transaction; what the hive holds already stays. path: the key's
// folded path below HKLM, whose values of the group's file go to group.
bool import_key(Connection* c, int64_t id, const OldKey& k, const std::vector<std::string>* path,
                GroupKeys* group) {
  for (const OldValue& v : k.values) {
    if (path && group_value(*path, fold_case(v.name))) {
      const std::string at = joined(*path);
      auto it = std::find_if(group->begin(), group->end(), [&](const GroupKey& g) { return g.path == at; });
      if (it == group->end()) {
        group->emplace_back();
        it = group->end() - 1;
        it->path = at;
        it->changes = 1;
      }
      if (!group_value_in(*it, v.name)) it->values.push_back({v.name, v.type, v.data});
      continue;
    }
    sqlite3_stmt* st = stmt_for(c,
                                "INSERT OR IGNORE INTO vals(key, name, fold, type, data)"
                                " VALUES(?1, ?2, ?3, ?4, ?5)",
                                id);
    if (!st) return false;
    bind_text(st, 2, v.name);
    bind_text(st, 3, fold_case(v.name));
    sqlite3_bind_int64(st, 4, v.type);
    sqlite3_bind_blob(st, 5, v.data.empty() ? "" : static_cast<const void*>(v.data.data()),
                      int(v.data.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) return false;
  }
  for (const OldKey& child : k.keys) {
    int64_t cid = 0;
    const std::vector<std::string_view> one{child.name};
    if (walk(c, id, one, true, &cid, nullptr) != kSuccess) return false;
    std::vector<std::string> below;
    if (path) {
      below = *path;
      below.push_back(fold_case(child.name));
    }
    if (!import_key(c, cid, child, path ? &below : nullptr, group)) return false;
  }
  return true;
}

bool import_into(Hive& h, int64_t id, const OldKey& k, const std::vector<std::string>* path,
                 GroupKeys* group) {
  AsAccount as(h.foreign, h.uid, h.gid);
  Connection* c = h.read;
  Transaction tx(c);
  return tx.ok() && import_key(c, id, k, path, group) && tx.commit();
}

// Copies a file of the old registry into the private folder tofd.
bool copy_old(int fromfd, const std::string& name, int tofd, bool required) {
  const int in = ::openat(fromfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return !required && errno == ENOENT;
  struct stat st {};
  bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxOldFileBytes;
  const int out = ok ? ::openat(tofd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
  ok = ok && out >= 0;
  char buf[65536];
  off_t total = 0;
  while (ok) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    total += n;
    ok = total <= kMaxOldFileBytes && ::write(out, buf, size_t(n)) == n;
  }
  if (out >= 0) ::close(out);
  ::close(in);
  return ok;
}

void remove_folder(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    for (const char* file : {kOldFile, "registry.db-wal", "registry.db-shm", "registry.db-journal"})
      ::unlinkat(fd, file, 0);
    ::close(fd);
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Splits the one file of earlier versions (every hive, written by the whole
// group) into the machine hive, the group's file and the users' own hives,
// then keeps it, whole, as kMigratedFile in the registry folder, which only
// root reads. Whatever cannot be taken in is logged and stays in that copy.
// The file is read from a private copy: SQLite would act on journals beside
// the original that any account of the group could have written.
bool migrate(State* s, int rootfd, int regfd) {
  const uid_t me = ::geteuid();
  const std::string old = s->root + "/" + kOldFile;
  const std::string folder = s->root + "/" + kRegistryFolder;
  const Rule rule{me, 0660, true, false};
  switch (Entry(rootfd, kOldFile, rule).settle(s->root, "not taken in", false)) {
    case Entry::kMissing:
      return true;
    case Entry::kGood:
      break;
    case Entry::kBad:
      return false;
    case Entry::kFailed:
      log_once("could not look at " + old + "; not taken in");
      return false;
  }
  // One process takes it in; the others find it gone.
  if (::flock(regfd, LOCK_EX) != 0) return false;
  bool done = false;
  std::random_device rd;
  const std::string work = ".migrating." + std::to_string(rd());
  int workfd = -1;
  OldKey hklm, hkcr, hku;
  sqlite3* db = nullptr;
  do {
    if (Entry(rootfd, kOldFile, rule).state() != Entry::kGood) {
      done = true;  // taken in meanwhile
      break;
    }
    if (::mkdirat(regfd, work.c_str(), 0700) != 0) break;
    workfd = ::openat(regfd, work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (workfd < 0) break;
    const std::string wal = std::string(kOldFile) + "-wal";
    if (Entry(rootfd, wal.c_str(), rule).state() == Entry::kBad) {
      log_once("refused " + old + "-wal; " + old + " not taken in");
      break;
    }
    if (!copy_old(rootfd, kOldFile, workfd, true) || !copy_old(rootfd, wal, workfd, false)) {
      log_once("could not copy " + old + "; not taken in");
      break;
    }
    const std::string copy = folder + "/" + work + "/" + kOldFile;
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK)
      break;
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    if (!read_old_key(db, kLocalMachineId, &hklm, 0) || !read_old_key(db, kClassesRootId, &hkcr, 0) ||
        !read_old_key(db, kUsersId, &hku, 0)) {
      log_once("could not read " + old + "; not taken in");
      break;
    }
    // Closing the last connection folds the journal into the copy.
    sqlite3_close(db);
    db = nullptr;
    done = true;
  } while (false);
  if (db) sqlite3_close(db);
  if (!done || workfd < 0) {
    if (workfd >= 0) ::close(workfd);
    remove_folder(regfd, work);
    ::flock(regfd, LOCK_UN);
    return false;
  }

  bool whole = true;
  GroupKeys group;
  OldKey machine_users;  // HKEY_USERS keys that are no account's own hive
  std::vector<const OldKey*> user_keys;
  for (const OldKey& k : hku.keys) {
    if (k.name == current_user_name() || account_named(k.name))
      user_keys.push_back(&k);
    else
      machine_users.keys.push_back(k);
  }
  machine_users.values = hku.values;
  const std::vector<std::string> top;
  Hive& m = *s->machine;
  if (!import_into(m, kLocalMachineId, hklm, &top, &group) ||
      !import_into(m, kClassesRootId, hkcr, nullptr, nullptr) ||
      !import_into(m, kUsersId, machine_users, nullptr, nullptr)) {
    log_once("could not take the machine keys of " + old + " in");
    whole = false;
  }
  if (!group.empty()) {
    const Status gs = s->group->update([&](GroupKeys& keys) {
      for (GroupKey& from : group) {
        auto it = std::find_if(keys.begin(), keys.end(), [&](const GroupKey& k) { return k.path == from.path; });
        if (it == keys.end()) {
          keys.push_back(from);
          continue;
        }
        for (detail::GroupValue& v : from.values)
          if (!group_value_in(*it, v.name)) it->values.push_back(v);
        ++it->changes;
      }
      return true;
    });
    if (gs != kSuccess) {
      log_once("could not take the group's values of " + old + " in");
      whole = false;
    }
  }
  for (const OldKey* k : user_keys) {
    Status why = kSuccess;
    auto h = user_hive(s, k->name, true, &why);
    if (!h || !import_into(*h, kUserTopId, *k, nullptr, nullptr)) {
      log_once("could not take the keys of " + k->name + " in " + old + " in");
      whole = false;
    }
  }
  // The copy, journal folded in, stays for root alone; the original and
  // its journals go.
  ::renameat(workfd, kOldFile, regfd, kMigratedFile);
  ::fchmodat(regfd, kMigratedFile, 0600, 0);
  ::close(workfd);
  remove_folder(regfd, work);
  remove_with_journals(rootfd, kOldFile);
  log_once("moved the keys of " + old + " into " + folder + " and the users' profile folders" +
           (whole ? "" : " (not all: the rest stays in " + folder + "/" + kMigratedFile + ")"));
  ::flock(regfd, LOCK_UN);
  return whole;
}

}  // namespace

Status open_key(Key parent, std::string_view sub_key, uint32_t access, Key* out) {
  return open_or_create(parent, sub_key, access, out, nullptr, false);
}

Status create_key(Key parent, std::string_view sub_key, uint32_t access, Key* out,
                  uint32_t* disposition) {
  return open_or_create(parent, sub_key, access, out, disposition, true);
}

Status close_key(Key key) {
  if (is_root(key)) return kSuccess;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_handles.find(key);
    if (it == g_handles.end()) return kInvalidHandle;
    it->second->closed = true;
    g_handles.erase(it);
  }
  wake_waiters();
  return kSuccess;
}

Status query_value(Key key, std::string_view name, uint32_t* type, void* data, uint32_t* size) {
  if (data && !size) return kInvalidParameter;
  Call call;
  Target t;
  Status s = call.key(key, kQueryValue, &t);
  if (s != kSuccess) return s;
  uint32_t vtype = 0;
  const void* blob = nullptr;
  uint32_t n = 0;
  std::shared_ptr<const GroupKeys> keys;  // keeps the group's value alive
  if (t.hklm && group_value(t.path, fold_case(name))) {
    keys = call.state()->group->keys();
    const GroupKey* k = group_entry(*keys, joined(t.path));
    const detail::GroupValue* v = k ? group_value_in(*k, name) : nullptr;
    if (!v) return kFileNotFound;
    vtype = v->type;
    blob = v->data.data();
    n = uint32_t(v->data.size());
  } else {
    if (t.id <= 0) return kFileNotFound;
    sqlite3_stmt* st = stmt_for(call.c, "SELECT type, data FROM vals WHERE key=?1 AND fold=?2", t.id);
    if (!st) return kRegistryIoFailed;
    bind_text(st, 2, fold_case(name));
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return kFileNotFound;
    if (rc != SQLITE_ROW) return kRegistryIoFailed;
    vtype = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
    blob = sqlite3_column_blob(st, 1);
    n = static_cast<uint32_t>(sqlite3_column_bytes(st, 1));
  }
  if (type) *type = vtype;
  if (!size) return kSuccess;
  uint32_t room = *size;
  *size = n;
  if (!data) return kSuccess;
  if (room < n) return kMoreData;
  if (n) std::memcpy(data, blob, n);
  return kSuccess;
}

Status get_value(Key key, std::string_view name, uint32_t* type, std::vector<uint8_t>* data) {
  uint32_t size = 0;
  uint32_t t = kNone;
  Status s = query_value(key, name, &t, nullptr, &size);
  // Another process may grow the value between the two queries.
  for (int attempt = 0; s == kSuccess && attempt < 8; ++attempt) {
    std::vector<uint8_t> buf(size);
    uint32_t got = size;
    s = query_value(key, name, &t, buf.data(), &got);
    if (s == kMoreData) {
      size = got;
      s = kSuccess;
      continue;
    }
    if (s != kSuccess) break;
    buf.resize(got);
    if (data) *data = std::move(buf);
    if (type) *type = t;
    return kSuccess;
  }
  return s == kSuccess ? kMoreData : s;
}

Status set_value(Key key, std::string_view name, uint32_t type, const void* data, uint32_t size) {
  return write_value(key, name, type, data, size);
}

Status set_value_narrow(Key key, std::string_view name, uint32_t type, const void* data,
                        uint32_t size) {
  if (!data && size != 0) return kInvalidParameter;
  if (type != kSz && type != kExpandSz && type != kMultiSz)
    return write_value(key, name, type, data, size);
  std::vector<uint8_t> bytes =
      utf16le(std::string_view(static_cast<const char*>(data), size), false);
  return write_value(key, name, type, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

Status delete_value(Key key, std::string_view name) {
  std::shared_ptr<GroupFile> group;
  std::string at;
  {
    Call call;
    Target t;
    Status s = call.key(key, kSetValue, &t);
    if (s != kSuccess) return s;
    if (t.hklm && group_value(t.path, fold_case(name))) {
      group = call.state()->group;
      at = joined(t.path);
    } else {
      if (!t.hive->writable) return kAccessDenied;
      if (t.id <= 0) return kFileNotFound;
      Connection* c = call.c;
      Transaction tx(c);
      if (!tx.ok()) return kRegistryIoFailed;
      sqlite3_stmt* st = stmt_for(c, "DELETE FROM vals WHERE key=?1 AND fold=?2", t.id);
      if (!st) return kRegistryIoFailed;
      bind_text(st, 2, fold_case(name));
      if (sqlite3_step(st) != SQLITE_DONE) return kRegistryIoFailed;
      if (sqlite3_changes(c->db) == 0) return kFileNotFound;
      if (!bump(c, t.id) || !tx.commit()) return kRegistryIoFailed;
      wake_waiters();
      return kSuccess;
    }
  }
  bool found = false;
  Status s = group->update([&](GroupKeys& keys) {
    for (GroupKey& k : keys) {
      if (k.path != at) continue;
      const std::string folded = fold_case(name);
      for (auto v = k.values.begin(); v != k.values.end(); ++v) {
        if (fold_case(v->name) != folded) continue;
        k.values.erase(v);
        ++k.changes;
        found = true;
        return true;
      }
    }
    return false;
  });
  if (s != kSuccess) return s;
  if (!found) return kFileNotFound;
  wake_waiters();
  return kSuccess;
}

namespace {

Status remove_key(Key parent, std::string_view sub_key, bool tree) {
  std::vector<std::string_view> parts;
  Status s = split_path(sub_key, &parts);
  if (s != kSuccess) return s;
  std::shared_ptr<GroupFile> group;  // set when values of the group's file go with the key
  std::string at;
  bool below_only = false;
  {
    Call call;
    Target t;
    s = call.key(parent, 0, &t);
    if (s == kSuccess) s = route_users(call, &t, &parts, false);
    if (s != kSuccess) return s;
    if (t.hklm)
      for (std::string_view p : parts) t.path.push_back(fold_case(p));
    Connection* c = call.c;
    // Below a key of the group's file alone, the walk starts at HKLM.
    const auto find = [&](int64_t* id) {
      return t.id > 0 ? walk(c, t.id, parts, false, id, nullptr)
                      : walk(c, kLocalMachineId, t.path, false, id, nullptr);
    };
    int64_t id = 0;
    s = find(&id);
    const bool in_group = t.hklm && group_below(t.path);
    const bool group_only = s == kFileNotFound && in_group &&
                            group_entry(*call.state()->group->keys(), joined(t.path));
    if (s != kSuccess && !group_only) return s;
    if (!t.hive->writable) return kAccessDenied;
    if (parts.empty() && !tree && is_root(parent)) return kAccessDenied;
    if (in_group) {
      group = call.state()->group;
      at = joined(t.path);
      below_only = parts.empty() && tree;
    }
    if (!group_only) {
      Transaction tx(c);
      if (!tx.ok()) return kRegistryIoFailed;
      s = find(&id);
      if (s != kSuccess) return s;
      if (parts.empty() && tree) {
        // Everything below the key goes; the key stays.
        sqlite3_stmt* st = stmt_for(c, "SELECT id FROM keys WHERE parent=?1", id);
        if (!st) return kRegistryIoFailed;
        std::vector<int64_t> children;
        while (sqlite3_step(st) == SQLITE_ROW) children.push_back(sqlite3_column_int64(st, 0));
        for (int64_t child : children)
          if (!remove_subtree(c, child)) return kRegistryIoFailed;
        st = stmt_for(c, "DELETE FROM vals WHERE key=?1", id);
        if (!st) return kRegistryIoFailed;
        if (sqlite3_step(st) != SQLITE_DONE || !bump(c, id)) return kRegistryIoFailed;
      } else {
        if (!tree) {
          sqlite3_stmt* st = stmt_for(c, "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1", id);
          if (!st) return kRegistryIoFailed;
          if (sqlite3_step(st) == SQLITE_ROW) return kAccessDenied;
        }
        int64_t up = parent_of(c, id);
        if (up <= 0) return kAccessDenied;
        // The deleted keys' own waiters notice the missing row.
        if (!bump(c, up) || !remove_subtree(c, id)) return kRegistryIoFailed;
      }
      if (!tx.commit()) return kRegistryIoFailed;
      wake_waiters();
    }
  }
  if (!group) return kSuccess;
  // The group's values of the key and below it go with it.
  bool changed = false;
  s = group->update([&](GroupKeys& keys) {
    for (auto it = keys.begin(); it != keys.end();) {
      const bool below = at.empty() || (it->path.size() > at.size() &&
                                        it->path.compare(0, at.size(), at) == 0 &&
                                        it->path[at.size()] == '\\');
      if (below || (it->path == at && !below_only)) {
        it = keys.erase(it);
        changed = true;
        continue;
      }
      if (it->path == at && !it->values.empty()) {
        it->values.clear();
        ++it->changes;
        changed = true;
      }
      ++it;
    }
    return changed;
  });
  if (changed && s == kSuccess) wake_waiters();
  return s;
}

}  // namespace

Status delete_key(Key parent, std::string_view sub_key) { return remove_key(parent, sub_key, false); }

Status delete_tree(Key parent, std::string_view sub_key) { return remove_key(parent, sub_key, true); }

Status enum_key(Key key, uint32_t index, std::string* name, uint32_t capacity) {
  if (!name) return kInvalidParameter;
  Call call;
  Target t;
  Status s = call.key(key, kEnumerateSubKeys, &t);
  if (s != kSuccess) return s;
  std::string n;
  if (t.hku) {
    const std::vector<std::string> names = users_key_names(call);
    if (index >= names.size()) return kNoMoreItems;
    n = names[index];
  } else {
    if (t.id <= 0) return kNoMoreItems;  // a key of the group's file has no sub keys
    sqlite3_stmt* st = stmt_for(
        call.c, "SELECT name FROM keys WHERE parent=?1 ORDER BY fold LIMIT 1 OFFSET ?2", t.id);
    if (!st) return kRegistryIoFailed;
    sqlite3_bind_int64(st, 2, index);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return kNoMoreItems;
    if (rc != SQLITE_ROW) return kRegistryIoFailed;
    n.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
             static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  }
  if (utf16_units(n) + 1 > capacity) return kMoreData;
  *name = std::move(n);
  return kSuccess;
}

Status enum_value(Key key, uint32_t index, std::string* name, uint32_t* type,
                  std::vector<uint8_t>* data) {
  Call call;
  Target t;
  Status s = call.key(key, kQueryValue, &t);
  if (s != kSuccess) return s;
  const auto put = [&](std::string_view n, uint32_t vtype, const uint8_t* p, size_t size) {
    if (name) name->assign(n);
    if (type) *type = vtype;
    if (data) data->assign(p, p + size);
    return kSuccess;
  };
  if (!(t.hklm && group_key(t.path))) {
    if (t.id <= 0) return kNoMoreItems;
    sqlite3_stmt* st = stmt_for(
        call.c, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY rowid LIMIT 1 OFFSET ?2", t.id);
    if (!st) return kRegistryIoFailed;
    sqlite3_bind_int64(st, 2, index);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return kNoMoreItems;
    if (rc != SQLITE_ROW) return kRegistryIoFailed;
    return put(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                size_t(sqlite3_column_bytes(st, 0))),
               uint32_t(sqlite3_column_int64(st, 1)),
               static_cast<const uint8_t*>(sqlite3_column_blob(st, 2)),
               size_t(sqlite3_column_bytes(st, 2)));
  }
  // A key holding values of the group's file: the hive's own values, then
  // the group's.
  uint32_t i = 0;
  if (t.id > 0) {
    sqlite3_stmt* st = stmt_for(call.c, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY rowid", t.id);
    if (!st) return kRegistryIoFailed;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string_view n(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                         size_t(sqlite3_column_bytes(st, 0)));
      if (group_value(t.path, fold_case(n))) continue;
      if (i++ == index)
        return put(n, uint32_t(sqlite3_column_int64(st, 1)),
                   static_cast<const uint8_t*>(sqlite3_column_blob(st, 2)),
                   size_t(sqlite3_column_bytes(st, 2)));
    }
  }
  auto keys = call.state()->group->keys();
  if (const GroupKey* k = group_entry(*keys, joined(t.path)))
    for (const detail::GroupValue& v : k->values)
      if (i++ == index) return put(v.name, v.type, v.data.data(), v.data.size());
  return kNoMoreItems;
}

Status query_info(Key key, uint32_t* sub_keys, uint32_t* values) {
  Call call;
  Target t;
  Status s = call.key(key, kQueryValue, &t);
  if (s != kSuccess) return s;
  uint32_t subs = 0, vals = 0;
  if (t.id > 0) {
    sqlite3_stmt* st = stmt_for(call.c,
                                "SELECT (SELECT count(*) FROM keys WHERE parent=?1),"
                                " (SELECT count(*) FROM vals WHERE key=?1)",
                                t.id);
    if (!st) return kRegistryIoFailed;
    if (sqlite3_step(st) != SQLITE_ROW) return kRegistryIoFailed;
    subs = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
    vals = static_cast<uint32_t>(sqlite3_column_int64(st, 1));
  }
  if (t.hku) subs = uint32_t(users_key_names(call).size());
  if (t.hklm && group_key(t.path)) {
    // The hive's values but those of the group's file, which count from there.
    if (t.id > 0) {
      sqlite3_stmt* st = stmt_for(call.c, "SELECT name FROM vals WHERE key=?1", t.id);
      if (!st) return kRegistryIoFailed;
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::string_view n(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                           size_t(sqlite3_column_bytes(st, 0)));
        if (group_value(t.path, fold_case(n))) --vals;
      }
    }
    auto keys = call.state()->group->keys();
    if (const GroupKey* k = group_entry(*keys, joined(t.path))) vals += uint32_t(k->values.size());
  }
  if (sub_keys) *sub_keys = subs;
  if (values) *values = vals;
  return kSuccess;
}

Status change_count(Key key, bool subtree, uint64_t* count) {
  if (!count) return kInvalidParameter;
  Call call;
  Target t;
  Status s = call.key(key, kNotify, &t);
  if (s != kSuccess) return s;
  uint64_t own = 0, tree = 0;
  if (t.id > 0 && !read_counters(call.c, t.id, &own, &tree)) return kKeyDeleted;
  if (t.hklm && group_below(t.path)) {
    uint64_t group_own = 0, group_tree = 0;
    group_counters(*call.state()->group->keys(), t.path, &group_own, &group_tree);
    own += group_own;
    tree += group_tree;
  }
  *count = subtree ? tree : own;
  return kSuccess;
}

Status wait_change(Key key, bool subtree, int timeout_ms) {
  if (is_root(key)) return kInvalidHandle;  // a watcher opens its own handle
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::shared_ptr<KeyObject> obj;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_handles.find(key);
    if (it == g_handles.end() || it->second->generation != g_generation) return kInvalidHandle;
    if (!(it->second->access & kNotify)) return kAccessDenied;
    obj = it->second;
  }
  const bool watch_group = obj->hklm && group_below(obj->path);
  for (;;) {
    uint64_t epoch;
    {
      std::lock_guard<std::mutex> wl(g_wake_mu);
      epoch = g_wake_epoch;
    }
    {
      Call call;
      // Closed by another thread, or the state root changed under it.
      if (obj->closed || obj->generation != g_generation) return kSuccess;
      if (call.enter(obj->hive) != kSuccess) return kRegistryIoFailed;
      uint64_t own = 0, tree = 0, group_own = 0, group_tree = 0;
      std::shared_ptr<const GroupKeys> keys;
      if (watch_group) {
        keys = call.state()->group->keys();
        group_counters(*keys, obj->path, &group_own, &group_tree);
      }
      const bool exists = obj->id > 0 ? read_counters(call.c, obj->id, &own, &tree)
                                      : group_entry(*keys, joined(obj->path)) != nullptr;
      if (!exists) {
        // The deletion is a change, reported once.
        if (obj->deletion_reported) return kKeyDeleted;
        obj->deletion_reported = true;
        return kSuccess;
      }
      const bool changed = subtree ? tree != obj->seen_tree || group_tree != obj->seen_group_tree
                                   : own != obj->seen_own || group_own != obj->seen_group_own;
      if (changed) {
        obj->seen_own = own;
        obj->seen_tree = tree;
        obj->seen_group_own = group_own;
        obj->seen_group_tree = group_tree;
        return kSuccess;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (timeout_ms >= 0 && now >= deadline) return kWaitTimeout;
    auto until = now + kPollPeriod;
    if (timeout_ms >= 0 && deadline < until) until = deadline;
    std::unique_lock<std::mutex> wl(g_wake_mu);
    g_wake_cv.wait_until(wl, until, [&] { return g_wake_epoch != epoch; });
  }
}

std::vector<uint8_t> wide_bytes(std::string_view utf8) { return utf16le(utf8, true); }

std::string text_from_wide_bytes(const uint8_t* data, size_t size) {
  std::u16string w;
  for (size_t i = 0; i + 1 < size; i += 2) {
    auto u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (u == 0) break;
    w += u;
  }
  return utf16_to_utf8(w);
}

bool root_by_name(std::string_view name, Key* out) {
  struct Root {
    std::string_view name;
    Key key;
  };
  static constexpr Root kRoots[] = {
      {"HKEY_CLASSES_ROOT", kClassesRoot}, {"HKEY_CURRENT_CONFIG", kCurrentConfig},
      {"HKEY_CURRENT_USER", kCurrentUser}, {"HKEY_LOCAL_MACHINE", kLocalMachine},
      {"HKEY_USERS", kUsers},
  };
  for (const Root& r : kRoots) {
    if (name == r.name) {
      *out = r.key;
      return true;
    }
  }
  return false;
}

}  // namespace platform::reg
