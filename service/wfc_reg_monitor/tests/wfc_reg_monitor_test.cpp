// The camera microphone-selection monitor over the registry stand-in.
#include "wfc_reg_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "config_fixture.h"
#include "platform/registry.h"
#include "test_root.h"

namespace {

namespace reg = platform::reg;
using Clock = std::chrono::steady_clock;

const std::string kClass = wfc_reg_monitor::kAudioClassKey;
const std::string kDmftProperty =
    std::string(wfc_reg_monitor::kRealtekDmftKey) + "\\6&2a&0&0000\\Device Parameters\\RtkSaveProperty";

// Watches the monitor from outside, through the slot it stores in Config and the lines it logs.
// The monitor works on its own thread, so the tests poll for results.
struct WfcMonitorTest : cfgtest::ConfigTest {
  // The monitor logs its details at VERBOSE, which only the log file keeps.
  void SetUp() override {
    ConfigTest::SetUp();
    // A fatal failure here makes gtest skip the test body, which would otherwise wait for log
    // lines that never come.
    ASSERT_TRUE(InitLogging(settings(LOG_TO_FILE, LS_VERBOSE)));
  }
  std::string log_text() { return qktest::read_file(log_file(native("C:\\QorvakTest"))); }
  bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }
  int count_logged(const std::string& text) {
    // Counts in a single snapshot, since the log may grow during the search.
    const std::string log = log_text();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Call this before constructing a monitor. configure(1) installs {"wfc_cam":true,"wfc_type":1};
  // the reset then drops the Config object that was built from earlier settings.
  void configure(int wfc_type) {
    install_default(R"({"wfc_cam":true,"wfc_type":)" + std::to_string(wfc_type) + "}");
    Config::reset_instance();
  }
  // Returns void because the ASSERT macros need it. A failed one leaves only this helper, not the
  // calling test.
  static void set(reg::Key root, const std::string& key, const char* name, uint32_t type,
                  const void* data, uint32_t size) {
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(root, key, reg::kAllAccess, &k), reg::kSuccess);
    ASSERT_EQ(reg::set_value(k, name, type, data, size), reg::kSuccess);
    reg::close_key(k);
  }
  static void set_dword(reg::Key root, const std::string& key, const char* name, uint32_t v) {
    set(root, key, name, reg::kDword, &v, sizeof v);
  }
  // Fetches the instance on each call, so it still reads the right object after configure has
  // reset it.
  static int32_t slot() { return Config::instance()->wfc_activate.load(); }
  bool eventually(const std::function<bool()>& done, int timeout_ms = 3000) {
    return qktest::eventually(done, timeout_ms);
  }
  // The leading "] " keeps out the "begin RegNotifyChangeKeyValue" line, so changes alone are
  // counted.
  int changes_seen() { return count_logged("] RegNotifyChangeKeyValue: m_wfc_activate"); }
};

TEST_F(WfcMonitorTest, TheFirstAudioClassKeyWithTheValueIsWatchedAndMapped) {
  configure(1);
  // 0000 has no Settings, 0001 Settings without the value; 0002 and 0003
  // hold it.
  set_dword(reg::kLocalMachine, kClass + "\\0000", "x", 1);
  // Holds 18 under another name, so a search that ignored the value's name would stop here, one
  // key too early.
  set_dword(reg::kLocalMachine, kClass + "\\0001\\Settings", "OtherValue", 18);
  set_dword(reg::kLocalMachine, kClass + "\\0002\\Settings", "CurrentDMICselect", 18);
  set_dword(reg::kLocalMachine, kClass + "\\0003\\Settings", "CurrentDMICselect", 19);
  wfc_reg_monitor monitor;
  // The 18 in 0002 is stored as 1, while the 19 in 0003 would give 0, so the slot shows which key
  // was picked.
  ASSERT_TRUE(eventually([] { return slot() == 1; }));
  EXPECT_TRUE(logged("Opened registry[" + kClass + "\\0002\\Settings]"));
  // The number covers all four subkeys, 0000 to 0003, not just those holding the value.
  EXPECT_TRUE(logged("Search monitor registry number: [4]"));
  EXPECT_TRUE(logged("Search monitor registry path [" + kClass + "\\0000\\Settings] failed..."));
  EXPECT_TRUE(logged("Search monitor registry path [" + kClass + "\\0002\\Settings] succ..."));

  // A raw 18 is stored as 1 and a raw 19 as 0; 2 and 7 are stored unchanged. No step repeats the
  // value before it, so each one is a real change.
  struct Step {
    uint32_t raw;
    int32_t stored;
  } steps[] = {{19, 0}, {18, 1}, {2, 2}, {18, 1}, {7, 7}};
  int seen = changes_seen();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.raw);
    set_dword(reg::kLocalMachine, kClass + "\\0002\\Settings", "CurrentDMICselect", s.raw);
    // Waits for the log line, which comes after the slot is stored, so the slot can be compared at
    // once. Updating seen makes the next step wait for its own line.
    ASSERT_TRUE(eventually([&] { return changes_seen() > seen; }));
    seen = changes_seen();
    EXPECT_EQ(slot(), s.stored);
  }
  // The second key holding the value is not watched.
  set_dword(reg::kLocalMachine, kClass + "\\0003\\Settings", "CurrentDMICselect", 18);
  // There is no event to wait for when nothing should happen, hence a fixed pause. Had 0003 been
  // watched, its 18 would have turned the slot from 7 to 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(slot(), 7);
  EXPECT_EQ(changes_seen(), seen);
}

TEST_F(WfcMonitorTest, WithoutTheCameraKeyTheRealtekPropertyKeyIsWatched) {
  configure(0);
  set_dword(reg::kUsers, kDmftProperty, "Stream", 18);
  // A second subkey without the property key, which must not keep the search from finding the
  // first.
  set_dword(reg::kUsers, std::string(wfc_reg_monitor::kRealtekDmftKey) + "\\7&zz", "x", 1);
  wfc_reg_monitor monitor;
  ASSERT_TRUE(eventually([] { return slot() == 1; }));
  EXPECT_TRUE(logged("Opened registry[" + kDmftProperty + "]"));
  EXPECT_TRUE(logged("begin RegNotifyChangeKeyValue: m_wfc_activate = 1."));
  set_dword(reg::kUsers, kDmftProperty, "Stream", 19);
  EXPECT_TRUE(eventually([] { return slot() == 0; }));
}

TEST_F(WfcMonitorTest, TheCameraKeyComesFirst) {
  configure(0);
  // The two keys hold opposite values: this one would give 0 and the camera key gives 1, so the
  // slot tells which was read.
  set_dword(reg::kUsers, kDmftProperty, "Stream", 19);
  set_dword(reg::kUsers, wfc_reg_monitor::kSunplusKey, "Stream", 18);
  wfc_reg_monitor monitor;
  ASSERT_TRUE(eventually([] { return slot() == 1; }));
  EXPECT_TRUE(logged("Opened registry[" + std::string(wfc_reg_monitor::kSunplusKey) + "]"));
}

TEST_F(WfcMonitorTest, WithoutAnyKeyTheThreadEndsAfterItsErrorLine) {
  for (int type : {1, 0}) {
    SCOPED_TRACE(type);
    configure(type);
    // Lives inside the loop so that it is destroyed before the next pass resets Config.
    wfc_reg_monitor monitor;
    EXPECT_TRUE(eventually([&] { return logged("read_reg_func, Opened registry key failed."); }));
    EXPECT_EQ(slot(), 0);
  }
}

TEST_F(WfcMonitorTest, AValueThatIsNotA32BitNumberLeavesTheSlot) {
  configure(0);
  // Its low 32 bits are 18, so a monitor that cut the number short would store 1 instead of
  // leaving 0.
  const uint64_t wide = 18;
  set(reg::kUsers, wfc_reg_monitor::kSunplusKey, "Stream", reg::kQword, &wide, sizeof wide);
  wfc_reg_monitor monitor;
  ASSERT_TRUE(eventually([&] { return logged("Opened registry["); }));
  EXPECT_FALSE(logged("begin RegNotifyChangeKeyValue"));
  EXPECT_EQ(slot(), 0);

  set_dword(reg::kUsers, wfc_reg_monitor::kSunplusKey, "Stream", 18);
  // The log writer thread writes the change line a moment after the slot
  // changes: count from the line, not from the slot.
  ASSERT_TRUE(eventually([&] { return changes_seen() == 1; }));
  EXPECT_EQ(slot(), 1);
  const int seen = changes_seen();
  // Every entry spells 19 in its own type. Taking one would turn the slot from 1 to 0, so a
  // mistake is visible. The four-byte binary has the right size, which shows that the type counts
  // too.
  struct Bad {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"a 64-bit number", reg::kQword, {19, 0, 0, 0, 0, 0, 0, 0}},
      {"two bytes of binary", reg::kBinary, {19, 0}},
      {"a text", reg::kSz, {'1', 0, '9', 0, 0, 0}},
      {"four bytes of binary", reg::kBinary, {19, 0, 0, 0}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    set(reg::kUsers, wfc_reg_monitor::kSunplusKey, "Stream", b.type, b.bytes.data(),
        uint32_t(b.bytes.size()));
    // Gives the monitor time to see this value before the next one overwrites it.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(slot(), 1);
  }
  // Still watching; had a bad value been taken, its line would be counted too.
  set_dword(reg::kUsers, wfc_reg_monitor::kSunplusKey, "Stream", 19);
  ASSERT_TRUE(eventually([&] { return changes_seen() > seen; }));
  EXPECT_EQ(slot(), 0);
  // Leaves time for a late line from one of the bad values, so that exactly one new line is
  // proven.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(changes_seen(), seen + 1);
}

TEST_F(WfcMonitorTest, DestroyingTheMonitorWhileItWaitsReturnsPromptly) {
  configure(0);
  set_dword(reg::kUsers, wfc_reg_monitor::kSunplusKey, "Stream", 2);
  // At once after construction, then each time while the thread waits.
  for (int i = 0; i < 5; ++i) {
    // The log keeps the lines of earlier rounds, so each round compares with the count taken
    // before its own monitor exists.
    const int before = count_logged("begin RegNotifyChangeKeyValue");
    auto monitor = std::make_unique<wfc_reg_monitor>();
    if (i > 0) {
      // Makes sure the thread has got as far as its wait. The first round skips this on purpose
      // and destroys the monitor while it may still be starting.
      ASSERT_TRUE(eventually([&] { return count_logged("begin RegNotifyChangeKeyValue") > before; }));
    }
    const auto start = Clock::now();
    monitor.reset();
    // The monitor's wait has no time-out: only the destruction ends it.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000)) << i;
  }
  // Destruction leaves the last stored value in the slot.
  EXPECT_EQ(slot(), 2);
}

}  // namespace
