/*
 * Exercises writing, folder making and whole-file reading on real files below a temporary root.
 * One fixture checks that a replace either succeeds whole or leaves the old target and no
 * leftovers. A second builds a user's profile tree and checks owner, group and mode of what is
 * written there, then reads it back from child processes under other accounts. The last test runs
 * a table of good and refused reads. Umask and the rename failure switch are process-wide, so the
 * fixtures put them back in TearDown.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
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

// Gives each test an existing folder with no target in it yet, so a test decides itself whether
// the target starts out missing, as a file, as a link or as a folder.
struct ReplaceFileTest : ::testing::Test {
  qktest::ScopedRoot root;
  std::string dir, target;
  void SetUp() override {
    dir = root.path() + "/d";
    fs::create_directories(dir);
    target = dir + "/settings";
  }
  // The switch is set through a free function and outlives the fixture. Clearing it here also
  // covers a test that stopped at a failed assertion; left on, it would make later replaces in
  // this process fail with EIO.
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
  // The mode 0600 has to be carried over from the old file: a file newly created with 0666 under a
  // 022 umask would come out as 0644.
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
  // The target is a link to a file with known content, so the checks can tell a refusal from both
  // ways of going wrong: writing through the link changes the victim, and renaming over it turns
  // the link into a plain file.
  ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
  int err = 0;
  EXPECT_FALSE(platform::replace_file(target, "evil", &err));
  EXPECT_EQ(err, EEXIST);
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(qktest::read_file(victim), "keep");
  EXPECT_TRUE(others().empty());

  // Removing the path takes away the link itself, not the victim, and frees the name for a folder.
  fs::remove(target);
  fs::create_directory(target);
  EXPECT_FALSE(platform::replace_file(target, "x", &err));
  EXPECT_EQ(err, EINVAL);
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(ReplaceFileTest, FailureBeforeTheRenameLeavesTheOldFileWhole) {
  qktest::write_file(target, "old content");
  // Turned on after the old content is in place, so the failure hits a replace of an existing
  // file. The unchanged text and the empty list of other names show that neither the target nor a
  // partial file is affected.
  platform::files_testing::set_fail_before_rename(true);
  int err = 0;
  EXPECT_FALSE(platform::replace_file(target, "new", &err));
  EXPECT_EQ(err, EIO);
  EXPECT_EQ(qktest::read_file(target), "old content");
  EXPECT_TRUE(others().empty());
}

TEST_F(ReplaceFileTest, MissingFolderFails) {
  int err = 0;
  // The parent folder is not created on the way; callers make it first, as the profile tests do
  // with make_dirs.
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
    // Just the path is built here. The tests make the folders through make_dirs, because the owner
    // and mode it gives them are part of what is checked.
    local = users + "/bin/AppData/Local";
    old_umask = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask); }
  // Uses lstat, so a link would be reported as itself rather than as what it points to. A failed
  // call is recorded and an all-zero struct returned, since a fatal assertion cannot be used in a
  // function that returns a value.
  static struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }
};

TEST_F(ProfileFilesTest, WhatIsWrittenBelongsToItsUserAndTheGroupWhateverTheUmask) {
  const bool root_runs = ::geteuid() == 0;
  const uid_t me = ::geteuid();
  // A null file means the open was refused. The result of fclose counts too, because buffered
  // bytes may reach the file only then.
  const auto write_close = [](FILE* f) {
    if (!f) return false;
    std::fputs("x", f);
    return std::fclose(f) == 0;
  };
  // The rows run in order on one root and build on each other: the first makes the folders, the
  // next two just inspect them, and later ones write into them. A row moved ahead of the one that
  // makes its folder would fail.
  struct Case {
    const char* what;
    // Chosen to pull away from the expected mode: 077 would cut a folder to 0700, and 0 would take
    // nothing off a new file, so 0750 and 0640 cannot come from the umask.
    mode_t umask;
    std::function<bool(ProfileFilesTest&)> write;
    std::string path;  // below the root
    mode_t mode;
    uid_t uid;
    // Zero means the group is not compared.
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
         // Unlike a file outside a profile, whose old mode is kept, this one is tightened from
         // 0644 to 0640 on the next write.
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
         // The folder name matches no account, so there is no uid to hand the file to, yet the
         // group and 0640 still apply.
         return platform::make_dirs(t.users + "/no-such-user-qk") &&
                platform::replace_file(t.users + "/no-such-user-qk/qorcgbk", "{}");
       },
       "/Users/no-such-user-qk/qorcgbk", 0640, me, kDaemonGroup},
      {"a log outside every profile", 0,
       [&](ProfileFilesTest& t) {
         // Also makes /C, which the last row writes into; there the usual 0666 less the umask 022
         // gives 0644.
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
    // Fatal, because later rows need what this one wrote.
    ASSERT_TRUE(c.write(*this));
    const struct stat st = stat_of(root.path() + c.path);
    // The mask keeps the setuid, setgid and sticky bits, so a stray one fails the comparison as
    // well.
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
  // With no group to share with, the group bits go: folders drop from 0750 to 0700 and files from
  // 0640 to 0600. The umask of 022 set in SetUp would not remove them.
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
  // The link sits in the middle of the path, not at its end. The first call would have to pass
  // through it to make Local, the second has it as the direct parent of the file.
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
    // 1 stands for the voiceprint and 2 for the settings, so 3 means both were read and 0 neither.
    // Any result other than kOk counts as not readable.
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
    // The first two rows share uid and gid and differ just in this list, so the step from 0 to 3
    // comes from group membership. The user's row leaves the daemon group out, so it reads as
    // owner.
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

// Whole-file reads: what is not a regular file is refused at once (a FIFO
// nobody writes, a device that never ends), and a limit counts the bytes
// read, so nothing past it is kept.
TEST(ReadWholeFile, RefusesWhatIsNotARegularFileAndWhatIsOverTheLimit) {
  qktest::ScopedRoot root;
  const std::string dir = root.path();
  qktest::write_file(dir + "/ten", "0123456789");
  // Opening a FIFO for reading normally blocks until a writer appears, so a read without a check
  // for the file type would hang the test here instead of failing it.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  fs::create_directories(dir + "/folder");
  fs::create_symlink(dir + "/ten", dir + "/link");
  struct Case {
    const char* name;
    std::string path;
    bool no_follow;
    // The limit is inclusive: the ten bytes of "ten" pass at 10 and are refused with EFBIG at 9.
    size_t max_bytes;
    platform::ReadResult result;
    int error;           // errno on failure
    const char* text;    // what read_failure_text says
  } cases[] = {
      {"within the limit", dir + "/ten", false, 10, platform::ReadResult::kOk, 0, ""},
      {"without a limit", dir + "/ten", false, platform::kNoReadLimit, platform::ReadResult::kOk, 0, ""},
      {"one byte over", dir + "/ten", false, 9, platform::ReadResult::kRefused, EFBIG, "/ten holds more than 9 bytes"},
      {"a device that never ends", "/dev/zero", false, 1 << 20, platform::ReadResult::kRefused, EINVAL,
       "/dev/zero is not a regular file"},
      {"a FIFO nobody writes", dir + "/fifo", false, 100, platform::ReadResult::kRefused, EINVAL,
       "/fifo is not a regular file"},
      {"a folder", dir + "/folder", false, 100, platform::ReadResult::kRefused, EISDIR, "/folder is a folder"},
      {"a link not followed", dir + "/link", true, 100, platform::ReadResult::kRefused, ELOOP, "is a symbolic link"},
      {"a link followed", dir + "/link", false, 100, platform::ReadResult::kOk, 0, ""},
      {"missing", dir + "/none", false, 100, platform::ReadResult::kMissing, ENOENT,
       "/none: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-empty so that a refused read which leaves the string untouched is caught.
    std::string text = "left over";
    int error = 0;
    const platform::ReadResult got = platform::read_whole_file(c.path, c.no_follow, &text, &error, c.max_bytes);
    EXPECT_EQ(got, c.result);
    // Every row expected to succeed reads "ten", directly or through the link, so one expected
    // text serves them all.
    if (c.result == platform::ReadResult::kOk) {
      EXPECT_EQ(text, "0123456789");
      continue;
    }
    EXPECT_EQ(text, "") << "nothing of a refused file is kept";
    EXPECT_EQ(error, c.error);
    // The limit is passed again because the message for an oversized file names it. The text is
    // matched as a part, since the path in front of it changes with the temporary root.
    const std::string why = platform::read_failure_text(c.path, got, error, c.max_bytes);
    EXPECT_NE(why.find(c.text), std::string::npos) << why;
  }
}

}  // namespace
