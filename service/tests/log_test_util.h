// Shared set-up of the service tests: a private state and runtime root,
// no ASPIA_* variables, a fresh logger on a fixed clock.
#pragma once
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "logging/logging_testing.h"
#include "platform/log_writer.h"
#include "platform/paths.h"
#include "test_env.h"
#include "test_root.h"

namespace svctest {

inline platform::LocalTime g_now{2026, 1, 31, 9, 5, 7, 42};
inline platform::LocalTime fixed_clock() { return g_now; }

struct LoggerTest : ::testing::Test {
  qktest::ScopedRoot root;
  qktest::ScopedEnv env;

  void SetUp() override {
    for (const char* v : {"ASPIA_LOG_LEVEL", "ASPIA_LOG_TO_FILE", "ASPIA_LOG_TO_STDOUT",
                          "ASPIA_MAX_LOG_FILE_SIZE", "ASPIA_MAX_LOG_FILE_AGE"}) {
      env.unset(v);
      std::string lower = v;
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      env.unset(lower);
    }
    env.set("QORVAK_RUNTIME_DIR", root.path() + "/run");
    base::log_testing::reset_logger();
    g_now = {2026, 1, 31, 9, 5, 7, 42};
    base::set_log_clock(&fixed_clock);
  }
  void TearDown() override { base::log_testing::reset_logger(); }

  static LoggingSettings settings(int32_t destinations, LogSeverity min_level,
                                  const std::wstring& folder = L"C:\\QorvakTest") {
    LoggingSettings s;
    s.destinations = destinations;
    s.min_log_level = min_level;
    s.log_dir = folder;
    return s;
  }
  std::string stem() const { return base::log_testing::program_stem(); }
  static std::string native(const std::string& windows) { return platform::native_path(windows); }
  // The log file's path. What the log writer still holds is written first,
  // so a read of the file that follows sees every record logged before.
  std::string log_file(const std::string& dir, int hour = 9) const {
    platform::logw::flush();
    char buf[32];
    std::snprintf(buf, sizeof buf, "-2026,0131,%02d.log", hour);
    return dir + "/" + stem() + buf;
  }
  // A log file's text once what the log writer holds is written.
  static std::string read_log(const std::string& path) {
    platform::logw::flush();
    return qktest::read_file(path);
  }
  std::string dump_file(const std::string& dir) const {
    return dir + "/" + stem() + "-20260131-09.log";
  }
  // The ring as DumpMemoryLog writes it into a folder of its own.
  std::string dump_ring(const std::string& windows_folder = "C:\\RingDump") {
    DumpMemoryLog(base::utf8_to_wide(windows_folder));
    std::string dir = native(windows_folder);
    std::string text = qktest::read_file(dump_file(dir));
    std::remove(dump_file(dir).c_str());
    return text;
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(start, end - start));
      start = end + 2;
    }
    return out;
  }
  // Message part of a record line.
  static std::string message(const std::string& line) {
    size_t at = line.find("] ");
    return at == std::string::npos ? std::string() : line.substr(at + 2);
  }
};

}  // namespace svctest
