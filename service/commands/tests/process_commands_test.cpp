/*
 * Checks how a process query turns a name into a running, suspended or null answer, and how code
 * page 1252 text becomes UTF-8. A replaceable snapshot gives the matching test fixed processes,
 * while another test starts a real child and asks about it with no snapshot installed.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command_test_util.h"
#include "platform/text.h"

namespace {

using cmdtest::call;
using cmdtest::envelope;

// The last number of each entry separates the states: sleeper has 0 and is reported as suspended,
// the others are not 0.
std::vector<platform::proc::ProcessInfo> fake_snapshot() {
  return {{10, "QorvakKeeper", 4096}, {11, "sleeper", 0}, {12, "Caf\xc3\xa9", 100}, {13, "tool.exe", 8}};
}

struct ProcessCommandsTest : cmdtest::CommandTest {
  void SetUp() override {
    CommandTest::SetUp();
    RegisterProcessCommands();
  }
  void TearDown() override {
    // Removes the fake list so that the next test sees real processes.
    SetProcessSnapshot(nullptr);
    CommandTest::TearDown();
  }
  static std::string ask(const std::string& name) {
    // Raw bytes: a code page 1252 name is no UTF-8.
    return call(R"({"request":"GetProcessesInfo","process":")" + name + "\"}");
  }
};

// The snapshot's name is lowered but the request is not, so qorvakkeeper matches and QorvakKeeper
// does not. The suffix may be added to a bare name but not left off: tool.exe is not found as
// tool.
TEST_F(ProcessCommandsTest, NamesMatchLowerCaseWithOrWithoutExe) {
  SetProcessSnapshot(&fake_snapshot);
  const std::string running = envelope(R"({"status":"runing"})");
  const std::string suspended = envelope(R"({"status":"suspended"})");
  const std::string none = envelope("null");
  struct Case {
    std::string name;
    const std::string& answer;
  } cases[] = {
      {"qorvakkeeper", running},   {"qorvakkeeper.exe", running}, {"QorvakKeeper", none},
      {"sleeper", suspended},      {"nobody", none},              {"tool.exe", running},
      // A UTF-8 name is read as code page 1252 text and matches nothing.
      {"tool", none},              {"caf\xc3\xa9", none},           {"", none},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.name), c.answer) << c.name;
  EXPECT_EQ(call(R"({"request":"GetProcessesInfo"})"), none);
  EXPECT_EQ(call(R"({"request":"GetProcessesInfo","process":1})"), envelope("null", "Bad Parameters"));
}

TEST_F(ProcessCommandsTest, FindsARealChild) {
  // The child sleeps long enough to be alive for both requests and is ended explicitly afterwards.
  std::vector<std::string> argv{"/bin/sleep", "5"};
  platform::proc::SpawnOptions opt;
  opt.quiet = true;
  int error = 0;
  auto child = platform::proc::spawn(argv[0], argv, opt, nullptr, &error);
  ASSERT_TRUE(child) << error;
  EXPECT_EQ(ask("sleep"), envelope(R"({"status":"runing"})"));
  EXPECT_EQ(ask("Sleep"), envelope("null"));
  child->terminate();
  child->wait(5000);
}

TEST(AnsiText, CodePage1252) {
  EXPECT_EQ(platform::ansi_to_utf8("plain.exe"), "plain.exe");
  // Byte 0xE9 becomes two UTF-8 bytes and 0x80, the euro sign in this code page, becomes three.
  EXPECT_EQ(platform::ansi_to_utf8("caf\xe9\x80"), "caf\xc3\xa9\xe2\x82\xac");
}

}  // namespace
