#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/files.h"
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

}  // namespace
