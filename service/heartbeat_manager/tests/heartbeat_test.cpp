#include "heartbeat_manager.h"

#include <gtest/gtest.h>

#include <system_error>

#include "log_test_util.h"

namespace {

int64_t g_now_ns = 0;
int64_t stepped_clock() { return g_now_ns; }
constexpr int64_t kSecond = 1000000000;

struct HeartbeatTest : svctest::LoggerTest {
  HeartbeatManager hb;
  void SetUp() override {
    LoggerTest::SetUp();
    ASSERT_TRUE(InitLogging(settings(LOG_TO_MEMORY, LS_VERBOSE)));
    g_now_ns = 1000 * kSecond;
    hb.set_clock(&stepped_clock);
  }
};

TEST_F(HeartbeatTest, AliveUpToTheTimeOutInWholeSeconds) {
  const ClientKey key{"{0.0.1.00000000}.{abc}", 7};
  EXPECT_FALSE(hb.IsClientAlive(key, 3));  // never seen
  hb.UpdateHeartbeat(key);
  struct Step {
    int64_t after_ns;
    bool alive;
  };
  // 3.999 s truncates to 3 whole seconds: still alive; 4 s is not.
  const Step steps[] = {{0, true}, {3 * kSecond, true}, {4 * kSecond - 1, true}, {4 * kSecond, false}};
  const int64_t start = g_now_ns;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.after_ns);
    g_now_ns = start + s.after_ns;
    EXPECT_EQ(hb.IsClientAlive(key, 3), s.alive);
  }
  EXPECT_NE(dump_ring().find("elapsed 4"), std::string::npos);
}

TEST_F(HeartbeatTest, CheckerForgetsSilentClientsOnly) {
  hb.UpdateHeartbeat({"ep", 1});
  g_now_ns += 2 * kSecond;
  hb.UpdateHeartbeat({"ep", 2});
  g_now_ns += 2 * kSecond;  // client 1 silent for 4 s, client 2 for 2 s
  hb.checkHeartbeats(3);
  EXPECT_EQ(hb.client_count(), 1u);
  EXPECT_FALSE(hb.IsClientAlive({"ep", 1}, 100));
  EXPECT_TRUE(hb.IsClientAlive({"ep", 2}, 3));
  EXPECT_NE(dump_ring().find("Client 1 is considered offline (last heartbeat 4 seconds ago)."),
            std::string::npos);
  // A later heartbeat brings it back.
  hb.UpdateHeartbeat({"ep", 1});
  EXPECT_TRUE(hb.IsClientAlive({"ep", 1}, 3));
}

TEST_F(HeartbeatTest, NewerClientOnTheSameEndpointOnly) {
  hb.UpdateHeartbeat({"ep", -5});
  hb.UpdateHeartbeat({"ep", 3});
  hb.UpdateHeartbeat({"EP", 99});  // letter case makes another endpoint
  hb.UpdateHeartbeat({"ep2", 50});
  EXPECT_EQ(hb.client_count(), 4u);
  EXPECT_TRUE(hb.HasNewerClient({"ep", -5}));
  EXPECT_FALSE(hb.HasNewerClient({"ep", 3}));
  EXPECT_TRUE(hb.HasNewerClient({"ep", 1}));  // need not be known itself
  EXPECT_FALSE(hb.HasNewerClient({"EP", 99}));
  EXPECT_FALSE(hb.IsClientAlive({"Ep", 3}, 3));
}

TEST_F(HeartbeatTest, StartAndStop) {
  hb.Stop();  // never started: nothing happens
  hb.set_clock(nullptr);
  hb.UpdateHeartbeat({"ep", 1});
  hb.Start(1, 0);  // timeout 0: the first check forgets a client older than 1 s
  for (int i = 0; i < 40 && hb.client_count() != 0; ++i) platform::sleep_ms(100);
  EXPECT_EQ(hb.client_count(), 0u);
  hb.Stop();
}

}  // namespace
