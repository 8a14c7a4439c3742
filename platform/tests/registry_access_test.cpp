// Who may read and write which hive, the files the hives are kept in, the
// split of the one file earlier versions kept, and change notification
// across the files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "test_accounts.h"
#include "test_env.h"
#include "test_root.h"

namespace {

using namespace platform::reg;

// The group the tests take part through (QORVAK_GROUP).
constexpr gid_t kDaemonGroup = 1;

// An endpoint's effect properties: one value the group writes (the
// enhancement switch) and one it does not (the list of effect classes).
constexpr const char* kFxKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\"
    "{5f2c1b2a-0000-4000-8000-000000000001}\\FxProperties";
constexpr const char* kSysFxOff = "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5";
constexpr const char* kEffectClasses = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14";
// Relative to HKEY_CLASSES_ROOT. The same class below SOFTWARE\Classes of HKEY_LOCAL_MACHINE is a
// separate place here: a value written to one is not found in the other.
constexpr const char* kClassKey = "CLSID\\{0BA3F6B4-6B8A-4B4F-9C7D-3E1F2A5B6C7D}\\InprocServer32";
constexpr const char* kActivatorKey = "SOFTWARE\\Classes\\AppUserModelId\\Qorvak.Test";
constexpr const char* kLogKey = "SOFTWARE\\WOW6432Node\\Qorvak";

struct Account {
  std::string name;
  uid_t uid;
  gid_t gid;
};

// Copies what it needs, since getpwnam returns storage that a later lookup may overwrite. An
// unknown account gives nullopt, which lets a test skip or leave out the part that needs it.
std::optional<Account> account(const char* name) {
  const passwd* pw = ::getpwnam(name);
  if (!pw) return std::nullopt;
  return Account{name, pw->pw_uid, pw->pw_gid};
}

// The account name serves both as the key below HKEY_USERS and as the folder below /Users, so the
// tests build both from it.
std::string me() { return ::getpwuid(::geteuid())->pw_name; }

// Creates the key if needed, then sets one value. The first failing status is returned, so a
// refusal may come from opening the key or from setting the value. The access asked for is a
// parameter because some callers want more than they use, and that must not change the outcome.
Status set_bytes(Key root, const std::string& path, const char* name, uint32_t type,
                 const std::vector<uint8_t>& bytes, uint32_t access = kSetValue) {
  Key k = kNullKey;
  Status s = create_key(root, path, access, &k);
  if (s != kSuccess) return s;
  s = set_value(k, name, type, bytes.data(), uint32_t(bytes.size()));
  // Closed before the status is returned, so a refused set_value leaves no key open.
  close_key(k);
  return s;
}

// Stores the number in the machine's own byte order: on a little-endian machine 1 becomes 01 00 00
// 00, the form the old-file test spells out by hand.
Status set_dword(Key root, const std::string& path, const char* name, uint32_t v,
                 uint32_t access = kSetValue) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  return set_bytes(root, path, name, kDword, {p, p + 4}, access);
}

// Opens without creating, so reading never adds a key. When the key cannot be opened, out is left
// as the caller passed it.
Status read_bytes(Key root, const std::string& path, const char* name, std::vector<uint8_t>* out) {
  Key k = kNullKey;
  Status s = open_key(root, path, kQueryValue, &k);
  if (s != kSuccess) return s;
  uint32_t type = 0;
  s = get_value(k, name, &type, out);
  close_key(k);
  return s;
}

// Writes to v only after a successful read of exactly four bytes. A value of another size still
// returns kSuccess with v unchanged, so callers preset v and compare it as well as the status.
Status read_dword(Key root, const std::string& path, const char* name, uint32_t* v) {
  std::vector<uint8_t> bytes;
  Status s = read_bytes(root, path, name, &bytes);
  if (s == kSuccess && bytes.size() == 4) std::memcpy(v, bytes.data(), 4);
  return s;
}

std::string text_at(Key root, const std::string& path, const char* name) {
  std::vector<uint8_t> bytes;
  if (read_bytes(root, path, name, &bytes) != kSuccess) return "<none>";
  return text_from_wide_bytes(bytes.data(), bytes.size());
}

// The defaults describe a missing path: exists is false and nothing else is set.
struct FileInfo {
  bool exists = false;
  bool regular = false;
  bool link = false;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

FileInfo info(const std::string& path) {
  FileInfo i;
  struct stat st {};
  // lstat reports on a link itself and not on its target, which is how a link left in place of a
  // file is noticed.
  if (::lstat(path.c_str(), &st) != 0) return i;
  i.exists = true;
  i.regular = S_ISREG(st.st_mode);
  i.link = S_ISLNK(st.st_mode);
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type: a regular
  // file's 0100640 becomes 0640.
  i.mode = st.st_mode & 07777;
  i.uid = st.st_uid;
  i.gid = st.st_gid;
  return i;
}

// A file that cannot be opened gives an empty string.
std::string content(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A state root shared with other accounts, as the service's is: reachable
// by everyone, the group named, each account's profile folder made (as
// the service makes them), and machine values written by root.
class SharedMachine {
 public:
  // The group is named and the runtime folder placed before any test touches the registry. Profile
  // folders are made only for the accounts passed in; a test that needs none passes an empty list.
  explicit SharedMachine(const std::vector<Account>& users) {
    env_.set("QORVAK_GROUP", "daemon");
    env_.set("QORVAK_RUNTIME_DIR", root_.path() + "/run");
    ::chmod(root_.path().c_str(), 0755);
    for (const Account& a : users) platform::make_dirs(root_.path() + "/Users/" + a.name);
  }
  const std::string& path() const { return root_.path(); }

 private:
  // Declared before root_, so it is constructed first and destroyed last: the settings outlive the
  // folder they point into.
  qktest::ScopedEnv env_;
  qktest::ScopedRoot root_;
};

// Squeezes a status into the one byte sent through the pipe. 0 to 254 pass unchanged, and anything
// negative or larger becomes 255. The expected status goes through the same function before the
// two are compared.
uint8_t status_byte(Status s) { return s >= 0 && s < 255 ? uint8_t(s) : 255; }

// One operation of the access table and what each account gets.
struct Op {
  // The three statuses are the columns of the table; each account below selects its column with a
  // pointer to member.
  const char* what;
  std::function<Status()> run;
  Status root, member, outsider;
};

// Runs the same operations as root, as a member of the group and as an outsider, each on a fresh
// state root. Both the returned statuses and what root finds in the registry afterwards are
// checked, so an operation that reports a refusal but still writes is caught.
TEST(RegistryAccess, EachAccountReadsAndWritesOnlyTheHivesItMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other accounts needs root";
  // nobody takes the member's part through an added group, bin owns the hive others try to reach,
  // and sys has no tie to the group.
  const auto member = account("nobody"), other = account("bin"), outsider = account("sys");
  if (!member || !other || !outsider) GTEST_SKIP() << "needs the accounts nobody, bin and sys";
  // The order counts: the first entry expects EnableLog to be 1, as set up by root, and the second
  // changes it to 0.
  const std::vector<Op> ops = {
      {"read a machine value",
       [] {
         // A read that succeeds with the wrong number is turned into status 99, so that it cannot
         // pass as kSuccess.
         uint32_t v = 0;
         Status s = read_dword(kLocalMachine, kLogKey, "EnableLog", &v);
         return s == kSuccess && v != 1 ? Status(99) : s;
       },
       kSuccess, kSuccess, kAccessDenied},
      {"set a machine value", [] { return set_dword(kLocalMachine, kLogKey, "EnableLog", 0); },
       kSuccess, kAccessDenied, kAccessDenied},
      {"create a machine key",
       [] {
         // Asks for read access only: adding a key to the machine hive is refused by itself,
         // before any value is written.
         Key k = kNullKey;
         Status s = create_key(kLocalMachine, "SOFTWARE\\Planted", kRead, &k);
         close_key(k);
         return s;
       },
       kSuccess, kAccessDenied, kAccessDenied},
      {"delete a machine key", [] { return delete_key(kLocalMachine, "SOFTWARE\\Doomed"); }, kSuccess,
       kAccessDenied, kAccessDenied},
      {"point a class id at another library",
       [] { return set_bytes(kClassesRoot, kClassKey, "", kSz, wide_bytes("/tmp/other.so")); },
       kSuccess, kAccessDenied, kAccessDenied},
      {"switch an endpoint's enhancement, as the registry utility does",
       [] { return set_dword(kLocalMachine, kFxKey, kSysFxOff, 1, kWrite); }, kSuccess, kSuccess,
       kAccessDenied},
      {"change an endpoint's effect classes",
       [] { return set_bytes(kLocalMachine, kFxKey, kEffectClasses, kSz, wide_bytes("{other}"), kWrite); },
       kSuccess, kAccessDenied, kAccessDenied},
      {"record the audio engine's process, as the audio host does",
       [] {
         // Asks for all access although it sets one value. A member of the group must get through
         // with this too, since the value is one the group writes.
         return set_dword(kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Audiosrv", "ProcessId",
                          uint32_t(::getpid()), kAllAccess);
       },
       kSuccess, kSuccess, kAccessDenied},
      {"write and read its own HKCU",
       [] {
         // HKEY_CURRENT_USER follows the account that runs the operation, so each account writes
         // its own hive, and even the outsider succeeds.
         Status s = set_dword(kCurrentUser, "SOFTWARE\\QorvakToast", "count", 3);
         uint32_t v = 0;
         if (s == kSuccess) s = read_dword(kCurrentUser, "SOFTWARE\\QorvakToast", "count", &v);
         return s == kSuccess && v != 3 ? Status(99) : s;
       },
       kSuccess, kSuccess, kSuccess},
      {"read another user's toast activator",
       [] {
         // Names the other user's hive through HKEY_USERS, the path by which one account could
         // reach another's. Even reading is refused to all but root.
         std::vector<uint8_t> bytes;
         return read_bytes(kUsers, std::string("bin\\") + kActivatorKey, "CustomActivator", &bytes);
       },
       kSuccess, kAccessDenied, kAccessDenied},
      {"set another user's toast activator",
       [] {
         return set_bytes(kUsers, std::string("bin\\") + kActivatorKey, "CustomActivator", kSz,
                          wide_bytes("{other}"));
       },
       kSuccess, kAccessDenied, kAccessDenied},
      {"set a value of a service account's hive",
       [] { return set_dword(kUsers, "S-1-5-19\\Software\\Camera", "Stream", 2); }, kSuccess,
       kAccessDenied, kAccessDenied},
  };
  struct Who {
    const char* what;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    Status Op::*want;
  } accounts[] = {
      {"root", 0, 0, {}, &Op::root},
      {"a member of the group", member->uid, member->gid, {kDaemonGroup}, &Op::member},
      {"an account outside the group", outsider->uid, outsider->gid, {}, &Op::outsider},
  };
  for (const Who& who : accounts) {
    SCOPED_TRACE(who.what);
    // Made anew for each account, because the operations change and delete what the next account
    // would have to find.
    SharedMachine machine({*member, *other, *outsider});
    // Written by the test process, which is root. These are the starting values that the
    // operations read, overwrite or delete.
    ASSERT_EQ(set_dword(kLocalMachine, kLogKey, "EnableLog", 1), kSuccess);
    ASSERT_EQ(set_dword(kLocalMachine, "SOFTWARE\\Doomed", "x", 1), kSuccess);
    ASSERT_EQ(set_bytes(kClassesRoot, kClassKey, "", kSz, wide_bytes("/lib/good.so")), kSuccess);
    ASSERT_EQ(set_bytes(kLocalMachine, kFxKey, kEffectClasses, kSz, wide_bytes("{good}")), kSuccess);
    ASSERT_EQ(set_dword(kUsers, "S-1-5-19\\Software\\Camera", "Stream", 1), kSuccess);
    ASSERT_EQ(set_bytes(kUsers, std::string("bin\\") + kActivatorKey, "CustomActivator", kSz,
                        wide_bytes("{good}")),
              kSuccess);
    // Carries one status byte for each operation, in table order. So few bytes fit in a pipe's
    // buffer, and the writer can finish before the parent starts to read.
    int results[2];
    ASSERT_EQ(::pipe(results), 0);
    // Returns 0 once all bytes are written, whatever the operations gave; 1 means that the pipe
    // itself failed.
    const int rc = qktest::run_as(who.uid, who.gid, who.groups, [&] {
      for (const Op& op : ops) {
        const uint8_t b = status_byte(op.run());
        if (::write(results[1], &b, 1) != 1) return 1;
      }
      return 0;
    });
    ::close(results[1]);
    ASSERT_EQ(rc, 0);
    for (const Op& op : ops) {
      uint8_t got = 0;
      ASSERT_EQ(::read(results[0], &got, 1), 1);
      // Picks the expected status for this account: who.want names one of root, member or outsider
      // inside op.
      EXPECT_EQ(got, status_byte(op.*(who.want))) << op.what;
    }
    ::close(results[0]);
    // What root reads afterwards: the values the group writes as the
    // account left them, everything else as root did.
    uint32_t off = 0;
    // True for root and for the member. For the outsider the switch must still be missing, as
    // nothing in the setup wrote it.
    const bool wrote = who.uid == 0 || !who.groups.empty();
    EXPECT_EQ(read_dword(kLocalMachine, kFxKey, kSysFxOff, &off), wrote ? kSuccess : kFileNotFound);
    EXPECT_EQ(text_at(kClassesRoot, kClassKey, ""), who.uid == 0 ? "/tmp/other.so" : "/lib/good.so");
    EXPECT_EQ(text_at(kUsers, std::string("bin\\") + kActivatorKey, "CustomActivator"),
              who.uid == 0 ? "{other}" : "{good}");
    // Root wrote the other user's hive as that user.
    const FileInfo hive = info(machine.path() + "/Users/bin/hkcu.db");
    // Root did the writing, but the file has to belong to bin with mode 0600, or bin could not
    // open its own hive later.
    EXPECT_EQ(hive.uid, other->uid);
    EXPECT_EQ(hive.mode, 0600u);
  }
}

// The files of each hive, whatever the umask and whatever an earlier run
// left: the machine hive root's and the group's to read, the group's file
// the group's to write, a user's hive the user's alone.
TEST(RegistryAccess, EachHiveFileHasItsOwnerAndMode) {
  qktest::ScopedEnv env;
  env.set("QORVAK_GROUP", "daemon");
  const bool root = ::geteuid() == 0;
  const auto other = account("bin");
  // A strict umask would turn 0750 into 0700 and 0640 into 0600, so the wider modes expected below
  // can only come from being set explicitly.
  const mode_t old_umask = ::umask(077);
  struct Case {
    const char* what;
    bool left_loose;  // an earlier run left the folder and file readable by all
  } cases[] = {{"made now", false}, {"left by an earlier run", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qktest::ScopedRoot r;
    env.set("QORVAK_RUNTIME_DIR", r.path() + "/run");
    ::chmod(r.path().c_str(), 0755);  // other accounts reach their profile folders
    // Starts from a folder of 0755 and an empty machine.db of 0644. Opening the hive has to
    // tighten both, to 0750 and 0640, and not just choose modes for files it creates.
    if (c.left_loose) {
      ASSERT_EQ(::mkdir((r.path() + "/registry").c_str(), 0755), 0);
      qktest::write_file(r.path() + "/registry/machine.db", "");
      ::chmod((r.path() + "/registry").c_str(), 0755);
      ::chmod((r.path() + "/registry/machine.db").c_str(), 0644);
    }
    // The three writes go to three different files: the machine hive, the group's file and the
    // current user's hive.
    ASSERT_EQ(set_dword(kLocalMachine, kLogKey, "EnableLog", 1), kSuccess);
    ASSERT_EQ(set_dword(kLocalMachine, kFxKey, kSysFxOff, 1), kSuccess);
    ASSERT_EQ(set_dword(kCurrentUser, "SOFTWARE\\QorvakToast", "count", 1), kSuccess);
    // Only root can write another user's hive, so this file is expected only when the test runs as
    // root and the account bin exists.
    if (root && other) {
      ASSERT_EQ(set_dword(kUsers, "bin\\SOFTWARE\\QorvakToast", "count", 1), kSuccess);
    }
    // Path below the root, with exact mode and owner; group says whether the file must also belong
    // to the group. The -wal and -shm files are listed because a reader of an SQLite database in
    // WAL mode needs them as well as the database.
    struct Want {
      std::string path;
      mode_t mode;
      uid_t uid;
      bool group;
    };
    const uid_t self = ::geteuid();
    std::vector<Want> wants = {
        {"/registry", 0750, self, true},
        {"/registry/machine.db", 0640, self, true},
        {"/registry/machine.db-wal", 0640, self, true},
        {"/registry/machine.db-shm", 0640, self, true},
        {"/registry/group", 0770, self, true},
        {"/registry/group/machine_values", 0660, self, true},
        {"/Users/" + me(), 0750, self, true},
        {"/Users/" + me() + "/hkcu.db", 0600, self, false},
    };
    if (root && other) wants.push_back({"/Users/bin/hkcu.db", 0600, other->uid, false});
    for (const Want& w : wants) {
      SCOPED_TRACE(w.path);
      const FileInfo i = info(r.path() + w.path);
      ASSERT_TRUE(i.exists);
      EXPECT_FALSE(i.link);
      // Compares all the permission bits, so a mode that is too wide fails just as one that is too
      // narrow.
      EXPECT_EQ(i.mode, w.mode);
      // An ordinary account cannot give files to another owner, so owner and group are compared
      // only when the test runs as root.
      if (root) {
        EXPECT_EQ(i.uid, w.uid);
        if (w.group) { EXPECT_EQ(i.gid, kDaemonGroup); }
      }
    }
  }
  ::umask(old_umask);
}

// What another account may have put where a root process opens a hive:
// refused, logged, and replaced; nothing it points to is touched.
TEST(RegistryAccess, PlantedFilesAreRefusedAndReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting as another account needs root";
  const auto member = account("nobody");
  if (!member) GTEST_SKIP() << "needs the account nobody";
  // Written as root and then handed to nobody, which leaves the file as if that account had made
  // it.
  const auto plant_file = [&](const std::string& path, const char* text) {
    qktest::write_file(path, text);
    ::chown(path.c_str(), member->uid, kDaemonGroup);
  };
  struct Case {
    const char* what;
    // Gets the state root and the path of a file elsewhere; the link cases point at that file to
    // show whether anything was written through them.
    std::function<void(const std::string& root, const std::string& outside)> plant;
    const char* replaced;  // below the root: a real file (or folder) of root's afterwards
  } cases[] = {
      {"the machine hive is a link",
       [](const std::string& root, const std::string& outside) {
         ::mkdir((root + "/registry").c_str(), 0750);
         ::symlink(outside.c_str(), (root + "/registry/machine.db").c_str());
       },
       "/registry/machine.db"},
      {"the machine hive belongs to another account",
       [&](const std::string& root, const std::string&) {
         ::mkdir((root + "/registry").c_str(), 0750);
         plant_file(root + "/registry/machine.db", "");
         ::chmod((root + "/registry/machine.db").c_str(), 0640);
       },
       "/registry/machine.db"},
      {"the machine hive's journal is a link",
       [](const std::string& root, const std::string& outside) {
         ::mkdir((root + "/registry").c_str(), 0750);
         ::symlink(outside.c_str(), (root + "/registry/machine.db-wal").c_str());
       },
       "/registry/machine.db-wal"},
      {"the registry folder belongs to another account",
       [&](const std::string& root, const std::string&) {
         ::mkdir((root + "/registry").c_str(), 0750);
         ::chown((root + "/registry").c_str(), member->uid, kDaemonGroup);
       },
       "/registry"},
      {"the group's file is a link",
       [](const std::string& root, const std::string& outside) {
         ::mkdir((root + "/registry").c_str(), 0750);
         ::mkdir((root + "/registry/group").c_str(), 0770);
         ::symlink(outside.c_str(), (root + "/registry/group/machine_values").c_str());
       },
       "/registry/group/machine_values"},
      {"the group's file is a pipe",
       [](const std::string& root, const std::string&) {
         ::mkdir((root + "/registry").c_str(), 0750);
         ::mkdir((root + "/registry/group").c_str(), 0770);
         ::mkfifo((root + "/registry/group/machine_values").c_str(), 0660);
       },
       "/registry/group/machine_values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No profile folders are needed, since every case concerns the machine's own files.
    SharedMachine machine({});
    const std::string outside = machine.path() + "/outside";
    qktest::write_file(outside, "precious");
    // Taken before anything is planted, so a chmod that followed the link would show as a
    // difference.
    const mode_t outside_mode = info(outside).mode;
    // Runs before the first registry call under this root, so that call meets the planted file.
    c.plant(machine.path(), outside);
    // Reading the group's value does not wait on anything planted.
    uint32_t v = 0;
    // Opening a pipe for reading normally blocks until a writer appears. The limit of three
    // seconds makes such a wait visible in the case where the group's file is a pipe.
    const auto start = std::chrono::steady_clock::now();
    // Nothing has set the switch yet, so the right answer is a plain kFileNotFound, not an error
    // about the planted file.
    EXPECT_EQ(read_dword(kLocalMachine, kFxKey, kSysFxOff, &v), kFileNotFound);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // This write goes to the machine hive and the next to the group's file, so whichever of them
    // was planted is opened for writing as well.
    EXPECT_EQ(set_dword(kLocalMachine, kLogKey, "EnableLog", 1), kSuccess);
    EXPECT_EQ(set_dword(kLocalMachine, kFxKey, kSysFxOff, 1), kSuccess);
    EXPECT_EQ(read_dword(kLocalMachine, kFxKey, kSysFxOff, &v), kSuccess);
    EXPECT_EQ(content(outside), "precious");
    EXPECT_EQ(info(outside).mode, outside_mode) << "the file linked to keeps its mode";
    const FileInfo now = info(machine.path() + c.replaced);
    // info does not follow links, so this proves that the link itself is gone and not merely that
    // its target is a good file.
    EXPECT_TRUE(now.exists && !now.link);
    EXPECT_EQ(now.uid, 0u);
  }
}

// The group's file as any account of the group can write it, bypassing
// the registry: "QKGV", version 1, then each key's folded path, change
// count and values (name, type, data), every text a u32 length first.
struct PlantedValue {
  // Written to the file just as given, unlike the key's path, which is folded first.
  std::string name;
  uint32_t type;
  std::vector<uint8_t> data;
};
struct PlantedKey {
  std::string path;  // below HKEY_LOCAL_MACHINE
  std::vector<PlantedValue> values;
};

// Numbers are copied in the machine's own byte order, and a text "x" becomes 01 00 00 00 78 on a
// little-endian machine. A file with one key of n path bytes and one four-byte value named "v"
// takes 45 + n bytes: 12 of header, 4 + n for the path, 8 for the change count, 4 for the value
// count, and 5 + 4 + 8 for name, type and data.
std::string group_file_bytes(const std::vector<PlantedKey>& keys) {
  std::string out("QKGV");
  const auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  const auto text = [&](const void* p, size_t n) {
    u32(uint32_t(n));
    out.append(static_cast<const char*>(p), n);
  };
  u32(1);
  u32(uint32_t(keys.size()));
  for (const PlantedKey& k : keys) {
    // The file holds key paths in folded form. Unfolded, a planted key might be missed merely for
    // its spelling, and the test would pass for the wrong reason.
    const std::string folded = platform::fold_case(k.path);
    text(folded.data(), folded.size());
    const uint64_t changes = 1;
    out.append(reinterpret_cast<const char*>(&changes), 8);
    u32(uint32_t(k.values.size()));
    for (const PlantedValue& v : k.values) {
      text(v.name.data(), v.name.size());
      u32(v.type);
      text(v.data.data(), v.data.size());
    }
  }
  return out;
}

std::vector<uint8_t> dword(uint32_t v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  return {p, p + 4};
}

// A member of the group rewrites the group's file in place, as the file's
// mode lets it (as root: an account of the group; otherwise the owner).
void plant_group_file(const std::string& path, const std::string& bytes) {
  const auto write = [&] {
    // Opened without O_CREAT, so the file must exist already and keeps its owner and mode.
    // O_NOFOLLOW makes the open fail on a link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 1;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    // close comes first in the condition, so the descriptor is closed even after a short write. 0
    // means that all was written, 2 that writing or closing failed, and 1 above that the open did.
    return ::close(fd) == 0 && ok ? 0 : 2;
  };
  // As root the write is done by nobody with the group added, which also proves that the file's
  // owner and mode let the group write it.
  const auto member = account("nobody");
  if (::geteuid() == 0 && member)
    ASSERT_EQ(qktest::run_as(member->uid, member->gid, {kDaemonGroup}, write), 0);
  else
    ASSERT_EQ(write(), 0);
}

// Lists the names through enum_value until it returns anything but kSuccess. They are sorted, so
// callers need not know the order of enumeration; a key that cannot be opened gives an empty list.
std::vector<std::string> value_names(Key root, const std::string& path) {
  std::vector<std::string> names;
  Key k = kNullKey;
  if (open_key(root, path, kQueryValue, &k) != kSuccess) return names;
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  for (uint32_t i = 0; enum_value(k, i, &name, &type, &data) == kSuccess; ++i) names.push_back(name);
  close_key(k);
  std::sort(names.begin(), names.end());
  return names;
}

// The list guards reads as well as writes: a value written into the
// group's file directly is read only when the group may write it. Root
// programs read this file; a class's library path never comes from it.
TEST(RegistryAccess, TheGroupsFileIsReadOnlyForTheValuesTheGroupWrites) {
  qktest::ScopedEnv env;
  env.set("QORVAK_GROUP", "daemon");
  qktest::ScopedRoot r;
  env.set("QORVAK_RUNTIME_DIR", r.path() + "/run");
  ::chmod(r.path().c_str(), 0755);
  // An endpoint of this run: each ignored value is logged once per process.
  static int run = 0;
  char endpoint[80];
  // The process id and the run counter fill the last twelve digits: process 4242 on its first run
  // gives 004242000001. That keeps the key new when the test is repeated in one process, where the
  // messages for an old key would already have been used up. The text takes 55 characters of the
  // 80.
  std::snprintf(endpoint, sizeof endpoint, "{0.0.1.00000000}.{5f2c1b2a-0000-4000-8000-%06d%06d}",
                int(::getpid() % 1000000), ++run);
  const std::string fx = std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\") +
                         endpoint + "\\FxProperties";
  const std::string audio_engine = "SYSTEM\\CurrentControlSet\\Services\\Audiosrv";
  // Never written by root in this test, so the planted copy is the only one and has to read as
  // missing. kEffectClasses does have a value from root, and that one has to show through.
  constexpr const char* kEffectClass = "{D04E05A6-594B-4FB6-A80D-01AF5EED7D1D},6";
  constexpr const char* kPlantedClass = "{7E0F6A71-3A5C-4C0D-9E5B-1F2A3B4C5D6E}";
  // The class key as reached through HKEY_LOCAL_MACHINE, which is the hive that the paths in the
  // group's file are relative to.
  const std::string class_key = std::string("SOFTWARE\\Classes\\") + kClassKey;
  // What root wrote, and a value the group wrote through the registry,
  // which makes the file with its owner and mode.
  ASSERT_EQ(set_bytes(kLocalMachine, fx, kEffectClasses, kSz, wide_bytes("{good}")), kSuccess);
  ASSERT_EQ(set_bytes(kClassesRoot, kClassKey, "", kSz, wide_bytes("/lib/good.so")), kSuccess);
  ASSERT_EQ(set_dword(kLocalMachine, fx, kSysFxOff, 0), kSuccess);
  const std::string file = r.path() + "/registry/group/machine_values";
  ASSERT_TRUE(info(file).regular);

  // Plants two values the group may write, the switch and the process id, among others it may not.
  // The two numbers change with each round, so the reads below can tell a fresh file from a
  // remembered one.
  const auto plant = [&](uint32_t sysfx_off, uint32_t engine_pid) {
    plant_group_file(file, group_file_bytes({
        {fx,
         {{kSysFxOff, kDword, dword(sysfx_off)},
          // Of another length each time: the file is read again when its
          // size or times changed, and an in-place write may keep the time.
          {kEffectClass, kSz, wide_bytes(kPlantedClass + std::string(sysfx_off, ' '))},
          {kEffectClasses, kSz, wide_bytes("{planted}")}}},
        {audio_engine, {{"ProcessId", kDword, dword(engine_pid)}}},
        {kLogKey, {{"EnableLog", kDword, dword(1)}}},
        {class_key, {{"", kSz, wide_bytes("/tmp/planted.so")}}},
    }));
  };
  // Each case is read after the file was planted, and again after it was
  // planted anew (read again, since it changed): logged the first time only.
  testing::internal::CaptureStderr();
  // With round 1 the switch is 1 and the process id 4001; with round 2 they are 2 and 4002, and
  // the padded class string is one space longer.
  for (uint32_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    plant(round, 4000 + round);
    uint32_t v = 0;
    // The listed values, written the same way, are read.
    EXPECT_EQ(read_dword(kLocalMachine, fx, kSysFxOff, &v), kSuccess);
    // In the second round this holds only if the file was read again after it was replaced.
    EXPECT_EQ(v, round);
    EXPECT_EQ(read_dword(kLocalMachine, audio_engine, "ProcessId", &v), kSuccess);
    EXPECT_EQ(v, 4000 + round);
    // The others are not, whichever way they are asked for.
    std::vector<uint8_t> bytes;
    // Missing and not denied: the caller sees the same as if the value had never been planted.
    EXPECT_EQ(read_bytes(kLocalMachine, fx, kEffectClass, &bytes), kFileNotFound);
    EXPECT_EQ(text_at(kLocalMachine, fx, kEffectClasses), "{good}");
    // The key is put together from two files, the switch from the group's and the effect classes
    // from the machine hive. The planted effect class must not appear in the list either.
    EXPECT_EQ(value_names(kLocalMachine, fx), (std::vector<std::string>{kSysFxOff, kEffectClasses}));
    Key k = kNullKey;
    ASSERT_EQ(open_key(kLocalMachine, fx, kQueryValue, &k), kSuccess);
    uint32_t values = 0;
    EXPECT_EQ(query_info(k, nullptr, &values), kSuccess);
    // The count has to agree with the enumeration: one value from each file, with the two ignored
    // ones left out.
    EXPECT_EQ(values, 2u);
    close_key(k);
    EXPECT_EQ(read_dword(kLocalMachine, kLogKey, "EnableLog", &v), kFileNotFound);
    // Root did not write this key in this test, so the planted copy must not even make the key
    // exist.
    EXPECT_EQ(open_key(kLocalMachine, kLogKey, kQueryValue, &k), kFileNotFound);
    EXPECT_EQ(text_at(kLocalMachine, class_key, ""), "<none>");
    EXPECT_EQ(text_at(kClassesRoot, kClassKey, ""), "/lib/good.so");
  }
  const std::string log = testing::internal::GetCapturedStderr();
  // Two rounds have read the planted file, so a count of 1 shows that the message was not repeated
  // when the file changed.
  EXPECT_EQ(qktest::count_of(log, std::string("ignored value \"") + kEffectClass + "\""), 1) << log;
  EXPECT_EQ(qktest::count_of(log, std::string("ignored value \"") + kEffectClasses + "\""), 1) << log;
  // Here the whole key is ignored, and the message gives its folded path. The space after it keeps
  // a longer path with the same beginning from being counted.
  EXPECT_EQ(qktest::count_of(log, "ignored key " + platform::fold_case(kLogKey) + " "), 1) << log;
  EXPECT_EQ(qktest::count_of(log, "ignored key " + platform::fold_case(class_key) + " "), 1) << log;
  // The process id is a value the group may write, so it must not appear in any message.
  EXPECT_EQ(qktest::count_of(log, "ProcessId"), 0) << log;
}

// The one file of earlier versions, as they kept it: every hive in two
// tables, rows 1 to 3 the roots. Written through its write-ahead journal,
// which stays unfolded while this connection is open.
class OldRegistry {
 public:
  explicit OldRegistry(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    // Set before the tables are made, so they and all later rows go through the journal.
    exec("PRAGMA journal_mode=WAL");
    exec("CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
         " name TEXT NOT NULL, fold TEXT NOT NULL, own_changes INTEGER NOT NULL DEFAULT 0,"
         " tree_changes INTEGER NOT NULL DEFAULT 0, UNIQUE(parent, fold));"
         "CREATE TABLE vals(key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
         " type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, fold));"
         "INSERT INTO keys(id, parent, name, fold) VALUES"
         " (1, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),"
         " (2, 0, 'HKEY_CLASSES_ROOT', 'HKEY_CLASSES_ROOT'),"
         " (3, 0, 'HKEY_USERS', 'HKEY_USERS');");
  }
  // SQLite folds the journal into the database when the last connection closes, so a test that
  // wants an unfolded journal has to keep this object alive.
  ~OldRegistry() { sqlite3_close(db_); }

  // Walks the path one component at a time from the given root row, making keys as needed. For A\B
  // under root 1 it finds or makes A with parent 1, then B with A's id as parent, and stores the
  // value there. An empty path would put the value on the root row itself.
  void value(int64_t root, const std::string& path, const std::string& name, uint32_t type,
             const std::vector<uint8_t>& data) {
    int64_t id = root;
    size_t i = 0;
    while (i < path.size()) {
      size_t j = path.find('\\', i);
      if (j == std::string::npos) j = path.size();
      id = child(id, path.substr(i, j - i));
      i = j + 1;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO vals VALUES(?1, ?2, upper(?2), ?3, ?4)", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, id);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, type);
    // An empty vector may have a null data pointer, and SQLite binds a null pointer as NULL, which
    // the NOT NULL column refuses. The empty literal with length 0 stores an empty blob instead;
    // the value named "Empty" needs this.
    sqlite3_bind_blob(st, 4, data.empty() ? "" : static_cast<const void*>(data.data()), int(data.size()),
                      SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }

 private:
  void exec(const char* sql) { EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

  // Returns the id of the named key below parent and inserts it if it is not there. Names are
  // compared in upper case, so two spellings of one key share a row, as UNIQUE(parent, fold)
  // demands.
  int64_t child(int64_t parent, const std::string& name) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT id FROM keys WHERE parent=?1 AND fold=upper(?2)", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, parent);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    // 0 stands for "not found"; the ids in this table start at 1.
    int64_t id = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    if (id) return id;
    sqlite3_prepare_v2(db_, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, upper(?2))", -1, &st,
                       nullptr);
    sqlite3_bind_int64(st, 1, parent);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    return sqlite3_last_insert_rowid(db_);
  }

  sqlite3* db_ = nullptr;
};

// Fills an old file, reads every value back through the registry, and then checks where the files
// ended up. The reads are the first use of the registry under this root, so the split happens
// during them.
TEST(RegistryAccess, TheOldFileIsSplitWithNothingLost) {
  qktest::ScopedEnv env;
  env.set("QORVAK_GROUP", "daemon");
  qktest::ScopedRoot r;
  env.set("QORVAK_RUNTIME_DIR", r.path() + "/run");
  ::chmod(r.path().c_str(), 0755);  // other accounts reach their profile folders
  const bool root = ::geteuid() == 0;
  const auto other = account("bin");
  struct Value {
    Key root;        // where it is read afterwards
    int64_t old_root;  // its root row in the old file
    // Only the value of HKEY_CURRENT_USER needs it: the old file kept that under HKEY_USERS with
    // the account's name in front, while it is read back without the name.
    std::string old_prefix;  // its key in the old file, before path
    std::string path;
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  std::vector<Value> values = {
      {kLocalMachine, 1, "", kLogKey, "EnableLog", kDword, {1, 0, 0, 0}},
      {kLocalMachine, 1, "", kFxKey, kSysFxOff, kDword, {1, 0, 0, 0}},
      {kLocalMachine, 1, "", kFxKey, kEffectClasses, kSz, wide_bytes("{good}")},
      {kClassesRoot, 2, "", kClassKey, "", kSz, wide_bytes("/lib/good.so")},
      {kUsers, 3, "", "S-1-5-19\\Software\\Camera", "Stream", kDword, {3, 0, 0, 0}},
      {kUsers, 3, "", ".DEFAULT\\Control Panel", "Empty", kBinary, {}},
      {kCurrentUser, 3, me() + "\\", "SOFTWARE\\QorvakToast", "count", kDword, {4, 0, 0, 0}},
  };
  if (root && other)
    values.push_back({kUsers, 3, "", std::string("bin\\") + kActivatorKey, "CustomActivator", kSz,
                      wide_bytes("{good}")});
  {
    // Stays open until the reads below are done, so the split has to take in rows that are still
    // in the journal.
    OldRegistry old(r.path() + "/registry.db");
    for (const Value& v : values) {
      const std::string at = v.old_prefix + v.path;
      old.value(v.old_root, at, v.name, v.type, v.data);
    }
    // Some of it only in the journal.
    ASSERT_GT(info(r.path() + "/registry.db-wal").exists, false);
    for (const Value& v : values) {
      SCOPED_TRACE(v.path + "\\" + v.name);
      std::vector<uint8_t> got;
      // Asked through the new roots, so a value that went to the wrong hive counts as lost.
      EXPECT_EQ(read_bytes(v.root, v.path, v.name, &got), kSuccess);
      EXPECT_EQ(got, v.data);
    }
  }
  EXPECT_FALSE(info(r.path() + "/registry.db").exists);
  EXPECT_FALSE(info(r.path() + "/registry.db-wal").exists);
  EXPECT_TRUE(info(r.path() + "/registry/registry.db.migrated").regular) << "kept whole, for root";
  // The kept file still holds users' values next to the machine's, so its mode leaves the group
  // out, unlike the 0640 of machine.db.
  EXPECT_EQ(info(r.path() + "/registry/registry.db.migrated").mode, 0600u);
  EXPECT_TRUE(info(r.path() + "/registry/group/machine_values").regular)
      << "the switch went to the group's file";
  EXPECT_TRUE(info(r.path() + "/Users/" + me() + "/hkcu.db").regular);
  if (root && other) { EXPECT_EQ(info(r.path() + "/Users/bin/hkcu.db").uid, other->uid); }
  // HKEY_USERS lists the machine's keys and the users' own hives.
  Key users = kNullKey;
  ASSERT_EQ(open_key(kUsers, "", kRead, &users), kSuccess);
  std::vector<std::string> names;
  std::string name;
  // Stops at the first status other than kSuccess. The names may come in any order, so the loop
  // below searches for each one.
  for (uint32_t i = 0; enum_key(users, i, &name) == kSuccess; ++i) names.push_back(name);
  close_key(users);
  for (const std::string& want : {std::string("S-1-5-19"), std::string(".DEFAULT"), me()})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  // A key below it lists its own sub keys.
  Key service = kNullKey;
  ASSERT_EQ(open_key(kUsers, "S-1-5-19\\Software", kRead, &service), kSuccess);
  ASSERT_EQ(enum_key(service, 0, &name), kSuccess);
  EXPECT_EQ(name, "Camera");
  // One sub key and then the end: the users' hives, which are added to the list at the top of
  // HKEY_USERS, must not turn up at this level.
  EXPECT_EQ(enum_key(service, 1, &name), kNoMoreItems);
  close_key(service);
}

// A change in any of the files wakes a waiter in another process: the
// machine hive, the group's file (on the key, and from above it) and the
// user's own hive.
TEST(RegistryAccess, ChangesInEachFileWakeWaitersInOtherProcesses) {
  qktest::ScopedEnv env;
  env.set("QORVAK_GROUP", "daemon");
  struct Case {
    const char* what;
    Key root;
    const char* watched;
    // Whether changes below the watched key count too. Only the case that watches from above needs
    // it, as its value sits on a key further down.
    bool subtree;
    const char* key;
    const char* value;
  } cases[] = {
      {"a machine value", kLocalMachine, "SOFTWARE\\Watch", false, "SOFTWARE\\Watch", "v"},
      {"a value the group writes, on its key", kLocalMachine, kFxKey, false, kFxKey, kSysFxOff},
      {"a value the group writes, from above", kLocalMachine,
       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio", true, kFxKey, kSysFxOff},
      {"a value of the user's own hive", kCurrentUser, "SOFTWARE\\Watch", false, "SOFTWARE\\Watch", "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qktest::ScopedRoot r;
    env.set("QORVAK_RUNTIME_DIR", r.path() + "/run");
    // Creates the key before it is watched, since open_key would not. Its value has another name
    // than the one the child sets later.
    ASSERT_EQ(set_dword(c.root, c.key, "other", 0), kSuccess);
    Key watch = kNullKey;
    ASSERT_EQ(open_key(c.root, c.watched, kNotify | kRead, &watch), kSuccess);
    // Must time out: the write above came before the key was opened and may not be reported as a
    // new change.
    EXPECT_EQ(wait_change(watch, c.subtree, 30), kWaitTimeout);
    // Holds the child back until the parent has finished the wait that must time out; a write any
    // earlier would spoil it.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      char b;
      if (::read(go[0], &b, 1) != 1) ::_exit(1);
      ::_exit(set_dword(c.root, c.key, c.value, 7) == kSuccess ? 0 : 2);
    }
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    // The child may write before this call begins, so a change made between two waits has to be
    // reported as well. Five seconds is only the upper limit.
    EXPECT_EQ(wait_change(watch, c.subtree, 5000), kSuccess);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    uint32_t v = 0;
    // The other process's value is readable as soon as the change has been reported.
    EXPECT_EQ(read_dword(c.root, c.key, c.value, &v), kSuccess);
    EXPECT_EQ(v, 7u);
    // Reported once.
    EXPECT_EQ(wait_change(watch, c.subtree, 30), kWaitTimeout);
    close_key(watch);
    ::close(go[0]);
    ::close(go[1]);
  }
}

// An account that only reads the machine hive reads it while root writes
// it, through every fold of the journal: no read fails, none goes back.
TEST(RegistryAccess, AMemberReadsTheMachineHiveWhileRootWritesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  const auto member = account("nobody");
  if (!member) GTEST_SKIP() << "needs the account nobody";
  SharedMachine machine({*member});
  // The writer counts from 1 to this number, so the value only ever grows and the reader knows
  // when it has seen the last write.
  constexpr uint32_t kWrites = 2000;
  constexpr const char* kStatus = "SOFTWARE\\WOW6432Node\\QorvakStatus";
  ASSERT_EQ(set_dword(kLocalMachine, kStatus, "RMSLevel", 0), kSuccess);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // Forked while the process is root, so the writer keeps root's rights; the reader runs as nobody
  // with the group added.
  const pid_t writer = ::fork();
  if (writer == 0) {
    char b;
    if (::read(go[0], &b, 1) != 1) ::_exit(1);
    Key k = kNullKey;
    // Opens the existing key once and sets through the same handle each time, so the loop does
    // little besides the writes themselves.
    if (open_key(kLocalMachine, kStatus, kSetValue, &k) != kSuccess) ::_exit(2);
    for (uint32_t i = 1; i <= kWrites; ++i)
      if (set_value(k, "RMSLevel", kDword, &i, 4) != kSuccess) ::_exit(3);
    ::_exit(0);
  }
  const int rc = qktest::run_as(member->uid, member->gid, {kDaemonGroup}, [&] {
    Key k = kNullKey;
    if (open_key(kLocalMachine, kStatus, kQueryValue, &k) != kSuccess) return 10;
    // Sent only after the reader has opened its key, so that reading and writing overlap from the
    // first write on.
    if (::write(go[1], "g", 1) != 1) return 11;
    uint32_t last = 0;
    // Bounds the loop: if the last write never becomes visible, the reader gives up with 12 after
    // 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (last < kWrites) {
      if (std::chrono::steady_clock::now() > deadline) return 12;
      // Set afresh on each turn, because size is passed by pointer along with the buffer.
      uint32_t v = 0, size = 4;
      if (query_value(k, "RMSLevel", nullptr, &v, &size) != kSuccess) return 13;
      // The same value twice is fine, since the reader may be faster than the writer. A smaller
      // one means that a read returned an older state than the read before it.
      if (v < last) return 14;
      last = v;
    }
    return 0;
  });
  int status = 0;
  // Collected before the results are judged, so the writer is not left behind as a zombie.
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(rc, 0) << "10 open, 12 never saw the last write, 13 a read failed, 14 went back";
  ::close(go[0]);
  ::close(go[1]);
}

}  // namespace
