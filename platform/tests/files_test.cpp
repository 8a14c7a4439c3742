#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "platform/files.h"
#include "platform/paths.h"
#include "test_accounts.h"
#include "test_env.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;

struct ReplaceFileTest : ::testing::Test {
  qktest::ScopedRoot root;
  std::string dir, target;
  void SetUp() override {
    dir = root.path() + "/d";
    fs::create_directories(dir);
    target = dir + "/settings";
  }
  void TearDown() override { platform::files_testing::set_fail_before_rename(false); }
  // Names in the folder other than the target: leftovers of a write.
  std::vector<std::string> others() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != "settings") out.push_back(e.path().filename());
    return out;
  }
};

TEST_F(ReplaceFileTest, WritesNewAndReplacesOldKeepingItsMode) {
  int err = 0;
  ASSERT_TRUE(platform::replace_file(target, "first", &err)) << err;
  EXPECT_EQ(qktest::read_file(target), "first");

  ::chmod(target.c_str(), 0600);
  ASSERT_TRUE(platform::replace_file(target, "{\"a\":1}", &err)) << err;
  EXPECT_EQ(qktest::read_file(target), "{\"a\":1}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(others().empty());
}

TEST_F(ReplaceFileTest, RefusesALinkOrAFolderAtTheTarget) {
  const std::string victim = root.path() + "/victim";
  qktest::write_file(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
  int err = 0;
  EXPECT_FALSE(platform::replace_file(target, "evil", &err));
  EXPECT_EQ(err, EEXIST);
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(qktest::read_file(victim), "keep");
  EXPECT_TRUE(others().empty());

  fs::remove(target);
  fs::create_directory(target);
  EXPECT_FALSE(platform::replace_file(target, "x", &err));
  EXPECT_EQ(err, EINVAL);
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(ReplaceFileTest, FailureBeforeTheRenameLeavesTheOldFileWhole) {
  qktest::write_file(target, "old content");
  platform::files_testing::set_fail_before_rename(true);
  int err = 0;
  EXPECT_FALSE(platform::replace_file(target, "new", &err));
  EXPECT_EQ(err, EIO);
  EXPECT_EQ(qktest::read_file(target), "old content");
  EXPECT_TRUE(others().empty());
}

TEST_F(ReplaceFileTest, MissingFolderFails) {
  int err = 0;
  EXPECT_FALSE(platform::replace_file(dir + "/nope/settings", "x", &err));
  EXPECT_EQ(err, ENOENT);
}

// A user's profile under the state root, as the service writes it.
struct ProfileFilesTest : ::testing::Test {
  static constexpr uid_t kBin = 2;  // the account bin, whose profile it is
  static constexpr gid_t kBinGroup = 2;
  static constexpr gid_t kDaemonGroup = 1;  // the group that takes part here
  qktest::ScopedRoot root;
  qktest::ScopedEnv env;
  std::string users, local;
  mode_t old_umask = 0;
  void SetUp() override {
    env.set("QORVAK_RUNTIME_DIR", root.path() + "/run");  // nobody at the console
    env.set("QORVAK_GROUP", "daemon");
    // Other accounts may come as far as the Users folder.
    ::chmod(root.path().c_str(), 0755);
    users = root.path() + "/Users";
    local = users + "/bin/AppData/Local";
    old_umask = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask); }
  static struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }
};

TEST_F(ProfileFilesTest, WhatIsWrittenBelongsToItsUserAndTheGroupWhateverTheUmask) {
  const bool root_runs = ::geteuid() == 0;
  const uid_t me = ::geteuid();
  const auto write_close = [](FILE* f) {
    if (!f) return false;
    std::fputs("x", f);
    return std::fclose(f) == 0;
  };
  struct Case {
    const char* what;
    mode_t umask;
    std::function<bool(ProfileFilesTest&)> write;
    std::string path;  // below the root
    mode_t mode;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {"made profile folders", 077,
       [](ProfileFilesTest& t) { return platform::make_dirs(t.local + "/Qorvak/Service/SpkEM"); },
       "/Users/bin/AppData/Local/Qorvak/Service/SpkEM", 0750, kBin, kDaemonGroup},
      {"the profile folder itself", 077, [](ProfileFilesTest&) { return true; }, "/Users/bin",
       0750, kBin, kDaemonGroup},
      {"the Users folder stays open", 077, [](ProfileFilesTest&) { return true; }, "/Users",
       0755, me, 0},
      {"new settings", 0,
       [](ProfileFilesTest& t) { return platform::replace_file(t.local + "/qorcgbk", "{}"); },
       "/Users/bin/AppData/Local/qorcgbk", 0640, kBin, kDaemonGroup},
      {"settings an earlier run left 0644", 0,
       [](ProfileFilesTest& t) {
         ::chmod((t.local + "/qorcgbk").c_str(), 0644);
         return platform::replace_file(t.local + "/qorcgbk", "{\"a\":1}");
       },
       "/Users/bin/AppData/Local/qorcgbk", 0640, kBin, kDaemonGroup},
      {"voiceprint", 022,
       [](ProfileFilesTest& t) {
         return platform::replace_file(t.local + "/Qorvak/Service/SpkEM/qor_ex_em.bin", "TFPV");
       },
       "/Users/bin/AppData/Local/Qorvak/Service/SpkEM/qor_ex_em.bin", 0640, kBin, kDaemonGroup},
      {"a file opened for appending", 0,
       [&](ProfileFilesTest& t) { return write_close(platform::open_nofollow(t.local + "/a.txt", "ab")); },
       "/Users/bin/AppData/Local/a.txt", 0640, kBin, kDaemonGroup},
      {"an unknown user keeps the writer's uid", 0,
       [](ProfileFilesTest& t) {
         return platform::make_dirs(t.users + "/no-such-user-qk") &&
                platform::replace_file(t.users + "/no-such-user-qk/qorcgbk", "{}");
       },
       "/Users/no-such-user-qk/qorcgbk", 0640, me, kDaemonGroup},
      {"a log outside every profile", 0,
       [&](ProfileFilesTest& t) {
         return platform::make_dirs(t.root.path() + "/C/Logs") &&
                write_close(platform::open_nofollow(t.root.path() + "/C/Logs/s.log", "ab", 0640));
       },
       "/C/Logs/s.log", 0640, me, kDaemonGroup},
      {"other files keep the default", 022,
       [&](ProfileFilesTest& t) { return write_close(platform::open_nofollow(t.root.path() + "/C/d.pcm", "wb")); },
       "/C/d.pcm", 0644, me, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::umask(c.umask);
    ASSERT_TRUE(c.write(*this));
    const struct stat st = stat_of(root.path() + c.path);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (!root_runs) continue;  // only root gives files away
    EXPECT_EQ(st.st_uid, c.uid);
    if (c.gid) { EXPECT_EQ(st.st_gid, c.gid); }
  }
  // Every folder made on the way to the voiceprint is the user's.
  for (const char* dir : {"/Users/bin/AppData", "/Users/bin/AppData/Local/Qorvak"}) {
    SCOPED_TRACE(dir);
    const struct stat st = stat_of(root.path() + dir);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    if (root_runs) { EXPECT_EQ(st.st_uid, kBin); }
  }
}

TEST_F(ProfileFilesTest, WithoutAGroupTheyAreTheUsersAlone) {
  env.set("QORVAK_GROUP", "no-such-group-qk");
  ASSERT_TRUE(platform::make_dirs(local));
  ASSERT_TRUE(platform::replace_file(local + "/qorcgbk", "{}"));
  EXPECT_EQ(stat_of(users + "/bin").st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(local).st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(local + "/qorcgbk").st_mode & 07777, 0600u);
}

// The user owns the profile's folders and may replace one by a link: the
// service, running as root, must not write through it.
TEST_F(ProfileFilesTest, NoLinkInAProfileIsFollowed) {
  namespace fs = std::filesystem;
  const std::string outside = root.path() + "/outside";
  fs::create_directories(outside);
  fs::create_directories(users + "/bin");
  fs::create_directory_symlink(outside, users + "/bin/AppData");
  int err = 0;
  EXPECT_FALSE(platform::make_dirs(local + "/Qorvak"));
  EXPECT_FALSE(platform::replace_file(users + "/bin/AppData/qorcgbk", "{}", &err));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ProfileFilesTest, OnlyTheUserAndTheGroupReadTheVoiceprintAndTheSettings) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
  const std::string voiceprint = local + "/Qorvak/Service/SpkEM/dev_1_capture/qor_ex_em.bin";
  const std::string settings = local + "/qorcgbk";
  ASSERT_TRUE(platform::make_dirs(std::string(platform::folder_of(voiceprint))));
  ASSERT_TRUE(platform::replace_file(voiceprint, "TFPV"));
  ASSERT_TRUE(platform::replace_file(settings, "{}"));
  // Exit code: one bit per file the child could read.
  const auto read_both = [&] {
    int read = 0;
    std::string text;
    int error = 0;
    if (platform::read_whole_file(voiceprint, true, &text, &error) == platform::ReadResult::kOk)
      read |= 1;
    if (platform::read_whole_file(settings, true, &text, &error) == platform::ReadResult::kOk)
      read |= 2;
    return read;
  };
  struct Case {
    const char* who;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    int read;
  } cases[] = {
      {"another account", qktest::kNobody, qktest::kNogroup, {}, 0},
      {"a member of the group", qktest::kNobody, qktest::kNogroup, {kDaemonGroup}, 3},
      {"the user", kBin, kBinGroup, {kBinGroup}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(qktest::run_as(c.uid, c.gid, c.groups, read_both), c.read);
  }
}

}  // namespace
