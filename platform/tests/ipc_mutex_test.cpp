#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/sanitizer.h"

#include "platform/ipc.h"
#include "test_root.h"

namespace {

using namespace platform::ipc;
using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A child process that runs fn, reports 'r' on the pipe and then waits
// until it is killed or the pipe's other end writes.
struct Holder {
  int up[2];
  int down[2];
  pid_t pid = -1;
  template <class Fn>
  explicit Holder(Fn fn) {
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    pid = ::fork();
    if (pid == 0) {
      fn();
      char c = 'r';
      if (::write(up[1], &c, 1) != 1) ::_exit(2);
      if (::read(down[0], &c, 1) != 1) ::_exit(3);
      ::_exit(0);
    }
    char c = 0;
    EXPECT_EQ(::read(up[0], &c, 1), 1);
  }
  void finish() {
    char c = 'f';
    EXPECT_EQ(::write(down[1], &c, 1), 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  void kill() {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ~Holder() {
    for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
  }
};

TEST(NamedMutex, OtherProcessesWaitAtMostTheirTimeoutAndAnAbandonedOneIsTakenOver) {
  qktest::ScopedRoot root;
  auto m = Mutex::create_named("Global\\TestWriteSem", true);
  ASSERT_TRUE(m);

  // Held elsewhere: a bounded wait times out near its limit.
  Holder held([] {
    auto mine = Mutex::open_named("Global\\TestWriteSem");
    if (!mine || mine->wait(kInfinite) != kWaitObject0) ::_exit(4);
    (void)mine.release();  // keep the handle: the mutex stays held by this process
  });
  auto start = Clock::now();
  EXPECT_EQ(m->wait(200), kWaitTimeout);
  EXPECT_GE(elapsed_ms(start), 190);
  EXPECT_LT(elapsed_ms(start), 1000);
  EXPECT_EQ(m->wait(0), kWaitTimeout);

  // Its holder dies inside: the next waiter owns it, told it was abandoned,
  // and after its release the mutex is an ordinary free one again.
  held.kill();
  EXPECT_EQ(m->wait(1000), kWaitAbandoned);
  EXPECT_TRUE(m->release());
  EXPECT_EQ(m->wait(0), kWaitObject0);
  EXPECT_TRUE(m->release());
}

TEST(NamedMutex, OneThreadMayTakeItAgainAndOthersWaitUntilTheLastRelease) {
  qktest::ScopedRoot root;
  auto m = Mutex::create_named("Global\\TestRecursive", true);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->wait(0), kWaitObject0);
  ASSERT_EQ(m->wait(0), kWaitObject0);
  uint32_t other = 0;
  std::thread t([&] { other = m->wait(0); });
  t.join();
  EXPECT_EQ(other, kWaitTimeout);
  EXPECT_TRUE(m->release());
  std::thread t2([&] { other = m->wait(0); });
  t2.join();
  EXPECT_EQ(other, kWaitTimeout) << "still held once";
  EXPECT_TRUE(m->release());
#if !defined(QK_UNDER_TSAN)
  // The thread checker reports this very misuse (an unlock of a mutex the
  // thread does not hold) before the call can refuse it.
  EXPECT_FALSE(m->release()) << "not owned any more";
#endif
}

TEST(NamedMutex, ExistsOnlyWhileAHolderLives) {
  qktest::ScopedRoot root;
  Status error = 0;
  EXPECT_FALSE(Mutex::open_named("Global\\TestToastMutex", &error));
  EXPECT_EQ(error, kFileNotFound);
  {
    Holder holder([] { Mutex::create_named("Global\\TestToastMutex", true).release(); });
    EXPECT_TRUE(Mutex::open_named("Global\\TestToastMutex"));
    holder.finish();
  }
  EXPECT_FALSE(Mutex::open_named("Global\\TestToastMutex", &error));
  EXPECT_EQ(error, kFileNotFound);
  // A name used by another kind of object is not a mutex.
  auto ev = Event::create_named("Global\\TestKind", true, false, true);
  ASSERT_TRUE(ev);
  EXPECT_FALSE(Mutex::create_named("Global\\TestKind", true, nullptr, &error));
  EXPECT_EQ(error, kInvalidHandle);
}

TEST(NamedSharedMemory, OpenersShareTheBytesAndARemovedNameStartsAfresh) {
  qktest::ScopedRoot root;
  bool existed = true;
  auto mem = SharedMemory::create_named("Global\\TestMem", 102400, true, &existed);
  ASSERT_TRUE(mem);
  EXPECT_FALSE(existed);
  ASSERT_EQ(mem->size(), 102400u);
  const auto* bytes = static_cast<const unsigned char*>(mem->data());
  bool zero = true;
  for (size_t i = 0; i < mem->size(); ++i) zero = zero && bytes[i] == 0;
  EXPECT_TRUE(zero);

  // Another process writes through its own view; the last byte counts too.
  Holder writer([] {
    auto other = SharedMemory::create_named("Global\\TestMem", 102400, true);
    if (!other) ::_exit(4);
    std::memcpy(other->data(), "hello", 6);
    static_cast<char*>(other->data())[102399] = 'z';
  });
  EXPECT_STREQ(static_cast<const char*>(mem->data()), "hello");
  EXPECT_EQ(static_cast<const char*>(mem->data())[102399], 'z');
  writer.finish();

  // An existing block smaller than asked for is not handed out.
  Status error = 0;
  EXPECT_FALSE(SharedMemory::open_named("Global\\TestMem", 200000, &error));
  EXPECT_EQ(error, kInvalidHandle);

  // The owner removes the name: its view stays, the next create is new.
  mem->remove_name();
  EXPECT_STREQ(static_cast<const char*>(mem->data()), "hello");
  EXPECT_FALSE(SharedMemory::open_named("Global\\TestMem", 102400, &error));
  auto fresh = SharedMemory::create_named("Global\\TestMem", 102400, true, &existed);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(existed);
  EXPECT_EQ(static_cast<const char*>(fresh->data())[0], 0);
}

}  // namespace
