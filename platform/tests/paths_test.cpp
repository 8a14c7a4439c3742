#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/session.h"
#include "test_root.h"

namespace {

TEST(NativePath, MapsDrivePathsUnderRoot) {
  qktest::ScopedRoot r;
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"C:\\QorvakTest\\log.txt", r.path() + "/C/QorvakTest/log.txt"},
      {"C:/tmp/test/dump_x", r.path() + "/C/tmp/test/dump_x"},
      {"c:\\Windows\\System32\\", r.path() + "/C/Windows/System32/"},
      {"C:\\a\\..\\..\\..\\b", r.path() + "/C/b"},
      {"/already/native", "/already/native"},
      {"relative/name", "relative/name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::native_path(c.in), c.want);
  }
}

TEST(NativePath, ComponentsMatchExistingFoldersIgnoringCase) {
  qktest::ScopedRoot r;
  ASSERT_TRUE(platform::make_dirs(r.path() + "/C/QorvakTest"));
  EXPECT_EQ(platform::native_path("C:\\qorvaktest\\x.txt"), r.path() + "/C/QorvakTest/x.txt");
  EXPECT_EQ(platform::native_path("C:\\QORVAKTEST"), r.path() + "/C/QorvakTest");
}

TEST(RequestPath, OnlyDriveLetterPathsAreTaken) {
  qktest::ScopedRoot r;
  struct Case {
    const char* in;
    std::string want;  // empty: refused
  } cases[] = {
      {"C:\\Temp\\a.log", r.path() + "/C/Temp/a.log"},
      {"d:/data", r.path() + "/D/data"},
      {"\\Temp", r.path() + "/C/Temp"},
      {"C:\\Users\\bob\\AppData\\Local\\", r.path() + "/Users/bob/AppData/Local/"},
      {"\\users\\..\\..\\x", r.path() + "/C/x"},
      {"C:\\UsersX", r.path() + "/C/UsersX"},
      {"\\", r.path() + "/C/"},
      {"\\\\server\\share\\x", ""},
      {"\\/server/share", ""},
      {"\\\\?\\C:\\x", ""},
      {"\\\\.\\pipe\\x", ""},
      {"relative\\x", ""},
      {"C:relative", ""},
      {"C:", ""},
      {"/etc", ""},
      {"", ""},
      {"1:\\x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::request_path(c.in), c.want);
  }
}

TEST(RootDir, OpensBelowTheRootWithoutFollowingLinks) {
  qktest::ScopedRoot r;
  namespace fs = std::filesystem;
  const std::string outside = r.path() + "-out";
  fs::create_directories(outside);
  fs::create_directories(r.path() + "/C/real");
  fs::create_directory_symlink(outside, r.path() + "/C/real/link");
  struct Case {
    std::string dir;
    bool create;
    bool opens;
  } cases[] = {
      {r.path() + "/C/new/deeper", false, false},
      {r.path() + "/C/new/deeper", true, true},
      {r.path() + "/C/real", false, true},
      {r.path() + "/C/real/link", true, false},
      {r.path() + "/C/real/link/below", true, false},
      {r.path() + "/C/real/../real", true, false},
      {outside, true, false},
      {r.path() + "x/C", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const int fd = platform::open_root_dir_nofollow(c.dir, c.create);
    EXPECT_EQ(fd >= 0, c.opens);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(r.path() + "x"));
  fs::remove_all(outside);
}

TEST(ProfileUser, NamesTheUserWhoseProfileHoldsAPath) {
  qktest::ScopedRoot r;
  struct Case {
    std::string path;
    const char* user;  // nullptr: in no profile
  } cases[] = {
      {r.path() + "/Users/ann", "ann"},
      {r.path() + "/Users/ann/AppData/Local/qorcgbk", "ann"},
      {platform::user_local_appdata("bob"), "bob"},
      {platform::request_path("C:\\Users\\ann\\x"), "ann"},
      {r.path() + "/Users", nullptr},
      {r.path() + "/Users/", nullptr},
      {r.path() + "/Users/../x", nullptr},
      {r.path() + "/C/Users/ann/x", nullptr},  // C:\Users through native_path is no profile
      {r.path() + "/registry.db", nullptr},
      {"/home/ann/x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto user = platform::profile_user(c.path);
    EXPECT_EQ(user.has_value(), c.user != nullptr);
    if (user && c.user) EXPECT_EQ(*user, c.user);
  }
}

TEST(FindFiles, SortedCaseInsensitiveWildcard) {
  qktest::ScopedRoot r;
  std::string dir = r.path() + "/C/Models";
  for (const char* n : {"b_model.raw", "A_model.RAW", "c_other.bin", "a_model.raw"})
    qktest::write_file(dir + "/" + n, "x");
  auto hits = platform::find_files("C:\\models\\*_MODEL.raw");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(platform::base_name(hits[0]), "A_model.RAW");
  EXPECT_EQ(platform::base_name(hits[1]), "a_model.raw");
  EXPECT_EQ(platform::base_name(hits[2]), "b_model.raw");
  EXPECT_TRUE(platform::find_files("C:\\nowhere\\*").empty());
}

TEST(FindFiles, TrailingSpacesAndDotsOfThePatternAreIgnored) {
  qktest::ScopedRoot r;
  std::string dir = r.path() + "/C/Models";
  for (const char* n : {"net.vpu", "net.xml", "notes"}) qktest::write_file(dir + "/" + n, "x");
  struct Case {
    const char* pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"C:\\Models\\*.vpu ", {"net.vpu"}},
      {"C:\\Models\\*.vpu. . ", {"net.vpu"}},
      {"C:\\Models\\notes.", {"notes"}},
      {"C:\\Models\\*.vpux ", {}},
      {"C:\\Models\\ . ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("[") + c.pattern + "]");
    std::vector<std::string> names;
    for (const auto& h : platform::find_files(c.pattern)) names.emplace_back(platform::base_name(h));
    EXPECT_EQ(names, c.want);
  }
}

TEST(PathPieces, SplitAtEitherSeparator) {
  EXPECT_EQ(platform::base_name("C:\\x\\y/z.cpp"), "z.cpp");
  EXPECT_EQ(platform::base_name("plain.cpp"), "plain.cpp");
  EXPECT_EQ(platform::folder_of("/a/b\\c.so"), "/a/b\\");
  EXPECT_EQ(platform::folder_of("c.so"), "");
}

}  // namespace
