#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/access.h"
#include "test_env.h"
#include "test_root.h"

namespace {

// Accounts every Debian machine has: bin (uid 2, group bin 2), the group
// daemon (1) and nobody (65534, group nogroup 65534).
constexpr uid_t kBin = 2;
constexpr gid_t kBinGroup = 2;
constexpr gid_t kDaemonGroup = 1;
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

struct AccessTest : ::testing::Test {
  qktest::ScopedRoot root;
  qktest::ScopedEnv env;
  std::string run;
  void SetUp() override {
    run = root.path() + "/run";
    env.set("QORVAK_RUNTIME_DIR", run);
  }
  void log_on(const std::string& user) { qktest::write_file(run + "/console_user", user + "\n"); }
};

TEST_F(AccessTest, WhoTakesPart) {
  struct Case {
    const char* group_setting;
    const char* console;  // nullptr: nobody logged on
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool takes_part;
  } cases[] = {
      {"daemon", "bin", 0, 0, {}, true},                           // root
      {"daemon", "bin", kBin, kBinGroup, {}, true},                // the console user
      {"daemon", "bin", kNobody, kNogroup, {}, false},             // another account
      {"daemon", "bin", kNobody, kNogroup, {kDaemonGroup}, true},  // a supplementary member
      {"daemon", "bin", kNobody, kDaemonGroup, {}, true},          // primary group
      {"daemon", nullptr, kBin, kBinGroup, {}, false},             // bin is no longer at the console
      // Without the named group the console user's primary group stands in.
      {"no-such-group-qk", "bin", kNobody, kNogroup, {kBinGroup}, true},
      {"no-such-group-qk", "bin", kNobody, kNogroup, {kDaemonGroup}, false},
      {"no-such-group-qk", nullptr, kNobody, kNogroup, {kBinGroup}, false},
      // A console name that is no account of this machine grants nothing.
      {"no-such-group-qk", "no-such-user-qk", kNobody, kNogroup, {kBinGroup}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group_setting) + " console=" + (c.console ? c.console : "-") +
                 " uid=" + std::to_string(c.uid));
    env.set("QORVAK_GROUP", c.group_setting);
    if (c.console)
      log_on(c.console);
    else
      ::unlink((run + "/console_user").c_str());
    EXPECT_EQ(platform::access::takes_part(c.uid, c.gid, c.groups), c.takes_part);
  }
}

TEST_F(AccessTest, GroupFallsBackToTheConsoleUsersGroup) {
  env.set("QORVAK_GROUP", "daemon");
  EXPECT_EQ(platform::access::group(), kDaemonGroup);
  env.set("QORVAK_GROUP", "no-such-group-qk");
  EXPECT_FALSE(platform::access::group().has_value());
  log_on("bin");
  EXPECT_EQ(platform::access::group(), kBinGroup);
  EXPECT_EQ(platform::access::console_uid(), kBin);
}

TEST_F(AccessTest, GivesAFileToItsOwnerAndTheGroup) {
  struct Case {
    const char* group_setting;
    mode_t asked, mode;
    gid_t gid;
  } cases[] = {
      {"daemon", 0640, 0640, kDaemonGroup},
      {"daemon", 0660, 0660, kDaemonGroup},
      // No group resolves (nobody at the console): its bits go to nobody.
      {"no-such-group-qk", 0660, 0600, 0},
      {"no-such-group-qk", 0750, 0700, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group_setting) + " " + std::to_string(c.asked));
    env.set("QORVAK_GROUP", c.group_setting);
    const std::string path = root.path() + "/f" + std::to_string(n++);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(platform::access::give_to_group(fd, geteuid() == 0 ? kNobody : uid_t(-1), c.asked));
    struct stat st{};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (geteuid() != 0) continue;  // owner and group change only as root
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, c.gid);
  }
}

}  // namespace
