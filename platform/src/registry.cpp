#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/access.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace platform::reg {
namespace {

// Row ids of the stored roots; HKCU and HKCC are keys below them.
constexpr int64_t kLocalMachineId = 1;
constexpr int64_t kClassesRootId = 2;
constexpr int64_t kUsersId = 3;

// How often a waiter looks for changes made by other processes; changes of
// this process wake it at once.
constexpr auto kPollPeriod = std::chrono::milliseconds(10);
constexpr int kBusyTimeoutMs = 5000;

const char* const kSchema =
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
    " UNIQUE(key, fold));"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES"
    " (1, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),"
    " (2, 0, 'HKEY_CLASSES_ROOT', 'HKEY_CLASSES_ROOT'),"
    " (3, 0, 'HKEY_USERS', 'HKEY_USERS');";

struct KeyObject {
  int64_t id = 0;
  uint32_t access = 0;
  uint64_t generation = 0;
  uint64_t seen_own = 0;
  uint64_t seen_tree = 0;
  std::atomic<bool> closed{false};
  bool deletion_reported = false;
};

// One connection per process (and per state root), used under g_mu: the
// registry calls of a process are serialised, other processes meet through
// SQLite's own locking. Value writes are committed on a second one (see
// commit_batch), outside g_mu.
struct Connection {
  sqlite3* db = nullptr;
  std::string path;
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

std::mutex g_mu;
Connection* g_conn = nullptr;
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

// The APOs and the user-session programs read and write the registry too:
// the file is root's and the group's (0660) whatever the umask. SQLite gives
// the journal files it makes the database's mode (and, as root, its owner);
// those left by an earlier run are given to the group here as well. A
// process that may not change them leaves them as they are.
//
// The files are never opened for reading or writing here: SQLite's other
// connections in this process hold POSIX locks on them, which closing any
// descriptor of the file would drop.
void share_registry_files(const std::string& path) {
  // A database that does not exist yet has no lock in this process.
  const int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made >= 0) ::close(made);
  access::give_path_to_group(path, 0660);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) access::give_path_to_group(path + suffix, 0660);
}

bool open_connection(Connection& c) {
  std::string dir = root();
  make_dirs(dir);
  c.path = dir + "/registry.db";
  c.pid = ::getpid();
  share_registry_files(c.path);
  if (sqlite3_open_v2(c.path.c_str(), &c.db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return false;
  sqlite3_busy_handler(c.db, &busy_wait, nullptr);
  // Switching to WAL needs a moment of exclusive access; another process
  // doing the same can make it fail once.
  bool wal = false;
  for (int attempt = 0; attempt < 50 && !wal; ++attempt) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c.db, "PRAGMA journal_mode=WAL", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      auto mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      wal = mode && std::strcmp(mode, "wal") == 0;
    }
    sqlite3_finalize(st);
    if (!wal) ::usleep(20000);
  }
  if (!wal || !exec(c.db, "PRAGMA synchronous=NORMAL")) return false;
  if (!exec(c.db, "BEGIN IMMEDIATE")) return false;
  if (!exec(c.db, kSchema)) {
    exec(c.db, "ROLLBACK");
    return false;
  }
  return exec(c.db, "COMMIT");
}

// The connection in slot for the current state root, opened on first use,
// again after the root changed, and afresh in a forked child (a connection
// must not cross a fork; the parent's one is left alone there). *replaced
// tells whether an earlier connection was dropped.
Connection* current_connection(Connection*& slot, bool* replaced) {
  std::string want = root() + "/registry.db";
  *replaced = false;
  if (slot && slot->pid == ::getpid() && slot->path == want) return slot;
  if (slot) {
    if (slot->pid != ::getpid()) {
      slot->db = nullptr;  // the parent's: dropped without touching it
      slot->stmts.clear();
    }
    delete slot;
    slot = nullptr;
    *replaced = true;
  }
  auto* c = new Connection;
  if (!open_connection(*c)) {
    delete c;
    return nullptr;
  }
  slot = c;
  return c;
}

// The connection of this process's registry calls, used under g_mu. Handles
// of an earlier connection (another state root) are no longer valid.
Connection* connection() {
  bool replaced = false;
  Connection* c = current_connection(g_conn, &replaced);
  if (replaced) ++g_generation;
  return c;
}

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

// One registry call: the process lock, the connection, and one read
// transaction around its queries (one lock of the shared index instead of
// one per query); the statements it used are reset at its end.
struct Session {
  std::lock_guard<std::mutex> lk{g_mu};
  Connection* c = connection();
  Session() {
    if (c) c->in_read = run(c, "BEGIN");
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // The row of the key a handle names, checked for the access it needs.
  Status key_row(Key k, uint32_t need, int64_t* id);
  ~Session() {
    if (!c) return;
    reset_active(c);
    if (c->in_read) {
      if (!run(c, "COMMIT")) exec(c->db, "ROLLBACK");
      reset_active(c);
      c->in_read = false;
    }
  }
};

// A prepared statement with a key id bound to ?1; null on a database failure.
sqlite3_stmt* stmt_for(Connection* c, const char* sql, int64_t id) {
  sqlite3_stmt* st = stmt(c, sql);
  if (st) sqlite3_bind_int64(st, 1, id);
  return st;
}

void bind_text(sqlite3_stmt* st, int i, std::string_view s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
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
Status walk(Connection* c, int64_t base, const std::vector<std::string_view>& parts, bool create,
            int64_t* out, bool* created) {
  int64_t cur = base;
  if (created) *created = false;
  // Inside the write transaction the base may have gone since it was looked up.
  if (create && !key_row_exists(c, base)) return kKeyDeleted;
  for (std::string_view part : parts) {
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

std::string current_user_name() {
  passwd pw{};
  passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name)
    return res->pw_name;
  return std::to_string(::geteuid());
}

// Key id of a predefined root; the two linked roots are made on first use.
Status root_id(Connection* c, Key root, int64_t* id) {
  switch (root) {
    case kLocalMachine:
      *id = kLocalMachineId;
      return kSuccess;
    case kClassesRoot:
      *id = kClassesRootId;
      return kSuccess;
    case kUsers:
      *id = kUsersId;
      return kSuccess;
    default:
      break;
  }
  int64_t base;
  std::vector<std::string_view> parts;
  std::string user;
  if (root == kCurrentUser) {
    base = kUsersId;
    user = current_user_name();
    parts.push_back(user);
  } else if (root == kCurrentConfig) {
    base = kLocalMachineId;
    parts = {"SYSTEM", "CurrentControlSet", "Hardware Profiles", "Current"};
  } else {
    return kInvalidHandle;
  }
  if (walk(c, base, parts, false, id, nullptr) == kSuccess) return kSuccess;
  Transaction tx(c);
  if (!tx.ok()) return kRegistryIoFailed;
  Status s = walk(c, base, parts, true, id, nullptr);
  if (s != kSuccess) return s;
  return tx.commit() ? kSuccess : kRegistryIoFailed;
}

bool is_root(Key k) { return k >= kClassesRoot && k <= kCurrentConfig && k != 0x80000004; }

// Resolves a handle to its key row, checking the access it was opened with.
Status resolve(Connection* c, Key k, uint32_t need, int64_t* id,
               std::shared_ptr<KeyObject>* obj = nullptr) {
  if (is_root(k)) return root_id(c, k, id);
  auto it = g_handles.find(k);
  if (it == g_handles.end() || it->second->generation != g_generation) return kInvalidHandle;
  if ((it->second->access & need) != need) return kAccessDenied;
  if (!key_row_exists(c, it->second->id)) return kKeyDeleted;
  *id = it->second->id;
  if (obj) *obj = it->second;
  return kSuccess;
}

Status Session::key_row(Key k, uint32_t need, int64_t* id) {
  return c ? resolve(c, k, need, id) : kRegistryIoFailed;
}

bool read_counters(Connection* c, int64_t id, uint64_t* own, uint64_t* tree) {
  sqlite3_stmt* st = stmt_for(c, "SELECT own_changes, tree_changes FROM keys WHERE id=?1", id);
  if (!st) return false;
  if (sqlite3_step(st) != SQLITE_ROW) return false;
  *own = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
  *tree = static_cast<uint64_t>(sqlite3_column_int64(st, 1));
  return true;
}

Key new_handle(Connection* c, int64_t id, uint32_t access) {
  auto obj = std::make_shared<KeyObject>();
  obj->id = id;
  obj->access = access;
  obj->generation = g_generation;
  read_counters(c, id, &obj->seen_own, &obj->seen_tree);
  Key k = g_next_handle;
  g_next_handle += 4;
  g_handles.emplace(k, std::move(obj));
  return k;
}

Status open_or_create(Key parent, std::string_view sub_key, uint32_t access, Key* out,
                      uint32_t* disposition, bool create) {
  if (!out) return kInvalidParameter;
  *out = kNullKey;
  std::vector<std::string_view> parts;
  Status s = split_path(sub_key, &parts);
  if (s != kSuccess) return s;
  Session session;
  int64_t base;
  s = session.key_row(parent, 0, &base);
  if (s != kSuccess) return s;
  Connection* c = session.c;
  int64_t id;
  s = walk(c, base, parts, false, &id, nullptr);
  bool created = false;
  if (s == kFileNotFound && create) {
    Transaction tx(c);
    if (!tx.ok()) return kRegistryIoFailed;
    s = walk(c, base, parts, true, &id, &created);
    if (s != kSuccess) return s;
    if (!tx.commit()) return kRegistryIoFailed;
    wake_waiters();
  }
  if (s != kSuccess) return s;
  if (disposition) *disposition = created ? kCreatedNewKey : kOpenedExistingKey;
  *out = new_handle(c, id, access);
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


// A value write waiting to be committed.
struct ValueWrite {
  Key key;
  std::string_view name;
  uint32_t type;
  const void* data;
  uint32_t size;
  Status result = kRegistryIoFailed;
  bool done = false;
};

// Value writes of concurrent callers are committed together: the thread
// that finds no commit under way takes every write waiting and commits them
// in one transaction, while those arriving meanwhile queue for the next.
// One transaction costs about as much as one write, so with several
// writers a write waits for at most the commit under way and its own,
// instead of for every writer ahead of it one by one.
std::mutex g_batch_mu;
std::condition_variable g_batch_cv;
std::vector<ValueWrite*> g_batch;
bool g_committing = false;
pid_t g_batch_pid = 0;  // a forked child starts with no commit under way

// The committing thread's own connection: a commit does not hold g_mu, so
// other threads' opens and reads go on meanwhile. Used only by the thread
// that commits.
Connection* g_write_conn = nullptr;

// WAL pages written by value writes since the last checkpoint. The writing
// connection does not checkpoint after its own commits, where the copy and
// its flushes would hold up every write queued for the next batch: the
// thread whose batch crossed this many pages checkpoints on a connection
// of its own once its batch is answered, while others write on.
constexpr int kCheckpointPages = 500;
std::atomic<int> g_wal_pages{0};
std::mutex g_checkpoint_mu;  // one checkpoint at a time; others skip theirs
Connection* g_checkpoint_conn = nullptr;

int note_wal_pages(void*, sqlite3*, const char*, int pages) {
  g_wal_pages.store(pages, std::memory_order_relaxed);
  return SQLITE_OK;
}

void checkpoint_if_due() {
  if (g_wal_pages.load(std::memory_order_relaxed) < kCheckpointPages) return;
  std::unique_lock<std::mutex> lk(g_checkpoint_mu, std::try_to_lock);
  if (!lk.owns_lock()) return;
  bool replaced = false;
  Connection* c = current_connection(g_checkpoint_conn, &replaced);
  if (!c) return;
  // Passive: readers and writers of every process go on meanwhile.
  if (sqlite3_wal_checkpoint_v2(c->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK)
    g_wal_pages.store(0, std::memory_order_relaxed);
}

// The key row a value write goes to, for a handle (its row's existence is
// checked inside the write transaction); -1 for a linked root, looked up on
// the writing connection.
Status write_target(Key k, int64_t* id) {
  if (is_root(k)) {
    *id = -1;
    return kSuccess;
  }
  auto it = g_handles.find(k);
  if (it == g_handles.end() || it->second->generation != g_generation) return kInvalidHandle;
  if ((it->second->access & kSetValue) != kSetValue) return kAccessDenied;
  *id = it->second->id;
  return kSuccess;
}

// Commits a batch of value writes in one transaction and sets each one's
// result. A database failure fails every write of the batch (none is kept).
void commit_batch(const std::vector<ValueWrite*>& batch) {
  std::vector<int64_t> ids(batch.size(), 0);
  {
    std::lock_guard<std::mutex> lk(g_mu);
    // Opens the process's connection anew after a change of state root, so
    // that handles of the old root are refused.
    if (!connection()) {
      for (ValueWrite* w : batch) w->result = kRegistryIoFailed;
      return;
    }
    for (size_t i = 0; i < batch.size(); ++i) batch[i]->result = write_target(batch[i]->key, &ids[i]);
  }
  bool replaced = false;
  Connection* c = current_connection(g_write_conn, &replaced);
  if (!c) {
    for (ValueWrite* w : batch) w->result = kRegistryIoFailed;
    return;
  }
  // In place of SQLite's checkpoint after the commit (see checkpoint_if_due).
  sqlite3_wal_hook(c->db, &note_wal_pages, nullptr);
  for (size_t i = 0; i < batch.size(); ++i)
    if (batch[i]->result == kSuccess && ids[i] < 0) batch[i]->result = root_id(c, batch[i]->key, &ids[i]);
  bool kept = false;
  {
    Transaction tx(c);
    bool failed = !tx.ok();
    for (size_t i = 0; i < batch.size() && !failed; ++i) {
      ValueWrite* w = batch[i];
      if (w->result != kSuccess) continue;
      if (!key_row_exists(c, ids[i])) {
        w->result = kKeyDeleted;
        continue;
      }
      sqlite3_stmt* st = stmt_for(c,
                                  "INSERT INTO vals(key, name, fold, type, data)"
                                  " VALUES(?1, ?2, ?3, ?4, ?5)"
                                  " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type,"
                                  " data=excluded.data",
                                  ids[i]);
      if (!st) {
        failed = true;
        break;
      }
      bind_text(st, 2, w->name);
      bind_text(st, 3, fold_case(w->name));
      sqlite3_bind_int64(st, 4, w->type);
      sqlite3_bind_blob(st, 5, w->size ? w->data : "", static_cast<int>(w->size), SQLITE_TRANSIENT);
      failed = sqlite3_step(st) != SQLITE_DONE || !bump(c, ids[i]);
      kept = true;
    }
    if (failed || (kept && !tx.commit())) {
      for (ValueWrite* w : batch)
        if (w->result == kSuccess) w->result = kRegistryIoFailed;
      kept = false;
    }
  }
  reset_active(c);
  if (kept) wake_waiters();
}

Status write_value(Key key, std::string_view name, uint32_t type, const void* data,
                   uint32_t size) {
  if (!data && size != 0) return kInvalidParameter;
  if (utf16_units(name) > kMaxValueNameUnits) return kInvalidParameter;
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
  commit_batch(batch);
  lk.lock();
  for (ValueWrite* b : batch) b->done = true;
  g_committing = false;
  lk.unlock();
  g_batch_cv.notify_all();
  checkpoint_if_due();
  return w.result;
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
  Session session;
  int64_t id;
  Status s = session.key_row(key, kQueryValue, &id);
  if (s != kSuccess) return s;
  Connection* c = session.c;
  sqlite3_stmt* st = stmt_for(c, "SELECT type, data FROM vals WHERE key=?1 AND fold=?2", id);
  if (!st) return kRegistryIoFailed;
  bind_text(st, 2, fold_case(name));
  int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) return kFileNotFound;
  if (rc != SQLITE_ROW) return kRegistryIoFailed;
  if (type) *type = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
  const void* blob = sqlite3_column_blob(st, 1);
  auto n = static_cast<uint32_t>(sqlite3_column_bytes(st, 1));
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
  Session session;
  int64_t id;
  Status s = session.key_row(key, kSetValue, &id);
  if (s != kSuccess) return s;
  Connection* c = session.c;
  Transaction tx(c);
  if (!tx.ok()) return kRegistryIoFailed;
  sqlite3_stmt* st = stmt_for(c, "DELETE FROM vals WHERE key=?1 AND fold=?2", id);
  if (!st) return kRegistryIoFailed;
  bind_text(st, 2, fold_case(name));
  if (sqlite3_step(st) != SQLITE_DONE) return kRegistryIoFailed;
  if (sqlite3_changes(c->db) == 0) return kFileNotFound;
  if (!bump(c, id) || !tx.commit()) return kRegistryIoFailed;
  wake_waiters();
  return kSuccess;
}

namespace {

Status remove_key(Key parent, std::string_view sub_key, bool tree) {
  std::vector<std::string_view> parts;
  Status s = split_path(sub_key, &parts);
  if (s != kSuccess) return s;
  Session session;
  int64_t base;
  s = session.key_row(parent, 0, &base);
  if (s != kSuccess) return s;
  Connection* c = session.c;
  Transaction tx(c);
  if (!tx.ok()) return kRegistryIoFailed;
  int64_t id;
  s = walk(c, base, parts, false, &id, nullptr);
  if (s != kSuccess) return s;
  if (parts.empty() && !tree && is_root(parent)) return kAccessDenied;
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
  return kSuccess;
}

}  // namespace

Status delete_key(Key parent, std::string_view sub_key) { return remove_key(parent, sub_key, false); }

Status delete_tree(Key parent, std::string_view sub_key) { return remove_key(parent, sub_key, true); }

Status enum_key(Key key, uint32_t index, std::string* name, uint32_t capacity) {
  if (!name) return kInvalidParameter;
  Session session;
  int64_t id;
  Status s = session.key_row(key, kEnumerateSubKeys, &id);
  if (s != kSuccess) return s;
  Connection* c = session.c;
  sqlite3_stmt* st = stmt_for(
      c, "SELECT name FROM keys WHERE parent=?1 ORDER BY fold LIMIT 1 OFFSET ?2", id);
  if (!st) return kRegistryIoFailed;
  sqlite3_bind_int64(st, 2, index);
  int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) return kNoMoreItems;
  if (rc != SQLITE_ROW) return kRegistryIoFailed;
  std::string n(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  if (utf16_units(n) + 1 > capacity) return kMoreData;
  *name = std::move(n);
  return kSuccess;
}

Status enum_value(Key key, uint32_t index, std::string* name, uint32_t* type,
                  std::vector<uint8_t>* data) {
  Session session;
  int64_t id;
  Status s = session.key_row(key, kQueryValue, &id);
  if (s != kSuccess) return s;
  Connection* c = session.c;
  sqlite3_stmt* st =
      stmt_for(c, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY rowid LIMIT 1 OFFSET ?2",
               id);
  if (!st) return kRegistryIoFailed;
  sqlite3_bind_int64(st, 2, index);
  int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) return kNoMoreItems;
  if (rc != SQLITE_ROW) return kRegistryIoFailed;
  if (name)
    name->assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                 static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  if (type) *type = static_cast<uint32_t>(sqlite3_column_int64(st, 1));
  if (data) {
    auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 2));
    data->assign(p, p + sqlite3_column_bytes(st, 2));
  }
  return kSuccess;
}

Status query_info(Key key, uint32_t* sub_keys, uint32_t* values) {
  Session session;
  int64_t id;
  Status s = session.key_row(key, kQueryValue, &id);
  if (s != kSuccess) return s;
  Connection* c = session.c;
  sqlite3_stmt* st = stmt_for(c,
                              "SELECT (SELECT count(*) FROM keys WHERE parent=?1),"
                              " (SELECT count(*) FROM vals WHERE key=?1)",
                              id);
  if (!st) return kRegistryIoFailed;
  if (sqlite3_step(st) != SQLITE_ROW) return kRegistryIoFailed;
  if (sub_keys) *sub_keys = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
  if (values) *values = static_cast<uint32_t>(sqlite3_column_int64(st, 1));
  return kSuccess;
}

Status change_count(Key key, bool subtree, uint64_t* count) {
  if (!count) return kInvalidParameter;
  Session session;
  int64_t id;
  Status s = session.key_row(key, kNotify, &id);
  if (s != kSuccess) return s;
  Connection* c = session.c;
  uint64_t own, tree;
  if (!read_counters(c, id, &own, &tree)) return kKeyDeleted;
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
  for (;;) {
    uint64_t epoch;
    {
      std::lock_guard<std::mutex> wl(g_wake_mu);
      epoch = g_wake_epoch;
    }
    {
      Session session;
      // Closed by another thread, or the state root changed under it.
      if (obj->closed || obj->generation != g_generation) return kSuccess;
      Connection* c = session.c;
      if (!c) return kRegistryIoFailed;
      uint64_t own, tree;
      if (!read_counters(c, obj->id, &own, &tree)) {
        // The deletion is a change, reported once.
        if (obj->deletion_reported) return kKeyDeleted;
        obj->deletion_reported = true;
        return kSuccess;
      }
      if (subtree ? tree != obj->seen_tree : own != obj->seen_own) {
        obj->seen_own = own;
        obj->seen_tree = tree;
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
