#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "log.h"
#include "log_capture.h"

namespace {

TEST(Log, LineFormatAndBaseName) {
  LogCapture cap;
  struct Case {
    const char* file;
    const char* shown;
  } cases[] = {
      {"C:\\src\\qorvak\\ModuleManager.cpp", "ModuleManager.cpp"},
      {"/home/dev/modhost/common/FrameBuffer.cpp", "FrameBuffer.cpp"},
      {"plain.cpp", "plain.cpp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    cap.clear();
    log_log(LOG_INFO, c.file, 163, "value %d %s", 7, "x");
    const std::regex line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[\d+\]\[\d+\]\[INFO\] \[)" +
                          std::string(c.shown) + R"(\]\[163\] value 7 x\n$)");
    EXPECT_TRUE(std::regex_match(cap.text(), line)) << cap.text();
  }
}

TEST(Log, LevelAndQuietFilter) {
  LogCapture cap;
  log_set_level(LOG_INFO);
  log_log(LOG_TRACE, "f", 1, "trace");
  log_log(LOG_DEBUG, "f", 1, "debug");
  log_log(LOG_INFO, "f", 1, "info");
  log_log(LOG_FATAL, "f", 1, "fatal goes on");
  EXPECT_EQ(cap.text().find("trace"), std::string::npos);
  EXPECT_EQ(cap.text().find("debug"), std::string::npos);
  EXPECT_TRUE(cap.has("[INFO] [f][1] info"));
  EXPECT_TRUE(cap.has("[FATAL] [f][1] fatal goes on"));  // and we are still running

  cap.clear();
  log_set_quiet(1);
  log_log(LOG_FATAL, "f", 1, "silenced");
  EXPECT_EQ(cap.text(), "");
  log_set_quiet(0);
  log_log(LOG_ERROR, "f", 1, "again");
  EXPECT_TRUE(cap.has("again"));
}

TEST(Log, StandardStreamsWithoutFile) {
  log_add_fp(nullptr, 0);
  log_set_quiet(0);
  log_set_level(LOG_TRACE);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log_log(LOG_ERROR, "f", 2, "to stderr");
  log_log(LOG_WARN, "f", 3, "to stdout");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("to stderr"), std::string::npos);
  EXPECT_EQ(err.find("to stdout"), std::string::npos);
  EXPECT_NE(out.find("to stdout"), std::string::npos);
}

TEST(Log, LongMessageIsCutAt4095) {
  LogCapture cap;
  std::string big(5000, 'a');
  log_log(LOG_INFO, "f", 1, "%s", big.c_str());
  std::string t = cap.text();
  size_t start = t.find("] a");
  ASSERT_NE(start, std::string::npos);
  std::string msg = t.substr(start + 2);
  ASSERT_FALSE(msg.empty());
  EXPECT_EQ(msg.back(), '\n');
  EXPECT_EQ(msg.size() - 1, 4095u);
}

TEST(Log, CallbacksAndLevelNames) {
  auto cb = [](void*, void*) {};
  for (int i = 0; i < 32; ++i) EXPECT_EQ(log_add_callback(cb, nullptr, 0), 0) << i;
  EXPECT_EQ(log_add_callback(cb, nullptr, 0), -1);
  EXPECT_EQ(log_add_fp(nullptr, 3), 0);
  const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
  for (int l = 0; l < 6; ++l) EXPECT_STREQ(log_level_string(l), names[l]);
  EXPECT_NE(log_level_string(6), nullptr);
  EXPECT_NE(log_level_string(-1), nullptr);
}

TEST(Log, LockFunctionWrapsEachLine) {
  LogCapture cap;
  static std::string seq;
  seq.clear();
  log_set_lock([](int lock, void*) { seq += lock ? "L" : "U"; }, nullptr);
  log_log(LOG_INFO, "f", 1, "one");
  log_log(LOG_INFO, "f", 1, "two");
  log_set_lock(nullptr, nullptr);
  EXPECT_EQ(seq, "LULU");
}

}  // namespace
