// The service object in this process: logon handling and the stop's wait
// for helper programs.
#include "SampleService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ServiceContext.h"
#include "named_object_retry.h"
#include "config_fixture.h"
#include "shared_state.h"
#include "platform/ipc.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ServiceObjectTest : cfgtest::ConfigTest {
  void SetUp() override {
    ConfigTest::SetUp();
    stopping_event().reset();
  }
  void TearDown() override {
    stopping_event().reset();
    RemoveSharedMemoryName();
    ReleaseSharedMemory();
    ConfigTest::TearDown();
  }
  void logon_with(const std::string& doc) {
    install_default(doc);
    Config::reset_instance();
  }
  static bool event_exists(const char* name) {
    return bool(platform::ipc::Event::open_named(name));
  }
  static bool memory_exists() {
    return bool(platform::ipc::SharedMemory::open_named(kSharedMemoryName, kSharedMemoryBytes));
  }
};

TEST_F(ServiceObjectTest, ALogonPreparesWhatTheConfigurationAsksAndKeepsEarlierMaskBits) {
  CSampleService service;
  // Nothing that needs the watcher: no block, no device-change event.
  logon_with("{}");
  service.OnSignout();
  EXPECT_EQ(service.link_mask(), 0u);
  EXPECT_FALSE(memory_exists());
  EXPECT_FALSE(event_exists("Global\\QorvakDeviceChgEvent"));
  EXPECT_FALSE(event_exists("Global\\QorvakAPOToastEvent"));

  struct Step {
    const char* what;
    const char* doc;
    uint32_t mask;
    bool toast_event;
  } steps[] = {
      {"APO notification alone", R"({"enable_apo_notification":true})", 2, true},
      // Bits are only added: a later, smaller configuration keeps them.
      {"downlink monitor alone", R"({"enable_downlink_monitor":true})", 3, true},
      {"a wearer device", R"({"supported_functions":{"usb":["uplink","wearer"]}})", 3, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    logon_with(s.doc);
    service.OnSignout();
    EXPECT_EQ(service.link_mask(), s.mask);
    EXPECT_TRUE(memory_exists());
    EXPECT_TRUE(event_exists("Global\\QorvakDeviceChgEvent"));
    EXPECT_EQ(event_exists("Global\\QorvakAPOToastEvent"), s.toast_event);
  }
  EXPECT_TRUE(logged("OnSignout..."));
}

TEST_F(ServiceObjectTest, TheInternalSpeakerExtractionAloneAsksForBothDirections) {
  CSampleService service;
  logon_with(R"({"supported_functions":{"internal":["uplink","auto_speaker_extraction"]}})");
  service.OnSignout();
  EXPECT_EQ(service.link_mask(), 3u);
  EXPECT_FALSE(event_exists("Global\\QorvakAPOToastEvent"));
}

TEST_F(ServiceObjectTest, TheStopMergesTheExitMessageAndWaitsForChildrenAgainstOneDeadline) {
  CSampleService service;
  ServiceContext& ctx = GetServiceContext();
  ASSERT_TRUE(InitializeSharedMemory());
  std::u16string doc = u"{\"a\":1}";
  ASSERT_TRUE(WriteToSharedMemory(doc.c_str()));
  auto stop = platform::ipc::Event::create_named("Global\\QorvakServiceStopEvent", true, false, true);
  ctx.service_stop_event = stop.get();

  // Two children that ignore the stop: the wait is one 10 s deadline for
  // both, not 10 s each.
  int error = 0;
  std::vector<std::shared_ptr<platform::proc::Child>> children;
  for (int i = 0; i < 2; ++i) {
    children.push_back(platform::proc::spawn("/bin/sleep", {"sleep", "30"}, {}, nullptr, &error));
    AppendChildProcess(ctx, children.back());
  }
  auto start = Clock::now();
  service.OnStop();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(ms, 9900);
  EXPECT_LT(ms, 12000);
  EXPECT_TRUE(logged("error some child processs don't exit properly"));
  EXPECT_EQ(stop->wait(0), platform::ipc::kWaitObject0);
  EXPECT_EQ(stopping_event().wait(0), platform::ipc::kWaitObject0);
  std::string text;
  for (char16_t u : ReadFromSharedMemory()) text.push_back(char(uint8_t(u)));
  EXPECT_EQ(text, R"({"a":1,"request":"exit"})");
  {
    std::lock_guard lk(ctx.child_processes_lock);
    EXPECT_TRUE(ctx.child_processes.empty());
  }
  for (const auto& c : children) c->terminate();
  ctx.service_stop_event = nullptr;
}

TEST_F(ServiceObjectTest, AStopWithoutChildrenLogsNoWaitResult) {
  CSampleService service;
  service.OnStop();
  EXPECT_FALSE(logged("all child process exited"));
  EXPECT_FALSE(logged("don't exit properly"));
  EXPECT_TRUE(logged("Killing Child Processes end"));
}

// An object that cannot be made is logged once and tried again until it
// is made; asking for it again while it waits adds no line.
TEST_F(ServiceObjectTest, AnObjectThatCannotBeMadeIsLoggedOnceAndMadeOnceItCan) {
  NamedObjectRetry retry({std::chrono::milliseconds(1), std::chrono::milliseconds(4)});
  std::atomic<bool> blocked{true};
  std::atomic<int> tries{0}, made{0};
  const auto make = [&] {
    ++tries;
    if (blocked) return platform::ipc::kNoSystemResources;
    ++made;
    return platform::ipc::kSuccess;
  };
  EXPECT_FALSE(retry.make("CreateEvent Global\\Blocked", make));
  ASSERT_TRUE(qktest::eventually([&] { return tries >= 10; }));
  EXPECT_FALSE(retry.make("CreateEvent Global\\Blocked", make));
  EXPECT_EQ(retry.waiting(), 1u);
  blocked = false;
  ASSERT_TRUE(qktest::eventually([&] { return retry.waiting() == 0; }));
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(count_logged("CreateEvent Global\\Blocked failed (error 1450); trying again"), 1);
  EXPECT_EQ(count_logged("CreateEvent Global\\Blocked made at try "), 1);
  // Made at once: no line.
  EXPECT_TRUE(retry.make("CreateEvent Global\\Free", [] { return platform::ipc::kSuccess; }));
  EXPECT_FALSE(logged("Global\\Free"));
}

// The service's stop ends the tries, however long the pause they wait;
// a later failure starts them again.
TEST_F(ServiceObjectTest, AStopEndsTheTriesOfObjectsNotMade) {
  NamedObjectRetry retry({std::chrono::hours(1), std::chrono::hours(1)});
  const auto fails = [] { return platform::ipc::kNoSystemResources; };
  EXPECT_FALSE(retry.make("CreateEvent Global\\Never", fails));
  retry.stop();
  EXPECT_EQ(retry.waiting(), 0u);
  EXPECT_FALSE(retry.make("CreateEvent Global\\Never", fails));
  EXPECT_EQ(retry.waiting(), 1u);
  EXPECT_EQ(count_logged("CreateEvent Global\\Never failed"), 2);
}

// The program's end joins the pool before it releases what the items use:
// an item that an item submitted (the login wait starts the endpoint
// enumeration) must be waited for too.
TEST(WorkPoolTest, JoinWaitsForItemsThatItemsSubmit) {
  WorkPool pool;
  std::atomic<int> done{0};
  pool.submit([&] {
    pool.submit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      done = 2;
    });
    done = 1;
  });
  pool.join();
  EXPECT_EQ(done.load(), 2);
}

}  // namespace
