/*
 * Checks the platform::reg calls by their results: status codes, names, stored bytes, enumeration,
 * deletion, change waits, and writes made at once by threads and processes. A ScopedRoot is set up
 * before a test's first registry call and gives it a state directory with its own registry. Locals
 * are destroyed in reverse order, so a TempKey declared after the root is closed while that root
 * still exists. Child processes report through exit codes, handed from spawn to exit_code, because
 * a failed expectation in a forked child would be recorded only in the child's memory.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_root.h"

namespace {

using namespace platform::reg;

// Opens (creating) a key below HKLM and closes it at scope end.
struct TempKey {
  Key k = kNullKey;
  explicit TempKey(const char* path, uint32_t access = kAllAccess) {
    // EXPECT rather than ASSERT, because a fatal assertion returns from the enclosing function
    // with a void expression, which a constructor does not allow. The test therefore goes on after
    // a failed create.
    EXPECT_EQ(create_key(kLocalMachine, path, access, &k), kSuccess) << path;
  }
  ~TempKey() { close_key(k); }
};

// Walks the indexes upwards from 0 until enum_key gives anything but kSuccess. An error thus looks
// the same as the end of the list, and the key should not change during the walk.
std::vector<std::string> sub_keys(Key k) {
  std::vector<std::string> out;
  std::string name;
  for (uint32_t i = 0; enum_key(k, i, &name) == kSuccess; ++i) out.push_back(name);
  return out;
}

// Runs fn in a child process and returns its exit status.
template <class Fn>
pid_t spawn(Fn fn) {
  // The parent gets the child's pid back at once, without waiting; exit_code collects the result
  // later. The child leaves through _exit, so it never returns into the test body and runs neither
  // the destructors of the parent's locals nor the exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  return pid;
}

int exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal gives 128 and a failed wait gives -1, so neither can be mistaken for
  // 0 or for the small step numbers the children return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(Registry, KeyNamesIgnoreCaseAndKeepTheirFirstSpelling) {
  qktest::ScopedRoot root;
  uint32_t disp = 0;
  Key a;
  ASSERT_EQ(create_key(kLocalMachine, "SOFTWARE\\WOW6432Node\\QorvakStatus", kAllAccess, &a, &disp),
            kSuccess);
  EXPECT_EQ(disp, kCreatedNewKey);
  Key b;
  // Differs from the first path in case and in its trailing backslash. Both must be accepted and
  // lead to the same key, which the disposition and the value read through b confirm.
  ASSERT_EQ(create_key(kLocalMachine, "software\\wow6432node\\QORVAKSTATUS\\", kAllAccess, &b, &disp),
            kSuccess);
  EXPECT_EQ(disp, kOpenedExistingKey);

  uint32_t v = 7;
  ASSERT_EQ(set_value(a, "Iswake", kDword, &v, 4), kSuccess);
  // size goes in as the room in the buffer and comes back as the size of the data.
  uint32_t got = 0, size = 4, type = 0;
  EXPECT_EQ(query_value(b, "ISWAKE", &type, &got, &size), kSuccess);
  EXPECT_EQ(got, 7u);
  EXPECT_EQ(type, kDword);

  Key sw;
  ASSERT_EQ(open_key(kLocalMachine, "Software", kRead, &sw), kSuccess);
  // The parent keys were made on the way by the first create_key, and the second, lower-case path
  // must not have renamed them.
  EXPECT_EQ(sub_keys(sw), std::vector<std::string>{"WOW6432Node"});
  std::string name;
  uint32_t vtype;
  std::vector<uint8_t> data;
  ASSERT_EQ(enum_value(b, 0, &name, &vtype, &data), kSuccess);
  EXPECT_EQ(name, "Iswake");
  for (Key k : {a, b, sw}) EXPECT_EQ(close_key(k), kSuccess);
  EXPECT_EQ(close_key(a), kInvalidHandle);
}

TEST(Registry, OpenFailuresGiveWindowsCodes) {
  qktest::ScopedRoot root;
  TempKey t("SOFTWARE\\Qorvak", kRead);
  const std::string too_long(256, 'x');
  // The two kBadPathname rows cover an empty component at the start and in the middle of a path;
  // an empty one at the end is allowed, as the test above shows.
  struct Case {
    Key parent;
    const char* path;
    Status want;
  } cases[] = {
      {kLocalMachine, "SOFTWARE\\Missing", kFileNotFound},
      {kLocalMachine, "\\SOFTWARE", kBadPathname},
      {kLocalMachine, "SOFTWARE\\\\Qorvak", kBadPathname},
      {kNullKey, "SOFTWARE", kInvalidHandle},
      {0x12345678, "SOFTWARE", kInvalidHandle},
      {kLocalMachine, too_long.c_str(), kFilenameTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts as a value that is not kNullKey, so the check below proves that a failing open_key
    // resets the caller's handle.
    Key k = 99;
    EXPECT_EQ(open_key(c.parent, c.path, kRead, &k), c.want);
    EXPECT_EQ(k, kNullKey);
  }
  // A handle opened for reading may not write.
  uint32_t v = 1;
  EXPECT_EQ(set_value(t.k, "x", kDword, &v, 4), kAccessDenied);
}

TEST(Registry, ValuesKeepTheirBytesAndQueryFollowsBufferRules) {
  qktest::ScopedRoot root;
  TempKey t("SOFTWARE\\Values");
  // Five UTF-16LE units in 10 bytes: "a", its terminator, "b", its terminator, and the empty
  // string that ends the list.
  const std::vector<uint8_t> multi = {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0};
  const uint64_t q = 0x1122334455667788ULL;
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"sz", kSz, wide_bytes("C:\\Windows")},
      {"expand", kExpandSz, wide_bytes("%SystemRoot%\\x")},
      {"multi", kMultiSz, multi},
      {"dword", kDword, {0x78, 0x56, 0x34, 0x12}},
      {"short dword", kDword, {0x01, 0x02}},
      {"qword", kQword, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&q),
                                             reinterpret_cast<const uint8_t*>(&q) + 8)},
      {"bin", kBinary, {0, 1, 2, 255}},
      {"empty", kBinary, {}},
      {"", kSz, wide_bytes("default value")},
  };
  for (const auto& c : cases)
    ASSERT_EQ(set_value(t.k, c.name, c.type, c.bytes.data(), uint32_t(c.bytes.size())), kSuccess);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t type = 0, size = 0;
    // With no buffer the call succeeds and only reports the type and the size needed.
    ASSERT_EQ(query_value(t.k, c.name, &type, nullptr, &size), kSuccess);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.bytes.size());
    std::vector<uint8_t> data;
    ASSERT_EQ(get_value(t.k, c.name, &type, &data), kSuccess);
    EXPECT_EQ(data, c.bytes);
    // The empty value is left out because no buffer can be one byte shorter than nothing.
    if (!c.bytes.empty()) {
      std::vector<uint8_t> small(c.bytes.size() - 1, 0xEE);
      uint32_t room = uint32_t(small.size());
      EXPECT_EQ(query_value(t.k, c.name, &type, small.data(), &room), kMoreData);
      // On kMoreData the size is replaced by the full size needed: for the 4-byte "dword" value,
      // room goes in as 3 and comes back as 4.
      EXPECT_EQ(room, c.bytes.size());
    }
  }
  // "C:\Windows" is stored as UTF-16LE with its terminator.
  EXPECT_EQ(wide_bytes("C:").size(), 6u);
  EXPECT_EQ(text_from_wide_bytes(cases[0].bytes.data(), cases[0].bytes.size()), "C:\\Windows");

  // Overwriting keeps the value's place in the enumeration.
  uint32_t one = 1;
  // "SZ" finds the value written as "sz", and the write changes its type from kSz to kDword while
  // the first spelling stays.
  ASSERT_EQ(set_value(t.k, "SZ", kDword, &one, 4), kSuccess);
  std::string name;
  ASSERT_EQ(enum_value(t.k, 0, &name, nullptr, nullptr), kSuccess);
  EXPECT_EQ(name, "sz");
  // The nine values take the indexes 0 to 8, so 9 is the first one past the end.
  EXPECT_EQ(enum_value(t.k, 9, &name, nullptr, nullptr), kNoMoreItems);

  EXPECT_EQ(query_value(t.k, "absent", nullptr, nullptr, nullptr), kFileNotFound);
  EXPECT_EQ(delete_value(t.k, "BIN"), kSuccess);
  EXPECT_EQ(delete_value(t.k, "bin"), kFileNotFound);
  uint32_t subs = 9, vals = 0;
  ASSERT_EQ(query_info(t.k, &subs, &vals), kSuccess);
  EXPECT_EQ(subs, 0u);
  // Nine values were written and "bin" was deleted; overwriting "sz" added none.
  EXPECT_EQ(vals, 8u);
}

TEST(Registry, NarrowTextIsStoredWide) {
  qktest::ScopedRoot root;
  TempKey t("SOFTWARE\\Narrow");
  const char text[] = "Grüße";  // with its terminator, as 8-bit callers pass it
  ASSERT_EQ(set_value_narrow(t.k, "t", kSz, text, sizeof text), kSuccess);
  std::vector<uint8_t> data;
  uint32_t type = 0;
  ASSERT_EQ(get_value(t.k, "t", &type, &data), kSuccess);
  // The conversion goes by characters, not bytes: in UTF-8 the text takes 8 bytes with its
  // terminator, while stored wide it is 6 units, or 12 bytes.
  EXPECT_EQ(data, wide_bytes("Grüße"));
  uint32_t v = 5;
  // A type that is not text must pass through the narrow call unchanged, without its bytes being
  // widened.
  ASSERT_EQ(set_value_narrow(t.k, "d", kDword, &v, 4), kSuccess);
  ASSERT_EQ(get_value(t.k, "d", &type, &data), kSuccess);
  EXPECT_EQ(data, (std::vector<uint8_t>{5, 0, 0, 0}));
}

TEST(Registry, EnumerationIsByNameAndStopsAtTheEndOrAShortBuffer) {
  qktest::ScopedRoot root;
  TempKey t("SOFTWARE\\Enum");
  for (const char* n : {"beta", "Alpha", "gamma", "DELTA"}) {
    Key k;
    ASSERT_EQ(create_key(t.k, n, kAllAccess, &k), kSuccess);
    close_key(k);
  }
  // The order ignores case and does not follow creation: a plain byte comparison would put "DELTA"
  // before "beta".
  EXPECT_EQ(sub_keys(t.k), (std::vector<std::string>{"Alpha", "beta", "DELTA", "gamma"}));
  std::string name;
  EXPECT_EQ(enum_key(t.k, 4, &name), kNoMoreItems);
  EXPECT_EQ(enum_key(t.k, 0, &name, 5), kMoreData);  // "Alpha" needs 6 units
  EXPECT_EQ(enum_key(t.k, 0, &name, 6), kSuccess);
}

TEST(Registry, DeletingKeys) {
  qktest::ScopedRoot root;
  Key deep;
  ASSERT_EQ(create_key(kLocalMachine, "SOFTWARE\\Tree\\a\\b\\c", kAllAccess, &deep), kSuccess);
  uint32_t v = 1;
  ASSERT_EQ(set_value(deep, "v", kDword, &v, 4), kSuccess);

  EXPECT_EQ(delete_key(kLocalMachine, "SOFTWARE\\Tree\\a"), kAccessDenied);  // has sub keys
  EXPECT_EQ(delete_key(kLocalMachine, "SOFTWARE\\Tree\\x"), kFileNotFound);
  // An empty path means the predefined root itself, which may not be deleted.
  EXPECT_EQ(delete_key(kLocalMachine, ""), kAccessDenied);
  EXPECT_EQ(delete_key(kLocalMachine, "SOFTWARE\\Tree\\a\\b\\C"), kSuccess);
  // The open handle now names a deleted key.
  EXPECT_EQ(query_value(deep, "v", nullptr, nullptr, nullptr), kKeyDeleted);
  close_key(deep);

  Key k;
  // Builds a branch again below "a", so that delete_tree has several levels to remove where
  // delete_key was refused.
  ASSERT_EQ(create_key(kLocalMachine, "SOFTWARE\\Tree\\a\\b\\c2", kAllAccess, &k), kSuccess);
  close_key(k);
  EXPECT_EQ(delete_tree(kLocalMachine, "SOFTWARE\\Tree\\A"), kSuccess);
  EXPECT_EQ(open_key(kLocalMachine, "SOFTWARE\\Tree\\a\\b", kRead, &k), kFileNotFound);
  ASSERT_EQ(open_key(kLocalMachine, "SOFTWARE\\Tree", kRead, &k), kSuccess);
  EXPECT_TRUE(sub_keys(k).empty());
  close_key(k);
  EXPECT_EQ(delete_tree(kLocalMachine, "SOFTWARE\\Tree\\A"), kFileNotFound);
}

TEST(Registry, CurrentUserIsTheUsersOwnHiveAndCurrentConfigALink) {
  qktest::ScopedRoot root;
  Key k;
  ASSERT_EQ(create_key(kCurrentUser, "Software\\Q", kAllAccess, &k), kSuccess);
  close_key(k);
  // The current user's keys are stored below kUsers under the account name of the effective user
  // id, so the same key must open by that path too.
  passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  std::string path = std::string(pw->pw_name) + "\\Software\\Q";
  EXPECT_EQ(open_key(kUsers, path, kRead, &k), kSuccess);
  close_key(k);

  ASSERT_EQ(create_key(kCurrentConfig, "System", kAllAccess, &k), kSuccess);
  close_key(k);
  // What is created through kCurrentConfig must appear at this path below HKLM.
  EXPECT_EQ(open_key(kLocalMachine, "SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\System",
                     kRead, &k),
            kSuccess);
  close_key(k);
}

TEST(Registry, TwoProcessesWritingOneKeyLoseNothing) {
  qktest::ScopedRoot root;
  constexpr int kPerProcess = 150;
  // Takes a tag and returns the function that spawn runs. The tag keeps the value names of the two
  // processes apart ("a0", "b0"), and the codes 1 to 3 tell which step failed.
  auto writer = [](char tag) {
    return [tag] {
      for (int i = 0; i < kPerProcess; ++i) {
        Key k;
        // Both processes also create the same sub keys at the same time.
        std::string sub = "SOFTWARE\\Shared\\s" + std::to_string(i % 10);
        if (create_key(kLocalMachine, sub, kAllAccess, &k) != kSuccess) return 1;
        close_key(k);
        if (open_key(kLocalMachine, "SOFTWARE\\Shared", kWrite, &k) != kSuccess) return 2;
        uint32_t v = uint32_t(i);
        std::string name = std::string(1, tag) + std::to_string(i);
        if (set_value(k, name, kDword, &v, 4) != kSuccess) return 3;
        close_key(k);
      }
      return 0;
    };
  };
  pid_t a = spawn(writer('a'));
  pid_t b = spawn(writer('b'));
  ASSERT_EQ(exit_code(a), 0);
  ASSERT_EQ(exit_code(b), 0);

  Key k;
  ASSERT_EQ(open_key(kLocalMachine, "SOFTWARE\\Shared", kRead, &k), kSuccess);
  uint32_t subs = 0, vals = 0;
  ASSERT_EQ(query_info(k, &subs, &vals), kSuccess);
  // i % 10 gives the names s0 to s9, which both processes create, so duplicates would show as more
  // than 10.
  EXPECT_EQ(subs, 10u);
  // 150 values from each process make 300; a smaller count means that a write was lost.
  EXPECT_EQ(vals, 2u * kPerProcess);
  // Samples the indexes 0, 37, 74, 111 and 148 of each process.
  for (char tag : {'a', 'b'})
    for (int i = 0; i < kPerProcess; i += 37) {
      uint32_t v = 0, size = 4;
      EXPECT_EQ(query_value(k, std::string(1, tag) + std::to_string(i), nullptr, &v, &size),
                kSuccess);
      EXPECT_EQ(v, uint32_t(i));
    }
  close_key(k);
}

TEST(Registry, ThreadsWritingAtOnceEachGetTheirOwnResult) {
  qktest::ScopedRoot root;
  TempKey shared("SOFTWARE\\Together");
  // Names the same key as shared, so a write wrongly let through this handle would show in that
  // key's value count.
  TempKey read_only("SOFTWARE\\Together", kRead);
  TempKey doomed("SOFTWARE\\Together\\Doomed");
  constexpr int kPerThread = 120;
  // Writers to one handle each, going on at the same time: those of a
  // writable handle, a read-only one, the current user's root (whose key is
  // made on first use) and a key deleted half-way through.
  struct Writer {
    Key key;
    std::string prefix;
    Status want;
  };
  std::vector<Writer> writers;
  for (int i = 0; i < 5; ++i) writers.push_back({shared.k, "w" + std::to_string(i) + "_", kSuccess});
  writers.push_back({read_only.k, "ro_", kAccessDenied});
  writers.push_back({kCurrentUser, "cu_", kSuccess});
  // Sized before the threads start, and each thread appends only to its own inner vector, so no
  // lock is needed. Adding to the outer vector while they run would break this.
  std::vector<std::vector<Status>> got(writers.size());
  std::vector<Status> doomed_got;
  // Holds the threads back until all have been started, so that their writes overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < writers.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (uint32_t i = 0; i < kPerThread; ++i) {
        const std::string name = writers[t].prefix + std::to_string(i);
        got[t].push_back(set_value(writers[t].key, name, kDword, &i, 4));
        // Read back at once, through whichever connection the process reads with.
        if (got[t].back() != kSuccess) continue;
        uint32_t v = ~0u, size = 4;
        EXPECT_EQ(query_value(writers[t].key, name, nullptr, &v, &size), kSuccess) << name;
        EXPECT_EQ(v, i) << name;
      }
    });
  }
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (uint32_t i = 0; i < kPerThread; ++i) {
      // The same thread deletes and writes, so the cut is exact: writes 0 to 59 come before the
      // deletion and 60 to 119 after it.
      if (i == kPerThread / 2) {
        EXPECT_EQ(delete_key(kLocalMachine, "SOFTWARE\\Together\\Doomed"), kSuccess);
      }
      doomed_got.push_back(set_value(doomed.k, "d" + std::to_string(i), kDword, &i, 4));
    }
  });
  go = true;
  // The result vectors may be read only after the joins, which make the threads' writes visible
  // here.
  for (auto& th : threads) th.join();

  for (size_t t = 0; t < writers.size(); ++t) {
    SCOPED_TRACE(writers[t].prefix);
    for (Status s : got[t]) {
      EXPECT_EQ(s, writers[t].want);
    }
  }
  uint32_t subs = 0, vals = 0;
  ASSERT_EQ(query_info(shared.k, &subs, &vals), kSuccess);
  // Five writers with 120 values each make 600.
  EXPECT_EQ(vals, 5u * kPerThread) << "every write of a writable handle kept, none of the read-only one";
  EXPECT_EQ(subs, 0u) << "the deleted key stays deleted";
  Key cu;
  ASSERT_EQ(open_key(kCurrentUser, "", kRead, &cu), kSuccess);
  ASSERT_EQ(query_info(cu, nullptr, &vals), kSuccess);
  EXPECT_EQ(vals, uint32_t(kPerThread));
  close_key(cu);
  // Writes before the deletion are kept (and went with the key), every one
  // after it is refused.
  ASSERT_EQ(doomed_got.size(), size_t(kPerThread));
  for (uint32_t i = 0; i < kPerThread; ++i)
    EXPECT_EQ(doomed_got[i], i < kPerThread / 2 ? kSuccess : kKeyDeleted) << i;
}

TEST(Registry, ManyWritesKeepTheJournalBounded) {
  qktest::ScopedRoot root;
  TempKey k("SOFTWARE\\Busy");
  // Each write adds a few pages to the write-ahead journal; without
  // checkpoints these writes alone would grow it past 20 MB.
  for (uint32_t i = 0; i < 3000; ++i) ASSERT_EQ(set_value(k.k, "RMSLevel", kDword, &i, 4), kSuccess);
  struct stat st {};
  // Measured while the key is still open, because SQLite normally removes the -wal file when the
  // last connection to the database closes.
  ASSERT_EQ(::stat((root.path() + "/registry/machine.db-wal").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 8 << 20);
  uint32_t v = 0, size = 4;
  EXPECT_EQ(query_value(k.k, "RMSLevel", nullptr, &v, &size), kSuccess);
  EXPECT_EQ(v, 2999u);
}

TEST(RegistryChanges, AChangeByAnotherProcessWakesAWaiter) {
  qktest::ScopedRoot root;
  TempKey status("SOFTWARE\\WOW6432Node\\QorvakStatus");
  Key watch;
  ASSERT_EQ(open_key(kLocalMachine, "SOFTWARE\\WOW6432Node\\QorvakStatus", kNotify | kRead, &watch),
            kSuccess);
  // Nothing has changed since the handle was opened, so the creation of the key itself must not
  // count as a change.
  EXPECT_EQ(wait_change(watch, true, 30), kWaitTimeout);

  // The pipe holds the child back until the parent has started its clock, so the time taken to
  // fork is not measured. The child is forked with the registry already in use in the parent, and
  // opens a handle of its own.
  int pipe_fd[2];
  ASSERT_EQ(::pipe(pipe_fd), 0);
  pid_t child = spawn([&] {
    char go;
    if (::read(pipe_fd[0], &go, 1) != 1) return 1;
    Key k;
    if (open_key(kLocalMachine, "SOFTWARE\\WOW6432Node\\QorvakStatus", kWrite, &k) != kSuccess)
      return 2;
    uint32_t v = 1;
    return set_value(k, "Iswake", kDword, &v, 4) == kSuccess ? 0 : 3;
  });
  auto start = std::chrono::steady_clock::now();
  // The child may write before the wait below has begun; the change must be reported even then.
  ASSERT_EQ(::write(pipe_fd[1], "g", 1), 1);
  EXPECT_EQ(wait_change(watch, true, 5000), kSuccess);
  // Far below the 5000 ms timeout, so a wait that notices the change only near its end fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(exit_code(child), 0);
  uint32_t v = 0, size = 4;
  EXPECT_EQ(query_value(watch, "Iswake", nullptr, &v, &size), kSuccess);
  EXPECT_EQ(v, 1u);
  // The change was reported once.
  EXPECT_EQ(wait_change(watch, true, 30), kWaitTimeout);
  ::close(pipe_fd[0]);
  ::close(pipe_fd[1]);
  close_key(watch);
}

TEST(RegistryChanges, SubtreeWatchSeesChangesBelowOwnWatchDoesNot) {
  qktest::ScopedRoot root;
  TempKey parent("SOFTWARE\\Watch");
  TempKey child("SOFTWARE\\Watch\\Inner\\Deep");
  // Two handles on one key, because changes are reported per handle: the wait on tree must not use
  // up what own has yet to report.
  Key own, tree;
  ASSERT_EQ(open_key(kLocalMachine, "SOFTWARE\\Watch", kNotify, &own), kSuccess);
  ASSERT_EQ(open_key(kLocalMachine, "SOFTWARE\\Watch", kNotify, &tree), kSuccess);
  uint32_t v = 3;
  ASSERT_EQ(set_value(child.k, "x", kDword, &v, 4), kSuccess);
  EXPECT_EQ(wait_change(tree, true, 1000), kSuccess);
  // The value was set two levels down, in Inner\\Deep, which a wait without the subtree flag must
  // ignore.
  EXPECT_EQ(wait_change(own, false, 30), kWaitTimeout);
  // A value of the key itself, and deleting the watched key, wake both.
  ASSERT_EQ(set_value(parent.k, "y", kDword, &v, 4), kSuccess);
  EXPECT_EQ(wait_change(own, false, 1000), kSuccess);
  ASSERT_EQ(delete_tree(kLocalMachine, "SOFTWARE\\Watch"), kSuccess);
  // tree has not been waited on since "y" was set, so this one wait covers both that write and the
  // deletion. Only the next wait gives kKeyDeleted.
  EXPECT_EQ(wait_change(tree, true, 1000), kSuccess);
  EXPECT_EQ(wait_change(tree, true, 10), kKeyDeleted);
  close_key(own);
  close_key(tree);
  EXPECT_EQ(wait_change(kNullKey, true, 10), kInvalidHandle);
}

TEST(RegistryChanges, ClosingTheKeyOnAnotherThreadEndsTheWait) {
  qktest::ScopedRoot root;
  TempKey t("SOFTWARE\\Closing");
  // On a busy machine the close may come before the wait has begun (the
  // wait then rightly finds no handle); try again in that case.
  Status result = -1;
  for (int attempt = 0; attempt < 5 && result != kSuccess; ++attempt) {
    Key watch;
    ASSERT_EQ(open_key(kLocalMachine, "SOFTWARE\\Closing", kNotify, &watch), kSuccess);
    std::atomic<bool> started{false};
    std::thread waiter([&] {
      started = true;
      result = wait_change(watch, true, -1);
    });
    while (!started) std::this_thread::yield();
    // started is set just before the wait is called, so this pause gives the waiter time to get
    // into it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(close_key(watch), kSuccess);
    // result is a plain variable written by the waiter, so it is read only after the join.
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    if (result != kSuccess) {
      EXPECT_EQ(result, kInvalidHandle);
    }
  }
  // A lost race is tolerated in single attempts, but at least one of the five must have had its
  // wait ended by the close.
  EXPECT_EQ(result, kSuccess);
}

TEST(Registry, EachStateRootHasItsOwnRegistry) {
  Key k;
  {
    qktest::ScopedRoot first;
    ASSERT_EQ(create_key(kLocalMachine, "SOFTWARE\\OnlyHere", kAllAccess, &k), kSuccess);
  }
  qktest::ScopedRoot second;
  // A handle of the earlier root is no longer valid here.
  uint32_t v = 1;
  EXPECT_EQ(set_value(k, "v", kDword, &v, 4), kInvalidHandle);
  Key other;
  EXPECT_EQ(open_key(kLocalMachine, "SOFTWARE\\OnlyHere", kRead, &other), kFileNotFound);
  // Closing the old handle still succeeds, although the write through it was refused.
  EXPECT_EQ(close_key(k), kSuccess);
}

}  // namespace

// The byte-range locks this process holds on a file (from /proc/locks).
static int locks_held_on(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  std::ifstream in("/proc/locks");
  // The spaces around the pid, and the colon and space around the inode, make whole fields match:
  // pid 123 must not match 1234.
  const std::string pid = " " + std::to_string(::getpid()) + " ";
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(pid) != std::string::npos && line.find(inode) != std::string::npos) ++n;
  return n;
}

// SQLite marks the WAL index as in use with a lock on it; closing any
// descriptor of that file in this process drops the lock, and another
// process opening the registry then takes the index for unused and
// truncates it under this process's mapping.
TEST(Registry, MoreConnectionsKeepThisProcessesLockOnTheWalIndex) {
  qktest::ScopedRoot root;
  Key k;
  ASSERT_EQ(create_key(kLocalMachine, "SOFTWARE\\Locks", kAllAccess, &k), kSuccess);
  // "v" does not exist yet and the status is ignored; the query is there only to make the process
  // read from the database.
  uint32_t size = 4, got = 0;
  (void)query_value(k, "v", nullptr, &got, &size);
  const std::string shm = root.path() + "/registry/machine.db-shm";
  // Makes sure there is a lock to lose, since the later check would otherwise prove nothing. A
  // missing file gives -1 and fails here too.
  ASSERT_GT(locks_held_on(shm), 0);
  // The first writes open the process's further connections.
  for (uint32_t v = 0; v < 3; ++v) ASSERT_EQ(set_value(k, "v", kDword, &v, 4), kSuccess);
  EXPECT_GT(locks_held_on(shm), 0);
  close_key(k);
}
