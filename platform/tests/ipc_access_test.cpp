// Who may open the named objects that Windows opens to everyone, and what
// an opener refuses to map.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "named_object.h"
#include "platform/ipc.h"
#include "test_accounts.h"
#include "test_env.h"
#include "test_root.h"

namespace {

using namespace platform::ipc;

constexpr gid_t kDaemonGroup = 1;
constexpr const char* kStateMemory = "Global\\QorvakSharedMemory";
constexpr const char* kStateMutex = "Global\\QorvakWriteSem";
constexpr const char* kSdkEvent = "Global\\QorvakSDKEvent";
constexpr size_t kStateBytes = 102400;

struct NamedObjectAccess : ::testing::Test {
  qktest::ScopedRoot root;
  qktest::ScopedEnv env;
  void SetUp() override {
    // Nobody at the console: only the named group can stand for the group.
    env.set("QORVAK_RUNTIME_DIR", root.path() + "/run");
    env.set("QORVAK_GROUP", "daemon");
  }
  static struct stat stat_of(const char* name) {
    struct stat st {};
    EXPECT_EQ(::stat(detail::segment_path(name).c_str(), &st), 0) << name;
    return st;
  }
};

TEST_F(NamedObjectAccess, EveryKindOpenToEveryoneGoesToRootAndTheGroupOnly) {
  struct Case {
    const char* group_setting;
    unsigned mode;
  } cases[] = {
      {"daemon", 0660},
      // No group to give them to: the creator alone (and root).
      {"no-such-group-qk", 0600},
  };
  using Make = std::function<std::shared_ptr<void>(const char*)>;
  const std::pair<const char*, Make> kinds[] = {
      {"event", [](const char* n) { return std::shared_ptr<void>(Event::create_named(n, true, false, true)); }},
      {"mutex", [](const char* n) { return std::shared_ptr<void>(Mutex::create_named(n, true)); }},
      {"memory",
       [](const char* n) { return std::shared_ptr<void>(SharedMemory::create_named(n, 4096, true)); }},
  };
  const mode_t old_umask = ::umask(0);  // the mode must not depend on it
  for (const auto& c : cases) {
    env.set("QORVAK_GROUP", c.group_setting);
    for (const auto& [kind, make] : kinds) {
      SCOPED_TRACE(std::string(c.group_setting) + " " + kind);
      const std::string name = std::string("Global\\Test_") + kind + "_" + c.group_setting;
      auto held = make(name.c_str());
      ASSERT_TRUE(held);
      const struct stat st = stat_of(name.c_str());
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 0u);
        if (c.mode == 0660) EXPECT_EQ(st.st_gid, kDaemonGroup);
      }
    }
  }
  ::umask(old_umask);
}

// A segment cut short by someone who may write it: an opener that mapped it
// by the size its header claims would die of SIGBUS at the first touch.
TEST_F(NamedObjectAccess, ASegmentShorterThanItsLayoutIsRefusedNotMapped) {
  struct Case {
    const char* what;
    size_t made;        // payload the holder creates
    off_t truncate_to;  // whole file size afterwards; 0 leaves it
  } cases[] = {
      {"cut after it was made", kStateBytes, 8192},
      {"cut inside its header page", kStateBytes, 100},
      // Its holder dies: the name is free again for a whole new block.
      {"cut, then its holder died", kStateBytes, 8192},
      {"made smaller than asked for", 4096, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The holder keeps the segment alive in another process, as a session
    // program would.
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      auto mem = SharedMemory::create_named(kStateMemory, c.made, true);
      if (!mem) ::_exit(1);
      if (c.truncate_to && ::truncate(detail::segment_path(kStateMemory).c_str(), c.truncate_to) != 0)
        ::_exit(2);
      char r = 'r';
      if (::write(up[1], &r, 1) != 1 || ::read(down[0], &r, 1) != 1) ::_exit(3);
      if (r == 'd') ::_exit(0);  // dies holding it
      mem.reset();
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    char r = 0;
    const bool ready = ::read(up[0], &r, 1) == 1;
    ::close(up[0]);
    if (!ready) {
      int status = 0;
      ::waitpid(holder, &status, 0);
      ::close(down[1]);
      ADD_FAILURE() << "the holder could not make the segment: " << WEXITSTATUS(status);
      continue;
    }

    // In a child first: a mapped short segment would kill the process.
    const pid_t opener = ::fork();
    if (opener == 0) {
      Status error = 0;
      auto mem = SharedMemory::open_named(kStateMemory, kStateBytes, &error);
      if (!mem) ::_exit(error == kInvalidHandle ? 0 : 4);
      static_cast<volatile char*>(mem->data())[kStateBytes - 1] = 1;
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(opener, &status, 0), opener);
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    if (WIFEXITED(status)) EXPECT_EQ(WEXITSTATUS(status), 0);

    Status error = 0;
    EXPECT_FALSE(SharedMemory::open_named(kStateMemory, kStateBytes, &error));
    EXPECT_EQ(error, kInvalidHandle);
    EXPECT_FALSE(SharedMemory::create_named(kStateMemory, kStateBytes, true, nullptr, &error));
    EXPECT_EQ(error, kInvalidHandle);

    const bool dies = std::string(c.what).find("died") != std::string::npos;
    r = dies ? 'd' : 'f';
    EXPECT_EQ(::write(down[1], &r, 1), 1);
    ::close(down[1]);
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Released or abandoned, the short block does not keep the name.
    bool existed = true;
    auto fresh = SharedMemory::create_named(kStateMemory, kStateBytes, true, &existed, &error);
    ASSERT_TRUE(fresh) << error;
    EXPECT_FALSE(existed);
    static_cast<char*>(fresh->data())[kStateBytes - 1] = 1;
    fresh->remove_name();
  }
}

TEST_F(NamedObjectAccess, AnAccountOutsideTheGroupCannotOpenThemAMemberCan) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
  auto mutex = Mutex::create_named(kStateMutex, true);
  auto memory = SharedMemory::create_named(kStateMemory, kStateBytes, true);
  auto event = Event::create_named(kSdkEvent, true, false, true);
  ASSERT_TRUE(mutex && memory && event);

  // Exit code: one bit per object the child could open.
  const auto try_all = [] {
    int opened = 0;
    Status e1 = 0, e2 = 0, e3 = 0;
    if (auto m = Mutex::open_named(kStateMutex, &e1)) {
      opened |= 1;
      if (m->wait(0) == kWaitObject0) m->release();
    }
    if (auto mem = SharedMemory::open_named(kStateMemory, kStateBytes, &e2)) {
      opened |= 2;
      static_cast<char*>(mem->data())[0] = 'g';
    }
    if (Event::open_named(kSdkEvent, &e3)) opened |= 4;
    // An outsider must be refused as such, not fail for another reason.
    if (opened == 0 && (e1 != kAccessDenied || e2 != kAccessDenied || e3 != kAccessDenied))
      return 64;
    return opened;
  };
  struct Case {
    const char* who;
    std::vector<gid_t> groups;
    int opened;
  } cases[] = {
      {"nobody", {}, 0},
      {"nobody with the group", {kDaemonGroup}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(qktest::run_as(qktest::kNobody, qktest::kNogroup, c.groups, try_all), c.opened);
  }
  // The holder's own objects still answer after the attempts.
  EXPECT_EQ(mutex->wait(100), kWaitObject0);
  EXPECT_TRUE(mutex->release());
  EXPECT_EQ(static_cast<const char*>(memory->data())[0], 'g');
}

}  // namespace
