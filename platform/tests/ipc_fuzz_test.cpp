// Any bytes another process writes into the segments of named objects in
// use: the process using them never crashes, aborts or hangs, and calls
// that lose to the writer fail or report the state the bytes gave.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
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
  if (const uint32_t got = mutex->wait(0); got == kWaitObject0 || got == kWaitAbandoned)
    EXPECT_TRUE(mutex->release());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHangBound);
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
