#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "command_test_util.h"
#include "platform/clock.h"

namespace {

using cmdtest::call;
using cmdtest::envelope;

struct UsageCommandsTest : cmdtest::CommandTest {
  void SetUp() override {
    CommandTest::SetUp();
    RegisterUsageCommands();
  }
  void TearDown() override {
    SetUsageDurationSource(nullptr);
    CommandTest::TearDown();
  }
};

TEST_F(UsageCommandsTest, ReachesTheTrackerWithDefaultsOrTheRequest) {
  EXPECT_EQ(call(R"({"request":"GetAlgUsageDuration"})"), envelope(R"({"usage_duration":null})"));
  std::vector<std::pair<int32_t, std::string>> asked;
  SetUsageDurationSource([&](int32_t days, const std::string& endpoint) {
    asked.emplace_back(days, endpoint);
    return nlohmann::json{{"voiceid", 12}};
  });
  EXPECT_EQ(call(R"({"request":"GetAlgUsageDuration"})"), envelope(R"({"usage_duration":{"voiceid":12}})"));
  EXPECT_EQ(call(R"({"request":"GetAlgUsageDuration","days":-3,"endpoint":"ep"})"),
            envelope(R"({"usage_duration":{"voiceid":12}})"));
  EXPECT_EQ(call(R"({"request":"GetAlgUsageDuration","days":2.7})"), envelope(R"({"usage_duration":{"voiceid":12}})"));
  for (const char* bad : {R"({"request":"GetAlgUsageDuration","days":"7"})",
                          R"({"request":"GetAlgUsageDuration","endpoint":1})"})
    EXPECT_EQ(call(bad), envelope("null", "Bad Parameters")) << bad;
  // The first request gets the defaults 7 and "", -3 passes unchanged and 2.7 is cut to 2. The two
  // requests with wrongly typed fields leave no entry.
  const std::vector<std::pair<int32_t, std::string>> want{{7, ""}, {-3, "ep"}, {2, ""}};
  EXPECT_EQ(asked, want);
}

// The same command table served on the socket, and a client on the wire.
TEST_F(UsageCommandsTest, TheSeamAnswersThroughTheSocket) {
  std::mutex mu;
  std::vector<std::pair<int32_t, std::string>> asked;
  SetUsageDurationSource([&](int32_t days, const std::string& endpoint) {
    // The source is called while the server thread is running, so the list needs a lock that the
    // direct-call test does without.
    std::lock_guard lk(mu);
    asked.emplace_back(days, endpoint);
    return nlohmann::json{{"voiceid", 12}};
  });
  std::thread server([] { EXPECT_EQ(RpcServerStart(), 0u); });
  const auto ask = [](const std::string& request) {
    std::vector<char16_t> buffer(platform::rpc::kMaxUnits);
    if (!platform::rpc::encode_bytes(request, buffer.data(), buffer.size())) return std::string();
    if (platform::rpc::call(buffer.data(), buffer.size(), 10000) != platform::rpc::kOk) return std::string();
    return platform::rpc::decode_bytes(buffer.data()).value_or("");
  };
  std::string answer;
  // The server thread may not be listening yet. A failed call comes back as an empty string and is
  // tried again, up to 400 times with 5 ms between tries.
  for (int i = 0; i < 400 && answer.empty(); ++i) {
    answer = ask(R"({"request":"GetAlgUsageDuration"})");
    if (answer.empty()) platform::sleep_ms(5);
  }
  EXPECT_EQ(answer, envelope(R"({"usage_duration":{"voiceid":12}})"));
  rpc_testing::stop_server();
  server.join();
  std::lock_guard lk(mu);
  EXPECT_EQ(asked, (std::vector<std::pair<int32_t, std::string>>{{7, ""}}));
}

}  // namespace
