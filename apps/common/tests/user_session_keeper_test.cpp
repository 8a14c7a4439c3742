// The support layer with the service running: the programs open the
// service's shared state channel and events, call it on its endpoint, and
// go on when it has stopped.
#include "keeper_fixture.h"
#include "session_probe.h"
#include "user_session.h"

namespace {

using nlohmann::json;
using sessiontest::probe;

std::u16string wide(const std::string& bytes) {
  std::u16string out;
  for (char c : bytes) out.push_back(char16_t(int16_t(int8_t(c))));
  return out;
}
std::string narrow(const std::u16string& text) {
  std::string out;
  for (char16_t u : text) out.push_back(char(uint8_t(u)));
  return out;
}

struct SessionKeeperTest : KeeperCommandTest {
  void TearDown() override {
    ReleaseSharedMemory();
    KeeperCommandTest::TearDown();
  }
};

TEST_F(SessionKeeperTest, ProgramsMeetTheServiceOnItsChannelEventsAndEndpoint) {
  configure(R"({"ui_version":"v7","enable_downlink_monitor":true})");
  start_logged_on();
  ASSERT_TRUE(InitializeSharedMemory());
  // The session watcher's stand-in, started at the logon, merges first;
  // its document is then cleared for the cases below.
  ASSERT_TRUE(wait_until([&] { return narrow(ReadFromSharedMemory()).find("standin.exe") != std::string::npos; },
                         8000));
  shared_state_testing::view()[0] = 0;
  EXPECT_EQ(probe({"read"}), "\n");

  // The merge rules between two programs on the service's block.
  EXPECT_EQ(probe({"write", R"({"a":1})"}), "ok\n");
  EXPECT_EQ(narrow(ReadFromSharedMemory()), R"({"a":1})");
  ASSERT_TRUE(WriteToSharedMemory(wide(R"({"b":2})").c_str()));
  EXPECT_EQ(probe({"read"}), std::string(R"({"a":1,"b":2})") + "\n");
  EXPECT_EQ(probe({"write", R"({"a":[1,2]})"}), "ok\n");
  EXPECT_EQ(narrow(ReadFromSharedMemory()), R"({"a":[1,2],"b":2})");
  EXPECT_EQ(probe({"write", "{\"n\":\"\xC3\xA9\"}"}), "ok\n");
  EXPECT_NE(ReadFromSharedMemory().find(std::u16string{char16_t(0xFFC3), char16_t(0xFFA9)}),
            std::u16string::npos);

  // A call gets the service's envelope, here over what a program merged.
  EXPECT_EQ(probe({"write", R"({"audio_sessions":[{"app_name":"teams.exe","apo_handle":7,"app_is_ringing":true}]})"}),
            "ok\n");
  helper::rpc::InitRpcBinding();
  json envelope;
  ASSERT_EQ(helper::rpc::Call({{"request", "GetRunningApps"}}, &envelope), platform::rpc::kOk);
  EXPECT_EQ(envelope.dump(),
            answer(R"({"running_apps":[{"app_name":"teams.exe","is_ringing_phase":true}]})"));
  std::vector<char16_t> buffer(helper::rpc::kCallBufferUnits);
  ASSERT_TRUE(helper::rpc::EncodeRequest({{"request", "GetUIVersion"}}, buffer.data()));
  ASSERT_EQ(helper::rpc::RpcRequest(buffer.data()), platform::rpc::kOk);
  EXPECT_EQ(narrow(buffer.data()), answer(R"({"ui_version":"v7"})"));

  // The toast kinds open the service's own events: its stop sets the stop
  // event of every kind, and later calls fail with the unreachable status.
  ASSERT_TRUE(helper::InitializeIPC(helper::kEffect));
  const helper::IpcEvents effect = helper::Events();
  ASSERT_TRUE(helper::InitializeIPC(helper::kVoiceId));
  const helper::IpcEvents voiceid = helper::Events();
  ASSERT_NE(effect.stop, nullptr);
  EXPECT_EQ(effect.stop->wait(0), platform::ipc::kWaitTimeout);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(effect.stop->wait(10000), platform::ipc::kWaitObject0);
  EXPECT_EQ(voiceid.stop->wait(10000), platform::ipc::kWaitObject0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(helper::rpc::Call({{"request", "GetRunningApps"}}, &envelope),
              platform::rpc::kServerUnavailable);
  }
}

}  // namespace
