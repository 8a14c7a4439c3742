// qorvak_hivetool as the service runs it: a process whose standard output
// carries one word, its exit code the same result (0 success, 1 fail, 2 bad
// param), the value read back here.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "option_scan.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "run_program.h"
#include "test_root.h"

namespace {

namespace reg = platform::reg;

// kSub and kKey name the same key: kSub is relative to the root, for the registry calls made here,
// and kKey carries the root's name, as the command line needs it.
constexpr const char* kSub = "SOFTWARE\\QkHiveTest";
constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\QkHiveTest";
constexpr const char* kValue = "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5";

// Each test gets its own root with the key kSub already in it, because the utility writes only to
// a key that exists. run() starts the real program and leaves its two output streams and exit code
// in the members, where the next run() replaces them.
struct HivetoolTest : ::testing::Test {
  qktest::ScopedRoot root;
  std::string out, err;
  int code = -1;

  void SetUp() override {
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kLocalMachine, kSub, reg::kAllAccess, &k), reg::kSuccess);
    reg::close_key(k);
  }

  std::string program() const { return qktest::bin_dir() + "/qorvak_hivetool"; }

  // Both streams go through files in the test's root and are read back only after the program has
  // returned its code.
  void run(const std::vector<std::string>& args) {
    const std::string o = root.path() + "/out.txt", e = root.path() + "/err.txt";
    code = qktest::run_program(program(), args, o, e);
    out = qktest::read_file(o);
    err = qktest::read_file(e);
  }

  // A missing key, a missing value and a value of another type all come back as none, so a
  // comparison with a number also proves that the value is a DWORD.
  static std::optional<uint32_t> dword(const std::string& sub, const std::string& name) {
    reg::Key k = reg::kNullKey;
    if (reg::open_key(reg::kLocalMachine, sub, reg::kRead, &k) != reg::kSuccess) return std::nullopt;
    uint32_t type = 0, value = 0, size = sizeof value;
    const bool ok = reg::query_value(k, name, &type, &value, &size) == reg::kSuccess && type == reg::kDword;
    reg::close_key(k);
    return ok ? std::optional<uint32_t>(value) : std::nullopt;
  }
  static bool key_exists(const std::string& sub) {
    reg::Key k = reg::kNullKey;
    if (reg::open_key(reg::kLocalMachine, sub, reg::kRead, &k) != reg::kSuccess) return false;
    reg::close_key(k);
    return true;
  }

  // Takes the type and raw bytes, so that a test can also store a switch that is not a DWORD. The
  // key is created if absent, since the fixture makes only kSub.
  void set_log_switch(uint32_t type, const void* data, uint32_t size) {
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", reg::kAllAccess, &k),
              reg::kSuccess);
    reg::set_value(k, "EnableLog", type, data, size);
    reg::close_key(k);
  }
  std::string log_path() const { return platform::native_path("C:\\QorvakTest\\qorvak_hivetool.log"); }
};

// The signed cases show the order of the steps. "-4294967295" fits in 32 bits and is then negated
// modulo 2^32, giving 1, while "-99999999999" overflows first and gives 4294967295 with its sign
// ignored. "12abc" stops at the first letter and keeps 12.
TEST(HivetoolNumber, ReadsAsA32BitUnsignedLong) {
  const struct {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"", 0},           {"abc", 0},         {" \t42", 42},         {"+7", 7},
      {"12abc", 12},     {"-1", 4294967295}, {"-4294967295", 1},    {"4294967295", 4294967295},
      {"4294967296", 4294967295},            {"99999999999", 4294967295},
      {"-99999999999", 4294967295},          {"65535", 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hivetool::ReadNumber(c.text), c.value);
  }
}

// Each case is one whole run of the program, checked on five sides: exit code, the word on
// standard output, the stored value, the usage text and any scanner message. The pair 65535 and
// 65536 shows that only the marker number is refused, not the numbers beyond it.
TEST_F(HivetoolTest, CommandLinesGiveTheirWordAndValue) {
  const std::string prog = program();
  const struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* word;
    std::optional<uint32_t> written;  // none: the value stays absent
    std::string err;                  // a line standard error must hold
  } cases[] = {
      {"no arguments", {}, "bad param", std::nullopt, ""},
      {"65535 marks no number", {"-k", kKey, "-n", kValue, "-v", "65535"}, "bad param", std::nullopt, ""},
      {"no number", {"-k", kKey, "-n", kValue}, "bad param", std::nullopt, ""},
      {"no name", {"-k", kKey, "-v", "1"}, "bad param", std::nullopt, ""},
      {"first argument without a minus ends the scan",
       {"x", "-k", kKey, "-n", kValue, "-v", "1"}, "bad param", std::nullopt, ""},
      {"-k last", {"-n", kValue, "-v", "1", "-k"}, "bad param", std::nullopt,
       prog + ": option requires an argument -- k\n"},
      {"65536", {"-k", kKey, "-n", kValue, "-v", "65536"}, "success", 65536u, ""},
      {"no digits", {"-k", kKey, "-n", kValue, "-v", "abc"}, "success", 0u, ""},
      {"minus one", {"-k", kKey, "-n", kValue, "-v", "-1"}, "success", 4294967295u, ""},
      {"beyond the range", {"-k", kKey, "-n", kValue, "-v", "99999999999"}, "success", 4294967295u, ""},
      {"attached arguments", {std::string("-k") + kKey, std::string("-n") + kValue, "-v3"}, "success", 3u, ""},
      {"a later option replaces", {"-k", kKey, "-n", kValue, "-v", "4", "-v", "5"}, "success", 5u, ""},
      {"illegal letters are skipped", {"-x", "-k", kKey, "-n", kValue, "-:v", "6"}, "success", 6u,
       prog + ": illegal option -- x\n" + prog + ": illegal option -- :\n"},
      {"-- ends the options", {"-k", kKey, "-n", kValue, "-v", "7", "--", "-v", "8"}, "success", 7u, ""},
      {"a lone minus ends the options", {"-k", kKey, "-n", kValue, "-v", "9", "-", "-v", "8"}, "success", 9u, ""},
      {"unknown root", {"-k", "HKEY_LOCAL_MACHINEX\\SOFTWARE\\QkHiveTest", "-n", kValue, "-v", "1"}, "fail",
       std::nullopt, ""},
      {"no backslash", {"-k", "HKEY_LOCAL_MACHINE", "-n", kValue, "-v", "1"}, "fail", std::nullopt, ""},
      {"missing key", {"-k", "HKEY_LOCAL_MACHINE\\SOFTWARE\\QkHiveTest\\Missing", "-n", kValue, "-v", "1"},
       "fail", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::open_key(reg::kLocalMachine, kSub, reg::kAllAccess, &k), reg::kSuccess);
    // Clears what the case before has written; otherwise a case that expects no value would find
    // the old one. The result is not checked, because the value is absent before the first case
    // and after each failing one.
    reg::delete_value(k, kValue);
    reg::close_key(k);
    run(c.args);
    const std::string word = c.word;
    EXPECT_EQ(code, word == "success" ? 0 : word == "fail" ? 1 : 2);
    EXPECT_EQ(out, word + "\n");
    EXPECT_EQ(dword(kSub, kValue), c.written);
    // A bad command line ends with the usage.
    const std::string usage = "usage: " + prog + " -k KEY -n NAME -v NUMBER\n";
    // The usage must be there for "bad param" and must be missing for the two other words, so one
    // comparison covers both directions.
    EXPECT_EQ(err.find(usage) != std::string::npos, word == "bad param") << err;
    if (c.err.empty()) {
      // Without a usage text find gives npos and substr takes everything, so standard error must
      // be empty. With one, only the part before it must be.
      EXPECT_EQ(err.substr(0, err.find(usage)), "");
    } else {
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
  }
  // Nothing was created by the failing paths.
  EXPECT_FALSE(key_exists("SOFTWARE\\QkHiveTest\\Missing"));
  // Looks below the local machine root for a key named like the unknown root, which would exist if
  // the whole path had been taken as a subkey.
  EXPECT_FALSE(key_exists("HKEY_LOCAL_MACHINEX"));
}

// The log: UTF-16LE lines naming the source file without its folder, only
// while "EnableLog" is the DWORD 1; the folder is never made.
TEST_F(HivetoolTest, LogsOnlyWhenSwitchedOn) {
  const std::vector<std::string> ok{"-k", kKey, "-n", kValue, "-v", "1"};
  const std::vector<std::string> missing{"-k", std::string(kKey) + "\\Missing", "-n", kValue, "-v", "1"};
  // With neither the switch nor the folder present, a successful run must not create the folder as
  // a side effect.
  run(ok);  // no switch, no folder
  EXPECT_FALSE(std::filesystem::exists(platform::native_path("C:\\QorvakTest")));

  std::filesystem::create_directories(platform::native_path("C:\\QorvakTest"));
  const uint32_t zero = 0, one = 1;
  const char16_t text_one[] = u"1";
  const struct {
    const char* what;
    uint32_t type;
    const void* data;
    uint32_t size;
  } off[] = {{"absent", 0, nullptr, 0},
             {"0", reg::kDword, &zero, 4},
             {"a text", reg::kSz, text_one, sizeof text_one}};
  // The order matters: "absent" must come first, because the later cases store a value that
  // nothing here removes.
  for (const auto& c : off) {
    SCOPED_TRACE(c.what);
    if (c.data) set_log_switch(c.type, c.data, c.size);
    run(ok);
    EXPECT_EQ(out, "success\n");
    EXPECT_FALSE(std::filesystem::exists(log_path()));
  }

  set_log_switch(reg::kDword, &one, 4);
  // The three runs add to one log. The success gives one line, the missing key three (two from the
  // registry helper, then the program's own "fail"), and the empty command line one: 1 + 3 + 1 =
  // 5. The last shows that the switch is read before the options are judged.
  run(ok);
  run(missing);
  run({});
  const std::string bytes = qktest::read_file(log_path());
  ASSERT_EQ(bytes.size() % 2, 0u);
  std::string text;  // the low bytes; every high byte is 0 for this ASCII text
  for (size_t i = 0; i < bytes.size(); i += 2) {
    EXPECT_EQ(bytes[i + 1], 0) << "unit " << i / 2;
    text.push_back(bytes[i]);
  }
  EXPECT_NE(bytes.substr(0, 2), "\xFF\xFE") << "no byte-order mark";
  std::vector<std::string> lines;
  // Collects only lines closed by a newline, so an unfinished last line would lower the count
  // checked below.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 5u) << text;
  const struct {
    const char* source;
    const char* message;
  } expected[] = {{"main.cpp(", "success"},
                  {"RegistryHelper.cpp(", "Error while opening registry key"},
                  {"RegistryHelper.cpp(", "Error while writing to registry"},
                  {"main.cpp(", "fail"},
                  {"main.cpp(", "bad param"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // "YYYY-MM-DD hh:mm:ss.mmm " then the source name, no folder part.
    ASSERT_GT(lines[i].size(), 24u);
    // The time stamp takes 10 characters for the date, 12 for the time and one space after each,
    // 24 in all. Comparing at exactly that place shows that no folder stands before the source
    // name.
    EXPECT_EQ(lines[i].compare(24, std::strlen(expected[i].source), expected[i].source), 0);
    EXPECT_NE(lines[i].find(expected[i].message), std::string::npos);
  }
}

}  // namespace
