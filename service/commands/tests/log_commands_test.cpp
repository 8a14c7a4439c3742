/*
 * Sends EnableLog, PrintLog and DumpLog requests and then looks at the disk to see which log
 * files, dumps and folders came of them. EnableLog chooses between a log file and a ring in
 * memory; DumpLog writes the ring to a folder the client names. Many refused or impossible folders
 * are answered like a success, so the tests compare folder lists and search for dump files instead
 * of relying on the answer. Windows paths are mapped onto folders under the test root, and a
 * second folder beside the root shows whether anything got out.
 */
#include <gtest/gtest.h>

#include <algorithm>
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
    // Lies beside the root and not in it, so a search of both finds a dump wherever it landed, and
    // links can point out of the drives.
    outside = root.path() + "-outside";
    fs::create_directories(outside);
    fs::create_directories(root.path() + "/C");  // drive C exists on every machine
  }
  void TearDown() override {
    // The error code version doesn't throw, so the base class teardown runs even if the folder
    // can't be removed.
    std::error_code ec;
    fs::remove_all(outside, ec);
    CommandTest::TearDown();
  }
  // Every dump file under the root and in the folder outside it.
  std::vector<std::string> dump_files() {
    std::vector<std::string> out;
    // Goes by the end of the file name. The running log file must not match it, since a test
    // expects no dumps while that file exists.
    for (const std::string& top : {root.path(), outside})
      for (auto& e : fs::recursive_directory_iterator(top))
        if (e.path().filename().string().find("-20260131-09.log") != std::string::npos)
          out.push_back(e.path().string());
    return out;
  }
  // Writes the path as a list of UTF-16 unit numbers, which can also carry halves of surrogate
  // pairs that a JSON string could not hold as valid text.
  static std::string encoded(const std::u16string& units) {
    nlohmann::json list = nlohmann::json::array();
    for (char16_t u : units) list.push_back(int(u));
    return R"({"request":"DumpLog","encode":0,"file":)" + list.dump() + "}";
  }
  std::string test_log() { return qktest::read_file(log_file(native("C:\\QorvakTest"))); }
  // Every folder under the root, for "no folder appeared".
  std::vector<std::string> folders() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root.path()))
      if (e.is_directory()) out.push_back(e.path().string());
    // The directory iterator gives no fixed order; sorted lists can be compared before and after.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string dump_request(const std::string& folder) {
    return nlohmann::json{{"request", "DumpLog"}, {"file", folder}}.dump();
  }
};

// The client's text stays inside its one record, whatever bytes it holds.
TEST_F(LogCommandsTest, PrintLogEscapesControlCharactersSoNoRecordCanBeForged) {
  EXPECT_EQ(call(R"({"request":"EnableLog","enable":true})"), kOk);
  // (JSON text of "log", the message as the log file holds it)
  const std::pair<std::string, std::string> cases[] = {
      {R"(a\r\n[FATAL] x)", R"(a\r\n[FATAL] x)"},
      {R"(b\n00:00:00.000 pid:1 tid:1 ERROR x)", R"(b\n00:00:00.000 pid:1 tid:1 ERROR x)"},
      {R"(c\t\u0000\u001b[31m\u007f)", R"(c\x09\x00\x1B[31m\x7F)"},
      // U+0085 (next line) is the bytes C2 85; each byte is one character.
      {R"(d\u0085)", "d\xc3\x82\\x85"},
      {R"(e plain \\ text)", R"(e plain \ text)"},
  };
  for (const auto& [json_text, logged] : cases) {
    SCOPED_TRACE(json_text);
    EXPECT_EQ(call(R"({"request":"PrintLog","log":")" + json_text + "\"}"), kOk);
    // The closing \r\n is part of the search, so the record must end right after the client's
    // text.
    EXPECT_NE(test_log().find("PrintLog] log from App " + logged + "\r\n"), std::string::npos) << test_log();
  }
  // Every line of the file is a record of its own: time, ids, severity.
  const std::vector<std::string> all = lines(test_log());
  ASSERT_FALSE(all.empty());
  for (const std::string& line : all) {
    // A time such as 00:00:00.000 takes 12 characters, so " pid:" must start at index 12. The
    // length is tested first because the indexing and the compare need it.
    EXPECT_TRUE(line.size() > 13 && line[2] == ':' && line[8] == '.' && line.compare(12, 5, " pid:") == 0)
        << line;
  }
  // The first client text holds an escaped line break and still counts as one record.
  EXPECT_EQ(qktest::count_of(test_log(), "PrintLog] log from App a"), 1);
}

// A dump makes at most its own folder, inside one that exists, and never a
// folder whose existence switches on debug output.
TEST_F(LogCommandsTest, DumpLogMakesOneFolderAndNeverADebugSwitch) {
  call(R"({"request":"EnableLog"})");
  SVC_LOGA(LS_INFO, "T", "mark");
  // These folders exist, so the names refused inside them can't fail for want of a parent. The
  // refusal must come from the name itself.
  fs::create_directories(native("C:\\QorvakTest"));
  fs::create_directories(native("D:\\tmp\\test"));
  const std::vector<std::string> before = folders();
  // The names vary in letter case, trailing backslash and drive letter, and one goes through "..",
  // so the check has to work on the resolved path and not on the text sent.
  const char* refused[] = {
      "C:\\QorvakDemo",         "C:\\QorvakDemo\\x",   "c:\\qorvakdemo",        "\\QORVAKDEMO\\",
      "C:\\Other\\..\\QorvakDemo", "C:\\QorvakVPU",      "C:\\QorvakTest\\dump_gns", "C:\\qorvaktest\\Elapse_Cns",
      "D:\\tmp\\test\\dump_ns",   "D:\\TMP\\TEST\\elapse_kws2", "C:\\tmp\\test",
  };
  for (const char* folder : refused) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(call(dump_request(folder)), kBad);
  }
  // A chain of missing folders is made by nobody.
  EXPECT_EQ(call(dump_request("C:\\New\\Deeper")), kOk);
  // The fixture makes drive C and this test makes D, but there is no E, so the dump has nowhere to
  // go. The answer is still a success.
  EXPECT_EQ(call(dump_request("E:\\Dumps")), kOk);
  EXPECT_EQ(folders(), before);
  EXPECT_TRUE(dump_files().empty());
  EXPECT_EQ(count_logged("it would switch on debug output"), int(std::size(refused)));

  // Folders that exist take the dump; one missing folder is made.
  for (const std::string folder : {"C:\\QorvakTest", "D:\\tmp\\test", "C:\\Dumps\\"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(call(dump_request(folder)), kOk);
    // Cuts trailing backslashes before the path is mapped: in "C:\Dumps\" the last other character
    // is at index 7, so the first 8 characters, "C:\Dumps", remain.
    EXPECT_NE(qktest::read_file(dump_file(native(folder.substr(0, folder.find_last_not_of('\\') + 1))))
                  .find("mark"),
              std::string::npos);
  }
}

TEST_F(LogCommandsTest, FileLoggingTakesVerboseRecordsAndClientTextLiterally) {
  EXPECT_EQ(call(R"({"request":"EnableLog","enable":true})"), kOk);
  // Used as a format string, this text would read arguments that aren't there; it has to reach the
  // file unchanged.
  EXPECT_EQ(call(R"({"request":"PrintLog","log":"%s%n%x"})"), kOk);
  const std::string text = test_log();
  EXPECT_NE(text.find("VERBOSE"), std::string::npos);
  EXPECT_NE(text.find("PrintLog] log from App %s%n%x\r\n"), std::string::npos) << text;
  // No dump while the file is on; the log stays where it is.
  EXPECT_EQ(call(R"({"request":"DumpLog","file":"C:\\Dumps"})"), kOk);
  // While the log goes to a file, DumpLog answers with a success and writes nothing.
  EXPECT_TRUE(dump_files().empty());
  call(R"({"request":"PrintLog","log":"after the dump"})");
  EXPECT_NE(test_log().find("log from App after the dump"), std::string::npos);
  // Looks for a file with the log's own name in the dump folder, to show that the request didn't
  // move the log there.
  EXPECT_FALSE(fs::exists(native("C:\\Dumps") + "/" + fs::path(log_file(".")).filename().string()));
}

TEST_F(LogCommandsTest, RingOnlyThenDumpsAppendOldestFirst) {
  // Leaving "enable" out works like false: both give the ring without a file.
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
    // Verbose records, such as the client's text, are not kept in the ring.
    EXPECT_EQ(dump.find("verbose-mark"), std::string::npos);
    // A first-mark after second-mark can only come from the second dump, so it was added to the
    // file and did not replace it.
    EXPECT_NE(dump.find("first-mark", second), std::string::npos);  // appended twice
    // Without this the second pass would find the marks of the first one in the file.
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
  // The dump folder is checked by its UTF-8 name: U+00FC becomes C3 BC and U+4E2D becomes E4 B8
  // AD.
  EXPECT_NE(qktest::read_file(dump_file(root.path() + "/C/D\xc3\xbcmp\xe4\xb8\xad")).find("mark"),
            std::string::npos);
  fs::remove_all(root.path() + "/C/D\xc3\xbcmp\xe4\xb8\xad");
  // Units that are no UTF-16 text, and elements the way the low 16 bits fall.
  EXPECT_EQ(call(encoded(u"C:\\Bad\xD800x")), kOk);
  EXPECT_EQ(call(encoded(u"C:\\Bad\xDC00")), kOk);
  EXPECT_TRUE(dump_files().empty());
  // 65601.9 is cut to 65601, which is 65536 + 65, and the low 16 bits give 65, the letter A. True
  // counts as 1, so the folder is "C:\A" followed by the character 1.
  EXPECT_EQ(call(R"({"request":"DumpLog","encode":null,"file":[67,58,92,65601.9,true]})"), kOk);
  EXPECT_TRUE(fs::exists(dump_file(native("C:\\A\x01"))));
  // A string in the list is refused, unlike the fraction and the boolean above.
  EXPECT_EQ(call(R"({"request":"DumpLog","encode":1,"file":[67,"x"]})"), kBad);
}

TEST_F(LogCommandsTest, BadRequestsLeaveTheLoggerAsItWas) {
  call(R"({"request":"EnableLog"})");
  struct Case {
    const char* request;
    // Refers to the constants at the top, which outlive the table.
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
  // Both links sit on drive C but lead to the folder outside the root, so a dump that followed
  // them would show up there.
  fs::create_directory_symlink(outside, native("C:\\Real") + "/Link");
  fs::create_directory_symlink(outside, native("C:\\") + "/Jump");
  // The process id keeps the name apart from other runs, as this name would land in the working
  // directory or in /tmp.
  const std::string rel = "rel-" + std::to_string(::getpid());
  const std::string folders[] = {
      "\\\\server\\share\\logs", "\\\\?\\C:\\Dumps", "\\\\.\\C:\\Dumps", rel, "C:relative",
      outside + "/native", "/tmp/" + rel, "C:\\Real\\Link", "C:\\Real\\Link\\deeper", "C:\\Jump\\x",
  };
  for (const std::string& folder : folders) {
    // These folders get a success answer too, so the checks after the loop carry the proof.
    EXPECT_EQ(call(nlohmann::json{{"request", "DumpLog"}, {"file", folder}}.dump()), kOk) << folder;
  }
  EXPECT_TRUE(dump_files().empty());
  EXPECT_FALSE(fs::exists(rel));
  EXPECT_FALSE(fs::exists("/tmp/" + rel));
  EXPECT_TRUE(fs::is_empty(outside));
  call(R"({"request":"EnableLog","enable":true})");
  SVC_LOGA(LS_INFO, "T", "later");
  // The logger must still work after the ten requests that wrote nothing.
  EXPECT_NE(test_log().find("later"), std::string::npos);
}

}  // namespace
