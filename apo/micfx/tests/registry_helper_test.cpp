/*
 * Checks the reads, existence tests, listings and writes of RegistryHelper against a key filled
 * with known values. SetUp stores the values through platform::reg, and the tests then reach them
 * by path text through RegistryHelper, so the two layers meet in the registry itself. Failures are
 * compared as message text, which lets one table hold good and bad cases together. Tests that need
 * more keys create them below key_, which stays open until TearDown.
 */
#include "RegistryHelper.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "LogPrint.h"
#include "platform/registry.h"
#include "test_root.h"

namespace {

namespace reg = platform::reg;
using micfx::RegistryException;
using micfx::RegistryHelper;

// Both texts stand for the same key and must change together: RegistryHelper paths carry the root
// name, while the platform calls take the root as a handle and the rest as kSub.
const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Qorvak";
const char* kSub = "SOFTWARE\\WOW6432Node\\Qorvak";

// A private registry with the Qorvak key and values of every shape the
// reads meet.
class ApoRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(reg::create_key(reg::kLocalMachine, kSub, reg::kAllAccess, &key_), reg::kSuccess);
    // DWORD data is little-endian, so {1, 0, 0, 0} is 1. The nines would change the result if a
    // read of eight went past four bytes, and two is too short for a DWORD.
    const uint8_t one[] = {1, 0, 0, 0};
    const uint8_t eight[] = {7, 0, 0, 0, 9, 9, 9, 9};
    const uint8_t two[] = {1, 0};
    set("EnableLog", reg::kDword, one, sizeof one);
    set("Long", reg::kDword, eight, sizeof eight);
    set("Short", reg::kDword, two, sizeof two);
    // Bare drops the last two bytes, the single 16-bit terminator, so a read that relied on a
    // stored terminator would fail on it.
    const auto text = reg::wide_bytes("on");  // with its terminator
    set("Text", reg::kSz, text.data(), uint32_t(text.size()));
    set("Bare", reg::kSz, text.data(), uint32_t(text.size() - 2));
    set("Expand", reg::kExpandSz, text.data(), uint32_t(text.size()));
    set("Empty", reg::kSz, nullptr, 0);
  }
  void TearDown() override { reg::close_key(key_); }

  // ASSERT_EQ returns from this helper alone: a failed write marks the test failed, but SetUp goes
  // on to the next value.
  void set(const char* name, uint32_t type, const void* data, uint32_t size) {
    ASSERT_EQ(reg::set_value(key_, name, type, data, size), reg::kSuccess) << name;
  }

  qktest::ScopedRoot root_;
  reg::Key key_ = reg::kNullKey;
};

// The fallback text equals no expected message, so an operation that returns normally fails the
// comparison. Exceptions of another type pass through uncaught.
std::string thrown(const std::function<void()>& op) {
  try {
    op();
  } catch (const RegistryException& e) {
    return e.message();
  }
  return "(nothing thrown)";
}

// A path needs a backslash, and the text before the first one must be a full root name in exact
// case, so HKLM is refused. A leading backslash gives an empty name, which is why that message
// ends in a space.
TEST_F(ApoRegistryTest, MalformedPathsAndUnknownRootsThrowFromEveryOperation) {
  struct Case {
    std::string path, message;
  } cases[] = {
      {"HKEY_LOCAL_MACHINE", "Key HKEY_LOCAL_MACHINE has invalid format"},
      {"hkey_local_machine\\SOFTWARE", "Unknown root key hkey_local_machine"},
      {"HKLM\\SOFTWARE", "Unknown root key HKLM"},
      {"\\SOFTWARE", "Unknown root key "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(thrown([&] { RegistryHelper::splitKey(c.path); }), c.message);
    EXPECT_EQ(thrown([&] { RegistryHelper::openKey(c.path, reg::kQueryValue); }), c.message);
    EXPECT_EQ(thrown([&] { RegistryHelper::keyExists(c.path); }), c.message);
    EXPECT_EQ(thrown([&] { RegistryHelper::valueExists(c.path, "EnableLog"); }), c.message);
    EXPECT_EQ(thrown([&] { RegistryHelper::readDWORDValue(c.path, "EnableLog"); }), c.message);
    EXPECT_EQ(thrown([&] { RegistryHelper::readValue(c.path, "Text"); }), c.message);
    EXPECT_EQ(thrown([&] { RegistryHelper::enumSubKeys(c.path); }), c.message);
    EXPECT_EQ(thrown([&] { RegistryHelper::keyIsEmpty(c.path); }), c.message);
  }
}

TEST_F(ApoRegistryTest, EveryRootNameSplitsAndAnEmptySubKeyIsTheRootItself) {
  struct Case {
    const char* name;
    reg::Key key;
  } cases[] = {{"HKEY_CLASSES_ROOT", reg::kClassesRoot},
               {"HKEY_CURRENT_CONFIG", reg::kCurrentConfig},
               {"HKEY_CURRENT_USER", reg::kCurrentUser},
               {"HKEY_LOCAL_MACHINE", reg::kLocalMachine},
               {"HKEY_USERS", reg::kUsers}};
  for (const Case& c : cases) {
    // Only the first backslash separates root from sub key, so the one inside A\B must survive.
    auto [root, sub] = RegistryHelper::splitKey(std::string(c.name) + "\\A\\B");
    EXPECT_EQ(root, c.key) << c.name;
    EXPECT_EQ(sub, "A\\B") << c.name;
  }
  EXPECT_EQ(RegistryHelper::splitKey("HKEY_LOCAL_MACHINE\\").second, "");
  EXPECT_TRUE(RegistryHelper::keyExists("HKEY_LOCAL_MACHINE\\"));
  EXPECT_EQ(RegistryHelper::enumSubKeys("HKEY_LOCAL_MACHINE\\"),
            std::vector<std::string>{"SOFTWARE"});
}

TEST_F(ApoRegistryTest, ReadsByTypeAndSize) {
  enum Read { kDword, kText };
  struct Case {
    const char* name;
    Read read;
    std::string expected;  // the number or text, or the thrown message
  } cases[] = {
      {"EnableLog", kDword, "1"},
      {"Long", kDword, "7"},  // the first four bytes of a longer DWORD
      {"Short", kDword, "Registry value " + kKey + "\\Short has wrong type"},
      {"Text", kDword, "Registry value " + kKey + "\\Text has wrong type"},
      {"Text", kText, "on"},
      {"Bare", kText, "on"},
      {"Empty", kText, ""},
      {"Expand", kText, "Registry value " + kKey + "\\Expand has wrong type"},
      {"EnableLog", kText, "Registry value " + kKey + "\\EnableLog has wrong type"},
      {"Missing", kDword, "0"},
      {"Missing", kText, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    // The number, the text or the exception's message all end up in got, so a single expected
    // column serves. A missing value is not a failure: it reads as 0 or as empty text.
    try {
      got = c.read == kDword ? std::to_string(RegistryHelper::readDWORDValue(kKey, c.name))
                             : RegistryHelper::readValue(kKey, c.name);
    } catch (const RegistryException& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expected);
  }
}

// A switch decides only as a DWORD; anything else, or a path that does not
// parse, decides nothing and throws nothing.
TEST_F(ApoRegistryTest, SwitchesAreDwordsAndAnythingElseDecidesNothing) {
  const uint8_t zero[] = {0, 0, 0, 0};
  set("Off", reg::kDword, zero, sizeof zero);
  const struct {
    const char* path;
    const char* name;
    // Empty means the value decides nothing, which is not the same as off. Long reads as 7 through
    // readDWORDValue yet gives false here, so being nonzero is not enough to switch on.
    std::optional<bool> on;
  } cases[] = {{kKey.c_str(), "EnableLog", true},     {kKey.c_str(), "Off", false},
               {kKey.c_str(), "Long", false},         {kKey.c_str(), "Short", std::nullopt},
               {kKey.c_str(), "Text", std::nullopt},  {kKey.c_str(), "Missing", std::nullopt},
               {"HKEY_NOWHERE\\Qorvak", "EnableLog", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(RegistryHelper::readSwitch(c.path, c.name), c.on) << c.path << " " << c.name;
}

TEST_F(ApoRegistryTest, ExistenceOfKeysAndValuesNeverThrowsForMissingOnes) {
  const std::string missing = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Nowhere";
  EXPECT_TRUE(RegistryHelper::keyExists(kKey));
  EXPECT_FALSE(RegistryHelper::keyExists(missing));
  EXPECT_TRUE(RegistryHelper::valueExists(kKey, "Short"));
  EXPECT_FALSE(RegistryHelper::valueExists(kKey, "Missing"));
  EXPECT_FALSE(RegistryHelper::valueExists(missing, "EnableLog"));
  EXPECT_EQ(RegistryHelper::readDWORDValue(missing, "EnableLog"), 0u);
  // openKey reports a missing key by a null handle, not by an exception, so callers have to test
  // what they get.
  EXPECT_EQ(RegistryHelper::openKey(missing, reg::kQueryValue), reg::kNullKey);
  EXPECT_TRUE(RegistryHelper::enumSubKeys(missing).empty());
}

// Creating Keys\Child makes both levels, which leaves Keys with a sub key and no values. A key
// that does not exist also counts as empty, so the result cannot tell absent from empty.
TEST_F(ApoRegistryTest, KeyIsEmptyCountsSubKeysAndValues) {
  reg::Key k = reg::kNullKey;
  ASSERT_EQ(reg::create_key(key_, "Values", reg::kAllAccess, &k), reg::kSuccess);
  ASSERT_EQ(reg::set_value(k, "v", reg::kBinary, "x", 1), reg::kSuccess);
  reg::close_key(k);
  ASSERT_EQ(reg::create_key(key_, "Keys\\Child", reg::kAllAccess, &k), reg::kSuccess);
  reg::close_key(k);
  ASSERT_EQ(reg::create_key(key_, "Nothing", reg::kAllAccess, &k), reg::kSuccess);
  reg::close_key(k);

  EXPECT_FALSE(RegistryHelper::keyIsEmpty(kKey + "\\Values"));  // one value, no sub keys
  EXPECT_FALSE(RegistryHelper::keyIsEmpty(kKey + "\\Keys"));    // one sub key, no values
  EXPECT_TRUE(RegistryHelper::keyIsEmpty(kKey + "\\Nothing"));
  EXPECT_TRUE(RegistryHelper::keyIsEmpty(kKey + "\\Missing"));
}

TEST_F(ApoRegistryTest, SubKeysComeInTheRegistrysIndexOrder) {
  // Created out of order on purpose: the expected list is sorted, not in order of creation.
  for (const char* name : {"gamma", "Alpha", "beta"}) {
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(key_, name, reg::kAllAccess, &k), reg::kSuccess);
    reg::close_key(k);
  }
  EXPECT_EQ(RegistryHelper::enumSubKeys(kKey),
            (std::vector<std::string>{"Alpha", "beta", "gamma"}));
}

// Leading zeros must stay, as in 0099058B. Of the last eight bytes, two stand before the final
// dash and six after it.
TEST(ApoRegistryGuid, GuidToStringIsUpperCaseBraceText) {
  const GUID g = {0x0099058B, 0x5D54, 0x4EDF,
                                 {0x94, 0x4D, 0xE8, 0x18, 0x73, 0x63, 0x99, 0x7A}};
  EXPECT_EQ(RegistryHelper::guidToString(g), "{0099058B-5D54-4EDF-944D-E8187363997A}");
  EXPECT_EQ(RegistryHelper::guidToString(GUID_NULL),
            "{00000000-0000-0000-0000-000000000000}");
}

TEST_F(ApoRegistryTest, SetRegistryValueWritesOrLogsItsFailure) {
  std::vector<std::string> lines;
  // The sink refers to the local lines, so the earlier sink must be put back before this test
  // returns.
  auto old = micfx::SetLogSink([&](const std::string& tag, int level, const std::string& line) {
    lines.push_back(tag + "/" + std::to_string(level) + "/" + line);
  });
  const uint8_t five[] = {5, 0, 0, 0};
  EXPECT_TRUE(RegistryHelper::SetRegistryValue(reg::kLocalMachine, kSub, "Count", reg::kDword,
                                               five, 4));
  // The size 4 counts the terminating zero of "abc".
  EXPECT_TRUE(RegistryHelper::SetRegistryValue(reg::kLocalMachine, kSub, "Name", reg::kSz,
                                               "abc", 4));
  EXPECT_FALSE(RegistryHelper::SetRegistryValue(reg::kLocalMachine, "SOFTWARE\\Nowhere", "x",
                                                reg::kDword, five, 4));
  micfx::SetLogSink(old);

  EXPECT_EQ(RegistryHelper::readDWORDValue(kKey, "Count"), 5u);
  EXPECT_EQ(RegistryHelper::readValue(kKey, "Name"), "abc");  // widened on the way in
  // The failed write must not have created the key it was aimed at.
  EXPECT_FALSE(RegistryHelper::keyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Nowhere"));
  EXPECT_EQ(lines, std::vector<std::string>{"REG/9/Failed to open registry key, error: 2"});
}

}  // namespace
