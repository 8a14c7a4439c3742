/*
 * Checks that the platform layer reads the logged-on user from a console_user file and builds
 * profile paths under a root folder. The fixture points QORVAK_RUNTIME_DIR at a run folder inside
 * a scoped root before each test, and tests then rewrite the file and query again.
 */
#include <gtest/gtest.h>

#include "platform/session.h"
#include "test_env.h"
#include "test_root.h"

namespace {

struct SessionTest : ::testing::Test {
  qktest::ScopedRoot root;
  qktest::ScopedEnv env;
  std::string run;
  void SetUp() override {
    run = root.path() + "/run";
    env.set("QORVAK_RUNTIME_DIR", run);
  }
  void log_on(const std::string& text) { qktest::write_file(run + "/console_user", text); }
};

TEST_F(SessionTest, ConsoleUserComesFromTheFile) {
  const uint32_t console = platform::active_console_session_id();
  // Starts non-empty so the check below proves that success overwrites it.
  std::string name = "stale";
  int error = 0;
  // Nobody logged on: the console session exists, with an empty name.
  EXPECT_FALSE(platform::console_user().has_value());
  ASSERT_TRUE(platform::session_user_name(console, &name, &error));
  EXPECT_EQ(name, "");

  struct Case {
    const char* file;
    // Only the line ending is dropped: "bob\r\n" gives "bob", but " carol " keeps its spaces. An
    // empty file still gives a value, unlike an absent one.
    const char* user;
  } cases[] = {{"alice\n", "alice"}, {"bob\r\n", "bob"}, {" carol ", " carol "}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    log_on(c.file);
    ASSERT_TRUE(platform::session_user_name(console, &name, &error));
    EXPECT_EQ(name, c.user);
    ASSERT_TRUE(platform::console_user().has_value());
    EXPECT_EQ(*platform::console_user(), c.user);
  }
}

TEST_F(SessionTest, UnknownSessionAndFolderEscapingNamesFail) {
  std::string name;
  int error = 0;
  EXPECT_FALSE(platform::session_user_name(platform::active_console_session_id() + 5, &name, &error));
  EXPECT_EQ(error, platform::kErrorSessionNotFound);
  for (const char* bad : {"..", "../../etc", "a\\b", "."}) {
    SCOPED_TRACE(bad);
    log_on(bad);
    // Cleared so that an error left from the previous name cannot satisfy the check.
    error = 0;
    EXPECT_FALSE(platform::session_user_name(platform::active_console_session_id(), &name, &error));
    EXPECT_EQ(error, platform::kErrorNoSuchUser);
    EXPECT_EQ(name, "");
  }
}

TEST_F(SessionTest, LocalAppDataUnderTheRoot) {
  EXPECT_EQ(platform::user_local_appdata("alice"), root.path() + "/Users/alice/AppData/Local");
}

}  // namespace
