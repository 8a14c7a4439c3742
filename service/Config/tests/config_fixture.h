// Shared set-up of the configuration tests: a private state root and
// runtime folder, the log in its ring at every severity, and the
// process-wide configuration back at its defaults.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "ConfigTesting.h"
#include "log_test_util.h"
#include "platform/paths.h"
#include "platform/session.h"

namespace cfgtest {

struct ConfigTest : svctest::LoggerTest {
  void SetUp() override {
    LoggerTest::SetUp();
    ASSERT_TRUE(InitLogging(settings(LOG_TO_MEMORY, LS_VERBOSE)));
    ConfigTestAccess::reset();
  }
  void TearDown() override {
    ConfigTestAccess::reset();
    LoggerTest::TearDown();
  }

  std::string run_dir() const { return root.path() + "/run"; }
  std::string user_dir() const { return platform::user_local_appdata("alice"); }
  std::string settings_path() const { return user_dir() + "/qorcgbk"; }
  void log_on() {
    qktest::write_file(run_dir() + "/console_user", "alice");
    platform::make_dirs(user_dir());
  }
  static std::string config_file(const std::string& name) {
    return platform::native_path("C:\\Windows\\System32\\QorvakConfig\\" + name);
  }
  static void install_default(const std::string& text, const std::string& name = "QOR_CG_test") {
    qktest::write_file(config_file(name), text);
  }
  bool logged(const std::string& text) { return dump_ring().find(text) != std::string::npos; }
  int count_logged(const std::string& text) {
    const std::string ring = dump_ring();
    int n = 0;
    for (size_t at = ring.find(text); at != std::string::npos; at = ring.find(text, at + 1)) ++n;
    return n;
  }
};

}  // namespace cfgtest
