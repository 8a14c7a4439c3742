#include "common/utilities.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log_test_util.h"
#include "platform/ipc.h"
#include "platform/registry.h"

namespace {

namespace reg = platform::reg;

TEST(WideToUtf8Test, ValidTextConverts) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"Headset (Jabra)", "Headset (Jabra)"},
      {u"caf\u00e9 \u20ac", "caf\xC3\xA9 \xE2\x82\xAC"},
      {u"\U0001F3A7", "\xF0\x9F\x8E\xA7"},  // a surrogate pair
  };
  for (const Case& c : cases) {
    std::string out = "old";
    std::error_code error(5, windows_system_category());
    EXPECT_TRUE(try_wide_to_utf8(c.in.data(), c.in.size(), out, error));
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(error.value(), 0);
    EXPECT_EQ(&error.category(), &windows_system_category());
  }
  std::string out;
  std::error_code error;
  const std::wstring wide = L"caf\u00e9 \U0001F3A7";
  EXPECT_TRUE(try_wide_to_utf8(wide.data(), wide.size(), out, error));
  EXPECT_EQ(out, "caf\xC3\xA9 \xF0\x9F\x8E\xA7");
}

TEST(WideToUtf8Test, UnpairedSurrogatesFailWithoutTouchingTheOutput) {
  const std::u16string cases[] = {
      {u'a', char16_t(0xD800), u'b'},  // lone high surrogate
      {u'a', char16_t(0xD83C)},        // high surrogate at the end
      {char16_t(0xDC00), u'a'},        // lone low surrogate
      {char16_t(0xDC00), char16_t(0xD800)},
  };
  for (const std::u16string& in : cases) {
    std::string out = "kept";
    std::error_code error;
    EXPECT_FALSE(try_wide_to_utf8(in.data(), in.size(), out, error));
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(error.value(), 1113);
    EXPECT_EQ(&error.category(), &windows_system_category());
    EXPECT_EQ(error.message(),
              "No mapping for the Unicode character exists in the target multi-byte code page.");
  }
  const std::wstring wide_cases[] = {{L'a', wchar_t(0xD800)}, {wchar_t(0x110000)}};
  for (const std::wstring& in : wide_cases) {
    std::string out = "kept";
    std::error_code error;
    EXPECT_FALSE(try_wide_to_utf8(in.data(), in.size(), out, error));
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(error.value(), 1113);
  }
}

// A child process that holds a named mutex until told to end or killed.
struct MutexHolder {
  int up[2], down[2];
  pid_t pid = -1;
  explicit MutexHolder(const char* name) {
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    pid = ::fork();
    if (pid == 0) {
      auto m = platform::ipc::Mutex::create_named(name, true);
      char c = m ? 'r' : 'x';
      if (::write(up[1], &c, 1) != 1) ::_exit(2);
      if (::read(down[0], &c, 1) != 1) ::_exit(3);
      ::_exit(0);
    }
    char c = 0;
    EXPECT_EQ(::read(up[0], &c, 1), 1);
    EXPECT_EQ(c, 'r');
  }
  void kill() {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ~MutexHolder() {
    for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
  }
};

struct UtilitiesTest : svctest::LoggerTest {};

TEST_F(UtilitiesTest, NamedMutexExistsOnlyWhileAHolderLives) {
  bool exists = true;
  is_named_mutex_exist(L"Global\\QorvakNewVoiceidMutex", exists);
  EXPECT_FALSE(exists);

  MutexHolder holder("Global\\QorvakNewVoiceidMutex");
  is_named_mutex_exist(L"Global\\QorvakNewVoiceidMutex", exists);
  EXPECT_TRUE(exists);
  // Looking never creates: another name stays absent.
  is_named_mutex_exist(L"Global\\QorvakVoiceIDMutex", exists);
  EXPECT_FALSE(exists);
  is_named_mutex_exist(L"Global\\QorvakVoiceIDMutex", exists);
  EXPECT_FALSE(exists);

  holder.kill();
  is_named_mutex_exist(L"Global\\QorvakNewVoiceidMutex", exists);
  EXPECT_FALSE(exists);
}

TEST_F(UtilitiesTest, BuildInfoJoinsWhatCanBeRead) {
  ASSERT_TRUE(InitLogging(settings(LOG_TO_MEMORY, LS_VERBOSE)));
  EXPECT_EQ(GetWindowsBuildInfo(), L",,");

  reg::Key k = reg::kNullKey;
  ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                            reg::kAllAccess, &k),
            reg::kSuccess);
  auto set = [&](const char* name, const std::string& text) {
    const std::u16string wide(text.begin(), text.end());
    ASSERT_EQ(reg::set_value(k, name, reg::kSz, wide.c_str(), uint32_t((wide.size() + 1) * 2)),
              reg::kSuccess);
  };
  set("CurrentBuildNumber", "22631");
  EXPECT_EQ(GetWindowsBuildInfo(), L",22631,");
  set("BuildBranch", "ni_release");
  set("DisplayVersion", "23H2");
  EXPECT_EQ(GetWindowsBuildInfo(), L"ni_release,22631,23H2");
  // A value of another type reads as empty text.
  const uint32_t number = 7;
  reg::set_value(k, "DisplayVersion", reg::kDword, &number, sizeof number);
  EXPECT_EQ(GetWindowsBuildInfo(), L"ni_release,22631,");
  reg::close_key(k);
}

}  // namespace
