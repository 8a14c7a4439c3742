/*
 * Checks the engine log's tag, its conditional print, its on/off switch and its file target. The
 * log's target and enabled flag are global, so the fixture resets them around each test. Lines are
 * captured from standard output or read back from a file under a temporary root, and compared as
 * exact text.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "engine_log.h"
#include "platform/paths.h"
#include "test_root.h"
#include "captured_stdout.h"

namespace {

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

class EngineLog : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_target(nullptr);
    set_log_enabled(1);
  }
  // Restores the defaults even when a fatal assertion ends a test early, so later tests are not
  // affected.
  void TearDown() override {
    set_log_target(nullptr);
    set_log_enabled(1);
  }
  std::string print_to_stdout(void (*fn)()) {
    CaptureStdout();
    fn();
    // Buffered text has to reach the stream before the capture is read.
    std::fflush(stdout);
    return GetCapturedStdout();
  }
  qktest::ScopedRoot root_;
};

TEST_F(EngineLog, WithoutTargetLinesGoToStandardOutputWithTheTag) {
  EXPECT_EQ(print_to_stdout([] { front_log_print("frm = %d bssdiver", 7); }),
            "QORVAK_NS_FRONT: frm = 7 bssdiver\n");
}

TEST_F(EngineLog, PrintUnlessWritesForAnyConditionButOne) {
  struct Case {
    int condition;
    const char* expected;
  };
  for (const Case& c : {Case{1, ""}, Case{0, "QORVAK_NS_FRONT: bad init\n"},
                        Case{2, "QORVAK_NS_FRONT: bad init\n"}}) {
    SCOPED_TRACE(c.condition);
    // Static because print_to_stdout takes a plain function pointer, which a capturing lambda
    // cannot become.
    static int condition;
    condition = c.condition;
    EXPECT_EQ(print_to_stdout([] { front_log_print_unless(condition, "bad init%s"); }), c.expected);
  }
}

TEST_F(EngineLog, DisablingSilencesEveryLine) {
  set_log_enabled(0);
  EXPECT_EQ(print_to_stdout([] {
              front_log_print("one");
              // Condition 0 would normally print, so the silence here comes from the switch.
              front_log_print_unless(0, "two");
            }),
            "");
  set_log_enabled(1);
  EXPECT_EQ(print_to_stdout([] { front_log_print("three"); }), "QORVAK_NS_FRONT: three\n");
}

TEST_F(EngineLog, FileTargetGetsTimeStampedLinesAndStaysFirst) {
  const char* path = "C:\\qorvaktest\\qorvaklog_vesperra_speech.txt";
  // The folder is not created for the log.
  EXPECT_FALSE(front_log_open(path));
  ASSERT_TRUE(platform::make_dirs(root_.path() + "/C/qorvaktest"));
  ASSERT_TRUE(front_log_open(path));
  // The second open reports success, yet the first file remains the target; the last check finds
  // no text under the second path.
  EXPECT_TRUE(front_log_open("C:\\qorvaktest\\other.txt"));
  front_log_print("aiot->mask_min = %s", "0.5");
  set_log_enabled(0);
  front_log_print("hidden");
  set_log_enabled(1);
  front_log_flush();
  const std::string text = qktest::read_file(platform::native_path(path));
  // "YYYY-MM-DD hh:mm:ss.mmm " then the line.
  ASSERT_GT(text.size(), 24u) << text;
  const std::string stamp = text.substr(0, 24);
  for (size_t i = 0; i < stamp.size(); ++i) {
    // A '0' in the pattern stands for any digit; the other characters must match exactly. Date 10,
    // space, time 12 and space make 24.
    const char want = std::string("0000-00-00 00:00:00.000 ")[i];
    EXPECT_EQ(want == '0' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0 : stamp[i] == want, true)
        << text;
  }
  EXPECT_EQ(text.substr(24), "QORVAK_NS_FRONT: aiot->mask_min = 0.5\n");
  EXPECT_EQ(qktest::read_file(platform::native_path("C:\\qorvaktest\\other.txt")), "");
}

}  // namespace
