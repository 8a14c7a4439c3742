/*
 * Sends GetFileList and IsFileExist requests as JSON text and compares the whole answer envelope.
 * Paths are written as Windows paths and mapped onto folders under the test root, where the tests
 * create the real files. Paths that don't lead to a drive must look empty or absent, even when the
 * file behind them exists.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "command_test_util.h"

namespace {

namespace fs = std::filesystem;
using cmdtest::call;
using cmdtest::envelope;

struct FileCommandsTest : cmdtest::CommandTest {
  void SetUp() override {
    CommandTest::SetUp();
    RegisterFileCommands();
  }
  static std::string request(const char* command, const char* member, const std::string& value) {
    return nlohmann::json{{"request", command}, {member, value}}.dump();
  }
};

TEST_F(FileCommandsTest, FileListNamesOnlyTheSettingsFile) {
  log_on();
  qktest::write_file(settings_path(), "{}");
  qktest::write_file(user_dir() + "/other.txt", "x");
  const std::string folder = "C:\\Users\\alice\\AppData\\Local";
  // Checks the mapping first: if the folder weren't user_dir(), the empty answers further down
  // would prove nothing.
  ASSERT_EQ(platform::request_path(folder), user_dir());
  // other.txt lies in the same folder but must not appear in the list.
  const std::string found = envelope(R"({"list":["qorcgbk"]})");
  const std::string empty = envelope(R"({"list":[]})");
  // A trailing backslash, forward slashes and other letter case must all reach the same folder.
  for (const std::string& path : {folder, folder + "\\", std::string("c:/users/ALICE/appdata/local")})
    EXPECT_EQ(call(request("GetFileList", "path", path)), found) << path;
  // Outside the drives nothing is probed.
  for (const std::string& path : std::vector<std::string>{"\\\\server\\share", "\\\\?\\" + folder, user_dir(), "Users"})
    EXPECT_EQ(call(request("GetFileList", "path", path)), empty) << path;
  EXPECT_EQ(call(R"({"request":"GetFileList"})"), empty);
  fs::remove(settings_path());
  EXPECT_EQ(call(request("GetFileList", "path", folder)), empty);
  // A missing path gives an empty list, but a path of the wrong type is refused.
  EXPECT_EQ(call(R"({"request":"GetFileList","path":5})"), envelope("null", "Bad Parameters"));
}

TEST_F(FileCommandsTest, FileExistsForFilesFoldersAndPatterns) {
  qktest::write_file(native("C:\\Temp") + "/a.log", "x");
  fs::create_directories(native("C:\\Data\\Sub"));
  struct Case {
    std::string name;
    bool exist;
  } cases[] = {
      {"C:\\Temp\\*.LOG", true},
      {"C:\\Temp\\a.log", true},
      {"\\Temp\\a.log", true},
      {"C:\\Data\\Sub", true},
      {"C:\\Temp\\b.log", false},
      {"C:\\Temp\\*.txt", false},
      {"", false},
      {"\\\\localhost\\C$\\Temp\\a.log", false},
      {"\\\\?\\C:\\Temp\\a.log", false},
      {"\\\\.\\C:\\Temp\\a.log", false},
      {"Temp\\a.log", false},
      {native("C:\\Temp") + "/a.log", false},
  };
  // a.log is found through *.LOG, so patterns ignore case, and through \Temp without a drive
  // letter. The native path of that same file is not found.
  for (const Case& c : cases) {
    EXPECT_EQ(call(request("IsFileExist", "full_file_name", c.name)),
              envelope(c.exist ? R"({"exist":true})" : R"({"exist":false})"))
        << c.name;
  }
  EXPECT_EQ(call(R"({"request":"IsFileExist"})"), envelope(R"({"exist":false})"));
  EXPECT_EQ(call(R"({"request":"IsFileExist","full_file_name":[]})"), envelope("null", "Bad Parameters"));
}

}  // namespace
