#include "platform/ipc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "event_pulses.h"
#include "named_object.h"
#include "test_env.h"
#include "test_root.h"

namespace {

using namespace platform::ipc;
using Clock = std::chrono::steady_clock;

template <class Fn>
pid_t spawn(Fn fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  return pid;
}

// True once the child has ended with exit code 0.
bool ended_well(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A child that reports over a pipe and then waits to be told to finish.
struct Pipe {
  int fd[2];
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  void put(char c) { EXPECT_EQ(::write(fd[1], &c, 1), 1); }
  char get() {
    char c = 0;
    return ::read(fd[0], &c, 1) == 1 ? c : 0;
  }
};

TEST(Event, SetResetAndTimedWaitForBothResetModes) {
  struct Case {
    const char* what;
    bool named;
    bool manual;
  } cases[] = {{"unnamed auto", false, false},
               {"unnamed manual", false, true},
               {"named auto", true, false},
               {"named manual", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qktest::ScopedRoot root;
    auto e = c.named ? Event::create_named("Global\\QorvakTestEvent", c.manual, false, true)
                     : Event::create(c.manual, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->manual_reset(), c.manual);
    auto t0 = Clock::now();
    EXPECT_EQ(e->wait(40), kWaitTimeout);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(35));
    e->set();
    EXPECT_EQ(e->wait(0), kWaitObject0);
    // An auto-reset event was consumed by the wait; a manual one stays set.
    EXPECT_EQ(e->wait(0), c.manual ? kWaitObject0 : kWaitTimeout);
    e->reset();
    EXPECT_EQ(e->wait(0), kWaitTimeout);

    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      e->set();
    });
    EXPECT_EQ(e->wait(kInfinite), kWaitObject0);
    setter.join();
  }
}

TEST(Event, PulseReleasesOnlyCurrentWaitersAndLeavesTheEventUnset) {
  struct Case {
    const char* what;
    bool manual;
    bool set_and_reset;  // instead of pulse
    int released;
  } cases[] = {{"auto pulse", false, false, 1},
               {"manual pulse", true, false, 2},
               {"manual set and reset at once", true, true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = Event::create(c.manual, false);
    e->pulse();  // nobody waits: nothing happens
    EXPECT_EQ(e->wait(0), kWaitTimeout);

    std::atomic<int> released{0};
    std::atomic<pid_t> tids[2] = {0, 0};
    auto waiter = [&](int k) {
      tids[k] = pid_t(::syscall(SYS_gettid));
      released += e->wait(3000) == kWaitObject0;
    };
    std::thread a(waiter, 0), b(waiter, 1);
    // Both asleep in their waits, however late their threads run (seen
    // twice: a moment on the event's own lock is not yet the wait).
    const auto asleep = [&] {
      return tids[0] && tids[1] && qktest::blocked_in_futex(tids[0]) && qktest::blocked_in_futex(tids[1]);
    };
    int seen = 0;
    for (const auto end = Clock::now() + std::chrono::seconds(10); seen < 2 && Clock::now() < end;) {
      seen = asleep() ? seen + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(seen, 2) << "the waiters never slept in their waits";
    if (c.set_and_reset) {
      e->set();
      e->reset();
    } else {
      e->pulse();
    }
    a.join();
    b.join();
    EXPECT_EQ(released.load(), c.released);
    EXPECT_EQ(e->wait(0), kWaitTimeout);
  }
}

TEST(Event, WaitAnyTakesTheLowestSetIndexAndConsumesOnlyThatOne) {
  auto e0 = Event::create(false, false);
  auto e1 = Event::create(false, false);
  auto e2 = Event::create(true, false);
  Event* all[] = {e0.get(), e1.get(), e2.get()};
  EXPECT_EQ(wait_any(all, 3, 20), kWaitTimeout);

  e2->set();
  e1->set();
  EXPECT_EQ(wait_any(all, 3, 0), kWaitObject0 + 1);
  // e1 was consumed, e2 (manual) is still set and untouched.
  EXPECT_EQ(e1->wait(0), kWaitTimeout);
  EXPECT_EQ(wait_any(all, 3, 0), kWaitObject0 + 2);
  EXPECT_EQ(wait_any(all, 3, 0), kWaitObject0 + 2);
  e2->reset();

  e0->set();
  e1->set();
  EXPECT_EQ(wait_any(all, 3, 0), kWaitObject0 + 0);
  EXPECT_EQ(e1->wait(0), kWaitObject0);  // left set for someone else

  // A set on another thread wakes a waiter without a time limit.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    e1->set();
  });
  EXPECT_EQ(wait_any(all, 3, kInfinite), kWaitObject0 + 1);
  setter.join();

  Event* with_null[] = {e0.get(), nullptr};
  EXPECT_EQ(wait_any(with_null, 2, 0), kWaitFailed);
  EXPECT_EQ(wait_any(all, 0, 0), kWaitFailed);
}

TEST(NamedEvent, CreateOpensAnExistingOneAndNullDaclOpensItToTheGroup) {
  qktest::ScopedRoot root;
  qktest::ScopedEnv env;
  env.set("QORVAK_GROUP", "daemon");
  bool existed = true;
  Status err = -1;
  EXPECT_EQ(Event::open_named("Global\\QorvakSDKEvent", &err), nullptr);
  EXPECT_EQ(err, kFileNotFound);
  auto a = Event::create_named("Global\\QorvakSDKEvent", true, false, true, &existed, &err);
  ASSERT_TRUE(a);
  EXPECT_FALSE(existed);
  // The second create keeps the first one's reset mode.
  auto b = Event::create_named("Global\\QorvakSDKEvent", false, false, false, &existed, &err);
  ASSERT_TRUE(b);
  EXPECT_TRUE(existed);
  EXPECT_TRUE(b->manual_reset());
  a->set();
  EXPECT_EQ(b->wait(0), kWaitObject0);
  // Names are case-sensitive.
  EXPECT_EQ(Event::open_named("Global\\qorvaksdkevent", &err), nullptr);

  auto priv = Event::create_named("Local\\Private", false, false, false);
  ASSERT_TRUE(priv);
  // Root, the creator and the group (daemon, 1) only; never other accounts.
  struct Case {
    const char* name;
    unsigned mode;
    bool group;
  } cases[] = {{"Global\\QorvakSDKEvent", 0660, true}, {"Local\\Private", 0600, false}};
  // A creator outside the group cannot give it the group: its own alone.
  gid_t groups[256];
  const int count = ::getgroups(256, groups);
  const bool may_give = ::geteuid() == 0 || ::getegid() == 1 ||
                        (count > 0 && std::find(groups, groups + count, gid_t(1)) != groups + count);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st;
    ASSERT_EQ(::stat(platform::ipc::detail::segment_path(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.group && !may_give ? 0600u : c.mode);
    if (c.group && ::geteuid() == 0) { EXPECT_EQ(st.st_gid, 1u); }
  }
}

TEST(NamedEvent, TheLastHolderClosingRemovesIt) {
  qktest::ScopedRoot root;
  {
    auto a = Event::create_named("Global\\Gone", true, true, true);
    ASSERT_TRUE(a);
    auto b = Event::open_named("Global\\Gone");
    ASSERT_TRUE(b);
    a.reset();
    EXPECT_EQ(b->wait(0), kWaitObject0);  // still held by b
  }
  EXPECT_EQ(Event::open_named("Global\\Gone"), nullptr);
  bool existed = true;
  auto c = Event::create_named("Global\\Gone", true, false, true, &existed);
  ASSERT_TRUE(c);
  EXPECT_FALSE(existed);
  EXPECT_EQ(c->wait(0), kWaitTimeout);  // made afresh, not set
}

TEST(NamedEvent, AnEventWhoseHoldersDiedCountsAsAbsent) {
  qktest::ScopedRoot root;
  // The child creates the event set and dies without closing it.
  pid_t child = spawn([] {
    auto e = Event::create_named("Global\\Orphan", true, true, true);
    if (!e) return 1;
    ::_exit(0);
  });
  ASSERT_EQ(exit_code(child), 0);
  Status err = 0;
  EXPECT_EQ(Event::open_named("Global\\Orphan", &err), nullptr);
  EXPECT_EQ(err, kFileNotFound);
  bool existed = true;
  auto e = Event::create_named("Global\\Orphan", false, false, true, &existed);
  ASSERT_TRUE(e);
  EXPECT_FALSE(existed);
  EXPECT_FALSE(e->manual_reset());
  EXPECT_EQ(e->wait(0), kWaitTimeout);
}

TEST(NamedEvent, APulseReleasesAWaiterInAnotherProcessAndLeavesTheEventUnset) {
  qktest::ScopedRoot root;
  auto e = Event::create_named("Global\\QorvakSDKEvent", true, false, true);
  ASSERT_TRUE(e);
  Pipe ready, done;
  pid_t child = spawn([&] {
    auto mine = Event::open_named("Global\\QorvakSDKEvent");
    if (!mine) return 1;
    ready.put('r');
    if (mine->wait(5000) != kWaitObject0) return 2;
    done.put('d');
    return 0;
  });
  ASSERT_EQ(ready.get(), 'r');
  // The child is waiting once it has registered with the event; give it a
  // moment to get there, then pulse until it is released (a pulse before
  // it waits would rightly release nobody).
  bool released = false;
  for (int i = 0; i < 100 && !released; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    e->pulse();
    released = ended_well(child);
  }
  EXPECT_TRUE(released);
  EXPECT_EQ(done.get(), 'd');
  if (!released) exit_code(child);
  EXPECT_EQ(e->wait(0), kWaitTimeout);
}

TEST(NamedEvent, WaitAnyAcrossProcesses) {
  qktest::ScopedRoot root;
  auto stop = Event::create_named("Global\\QorvakServiceStopEvent", true, false, true);
  auto loud = Event::create_named("Global\\exit_loudness_event", false, false, true);
  ASSERT_TRUE(stop && loud);
  Pipe result;
  pid_t child = spawn([&] {
    auto s = Event::open_named("Global\\QorvakServiceStopEvent");
    auto l = Event::open_named("Global\\exit_loudness_event");
    if (!s || !l) return 1;
    Event* both[] = {l.get(), s.get()};
    for (;;) {
      uint32_t r = wait_any(both, 2, 5000);
      result.put(static_cast<char>('0' + r));
      if (r != kWaitObject0) return 0;
    }
  });
  loud->set();
  EXPECT_EQ(result.get(), '0');
  stop->set();
  EXPECT_EQ(result.get(), '1');
  EXPECT_EQ(exit_code(child), 0);
  EXPECT_EQ(loud->wait(0), kWaitTimeout);  // consumed by the child
}

}  // namespace
