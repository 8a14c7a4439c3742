// A segment another process cuts short under this one's mapping: the call
// that meets the lost bytes fails, the process lives on, and the next call
// works on the object made again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "named_object.h"
#include "platform/ipc.h"
#include "test_root.h"

namespace {

using namespace platform::ipc;
using Clock = std::chrono::steady_clock;

constexpr const char* kName = "Global\\QorvakGuarded";
constexpr size_t kBlockBytes = 3 * 4096;

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The scheduler state of a thread of another process ('S' while it sleeps
// in the kernel); 0 when it cannot be read.
char thread_state(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// A child that cuts the segment file to nothing when told to; with
// when_asleep, only once the telling thread sleeps in the kernel, so that
// the cut comes during its wait. before_cut runs in the child first (to
// take a named mutex, say) and reports through the exit code.
class Cutter {
 public:
  Cutter(bool when_asleep, const std::function<bool()>& before_cut = nullptr) {
    EXPECT_EQ(::pipe(up_), 0);
    EXPECT_EQ(::pipe(down_), 0);
    const pid_t parent = ::getpid();
    const pid_t parent_tid = ::gettid();
    pid_ = ::fork();
    if (pid_ == 0) {
      const bool ready = !before_cut || before_cut();
      char c = ready ? 'r' : 'x';
      if (::write(up_[1], &c, 1) != 1 || !ready) ::_exit(1);
      if (::read(down_[0], &c, 1) != 1) ::_exit(2);
      if (when_asleep) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (thread_state(parent, parent_tid) != 'S' && Clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::_exit(::truncate(segment_path_.c_str(), 0) == 0 ? 0 : 3);
    }
    char c = 0;
    ready_ = ::read(up_[0], &c, 1) == 1 && c == 'r';
  }
  ~Cutter() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {up_[0], up_[1], down_[0], down_[1]}) ::close(fd);
  }
  bool ready() const { return ready_; }
  void cut() {
    const char c = 'c';
    EXPECT_EQ(::write(down_[1], &c, 1), 1);
  }
  // True once the child has cut the file.
  bool done() {
    int status = 0;
    waited_ = ::waitpid(pid_, &status, 0) == pid_;
    return waited_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  const std::string segment_path_ = detail::segment_path(kName);
  int up_[2] = {-1, -1};
  int down_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool ready_ = false;
  bool waited_ = false;
};

// One object of each kind, made by this process; the call under test and
// the call after it, each true when it did what it should.
enum class Object { kEvent, kMutex, kMemory };

struct Case {
  const char* what;
  Object object;
  bool during_wait;  // cut while the call sleeps, else just before it
  std::function<bool()> before_cut;  // in the cutting child
  std::function<bool()> prepare;     // here, before the cut
  std::function<bool()> failing_call;
  std::function<bool()> next_call;
};

TEST(GuardedSegment, ACallMeetingACutSegmentFailsAndTheNextWorksOnANewObject) {
  qktest::ScopedRoot root;
  std::unique_ptr<Event> event;
  std::unique_ptr<Mutex> mutex;
  std::unique_ptr<SharedMemory> memory;
  const Case cases[] = {
      {"event wait", Object::kEvent, true, nullptr, nullptr,
       [&] { return event->wait(kInfinite) == kWaitFailed; },
       [&] { return event->set() && event->wait(0) == kWaitObject0; }},
      {"event set", Object::kEvent, false, nullptr, nullptr, [&] { return !event->set(); },
       [&] { return event->set() && event->wait(0) == kWaitObject0; }},
      {"mutex wait while another process holds it", Object::kMutex, true,
       [] {
         auto mine = Mutex::open_named(kName);
         if (!mine || mine->wait(0) != kWaitObject0) return false;
         (void)mine.release();  // stays held by the child until it ends
         return true;
       },
       nullptr, [&] { return mutex->wait(kInfinite) == kWaitFailed; },
       [&] { return mutex->wait(0) == kWaitObject0 && mutex->release(); }},
      {"mutex release", Object::kMutex, false, nullptr,
       [&] { return mutex->wait(0) == kWaitObject0; },
       [&] { return !mutex->release(); },
       [&] { return mutex->wait(0) == kWaitObject0 && mutex->release(); }},
      {"memory copy out", Object::kMemory, false, nullptr, nullptr,
       [&] {
         char out[kBlockBytes];
         return !memory->read(0, out, sizeof out);
       },
       [&] {
         char out[kBlockBytes];
         return memory->write(kBlockBytes - 5, "four", 5) && memory->read(0, out, sizeof out) &&
                std::strcmp(out + kBlockBytes - 5, "four") == 0;
       }},
      {"memory copy in", Object::kMemory, false, nullptr, nullptr,
       [&] { return !memory->write(kBlockBytes - 1, "", 1); },
       [&] { return memory->write(kBlockBytes - 1, "", 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    event.reset();
    mutex.reset();
    memory.reset();
    switch (c.object) {
      case Object::kEvent:
        event = Event::create_named(kName, true, false, true);
        break;
      case Object::kMutex:
        mutex = Mutex::create_named(kName, true);
        break;
      case Object::kMemory:
        memory = SharedMemory::create_named(kName, kBlockBytes, true);
        ASSERT_TRUE(memory);
        ASSERT_TRUE(memory->write(0, "whole", 6));
        break;
    }
    ASSERT_TRUE(event || mutex || memory);
    const std::string path = detail::segment_path(kName);
    const ino_t before = inode_of(path);
    if (c.prepare) {
      ASSERT_TRUE(c.prepare());
    }

    Cutter cutter(c.during_wait, c.before_cut);
    ASSERT_TRUE(cutter.ready());
    cutter.cut();
    if (!c.during_wait) {
      ASSERT_TRUE(cutter.done());
    }
    const auto start = Clock::now();
    EXPECT_TRUE(c.failing_call());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    if (c.during_wait) {
      EXPECT_TRUE(cutter.done());
    }

    EXPECT_TRUE(c.next_call());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before) << "made again under the same name";
    EXPECT_GT(st.st_size, 4096);
  }
}

// The remake of a broken object may wait: here on another process that
// put a new segment under the name and holds its header's lock. Calls on
// the object meanwhile fail at once instead of waiting behind the remake,
// and once the remake is done they work on the new segment.
TEST(GuardedSegment, CallsGoOnWhileAnotherThreadMakesTheObjectAgain) {
  qktest::ScopedRoot root;
  auto event = Event::create_named(kName, true, false, true);
  ASSERT_TRUE(event);
  const std::string path = detail::segment_path(kName);
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Cuts this process's segment, puts a whole one of its own in its
    // place and holds the lock at the start of its header.
    if (::truncate(path.c_str(), 0) != 0 || ::unlink(path.c_str()) != 0) ::_exit(1);
    auto replacement = Event::create_named(kName, true, false, true);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (!replacement || fd < 0) ::_exit(2);
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) ::_exit(3);
    // magic, kind, payload size, dead flag, a spare word: then the lock.
    auto* header_lock = reinterpret_cast<uint32_t*>(static_cast<char*>(p) + 24);
    if (!detail::lock_word_bounded(header_lock)) ::_exit(4);
    char c = 'r';
    if (::write(up[1], &c, 1) != 1 || ::read(down[0], &c, 1) != 1) ::_exit(5);
    detail::unlock_word(header_lock);
    (void)replacement.release();  // its holder stays listed until the parent looks
    if (::read(down[0], &c, 1) != 1) ::_exit(6);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  // Declared before the child's end below, so that a failed assertion ends
  // the child (and frees the lock these calls may wait on) before they are
  // waited for.
  std::future<bool> remake, meanwhile;
  bool reaped = false;
  const auto closing = [&] {
    if (!reaped) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
  };
  const std::unique_ptr<decltype(closing), void (*)(decltype(closing)*)> at_end(&closing,
                                                                                 [](auto* f) { (*f)(); });
  char c = 0;
  ASSERT_EQ(::read(up[0], &c, 1), 1);
  ASSERT_EQ(c, 'r');
  const ino_t replacement = inode_of(path);
  const auto release_child = [&] {
    c = 'g';
    EXPECT_EQ(::write(down[1], &c, 1), 1);
  };

  EXPECT_FALSE(event->set()) << "the call meeting the cut fails";
  std::atomic<pid_t> remaker_tid{0};
  remake = std::async(std::launch::async, [&] {
    remaker_tid = ::gettid();
    return event->set();
  });
  // Asleep in a futex wait: on the held lock, the only one it can meet.
  const auto waits = [&] {
    const pid_t tid = remaker_tid;
    if (tid == 0 || thread_state(::getpid(), tid) != 'S') return false;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    return bool(in >> nr) && nr == SYS_futex;
  };
  // The state seen once is the answer: a futex wait may wake and sleep
  // again, so a second look can catch it between the two.
  const auto until = Clock::now() + std::chrono::seconds(10);
  bool waited = false;
  while (!(waited = waits()) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(waited) << "the remake never waited on the held lock";

  meanwhile = std::async(std::launch::async, [&] { return event->set(); });
  const bool returned = meanwhile.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a call waited behind the remake";
  release_child();
  if (returned) {
    EXPECT_FALSE(meanwhile.get()) << "it ran on the broken segment";
  }
  EXPECT_TRUE(remake.get()) << "the remake's own call runs on the new segment";
  EXPECT_TRUE(event->set());
  EXPECT_EQ(event->wait(0), kWaitObject0);
  EXPECT_EQ(inode_of(path), replacement) << "the remake took the segment the name gives";

  c = 'e';
  EXPECT_EQ(::write(down[1], &c, 1), 1);
  int status = 0;
  reaped = ::waitpid(child, &status, 0) == child;
  EXPECT_TRUE(reaped);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(GuardedSegment, AFaultOutsideEveryGuardedRangeStillEndsTheProcess) {
  qktest::ScopedRoot root;
  const std::string file = root.path() + "/unguarded";
  int reached[2];
  ASSERT_EQ(::pipe(reached), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The guard is in place once a named object is mapped.
    auto held = Event::create_named(kName, true, false, true);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    if (!held || fd < 0 || ::ftruncate(fd, 4096) != 0) ::_exit(1);
    auto* p = static_cast<volatile char*>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED || ::ftruncate(fd, 0) != 0) ::_exit(1);
    const char c = 'f';
    if (::write(reached[1], &c, 1) != 1) ::_exit(1);
    p[0] = 1;
    ::_exit(0);  // the fault was swallowed
  }
  ::close(reached[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  char c = 0;
  EXPECT_EQ(::read(reached[0], &c, 1), 1) << "the child failed before the fault";
  ::close(reached[0]);
  // Its holder gone, the child's event goes with this look.
  EXPECT_FALSE(Event::open_named(kName));
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGBUS);
  } else {
    // A sanitizer's handler, installed first, reports the fault and exits.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0) << "the fault was swallowed";
  }
}

// A child that takes a lock inside the named event's segment, as any
// account that may write the segment can, and keeps it until told to let
// go or killed.
class LockHolder {
 public:
  // The segment's first page is its header, the holders' table's lock after
  // four words; the event's state follows, its lock first.
  static constexpr size_t kHeaderLockOffset = 24;
  static constexpr size_t kEventLockOffset = 4096;

  explicit LockHolder(size_t lock_offset) {
    EXPECT_EQ(::pipe(up_), 0);
    EXPECT_EQ(::pipe(down_), 0);
    const std::string path = detail::segment_path(kName);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_RDWR);
      void* p = fd < 0 ? MAP_FAILED
                       : ::mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      auto* mu = reinterpret_cast<uint32_t*>(static_cast<char*>(p) + lock_offset);
      const bool held = p != MAP_FAILED && detail::lock_word_bounded(mu);
      char c = held ? 'r' : 'x';
      if (::write(up_[1], &c, 1) != 1 || !held) ::_exit(1);
      if (::read(down_[0], &c, 1) != 1) ::_exit(2);
      detail::unlock_word(mu);
      ::_exit(::write(up_[1], &c, 1) == 1 ? 0 : 3);
    }
    char c = 0;
    ready_ = ::read(up_[0], &c, 1) == 1 && c == 'r';
  }
  ~LockHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {up_[0], up_[1], down_[0], down_[1]}) ::close(fd);
  }
  bool ready() const { return ready_; }
  // Unlocks and ends; true once the lock is free.
  bool let_go() {
    char c = 'u';
    const bool done = ::write(down_[1], &c, 1) == 1 && ::read(up_[0], &c, 1) == 1;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return done;
  }
  // Ends with the lock held.
  void die() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int up_[2] = {-1, -1};
  int down_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(HeldEventLock, CallsFailWithinABoundWhileAnotherProcessKeepsItAndWorkOnceItIsFree) {
  qktest::ScopedRoot root;
  struct Case {
    const char* what;
    bool holder_dies;
  };
  for (const Case c : {Case{"the holder lets go", false}, Case{"the holder dies", true}}) {
    SCOPED_TRACE(c.what);
    auto event = Event::create_named(kName, true, false, true);
    ASSERT_TRUE(event);
    // A wait asleep when the lock is taken must not stay asleep behind it.
    auto waiter = std::async(std::launch::async, [&] { return event->wait(kInfinite); });
    LockHolder holder(LockHolder::kEventLockOffset);
    ASSERT_TRUE(holder.ready());
    const std::pair<const char*, std::function<bool()>> calls[] = {
        {"set", [&] { return event->set(); }},
        {"reset", [&] { return event->reset(); }},
        {"pulse", [&] { return event->pulse(); }},
        {"wait", [&] { return event->wait(kInfinite) != kWaitFailed; }},
    };
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(name);
      const auto start = Clock::now();
      EXPECT_FALSE(call());
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), kWaitFailed);

    if (c.holder_dies)
      holder.die();
    else
      ASSERT_TRUE(holder.let_go());
    EXPECT_TRUE(event->reset());
    EXPECT_TRUE(event->pulse());
    auto woken = std::async(std::launch::async, [&] { return event->wait(kInfinite); });
    EXPECT_TRUE(event->set());
    ASSERT_EQ(woken.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(woken.get(), kWaitObject0);
  }
}

TEST(HeldEventLock, AKeptHolderTableNeitherHangsNorLetsAnOpenThrough) {
  qktest::ScopedRoot root;
  auto event = Event::create_named(kName, true, false, true);
  ASSERT_TRUE(event);
  LockHolder holder(LockHolder::kHeaderLockOffset);
  ASSERT_TRUE(holder.ready());
  auto start = Clock::now();
  event.reset();  // gives up the name: this process stays listed
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  start = Clock::now();
  Status error = kSuccess;
  EXPECT_FALSE(Event::create_named(kName, true, false, true, nullptr, &error));
  EXPECT_EQ(error, kInvalidHandle);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  holder.die();
  EXPECT_TRUE(Event::create_named(kName, true, false, true));
}

}  // namespace
