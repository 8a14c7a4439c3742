/*
 * Tests RegistryHelper by its return values, the bytes it leaves in the registry and the exact log
 * lines it emits. A fixture binds a capturing log sink, drops the process-wide event handle before
 * and after a test, and gives the tests helpers that reach platform::reg directly, so stored data
 * is prepared and checked without the code under test. Most tests walk a table of cases, call one
 * operation and compare the captured lines, which are drained on reading; a line left undrained
 * would show up in the next comparison. The last two tests cover the named event, first with a
 * waiting thread, then with a forked process.
 */
#include "RegistryHelper.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RegistryHelperTesting.h"
#include "platform/ipc.h"
#include "platform/registry.h"
#include "test_root.h"

namespace {

namespace reg = platform::reg;
using Lines = std::vector<std::string>;

// The part of a log record that the tests compare; capture drops the file and line arguments, so
// moving code in the helper breaks no expectation.
struct Record {
  int severity;
  std::string function;
  std::string message;
};

// Guards g_records. Both are globals because the sink is a plain function pointer and cannot carry
// a fixture object with it.
std::mutex g_log_mu;
std::vector<Record> g_records;

// Matches registry_log::Sink. The message arrives as a C string, so the stored copy ends at its
// first NUL, which shows in the REG_MULTI_SZ case of the readValue test.
void capture(int severity, const char*, int, const char* function, const char* message) {
  std::lock_guard<std::mutex> lk(g_log_mu);
  g_records.push_back({severity, function, message});
}

class RegistryHelperTest : public ::testing::Test {
 protected:
  // The sink is bound first, so that anything logged by the release lands in g_records and not in
  // the service log. The final taken() then empties the list, which outlives the fixture object
  // and may still hold lines of an earlier test.
  void SetUp() override {
    registry_log::set_sink(capture);
    registry_testing::release_global_event();
    taken();
  }
  // Mirrors SetUp: the handle goes while the sink is still bound, and only then does the null sink
  // bring the service log back.
  void TearDown() override {
    registry_testing::release_global_event();
    registry_log::set_sink(nullptr);
  }

  // Messages logged since the last call.
  static Lines taken() {
    // Reading also clears, so two comparisons in a row never see the same line; order of logging
    // is kept.
    std::lock_guard<std::mutex> lk(g_log_mu);
    Lines out;
    for (const auto& r : g_records) out.push_back(r.message);
    g_records.clear();
    return out;
  }
  // Drains the same list as taken(), but keeps function and severity. A call to either one empties
  // the list for the other.
  static std::vector<Record> records() {
    std::lock_guard<std::mutex> lk(g_log_mu);
    auto out = g_records;
    g_records.clear();
    return out;
  }

  // Stores a raw value, making its key.
  static void put(const std::string& sub_key, const std::string& name, uint32_t type,
                  std::vector<uint8_t> bytes) {
    // A failing ASSERT here returns from put only; the calling test carries on and fails later at
    // its own checks.
    reg::Key k;
    ASSERT_EQ(reg::create_key(reg::kLocalMachine, sub_key, reg::kAllAccess, &k), reg::kSuccess);
    ASSERT_EQ(reg::set_value(k, name, type, bytes.data(), uint32_t(bytes.size())), reg::kSuccess);
    reg::close_key(k);
  }
  // False for a missing key as well as a missing value. Reads the stored type and bytes past the
  // helper, so a test can see what was really written.
  static bool get(const std::string& sub_key, const std::string& name, uint32_t* type,
                  std::vector<uint8_t>* data) {
    reg::Key k;
    if (reg::open_key(reg::kLocalMachine, sub_key, reg::kRead, &k) != reg::kSuccess) return false;
    bool ok = reg::get_value(k, name, type, data) == reg::kSuccess;
    reg::close_key(k);
    return ok;
  }

  // UTF-16LE bytes of strings, each with its NUL, plus the list's final NUL.
  static std::vector<uint8_t> multi(std::initializer_list<const char*> items) {
    // multi({"a", "b"}) gives 4 bytes for each string, its NUL included, and 2 for the closing
    // NUL: 10 bytes in all.
    std::vector<uint8_t> out;
    for (const char* s : items) {
      auto w = reg::wide_bytes(s);
      out.insert(out.end(), w.begin(), w.end());
    }
    out.push_back(0);
    out.push_back(0);
    return out;
  }

  // A member, so it is built before SetUp and destroyed after TearDown. Tests rely on starting
  // without keys of other tests: one expects SOFTWARE to be the sole sub key of
  // HKEY_LOCAL_MACHINE.
  qktest::ScopedRoot root_;
};

const std::string kStatus = "SOFTWARE\\WOW6432Node\\QorvakStatus";
const std::string kStatusPath = "HKEY_LOCAL_MACHINE\\" + kStatus;

// An empty sub key alone does not mean failure: "HKEY_LOCAL_MACHINE\" also yields one, but sets
// the root. A caller has to look at the root, which a rejected path leaves as it was, here
// kNullKey. A trailing backslash stays part of the sub key, as in "CLSID\".
TEST_F(RegistryHelperTest, SplitKeyTakesTheFiveFullRootNamesOnly) {
  struct Case {
    std::string path;
    reg::Key root;
    std::string sub;
    Lines lines;
  } cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Qorvak", reg::kLocalMachine, "SOFTWARE\\Qorvak", {}},
      {"HKEY_CLASSES_ROOT\\CLSID\\", reg::kClassesRoot, "CLSID\\", {}},
      {"HKEY_CURRENT_USER\\Software", reg::kCurrentUser, "Software", {}},
      {"HKEY_USERS\\S-1-5-19\\Software", reg::kUsers, "S-1-5-19\\Software", {}},
      {"HKEY_CURRENT_CONFIG\\System", reg::kCurrentConfig, "System", {}},
      {"HKEY_LOCAL_MACHINE\\", reg::kLocalMachine, "", {}},
      {"HKLM\\SOFTWARE", reg::kNullKey, "", {"Unknown root key"}},
      {"hkey_local_machine\\SOFTWARE", reg::kNullKey, "", {"Unknown root key"}},
      {"HKEY_LOCAL_MACHINE", reg::kNullKey, "", {" has invalid format"}},
      {"", reg::kNullKey, "", {" has invalid format"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    reg::Key root = reg::kNullKey;
    EXPECT_EQ(RegistryHelper::splitKey(c.path, &root), c.sub);
    EXPECT_EQ(root, c.root);
    EXPECT_EQ(taken(), c.lines);
  }
}

// Pins how a bad path travels: splitKey logs the reason, openKey adds its line with status 6
// (ERROR_INVALID_HANDLE), and the operation may add its own. The stored EnableLog value would
// reveal a path that was accepted after all.
TEST_F(RegistryHelperTest, ARejectedPathFailsEveryOperationAfterItsOwnLine) {
  put(kStatus, "EnableLog", reg::kDword, {1, 0, 0, 0});
  for (const std::string root_line : {"Unknown root key", " has invalid format"}) {
    const std::string path =
        root_line == "Unknown root key" ? "HKLM\\" + kStatus : std::string("HKEY_LOCAL_MACHINE");
    SCOPED_TRACE(path);
    const std::string open_line = "Error while opening registry key " + path + ":6";
    const std::string read_line = "Error while reading registry value";

    EXPECT_EQ(RegistryHelper::readValue(path, "EnableLog"), "");
    EXPECT_EQ(taken(), (Lines{root_line, open_line, read_line}));
    EXPECT_EQ(RegistryHelper::readDWORDValue(path, "EnableLog"), 2147483647u);
    EXPECT_EQ(taken(), (Lines{root_line, open_line, read_line}));
    EXPECT_TRUE(RegistryHelper::readMultiValue(path, "EnableLog").empty());
    EXPECT_EQ(taken(), (Lines{root_line, open_line, read_line}));
    EXPECT_FALSE(RegistryHelper::valueExists(path, "EnableLog"));
    EXPECT_EQ(taken(), (Lines{root_line, open_line}));
    // keyExists, and deleteKey below, add nothing to splitKey's line, whereas valueExists and
    // enumSubKeys also carry the one from openKey.
    EXPECT_FALSE(RegistryHelper::keyExists(path));
    EXPECT_EQ(taken(), (Lines{root_line}));
    EXPECT_EQ(RegistryHelper::openKey(path, reg::kRead), reg::kNullKey);
    EXPECT_EQ(taken(), (Lines{root_line, open_line}));
    EXPECT_TRUE(RegistryHelper::enumSubKeys(path).empty());
    EXPECT_EQ(taken(), (Lines{root_line, open_line}));
    // createKey does not go through openKey, so its own line follows the splitKey one directly.
    EXPECT_FALSE(RegistryHelper::createKey(path));
    EXPECT_EQ(taken(), (Lines{root_line, "Error while creating to registry " + path + ":6"}));
    EXPECT_FALSE(RegistryHelper::writeDWORDValue(path, "EnableLog", 2));
    EXPECT_EQ(taken(),
              (Lines{root_line, open_line,
                     "Error while writing to registry " + path + " EnableLog:6"}));
    // The status is returned to the caller instead of being logged.
    EXPECT_EQ(RegistryHelper::deleteKey(path), 6);
    EXPECT_EQ(taken(), (Lines{root_line}));
  }
  // Nothing was changed.
  EXPECT_EQ(RegistryHelper::readDWORDValue(kStatusPath, "EnableLog"), 1u);
}

// With the backslash the sub key is empty and the operations act on the root key. The enumeration
// lists direct children only: createKey made three levels, yet just SOFTWARE comes back.
TEST_F(RegistryHelperTest, TheRootItselfIsNamedByATrailingBackslash) {
  EXPECT_TRUE(RegistryHelper::keyExists("HKEY_LOCAL_MACHINE\\"));
  ASSERT_TRUE(RegistryHelper::createKey(kStatusPath));
  EXPECT_EQ(RegistryHelper::enumSubKeys("HKEY_LOCAL_MACHINE\\"), Lines{"SOFTWARE"});
  EXPECT_TRUE(RegistryHelper::writeDWORDValue("HKEY_LOCAL_MACHINE\\", "AtRoot", 5));
  EXPECT_EQ(RegistryHelper::readDWORDValue("HKEY_LOCAL_MACHINE\\", "AtRoot"), 5u);
  EXPECT_TRUE(taken().empty());
}

// Bytes are little-endian: 10 27 00 00 is 0x2710, or 10000. Value names ignore case, so "theta"
// finds "Theta". A 2-byte REG_DWORD counts as a failed read, not as a wrong type. "Max" stores
// 0x7FFFFFFF, the same number as kReadFailed, and only the missing log line shows that the read
// succeeded.
TEST_F(RegistryHelperTest, ReadDwordAcceptsOnlyAFullRegDword) {
  put(kStatus, "Theta", reg::kDword, {0x10, 0x27, 0, 0});
  put(kStatus, "Text", reg::kSz, reg::wide_bytes("1"));
  put(kStatus, "Short", reg::kDword, {7, 0});
  put(kStatus, "Max", reg::kDword, {0xFF, 0xFF, 0xFF, 0x7F});
  struct Case {
    const char* name;
    uint32_t want;
    Lines lines;
  } cases[] = {
      {"Theta", 10000, {}},
      {"theta", 10000, {}},
      {"Text", 2147483647, {"Error while reading registry value has wrong type"}},
      {"Missing", 2147483647, {"Error while reading registry value"}},
      {"Short", 2147483647, {"Error while reading registry value"}},
      {"Max", 2147483647, {}},  // cannot be told from a failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RegistryHelper::readDWORDValue(kStatusPath, c.name), c.want);
    EXPECT_EQ(taken(), c.lines);
  }
  // valueExists looks at presence alone: it accepts the short value that readDWORDValue refuses,
  // and a missing value is an answer, not a logged error.
  EXPECT_TRUE(RegistryHelper::valueExists(kStatusPath, "Short"));
  EXPECT_FALSE(RegistryHelper::valueExists(kStatusPath, "Missing"));
  EXPECT_TRUE(taken().empty());
}

// One final NUL is removed and no more. "multi" holds the units a, 0, b, 0, 0 and so returns the 4
// characters a, NUL, b, NUL, while its log line stops at the first NUL. "empty" and "missing" both
// return an empty text; only the log line tells them apart. A variable that is not set stays in
// the text as written.
TEST_F(RegistryHelperTest, ReadValueTextsAndTheirOneFinalNul) {
  ::setenv("QK_REG_DIR", "C:\\Qorvak", 1);
  const std::string k = "SOFTWARE\\Texts";
  const std::string path = "HKEY_LOCAL_MACHINE\\" + k;
  put(k, "sz", reg::kSz, reg::wide_bytes("Grüße"));
  put(k, "noterm", reg::kSz, {'a', 0, 'b', 0, 'c'});  // odd last byte ignored
  put(k, "empty", reg::kSz, {});
  put(k, "multi", reg::kMultiSz, multi({"a", "b"}));
  put(k, "expand", reg::kExpandSz, reg::wide_bytes("%QK_REG_DIR%\\x.dll;%QK_REG_UNSET%"));
  put(k, "num", reg::kDword, {1, 0, 0, 0});
  struct Case {
    const char* name;
    std::string want;
    Lines lines;
  } cases[] = {
      {"sz", "Grüße", {"result = Grüße"}},
      {"noterm", "ab", {"result = ab"}},
      {"empty", "", {"result = "}},
      {"multi", std::string("a\0b\0", 4), {"result = a"}},
      {"expand", "C:\\Qorvak\\x.dll;%QK_REG_UNSET%", {"result = C:\\Qorvak\\x.dll;%QK_REG_UNSET%"}},
      {"num", "", {"Error while reading registry value has wrong type"}},
      {"missing", "", {"Error while reading registry value"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RegistryHelper::readValue(path, c.name), c.want);
    EXPECT_EQ(taken(), c.lines);
  }
  ::unsetenv("QK_REG_DIR");
}

// The limit counts UTF-16 units, not UTF-8 bytes: 1023 units and the NUL make 1024 and fit, 1024
// and the NUL make 1025 and fail. The euro case fits although its UTF-8 result takes 3069 bytes,
// so a result buffer sized by units would be too small.
TEST_F(RegistryHelperTest, AnExpansionMustFit1024UnitsWithItsNul) {
  const std::string k = "SOFTWARE\\Expand";
  const std::string path = "HKEY_LOCAL_MACHINE\\" + k;
  put(k, "v", reg::kExpandSz, reg::wide_bytes("%QK_REG_LONG%"));
  std::string euro;
  for (int i = 0; i < 1023; ++i) euro += "€";  // 1023 units, 3069 bytes
  struct Case {
    const char* what;
    std::string value;
    bool fits;
  } cases[] = {
      {"1023 units", std::string(1023, 'x'), true},
      {"1024 units", std::string(1024, 'x'), false},
      {"1023 three-byte characters", euro, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("QK_REG_LONG", c.value.c_str(), 1);
    EXPECT_EQ(RegistryHelper::readValue(path, "v"), c.fits ? c.value : "");
    // Drops the lines unchecked, since this test is about the returned text only.
    taken();
  }
  ::unsetenv("QK_REG_LONG");
}

// "gap" holds a, 0, 0, b, 0, 0: the second NUL reads as the end of the list and b is lost.
// "unterminated" holds a, 0, b, and the end of the data closes the last string. "tiny" is one
// byte, less than a unit, and gives an empty list without an error line, unlike a wrong type or a
// missing value.
TEST_F(RegistryHelperTest, ReadMultiValueStopsAtTheFirstEmptyString) {
  const std::string k = "SOFTWARE\\Multi";
  const std::string path = "HKEY_LOCAL_MACHINE\\" + k;
  put(k, "ab", reg::kMultiSz, multi({"a", "bc"}));
  put(k, "gap", reg::kMultiSz, multi({"a", "", "b"}));
  put(k, "unterminated", reg::kMultiSz, {'a', 0, 0, 0, 'b', 0});
  put(k, "tiny", reg::kMultiSz, {'a'});
  put(k, "sz", reg::kSz, reg::wide_bytes("a"));
  struct Case {
    const char* name;
    Lines want;
    Lines lines;
  } cases[] = {
      {"ab", {"a", "bc"}, {}},
      {"gap", {"a"}, {}},
      {"unterminated", {"a", "b"}, {}},
      {"tiny", {}, {}},
      {"sz", {}, {"Error while reading registry value has wrong type"}},
      {"missing", {}, {"Error while reading registry value"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RegistryHelper::readMultiValue(path, c.name), c.want);
    EXPECT_EQ(taken(), c.lines);
  }
}

// createKey makes the missing parents too, and key names ignore case. Text is stored as UTF-16LE
// with its NUL, so "yes" takes 8 bytes; 0x01020304 is stored low byte first as 4, 3, 2, 1.
TEST_F(RegistryHelperTest, WritesStoreWindowsBytesAndNeverCreateKeys) {
  ASSERT_TRUE(RegistryHelper::createKey(kStatusPath + "\\SelfLernning"));
  EXPECT_TRUE(RegistryHelper::keyExists(kStatusPath + "\\selflernning"));
  const std::string path = kStatusPath + "\\SelfLernning";
  EXPECT_TRUE(RegistryHelper::writeValue(path, "IsMeeting", "yes"));
  EXPECT_TRUE(RegistryHelper::writeDWORDValue(path, "Opened", 0x01020304));
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_TRUE(get(kStatus + "\\SelfLernning", "IsMeeting", &type, &data));
  EXPECT_EQ(type, reg::kSz);
  EXPECT_EQ(data, (std::vector<uint8_t>{'y', 0, 'e', 0, 's', 0, 0, 0}));
  ASSERT_TRUE(get(kStatus + "\\SelfLernning", "Opened", &type, &data));
  EXPECT_EQ(type, reg::kDword);
  EXPECT_EQ(data, (std::vector<uint8_t>{4, 3, 2, 1}));
  EXPECT_TRUE(taken().empty());

  const std::string missing = kStatusPath + "\\VisualAudio";
  // Two statuses for one failure: 2 (ERROR_FILE_NOT_FOUND) comes from opening the key, and 6 from
  // the write that follows without a valid key. The cause is in the first line.
  EXPECT_FALSE(RegistryHelper::writeValue(missing, "mouth_state", "1"));
  EXPECT_EQ(taken(), (Lines{"Error while opening registry key " + missing + ":2",
                            "Error while writing to registry " + missing + " mouth_state:6"}));
  EXPECT_FALSE(RegistryHelper::keyExists(missing));
}

// Windows refuses to delete a key that still has sub keys, hence the nested tree with siblings at
// two levels. The parent CLSID has to survive.
TEST_F(RegistryHelperTest, DeleteKeyRemovesATreeDepthFirst) {
  const std::string base = "HKEY_CLASSES_ROOT\\CLSID\\{0A1B}";
  for (const char* sub : {"\\InProcServer32", "\\a\\b\\c", "\\a\\b2", "\\z"})
    ASSERT_TRUE(RegistryHelper::createKey(base + sub));
  ASSERT_TRUE(RegistryHelper::writeValue(base + "\\a\\b\\c", "", "x"));
  // Names come back sorted without regard to case; by character code, InProcServer32 would precede
  // a.
  EXPECT_EQ(RegistryHelper::enumSubKeys(base), (Lines{"a", "InProcServer32", "z"}));

  EXPECT_EQ(RegistryHelper::deleteKey(base), 0);
  EXPECT_FALSE(RegistryHelper::keyExists(base));
  EXPECT_TRUE(RegistryHelper::keyExists("HKEY_CLASSES_ROOT\\CLSID"));
  EXPECT_EQ(RegistryHelper::deleteKey(base), 2);  // ERROR_FILE_NOT_FOUND
  // A trailing backslash in the path is kept and still works.
  ASSERT_TRUE(RegistryHelper::createKey(base + "\\x\\y"));
  EXPECT_EQ(RegistryHelper::deleteKey(base + "\\"), 0);
  EXPECT_FALSE(RegistryHelper::keyExists(base));
  EXPECT_TRUE(taken().empty());
}

// The value's size decides, not its type. A 4-byte REG_SZ and a 2-byte REG_DWORD are both kept,
// even though readDWORDValue fails on them. The 8-byte REG_QWORD is replaced by the default 42
// (0x2A) as a REG_DWORD. Writing the default logs nothing; finding a value does.
TEST_F(RegistryHelperTest, EnsureKeyAndValue) {
  RegistryHelper::EnsureRegistryKeyExists(reg::kLocalMachine, kStatus);
  RegistryHelper::EnsureRegistryKeyExists(reg::kLocalMachine, kStatus);
  EXPECT_EQ(taken(), (Lines{"Created new registry key", "Opened existing registry key"}));

  put(kStatus, "FourByteText", reg::kSz, reg::wide_bytes("a"));  // 4 bytes
  put(kStatus, "ShortDword", reg::kDword, {9, 0});
  put(kStatus, "Existing", reg::kDword, {5, 0, 0, 0});
  put(kStatus, "Qword", reg::kQword, {1, 2, 3, 4, 5, 6, 7, 8});
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> bytes;
    Lines lines;
  } cases[] = {
      {"FourByteText", reg::kSz, {'a', 0, 0, 0}, {"Value exists"}},
      {"ShortDword", reg::kDword, {9, 0}, {"Value exists"}},
      {"Existing", reg::kDword, {5, 0, 0, 0}, {"Value exists"}},
      {"Qword", reg::kDword, {0x2A, 0, 0, 0}, {}},  // longer than 4 bytes: replaced
      {"Opened", reg::kDword, {0x2A, 0, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryHelper::EnsureRegistryValue(reg::kLocalMachine, kStatus, c.name, 42);
    EXPECT_EQ(taken(), c.lines);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE(get(kStatus, c.name, &type, &data));
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.bytes);
  }
  // EnsureRegistryValue needs its key to exist; EnsureRegistryKeyExists has to come first.
  RegistryHelper::EnsureRegistryValue(reg::kLocalMachine, kStatus + "\\Missing", "state", 0);
  EXPECT_EQ(taken(), Lines{"Failed to create or open registry key, error code: 2"});
}

TEST_F(RegistryHelperTest, SetRegistryValueWritesWhatItIsGiven) {
  RegistryHelper::EnsureRegistryKeyExists(reg::kLocalMachine, kStatus);
  taken();
  // 3267887104 is 0xC2C80000. It is above 0x7FFFFFFF, so it also shows that the value passes
  // through unsigned.
  uint32_t level = 3267887104u;  // -100 dB as float bits
  EXPECT_TRUE(RegistryHelper::SetRegistryValue(reg::kLocalMachine, kStatus, "rms", reg::kDword,
                                               &level, 4));
  // sizeof counts the NUL, so 3 narrow bytes go in. Stored unchanged, their first two would read
  // back as the single unit 0x6E6F; getting "on" back shows that text is converted to UTF-16 on
  // the way.
  const char text[] = "on";
  EXPECT_TRUE(RegistryHelper::SetRegistryValue(reg::kLocalMachine, kStatus, "mode", reg::kSz,
                                               text, sizeof text));
  EXPECT_EQ(taken(), (Lines{"Value set successfully", "Value set successfully"}));
  EXPECT_EQ(RegistryHelper::readDWORDValue(kStatusPath, "rms"), 3267887104u);
  EXPECT_EQ(RegistryHelper::readValue(kStatusPath, "mode"), "on");
  // Discards the "result = on" line that the successful readValue logged.
  taken();

  EXPECT_FALSE(RegistryHelper::SetRegistryValue(reg::kLocalMachine, kStatus + "\\Nope", "rms",
                                                reg::kDword, &level, 4));
  EXPECT_EQ(taken(), Lines{"Failed to open registry key, error: 2"});
  EXPECT_FALSE(RegistryHelper::SetRegistryValue(reg::kNullKey, kStatus, "rms", reg::kDword,
                                                &level, 4));
  EXPECT_EQ(taken(), Lines{"Failed to open registry key, error: 6"});
}

// A failure inside a nested call is logged under the function that met it, so one bad path gives
// three records with three names.
TEST_F(RegistryHelperTest, RecordsCarryTheOperationTagAndSeverity) {
  RegistryHelper::readDWORDValue("HKLM\\X", "v");
  auto recs = records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].function, "RegistryHelper::splitKey");
  EXPECT_EQ(recs[1].function, "RegistryHelper::openKey");
  EXPECT_EQ(recs[2].function, "RegistryHelper::readDWORDValue");
  for (const auto& r : recs) EXPECT_EQ(r.severity, registry_log::kError);
  RegistryHelper::createKey(kStatusPath);
  RegistryHelper::readValue(kStatusPath, "none");
  RegistryHelper::writeValue(kStatusPath, "t", "v");
  RegistryHelper::readValue(kStatusPath, "t");
  recs = records();
  // Four calls but two records: createKey and writeValue are silent on success, while readValue
  // logs its failure as an error and its result as information.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].function, "RegistryHelper::readValue");
  EXPECT_EQ(recs[1].severity, registry_log::kInfo);
}

// SetGlobleEvent does not create the event itself; without an earlier GetGlobalEvent it only logs.
// The client can open the name once the helper holds it.
TEST_F(RegistryHelperTest, SdkEventIsPulsedForEveryCallerButSdk) {
  RegistryHelper::SetGlobleEvent("APO");
  EXPECT_EQ(taken(), Lines{"g_event is NULL..."});
  ASSERT_TRUE(RegistryHelper::GetGlobalEvent());
  EXPECT_EQ(taken(), Lines{"g_event created or opened successfully"});
  ASSERT_TRUE(RegistryHelper::GetGlobalEvent());  // opened: no line
  EXPECT_TRUE(taken().empty());

  auto client = platform::ipc::Event::open_named(RegistryHelper::kSdkEventName);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->manual_reset());

  // "SDK" never signals, even a client that is waiting.
  std::thread waiter([&] { EXPECT_EQ(client->wait(300), platform::ipc::kWaitTimeout); });
  // Gives the waiter time to enter its wait. A pulse releases only threads already waiting, so
  // without the pause a wrongly sent pulse could go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  RegistryHelper::SetGlobleEvent("SDK");
  waiter.join();
  EXPECT_EQ(taken(), Lines{"caller is SDK, do not set event..."});

  RegistryHelper::SetGlobleEvent("");
  EXPECT_EQ(taken(), Lines{"do set event..."});
  // A manual-reset event stays signalled until reset, so a plain set would make this wait succeed
  // at once.
  EXPECT_EQ(client->wait(0), platform::ipc::kWaitTimeout);  // not left set
}

// The event must exist before the fork, or the child could not open it. The ready pipe says that
// the child holds its handle; the done pipe brings back 'd' for released or 't' for timed out.
TEST_F(RegistryHelperTest, SdkEventReleasesAClientWaitingInAnotherProcess) {
  ASSERT_TRUE(RegistryHelper::GetGlobalEvent());
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto e = platform::ipc::Event::open_named(RegistryHelper::kSdkEventName);
    // The child leaves through _exit, which skips exit handlers and destructors inherited from the
    // test process. The codes 1, 2 and 3 name the failed step: open, ready write, done write.
    if (!e) ::_exit(1);
    if (::write(ready[1], "r", 1) != 1) ::_exit(2);
    char c = e->wait(5000) == platform::ipc::kWaitObject0 ? 'd' : 't';
    ::_exit(::write(done[1], &c, 1) == 1 ? 0 : 3);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Pulse until the client, now about to wait, is released; a pulse before
  // it waits releases nobody.
  int status = 0;
  bool ended = false;
  // The ready byte is sent before the wait starts, so a single pulse could come too early. Up to
  // 200 rounds of 10 ms give about 2 seconds of pulses, well inside the child's 5-second wait.
  // waitpid with WNOHANG returns 0 while the child runs and its pid once it has ended.
  for (int i = 0; i < 200 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    RegistryHelper::SetGlobleEvent("qorvak_voiceid_register");
    ended = ::waitpid(child, &status, WNOHANG) == child;
  }
  // Reaps a child that no pulse released; this blocks until its own wait times out.
  if (!ended) ::waitpid(child, &status, 0);
  ASSERT_EQ(::read(done[0], &c, 1), 1);
  EXPECT_EQ(c, 'd');
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A fresh handle checks that the many pulses left the shared event unsignalled.
  auto probe = platform::ipc::Event::open_named(RegistryHelper::kSdkEventName);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->wait(0), platform::ipc::kWaitTimeout);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
