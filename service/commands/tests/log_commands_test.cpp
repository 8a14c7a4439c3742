#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "command_test_util.h"

namespace {

namespace fs = std::filesystem;
using cmdtest::call;
using cmdtest::envelope;

const std::string kOk = envelope("null");
const std::string kBad = envelope("null", "Bad Parameters");

struct LogCommandsTest : cmdtest::CommandTest {
  std::string outside;

  void SetUp() override {
    CommandTest::SetUp();
    outside = root.path() + "-outside";
    fs::create_directories(outside);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(outside, ec);
    CommandTest::TearDown();
  }
  // Every dump file under the root and in the folder outside it.
  std::vector<std::string> dump_files() {
    std::vector<std::string> out;
    for (const std::string& top : {root.path(), outside})
      for (auto& e : fs::recursive_directory_iterator(top))
        if (e.path().filename().string().find("-20260131-09.log") != std::string::npos)
          out.push_back(e.path().string());
    return out;
  }
  static std::string encoded(const std::u16string& units) {
    nlohmann::json list = nlohmann::json::array();
    for (char16_t u : units) list.push_back(int(u));
    return R"({"request":"DumpLog","encode":0,"file":)" + list.dump() + "}";
  }
  std::string test_log() { return qktest::read_file(log_file(native("C:\\QorvakTest"))); }
};

TEST_F(LogCommandsTest, FileLoggingTakesVerboseRecordsAndClientTextLiterally) {
  EXPECT_EQ(call(R"({"request":"EnableLog","enable":true})"), kOk);
  EXPECT_EQ(call(R"({"request":"PrintLog","log":"%s%n%x"})"), kOk);
  const std::string text = test_log();
  EXPECT_NE(text.find("VERBOSE"), std::string::npos);
  EXPECT_NE(text.find("PrintLog] log from App %s%n%x\r\n"), std::string::npos) << text;
  // No dump while the file is on; the log stays where it is.
  EXPECT_EQ(call(R"({"request":"DumpLog","file":"C:\\Dumps"})"), kOk);
  EXPECT_TRUE(dump_files().empty());
  call(R"({"request":"PrintLog","log":"after the dump"})");
  EXPECT_NE(test_log().find("log from App after the dump"), std::string::npos);
  EXPECT_FALSE(fs::exists(native("C:\\Dumps") + "/" + fs::path(log_file(".")).filename().string()));
}

TEST_F(LogCommandsTest, RingOnlyThenDumpsAppendOldestFirst) {
  for (const char* request : {R"({"request":"EnableLog","enable":false})", R"({"request":"EnableLog"})"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(call(request), kOk);
    SVC_LOGA(LS_INFO, "T", "first-mark");
    call(R"({"request":"PrintLog","log":"verbose-mark"})");
    SVC_LOGA(LS_ERROR, "T", "second-mark");
    EXPECT_EQ(call(R"({"request":"DumpLog","file":"C:\\Dumps"})"), kOk);
    EXPECT_EQ(call(R"({"request":"DumpLog","file":"\\Dumps"})"), kOk);  // drive C as well
    const std::string dump = qktest::read_file(dump_file(native("C:\\Dumps")));
    const size_t first = dump.find("first-mark"), second = dump.find("second-mark");
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_EQ(dump.find("verbose-mark"), std::string::npos);
    EXPECT_NE(dump.find("first-mark", second), std::string::npos);  // appended twice
    fs::remove(dump_file(native("C:\\Dumps")));
  }
  EXPECT_FALSE(fs::exists(native("C:\\QorvakTest")));
  // The logger's folder never became the client's.
  call(R"({"request":"EnableLog","enable":true})");
  SVC_LOGA(LS_INFO, "T", "later");
  EXPECT_NE(test_log().find("later"), std::string::npos);
}

TEST_F(LogCommandsTest, EncodedFolderReachesNonAsciiNamesAndRefusesBrokenUnits) {
  call(R"({"request":"EnableLog"})");
  SVC_LOGA(LS_INFO, "T", "mark");
  EXPECT_EQ(call(encoded(u"C:\\D\u00fcmp\u4e2d")), kOk);
  EXPECT_NE(qktest::read_file(dump_file(root.path() + "/C/D\xc3\xbcmp\xe4\xb8\xad")).find("mark"),
            std::string::npos);
  fs::remove_all(root.path() + "/C/D\xc3\xbcmp\xe4\xb8\xad");
  // Units that are no UTF-16 text, and elements the way the low 16 bits fall.
  EXPECT_EQ(call(encoded(u"C:\\Bad\xD800x")), kOk);
  EXPECT_EQ(call(encoded(u"C:\\Bad\xDC00")), kOk);
  EXPECT_TRUE(dump_files().empty());
  EXPECT_EQ(call(R"({"request":"DumpLog","encode":null,"file":[67,58,92,65601.9,true]})"), kOk);
  EXPECT_TRUE(fs::exists(dump_file(native("C:\\A\x01"))));
  EXPECT_EQ(call(R"({"request":"DumpLog","encode":1,"file":[67,"x"]})"), kBad);
}

TEST_F(LogCommandsTest, BadRequestsLeaveTheLoggerAsItWas) {
  call(R"({"request":"EnableLog"})");
  struct Case {
    const char* request;
    const std::string& answer;
  } cases[] = {
      {R"({"request":"EnableLog","enable":1})", kBad},
      {R"({"request":"DumpLog","encode":true,"file":"C:\\Dumps"})", kBad},
      {R"({"request":"DumpLog","file":7})", kBad},
      {R"({"request":"PrintLog"})", kBad},
      {R"({"request":"PrintLog","log":5})", kBad},
      {R"({"request":"DumpLog"})", kOk},
      {R"({"request":"DumpLog","file":""})", kOk},
      {R"({"request":"DumpLog","encode":1,"file":[]})", kOk},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.request), c.answer) << c.request;
  EXPECT_TRUE(dump_files().empty());
  // Only the first EnableLog closed the logger.
  EXPECT_EQ(count_logged("Logging finished"), 1);
  EXPECT_FALSE(fs::exists(native("C:\\QorvakTest")));
}

TEST_F(LogCommandsTest, FoldersOutsideTheDrivesWriteNothing) {
  call(R"({"request":"EnableLog"})");
  SVC_LOGA(LS_INFO, "T", "mark");
  fs::create_directories(native("C:\\Real"));
  fs::create_directory_symlink(outside, native("C:\\Real") + "/Link");
  fs::create_directory_symlink(outside, native("C:\\") + "/Jump");
  const std::string rel = "rel-" + std::to_string(::getpid());
  const std::string folders[] = {
      "\\\\server\\share\\logs", "\\\\?\\C:\\Dumps", "\\\\.\\C:\\Dumps", rel, "C:relative",
      outside + "/native", "/tmp/" + rel, "C:\\Real\\Link", "C:\\Real\\Link\\deeper", "C:\\Jump\\x",
  };
  for (const std::string& folder : folders) {
    EXPECT_EQ(call(nlohmann::json{{"request", "DumpLog"}, {"file", folder}}.dump()), kOk) << folder;
  }
  EXPECT_TRUE(dump_files().empty());
  EXPECT_FALSE(fs::exists(rel));
  EXPECT_FALSE(fs::exists("/tmp/" + rel));
  EXPECT_TRUE(fs::is_empty(outside));
  call(R"({"request":"EnableLog","enable":true})");
  SVC_LOGA(LS_INFO, "T", "later");
  EXPECT_NE(test_log().find("later"), std::string::npos);
}

}  // namespace
