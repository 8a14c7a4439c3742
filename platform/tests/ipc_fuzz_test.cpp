// Any bytes another process writes into the segments of named objects in
// use: the process using them never crashes, aborts or hangs, and calls
// that lose to the writer fail or report the state the bytes gave.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "named_object.h"
#include "platform/ipc.h"
#include "segment_fuzz.h"
#include "test_root.h"

namespace {

using namespace platform::ipc;

// Long enough for every call kind to meet many writes; a hang shows as a
// loop that never finishes, bounded far above any load's delay.
constexpr int kFuzzMs = 2000;
constexpr auto kHangBound = std::chrono::seconds(120);

TEST(FuzzedSegments, CallsOnObjectsInUseNeverCrashOrHangWhileAnotherProcessWritesAnyBytes) {
  qktest::ScopedRoot root;
  auto automatic = Event::create_named("Global\\QorvakFuzzAuto", false, false, true);
  auto manual = Event::create_named("Global\\QorvakFuzzManual", true, false, true);
  auto mutex = Mutex::create_named("Global\\QorvakFuzzMutex", true);
  auto memory = SharedMemory::create_named("Global\\QorvakFuzzMemory", 2 * 4096, true);
  ASSERT_TRUE(automatic && manual && mutex && memory);

  // Forked before any thread starts: the child only writes into files.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const std::string folder = detail::folder_path();
  const pid_t writer = ::fork();
  if (writer == 0) {
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    const qktest::FuzzCounts n = qktest::fuzz_segments(folder, kFuzzMs, 20261217);
    ::_exit(n.segments > 0 ? 0 : 3);
  }
  ASSERT_GT(writer, 0);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0};
  const auto loop = [&](auto body) {
    return std::async(std::launch::async, [&, body] {
      while (!stop.load()) {
        body();
        calls.fetch_add(1);
      }
    });
  };
  std::vector<std::future<void>> loops;
  loops.push_back(loop([&] { automatic->set(); manual->pulse(); }));
  loops.push_back(loop([&] {
    Event* both[] = {automatic.get(), manual.get()};
    wait_any(both, 2, 20);
  }));
  loops.push_back(loop([&] { manual->set(); manual->reset(); automatic->wait(10); }));
  loops.push_back(loop([&] {
    const uint32_t got = mutex->wait(50);
    if (got == kWaitObject0 || got == kWaitAbandoned) mutex->release();
  }));
  loops.push_back(loop([&] {
    char bytes[64];
    std::memset(bytes, 0x5a, sizeof bytes);
    memory->write(4096 - 32, bytes, sizeof bytes);
    memory->read(0, bytes, sizeof bytes);
  }));

  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer found nothing to write";
  stop = true;
  for (auto& f : loops) ASSERT_EQ(f.wait_for(kHangBound), std::future_status::ready) << "a call hung";
  EXPECT_GT(calls.load(), 0u);
  ::close(go[0]);
  ::close(go[1]);

  // Every call still returns; a state the writer left (a lock word naming
  // a thread that lives, say) may make it fail, never hang.
  const auto start = std::chrono::steady_clock::now();
  automatic->set();
  automatic->wait(0);
  if (const uint32_t got = mutex->wait(0); got == kWaitObject0 || got == kWaitAbandoned) {
    EXPECT_TRUE(mutex->release());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHangBound);
}


// A /dev/shm with no room left, played in a mount namespace of a child of
// its own: a make fails at once with an error, never as a segment whose
// pages fault when used; a lost segment that cannot be made again is said
// once however often it is used, and is made again once there is room.
TEST(FullShm, AMakeFailsCleanlyAndSucceedsOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small /dev/shm needs root";
  qktest::ScopedRoot root;
  int err_pipe[2];
  ASSERT_EQ(::pipe(err_pipe), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(err_pipe[1], 2);
    ::close(err_pipe[0]);
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    // Three blocks of a header page and four pages fill it.
    if (::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64k") != 0) ::_exit(12);
    std::vector<std::unique_ptr<SharedMemory>> blocks;
    Status error = kSuccess;
    for (int i = 0; i < 16; ++i) {
      auto b = SharedMemory::create_named("Global\\QorvakFill" + std::to_string(i), 4 * 4096, true,
                                          nullptr, &error);
      if (!b) break;
      blocks.push_back(std::move(b));
    }
    if (blocks.size() != 3 || error != kNoSystemResources) ::_exit(13);
    if (Event::create_named("Global\\QorvakNoRoom", true, false, true, nullptr, &error) ||
        error != kNoSystemResources)
      ::_exit(14);
    // A block in use cut short, its room taken at once by another maker.
    const std::string lost = detail::segment_path("Global\\QorvakFill0");
    if (::truncate(lost.c_str(), 0) != 0) ::_exit(15);
    char byte = 1;
    if (blocks[0]->write(0, &byte, 1)) ::_exit(16);  // met the lost page
    auto taker = SharedMemory::create_named("Global\\QorvakTaker", 4 * 4096, true, nullptr, &error);
    if (!taker) ::_exit(17);
    for (int i = 0; i < 200; ++i) {
      if (blocks[0]->write(0, &byte, 1)) ::_exit(18);
      ::usleep(1000);
    }
    taker.reset();
    // Made again after the pause, which grows to at most a few seconds.
    bool made = false;
    for (int i = 0; i < 3000 && !made; ++i) {
      made = blocks[0]->write(0, &byte, 1);
      if (!made) ::usleep(10000);
    }
    ::_exit(made ? 0 : 19);
  }
  ASSERT_GT(child, 0);
  ::close(err_pipe[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
  ::close(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << said;
  ASSERT_EQ(WEXITSTATUS(status), 0) << said;
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = said.find(text); at != std::string::npos; at = said.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("could not be made again"), 1u) << said;
  EXPECT_EQ(count("made again\n"), 1u) << said;
}

// The lock word's own rules, as every named object uses them.
TEST(LockWord, AHolderThatIsGoneOrNoThreadAtAllIsTakenAsAbandoned) {
  uint32_t word = 0;
  EXPECT_EQ(detail::lock_word_until(&word, std::chrono::steady_clock::now()), detail::LockResult::kTaken);
  EXPECT_TRUE(detail::held_by_caller(&word));
  EXPECT_TRUE(detail::unlock_word(&word));
  EXPECT_EQ(word, 0u);
  EXPECT_FALSE(detail::unlock_word(&word)) << "freed by a thread that does not hold it";

  // A thread that ended holding it.
  std::thread([&] { EXPECT_TRUE(detail::lock_word_bounded(&word)); }).join();
  struct Case {
    const char* what;
    uint32_t value;
  };
  for (const Case c : {Case{"an ended thread", word}, Case{"no thread", 0x3FFFFFF0u},
                       Case{"no thread, with waiters", 0xBFFFFFF0u},
                       Case{"the caller's own id", detail::lock_owner_id()}}) {
    SCOPED_TRACE(c.what);
    word = c.value;
    EXPECT_EQ(detail::lock_word_until(&word, std::chrono::steady_clock::now() +
                                                 std::chrono::milliseconds(200)),
              detail::LockResult::kAbandoned);
    EXPECT_TRUE(detail::held_by_caller(&word));
    EXPECT_TRUE(detail::unlock_word(&word));
  }

  // A holder that lives keeps it: a bounded lock fails.
  word = uint32_t(::getppid());
  EXPECT_EQ(detail::lock_word_until(&word, std::chrono::steady_clock::now() +
                                               std::chrono::milliseconds(30)),
            detail::LockResult::kTimeout);
  EXPECT_FALSE(detail::unlock_word(&word));
}

}  // namespace
