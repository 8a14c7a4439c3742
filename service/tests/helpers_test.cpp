/*
 * Checks the text and path helpers against tables of inputs and expected results, traced so that a
 * failure names its input. The first tests are plain calls; the folder search works on files laid
 * out under a temporary root that stands in for drive C. The last two use a fixture that logs to
 * memory, because the helper they call explains its result through log records. They write the
 * console user's name to a file, call the helper, then read the ring back.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/helpers.h"
#include "log_test_util.h"

namespace {

using svctest::LoggerTest;

TEST(DeviceTypeText, BothDirections) {
  struct Case {
    int32_t value;
    const char* text;
  } to_text[] = {{0, "internal"}, {1, "3.5mm"}, {2, "bluetooth"}, {3, "usb"},
                 {4, "hdmi"},     {5, ""},      {-1, ""}};
  for (const auto& c : to_text) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(DeviceTypeToString(QORVAK::DeviceType(c.value)), c.text);
  }
  // The way back is narrower: 4 gives "hdmi", yet "hdmi" gives -1, the answer for an unknown name.
  // Case and a trailing space count, so "USB" and "usb " are unknown too.
  struct Back {
    const char* text;
    int32_t value;
  } back[] = {{"internal", 0}, {"3.5mm", 1}, {"bluetooth", 2}, {"usb", 3},
              {"hdmi", -1},    {"USB", -1},  {"", -1},         {"usb ", -1}};
  for (const auto& c : back) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StringToDeviceType(c.text), c.value);
    EXPECT_EQ(IsDeviceTypeName(c.text), c.value >= 0);
  }
}

TEST(NameSets, FunctionSettingNames) {
  // A name passes by its start: a known function, then a double underscore. What follows may be
  // empty, as in "downlink__"; a device prefix such as "usb::" in front makes it fail.
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"uplink__mode", true},
      {"auto_speaker_extraction__anything", true},
      {"downlink__", true},
      {"distance_aware__x", true},
      {"uplink_mode", false},
      {"uplink", false},
      {"usb::uplink__mode", false},
      {"internal::wearer__on", false},
      {"Uplink__mode", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsFunctionSettingName(c.name), c.want);
  }
}

TEST(NameSets, VoiceFunctionsAndExactMembership) {
  EXPECT_FALSE(HasVoiceFunction({"downlink", "special"}));
  EXPECT_FALSE(HasVoiceFunction({}));
  for (const char* f : {"uplink", "speaker_extraction", "wearer", "distance_aware"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(HasVoiceFunction({"downlink", f}));
  }
  // Whole names are compared: "auto_speaker_extraction" ends in a voice function's name and still
  // does not count.
  EXPECT_FALSE(HasVoiceFunction({"auto_speaker_extraction", "Uplink"}));
  EXPECT_TRUE(SetContains({"teams.exe"}, "teams.exe"));
  EXPECT_FALSE(SetContains({"teams.exe"}, "Teams.exe"));
  EXPECT_FALSE(SetContains({"teams.exe"}, "teams"));
}

TEST(AnsiText, CodePage1252) {
  // The texts are std::string so that one of them can hold a NUL inside. A character the code page
  // lacks gives one question mark, however many bytes it took: three in "a?z", four for the one
  // outside the basic plane.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"\xE2\x82\xAC", "\x80"},           // euro sign
      {"caf\xC3\xA9", "caf\xE9"},         // e acute
      {"a\xE6\x97\xA5z", "a?z"},          // not in the code page
      {"\xF0\x9F\x98\x80", "?"},          // outside the basic plane
      {"bad\xFF", "bad?"},                // not UTF-8
      {std::string("a\0b", 3), "a"},      // ends at the first NUL
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Utf8ToAnsi(c.in), c.want);
  }
}

TEST(VersionText, WidenedFixedTexts) {
  EXPECT_EQ(GetServiceVersion(), L"1.0.1.1152.6d98101");
  EXPECT_FALSE(GetBuildTag().empty());
}

TEST(ConfigFolder, TakesTheFirstMatchingFolderWithAConfigFile) {
  qktest::ScopedRoot root;
  const std::string sys = root.path() + "/C/Windows/System32";
  EXPECT_EQ(FindConfigDirectory(), "");
  qktest::write_file(sys + "/QAConfig", "a file, not a folder");
  std::filesystem::create_directories(sys + "/QBConfig");  // no QOR_CG_* inside
  qktest::write_file(sys + "/QBConfig/other.json", "{}");
  EXPECT_EQ(FindConfigDirectory(), "");
  // Two folders now qualify. The result is in Windows form with a closing backslash, so a file
  // name can be appended directly.
  qktest::write_file(sys + "/QCConfig/QOR_CG_laptop.json", "{}");
  qktest::write_file(sys + "/QDConfig/QOR_CG_other.json", "{}");
  EXPECT_EQ(FindConfigDirectory(), "C:\\Windows\\System32\\QCConfig\\");
  EXPECT_EQ(FindFirstMatchingFile("C:\\Windows\\System32\\QCConfig\\QOR_CG_*"), "QOR_CG_laptop.json");
  EXPECT_EQ(FindFirstMatchingFile("C:\\Windows\\System32\\Missing\\QOR_CG_*"), "");
}

struct AppDataTest : LoggerTest {
  void SetUp() override {
    LoggerTest::SetUp();
    ASSERT_TRUE(InitLogging(settings(LOG_TO_MEMORY, LS_VERBOSE)));
  }
  void log_on(const std::string& name) { qktest::write_file(root.path() + "/run/console_user", name); }
};

TEST_F(AppDataTest, ConsoleUsersFolder) {
  log_on("alice\n");
  const std::string want = root.path() + "/Users/alice/AppData/Local";
  EXPECT_EQ(QORVAK::GetCurrentUserAppDataPath(), want);
  const auto got = lines(dump_ring());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(message(got[0]), "Active console session ID: 1");
  // Five letters and the closing NUL, at two bytes each, make 12; the line feed in the file is not
  // counted.
  EXPECT_EQ(message(got[1]), "user name 'alice', len 12");
  EXPECT_EQ(message(got[2]), "Constructed path: " + want);
  for (const auto& l : got) EXPECT_NE(l.find(" QORVAK::GetCurrentUserAppDataPath] "), std::string::npos);
}

TEST_F(AppDataTest, EmptyWithoutAUser) {
  struct Case {
    const char* name;  // null: nobody logged on
    const char* last_line;
  } cases[] = {
      {nullptr,
       "WARNING No active user session found. Service likely started before user login. "
       "Consider delayed loading or registering for session change notifications."},
      {"", "WARNING No active user session found."},
      {" \t ", "WARNING User name contains only whitespace. No active user session."},
      {"..", "ERROR WTSQuerySessionInformationW failed, session_id=1, error=1317"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(nobody)");
    std::remove((root.path() + "/run/console_user").c_str());
    if (c.name) log_on(c.name);
    EXPECT_EQ(QORVAK::GetCurrentUserAppDataPath(), "");
    // The ring still holds the records of earlier cases, so the checks look at the last line
    // alone.
    const auto got = lines(dump_ring());
    ASSERT_FALSE(got.empty());
    const std::string& last = got.back();
    const std::string want = c.last_line;
    // Splits "WARNING No active ..." at its first blank: severity "WARNING", message text from
    // character 8 on. The record's message has to begin with that text and may go on after it.
    const std::string severity = want.substr(0, want.find(' '));
    EXPECT_NE(last.find(" " + severity + " "), std::string::npos) << last;
    EXPECT_EQ(message(last).compare(0, want.size() - severity.size() - 1,
                                    want.substr(severity.size() + 1)),
              0)
        << last;
  }
}

}  // namespace
