#include "shared_state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "log_test_util.h"
#include "shared_memory_fixture.h"
#include "named_object.h"
#include "platform/ipc.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

using svctest::SharedMemoryTest;
using svctest::units;

TEST_F(SharedMemoryTest, WritesMergeTopLevelMembersIntoTheStoredDocument) {
  struct Step {
    const char* write;
    const char* stored;
    bool ok;
  } steps[] = {
      // Into an empty block the text goes as given, unparsed.
      {R"({"a": 1})", R"({"a": 1})", true},
      {R"({"b":2})", R"({"a":1,"b":2})", true},
      // A member's whole value is replaced, nested objects are not merged.
      {R"({"a":{"x":1}})", R"({"a":{"x":1},"b":2})", true},
      {R"({"a":{"y":2}})", R"({"a":{"y":2},"b":2})", true},
      // Bad JSON, and a text that is no object, leave the document alone.
      {R"({"c":)", R"({"a":{"y":2},"b":2})", false},
      {R"(7)", R"({"a":{"y":2},"b":2})", false},
      // Keys come out in ascending byte order; non-ASCII stays raw UTF-8.
      {"{\"Z\":\"\xc3\xa9\"}", "{\"Z\":\"\xc3\xa9\",\"a\":{\"y\":2},\"b\":2}", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.write);
    EXPECT_EQ(write(s.write), s.ok);
    EXPECT_EQ(stored(), s.stored);
  }
  // Bytes above 0x7F sit sign-extended in the block.
  EXPECT_EQ(shared_state_testing::view()[6], char16_t(0xFFC3));
  EXPECT_TRUE(logged("bad json format"));
}

TEST_F(SharedMemoryTest, AStoredTextThatIsNoDocumentIsReplacedByTheNextWrite) {
  for (const char* junk : {"not json at all", "[1,2]"}) {
    SCOPED_TRACE(junk);
    plant(units(junk));
    EXPECT_TRUE(write(R"({"request":"exit"})"));
    EXPECT_EQ(stored(), R"({"request":"exit"})");
    EXPECT_TRUE(write(R"({"b":1})"));
    EXPECT_EQ(stored(), R"({"b":1,"request":"exit"})");
  }
  EXPECT_TRUE(logged("stored document is not a json object, replaced"));
}

TEST_F(SharedMemoryTest, NothingReadsOrWritesBeyondTheBlock) {
  // No terminator anywhere in the block: a read stops at the limit.
  plant(std::u16string(kSharedMemoryBytes / 2, u'x'), false);
  EXPECT_EQ(ReadFromSharedMemory().size(), kSharedMemoryMaxUnits);

  // A raw store or a merge whose result does not fit is refused whole.
  plant(u"");
  const std::string big(kSharedMemoryMaxUnits - 7, 'v');
  EXPECT_FALSE(write("{\"a\":\"" + big + "\"}")) << "raw store one unit too long";
  EXPECT_EQ(stored(), "");
  const std::string fits = "{\"a\":\"" + std::string(kSharedMemoryMaxUnits - 8, 'v') + "\"}";
  ASSERT_EQ(fits.size(), kSharedMemoryMaxUnits);
  EXPECT_TRUE(write(fits));
  EXPECT_EQ(stored(), fits);
  EXPECT_FALSE(write(R"({"b":1})"));
  EXPECT_EQ(stored(), fits);
  EXPECT_TRUE(logged("does not fit, not stored"));
}

TEST_F(SharedMemoryTest, ABusyMutexCostsAtMostItsWaitAndAKilledHolderWedgesNobody) {
  ASSERT_TRUE(write(R"({"a":1})"));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto m = platform::ipc::Mutex::open_named(kSharedMemoryMutexName);
    if (!m || m->wait(1000) != platform::ipc::kWaitObject0) ::_exit(4);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(5);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto start = Clock::now();
  EXPECT_EQ(stored(), "") << "treated as no document";
  EXPECT_FALSE(write(R"({"b":2})"));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_GE(ms.count(), 2 * kSharedMemoryWaitMs - 20);
  EXPECT_LT(ms.count(), 2 * kSharedMemoryWaitMs + 1000);
  EXPECT_TRUE(logged("shared memory mutex not free within 500 ms"));

  // Killed while holding it: the next access takes it over.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(write(R"({"b":2})"));
  EXPECT_EQ(stored(), R"({"a":1,"b":2})");
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(SharedMemoryTest, AHeldMutexHoldsUpNoReplacementOfTheHandles) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto m = platform::ipc::Mutex::open_named(kSharedMemoryMutexName);
    if (!m || m->wait(1000) != platform::ipc::kWaitObject0) ::_exit(4);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(5);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // A reader waits its whole 500 ms for the mutex; the logon work that
  // replaces the handles meanwhile must not wait behind it.
  std::thread reader([&] { EXPECT_EQ(stored(), ""); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  EXPECT_TRUE(InitializeSharedMemory());
  ReleaseSharedMemory();
  EXPECT_TRUE(InitializeSharedMemory());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_LT(ms.count(), 200);
  reader.join();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// A helper may write the block, so it can cut it short: before the service
// maps it, or under the service's mapping. Neither ends the service: a cut
// block is never mapped but made whole again, and the access that meets a
// block cut under it fails while the next works on a new one.
TEST_F(SharedMemoryTest, ABlockCutShortByAHelperNeverEndsTheService) {
  const std::string path = platform::ipc::detail::segment_path(kSharedMemoryName);
  // Before the service maps it: the helper makes it and cuts it.
  RemoveSharedMemoryName();
  ReleaseSharedMemory();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t helper = ::fork();
  if (helper == 0) {
    auto mem = platform::ipc::SharedMemory::create_named(kSharedMemoryName, kSharedMemoryBytes,
                                                         true);
    if (!mem) ::_exit(4);
    if (::truncate(path.c_str(), 8192) != 0) ::_exit(5);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(6);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_TRUE(InitializeSharedMemory());
  EXPECT_TRUE(write(R"({"a":1})"));
  EXPECT_EQ(stored(), R"({"a":1})");
  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  // Under the service's mapping: the read that meets it reports no
  // document, the next write starts a new one.
  const pid_t cutter = ::fork();
  if (cutter == 0) ::_exit(::truncate(path.c_str(), 0) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(cutter, &status, 0), cutter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(stored(), "");
  EXPECT_TRUE(logged("shared memory cut short by another process"));
  EXPECT_TRUE(write(R"({"b":2})"));
  EXPECT_EQ(stored(), R"({"b":2})");
}

TEST_F(SharedMemoryTest, ProcessesMergingAtOnceLoseNothing) {
  ASSERT_TRUE(write(R"({"start":0})"));
  constexpr int kWriters = 3, kKeys = 40;
  pid_t pids[kWriters];
  for (int w = 0; w < kWriters; ++w) {
    pids[w] = ::fork();
    if (pids[w] == 0) {
      // A fresh helper: its own handles on the same names.
      if (!InitializeSharedMemory()) ::_exit(3);
      for (int k = 0; k < kKeys; ++k) {
        const std::string doc = "{\"w" + std::to_string(w) + "_" + std::to_string(k) + "\":" +
                                std::to_string(k) + "}";
        if (!WriteToSharedMemory(units(doc).c_str())) ::_exit(4);
      }
      ::_exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const json doc = json::parse(stored());
  EXPECT_EQ(doc.size(), size_t(kWriters * kKeys + 1));
}

TEST_F(SharedMemoryTest, ReadersNeverMeetHandlesBeingReplaced) {
  ASSERT_TRUE(write(R"({"a":1})"));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string text = stored();
      if (text != R"({"a":1})") ++bad;
    }
  });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(InitializeSharedMemory());
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(SharedMemoryTest, TheServiceOpensABlockAHelperMadeFirst) {
  // The helper's block already holds its document when the service comes.
  RemoveSharedMemoryName();
  ReleaseSharedMemory();
  {
    auto helper = platform::ipc::SharedMemory::create_named(kSharedMemoryName,
                                                            kSharedMemoryBytes, true);
    ASSERT_TRUE(helper);
    const std::u16string doc = units(R"({"render_sessions":[]})");
    std::copy(doc.begin(), doc.end(), static_cast<char16_t*>(helper->data()));
    ASSERT_TRUE(InitializeSharedMemory());
  }
  EXPECT_EQ(stored(), R"({"render_sessions":[]})");
}

TEST(NamedEvents, CreateEventOpensTheSameEventAgain) {
  qktest::ScopedRoot root;
  platform::ipc::Event* a = create_event("Global\\QorvakDeviceChgEvent", false);
  platform::ipc::Event* b = create_event("Global\\QorvakDeviceChgEvent", false);
  ASSERT_TRUE(a && b);
  a->set();
  EXPECT_EQ(b->wait(0), platform::ipc::kWaitObject0);
  EXPECT_EQ(a->wait(0), platform::ipc::kWaitTimeout) << "auto reset: consumed once";
  EXPECT_TRUE(platform::ipc::Event::open_named("Global\\QorvakDeviceChgEvent"));
}

TEST(TextFunctions, CaseMappingAndCommonPrefix) {
  EXPECT_EQ(ToLowerW(L"SWD\\MMDEVAPI\\{0.0.1}"), L"swd\\mmdevapi\\{0.0.1}");
  EXPECT_EQ(ToUpperW(L"usb\\vid_0a12"), L"USB\\VID_0A12");
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    const wchar_t* prefix;
  } cases[] = {{L"abcd", L"abxy", L"ab"}, {L"abc", L"abc", L"abc"}, {L"", L"x", L""},
               {L"Abc", L"abc", L""}, {L"ab", L"abc", L"ab"}};
  for (const auto& c : cases) EXPECT_EQ(CommonPrefix(c.a, c.b), c.prefix) << c.a << "|" << c.b;
  const std::wstring name = GetComputerNameString();
  EXPECT_LE(name.size(), 15u);
}

}  // namespace
