// The registry watchers on a private registry: the direction-of-arrival
// monitor of the service's status key, the camera "Stream" reader and its
// key list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogPrint.h"
#include "capture_fixture.h"
#include "RegMonitors.h"
#include "test_root.h"

namespace micfx {
namespace {

using capture_test::Lines;

namespace reg = platform::reg;
using Clock = std::chrono::steady_clock;

// Both paths are relative to the users root (reg::kUsers), where S-1-5-19 is the hive of the
// LocalService account.
constexpr const char* kSunplus = "S-1-5-19\\Software\\SunplusITCamera\\VID_04F2&PID_B839";
// Only the parent of the second camera's key: the list appends the first sub key and a fixed tail,
// as in "\\0000\\Device Parameters\\RtkSaveProperty".
constexpr const char* kDmft = "S-1-5-19\\Software\\Realtek\\DMFT\\VID_30C9&PID_00E7&MI_00";

// Polls until pred holds, for at most 10 s (a loaded machine under the
// thread checker).
bool eventually(const std::function<bool()>& pred) { return qktest::eventually(pred, 10000, 2); }
// Waits until n lines hold text.
bool wait_line(Lines& lines, const std::string& text, size_t n = 1) {
  // The captured lines pile up over a test, so waiting for a further occurrence needs the count
  // taken before the change, plus one.
  return eventually([&] { return lines.count(text) >= n; });
}


// Creates the key if it is missing, so a test's first write also makes the key its watcher opens.
// It returns void because gtest's ASSERT macros need that; a failed one leaves this helper only.
void set_value(reg::Key root, const std::string& path, const char* name, uint32_t type, const void* data,
               uint32_t size) {
  reg::Key k = reg::kNullKey;
  ASSERT_EQ(reg::create_key(root, path, reg::kAllAccess, &k), reg::kSuccess);
  ASSERT_EQ(reg::set_value(k, name, type, data, size), reg::kSuccess);
  reg::close_key(k);
}
void set_dword(reg::Key root, const std::string& path, const char* name, uint32_t v) {
  set_value(root, path, name, reg::kDword, &v, sizeof v);
}
void set_status(const char* name, uint32_t v) { set_dword(reg::kLocalMachine, kQorvakStatusKey, name, v); }

// Each test makes its monitor as a local, so its thread is gone before the captured lines and the
// private root are destroyed.
class DoaMonitorTest : public ::testing::Test {
 protected:
  qktest::ScopedRoot root_;
  Lines lines_;
};

// Iswake is edge-triggered: a change from 0 to 1 sets m_wake_opened, which then stays set until
// the consumer writes 0. EnableRTDOA is a level, and m_rtt_opened simply follows it.
TEST_F(DoaMonitorTest, EveryRiseOfWakeLatchesUntilTheConsumerClearsIt) {
  set_status("Iswake", 0);
  set_status("EnableRTDOA", 1);
  CDoaRegMonitor m;
  // The start has to be over before the first write: a wake already present at the start would
  // latch only at some later change.
  ASSERT_TRUE(wait_line(lines_, "Monitor Begin, m_wake_opened = [0], m_rtt_opened = [1]"));
  set_status("Iswake", 1);
  ASSERT_TRUE(eventually([&] { return m.m_wake_opened == 1; }));
  m.m_wake_opened = 0;  // the consumer published its angle
  // Taken before the write because the line at the start matches this text too. The new line
  // proves the fall was handled, which a flag still at 0 could not show.
  const size_t seen = lines_.count("m_wake_opened = [0], m_rtt_opened");
  set_status("Iswake", 0);
  ASSERT_TRUE(wait_line(lines_, "m_wake_opened = [0], m_rtt_opened", seen + 1));
  EXPECT_EQ(m.m_wake_opened, 0) << "a fall latches nothing";
  set_status("EnableRTDOA", 0);
  ASSERT_TRUE(eventually([&] { return m.m_rtt_opened == 0; })) << "the real-time switch mirrors its value";
  set_status("Iswake", 1);
  ASSERT_TRUE(eventually([&] { return m.m_wake_opened == 1; }));
  // Staying at 1 is no rise.
  m.m_wake_opened = 0;
  // Theta is written only to cause a notification while Iswake stays 1. The text stops before the
  // value, so the wait also ends if the flag wrongly latched, and the check below reports it.
  const size_t before = lines_.count("m_wake_opened = [");
  set_status("Theta", 30);
  ASSERT_TRUE(wait_line(lines_, "m_wake_opened = [", before + 1));
  EXPECT_EQ(m.m_wake_opened, 0);
}

// The value found at the start is not taken as a rise. The next change of any value in the key
// makes the monitor compare Iswake again, and the 1 then counts as a rise from 0.
TEST_F(DoaMonitorTest, WakeAlreadySetAtTheStartLatchesOnlyAtTheFirstChange) {
  set_status("Iswake", 1);
  set_status("EnableRTDOA", 0);
  CDoaRegMonitor m;
  ASSERT_TRUE(wait_line(lines_, "Monitor Begin, m_wake_opened = [0]"));
  EXPECT_EQ(m.m_wake_opened, 0);
  set_status("Theta", 90);  // another value of the key: the first notification
  ASSERT_TRUE(eventually([&] { return m.m_wake_opened == 1; }));
}

TEST_F(DoaMonitorTest, ValuesThatAreNoFourByteNumberReadAsZero) {
  // Each payload here is nonzero, so a reader that ignored the type or the size would not come out
  // at 0. Only a dword of exactly four bytes counts.
  const uint64_t wide = 1;
  const std::vector<uint8_t> text = reg::wide_bytes("1");
  const uint8_t four[4] = {1, 0, 0, 0};
  const uint8_t two[2] = {1, 0};
  struct Case {
    const char* name;
    uint32_t type;  // kNone: the value is missing
    const void* data;
    uint32_t size;
  } cases[] = {{"missing", reg::kNone, nullptr, 0},
               {"qword", reg::kQword, &wide, 8},
               {"text", reg::kSz, text.data(), uint32_t(text.size())},
               {"binary of four bytes", reg::kBinary, four, 4},
               {"short dword", reg::kDword, two, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root and line capture for each case, so no value is left over from the one before
    // and the exact counts start from zero.
    qktest::ScopedRoot root;
    Lines lines;
    // Also creates the key: without it the "missing" case would test an absent key, which ends the
    // thread, rather than an absent value.
    set_status("Iswake", 0);
    if (c.type != reg::kNone) set_value(reg::kLocalMachine, kQorvakStatusKey, "EnableRTDOA", c.type, c.data, c.size);
    CDoaRegMonitor m;
    ASSERT_TRUE(wait_line(lines, "Monitor Begin"));
    EXPECT_EQ(lines.count("Read EnableRTDOA registry failed"), 1u);
    EXPECT_EQ(m.m_rtt_opened, 0);
    // The same value as "Iswake": no rise.
    if (c.type != reg::kNone) {
      set_value(reg::kLocalMachine, kQorvakStatusKey, "Iswake", c.type, c.data, c.size);
      ASSERT_TRUE(wait_line(lines, "m_wake_opened = [0], m_rtt_opened = [0]", 2)) << "after the one at the start";
      EXPECT_EQ(m.m_wake_opened, 0);
    }
  }
}

TEST_F(DoaMonitorTest, AMissingKeyEndsTheThreadWithTheFlagsAtZero) {
  CDoaRegMonitor m;
  ASSERT_TRUE(eventually([&] { return m.Ended(); }));
  EXPECT_EQ(lines_.count("Opened registry failed: [SOFTWARE\\WOW6432Node\\QorvakStatus]"), 1u);
  set_status("Iswake", 1);  // made later: nothing watches it
  // Nothing is logged or changed when no thread watches, so there is no event to wait for; a short
  // pause gives a wrong latch time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(m.m_wake_opened, 0);
  EXPECT_EQ(m.m_rtt_opened, 0);
}

TEST_F(DoaMonitorTest, StopEndsAPendingWaitAtOnce) {
  set_status("Iswake", 0);
  set_status("EnableRTDOA", 1);
  for (int round = 0; round < 5; ++round) {
    CDoaRegMonitor m;
    // The lines are shared by the five rounds, so round 0 waits for the first start line and round
    // 4 for the fifth.
    ASSERT_TRUE(wait_line(lines_, "Monitor Begin", size_t(round + 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into its wait
    const auto t0 = Clock::now();
    m.Stop();
    // The wait has no time-out: a stop that did not wake it would never
    // return, so a bound far above a loaded machine's delays still tells.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(10000));
    EXPECT_TRUE(m.Ended());
    m.Stop();  // again, and by the destructor
  }
  // Being stopped is a normal end of the wait and must not be logged as a failed notification.
  EXPECT_EQ(lines_.count("RegNotifyChangeKeyValue failed"), 0u);
}

// The camera reader, driven on a thread of the test as an engine drives it.
class CameraReaderTest : public ::testing::Test {
 protected:
  void start() { thread_ = std::thread([this] { read_reg_func(reader_); }); }
  void TearDown() override {
    // Stop comes before the join because the reader's wait has no time-out, so the join would
    // block for good. A test that uses the reader's own Start leaves thread_ unjoinable.
    reader_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  qktest::ScopedRoot root_;
  Lines lines_;
  std::atomic<int32_t> activate_{0};
  // Holds a pointer to activate_, which is declared first and therefore outlives it.
  CameraStreamReader reader_{"default", &activate_};
  std::thread thread_;
};

// The first camera is listed whether or not its key exists; opening it is left to the reader.
TEST_F(CameraReaderTest, TheKeyListHoldsTheSecondCameraOnlyWithItsFirstSubKey) {
  EXPECT_EQ(ReadCameraVendorRegistry(), std::vector<std::string>{kSunplus});
  reg::Key k = reg::kNullKey;
  ASSERT_EQ(reg::create_key(reg::kUsers, kDmft, reg::kAllAccess, &k), reg::kSuccess);
  reg::close_key(k);
  EXPECT_EQ(ReadCameraVendorRegistry(), std::vector<std::string>{kSunplus}) << "no sub key yet";
  set_dword(reg::kUsers, std::string(kDmft) + "\\0001", "x", 1);
  // Made after "0001" yet the one listed, so creation order does not decide. The tail below it is
  // appended without that key existing.
  set_dword(reg::kUsers, std::string(kDmft) + "\\0000", "x", 1);
  EXPECT_EQ(ReadCameraVendorRegistry(),
            (std::vector<std::string>{kSunplus, std::string(kDmft) + "\\0000\\Device Parameters\\RtkSaveProperty"}));
}

TEST_F(CameraReaderTest, FollowsStreamUnderTheFirstCameraKey) {
  set_dword(reg::kUsers, kSunplus, "Stream", 1);
  // start() runs read_reg_func directly, bypassing the reader's Start, which would fill an empty
  // list.
  reader_.m_cameraKeys = ReadCameraVendorRegistry();
  start();
  ASSERT_TRUE(wait_line(lines_, "begin RegNotifyChangeKeyValue: m_wfc_activate = 1"));
  // Unlike the wake flag, a Stream value present at the start is taken at once.
  EXPECT_EQ(activate_, 1);
  EXPECT_EQ(lines_.count(std::string("Opened registry [") + kSunplus + "]"), 1u);
  set_dword(reg::kUsers, kSunplus, "Stream", 0);
  ASSERT_TRUE(eventually([&] { return activate_ == 0; }));
  // A value of another type leaves the selection as it is.
  const std::vector<uint8_t> text = reg::wide_bytes("1");
  set_value(reg::kUsers, kSunplus, "Stream", reg::kSz, text.data(), uint32_t(text.size()));
  ASSERT_TRUE(wait_line(lines_, "RegNotifyChangeKeyValue: read m_wfc_activate failed..."));
  EXPECT_EQ(activate_, 0);
  // A failed read must not end the watch: the next valid value is still followed.
  set_dword(reg::kUsers, kSunplus, "Stream", 1);
  ASSERT_TRUE(eventually([&] { return activate_ == 1; }));
}

TEST_F(CameraReaderTest, WithoutTheFirstKeyTheSecondCameraIsFollowed) {
  const std::string second = std::string(kDmft) + "\\0000\\Device Parameters\\RtkSaveProperty";
  set_dword(reg::kUsers, second, "Stream", 0);
  // A value the registry does not hold, so the 0 logged below must come from the reader and not
  // from the starting state.
  activate_ = 7;
  reader_.Start();  // fills the empty list itself
  ASSERT_TRUE(wait_line(lines_, "begin RegNotifyChangeKeyValue: m_wfc_activate = 0"));
  EXPECT_EQ(lines_.count("Opened registry [" + second + "]"), 1u);
  set_dword(reg::kUsers, second, "Stream", 1);
  ASSERT_TRUE(eventually([&] { return activate_ == 1; }));
  const auto t0 = Clock::now();
  reader_.Stop();
  // Its wait has no time-out: only the stop can end it.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(10000));
}

// Covers an empty list and a list whose keys do not exist. A reader that waited anyway would hang
// the join, and the counts of 2 are one line from each pass.
TEST_F(CameraReaderTest, EndsAtOnceWhenNoKeyOpens) {
  for (bool emptyList : {true, false}) {
    SCOPED_TRACE(emptyList);
    CameraStreamReader reader{"default", &activate_};
    if (!emptyList) reader.m_cameraKeys = ReadCameraVendorRegistry();
    std::thread t([&] { read_reg_func(reader); });
    t.join();  // returns by itself
  }
  EXPECT_EQ(lines_.count("read_reg_func begin..."), 2u);
  EXPECT_EQ(lines_.count("read_reg_func, Opened registry key failed."), 2u);
  EXPECT_EQ(activate_, 0);
}

}  // namespace
}  // namespace micfx
