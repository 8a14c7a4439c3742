#include <gtest/gtest.h>

#include "command_test_util.h"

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
  const std::vector<std::pair<int32_t, std::string>> want{{7, ""}, {-3, "ep"}, {2, ""}};
  EXPECT_EQ(asked, want);
}

}  // namespace
