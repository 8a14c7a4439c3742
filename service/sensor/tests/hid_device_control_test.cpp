// The embedded controller's HID link over the simulated machine's HID
// devices, the status values in the registry stand-in and the journal.
#include "HidDeviceControl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "config_fixture.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace {

namespace reg = platform::reg;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kVendor = 0x17EF;
constexpr const char* kPath = "\\\\?\\hid#vid_17ef&pid_f010&col02#7&1#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// A 0x56/0x01 report with two 32-bit words: phi in bits 4..13 of the first,
// theta in bits 0..9 of the second.
std::string motor_report(int phi, int theta, const char* id = "56") {
  const uint32_t first = uint32_t(phi & 0x3FF) << 4;
  const uint32_t second = uint32_t(theta & 0x3FF);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s01%02x%02x%02x%02x%02x%02x%02x%02x", id, first & 0xFF,
                (first >> 8) & 0xFF, (first >> 16) & 0xFF, first >> 24, second & 0xFF,
                (second >> 8) & 0xFF, (second >> 16) & 0xFF, second >> 24);
  return buf;
}
uint64_t motor_value(int phi, int theta) {
  return uint64_t(uint32_t(phi & 0x3FF) << 4) | uint64_t(uint32_t(theta & 0x3FF)) << 32;
}

struct HidDeviceControlTest : cfgtest::ConfigTest {
  void SetUp() override {
    ConfigTest::SetUp();
    install_default(R"({"enable_doa_3d":true,"ec_vendor_id":)" + std::to_string(kVendor) + "}");
  }
  // One HID device besides a keyboard; extra members are added to the
  // controller's entry.
  void controller(const std::string& members, uint32_t vendor = kVendor, uint32_t usage_page = 0xFF) {
    qktest::write_file(
        root.path() + "/machine.json",
        R"({"hid":[{"path":"\\\\?\\hid#vid_046d&pid_c31c#1","vendor_id":"0x046D","product_id":"0xC31C","usage_page":1,"usage":6},)"
        R"({"path":)" + nlohmann::json(kPath).dump() + R"(,"vendor_id":)" +
            std::to_string(vendor) + R"(,"product_id":"F010","usage_page":)" +
            std::to_string(usage_page) + R"(,"usage":0)" + members + "}]}");
  }
  std::string journal() { return qktest::read_file(platform::machine::journal_path()); }
  static uint32_t status_value(const char* name, bool* exists) {
    reg::Key k = reg::kNullKey;
    uint32_t v = 0, size = sizeof v, type = 0;
    *exists = reg::open_key(reg::kLocalMachine, kQorvakStatusKey, reg::kRead, &k) == reg::kSuccess &&
              reg::query_value(k, name, &type, &v, &size) == reg::kSuccess;
    if (k) reg::close_key(k);
    return v;
  }
};

TEST_F(HidDeviceControlTest, WithoutTheControllersDeviceInitFails) {
  struct Case {
    const char* what;
    std::function<void(HidDeviceControlTest&)> machine;
    const char* config;
  } cases[] = {
      {"no HID device at all", [](HidDeviceControlTest&) {}, nullptr},
      {"another vendor", [](HidDeviceControlTest& t) { t.controller("", 0x17EE); }, nullptr},
      {"another usage page", [](HidDeviceControlTest& t) { t.controller("", kVendor, 0xFF00); }, nullptr},
      {"a device that left", [](HidDeviceControlTest& t) { t.controller(R"(,"present":false)"); }, nullptr},
      {"no vendor id configured", [](HidDeviceControlTest& t) { t.controller(""); }, R"({"enable_doa_3d":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove((root.path() + "/machine.json").c_str());
    c.machine(*this);
    if (c.config) {
      install_default(c.config);
      Config::reset_instance();
    }
    CHidDevCtr hid;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(hid.Init());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "device not found\r\n");
    uint64_t info = 42;
    EXPECT_FALSE(hid.ctrl_adaptive_performance(&info));
    EXPECT_EQ(info, 42u);
  }
  EXPECT_EQ(journal().find("hid_output_report"), std::string::npos) << "nothing was sent";
}

TEST_F(HidDeviceControlTest, StatusValuesKeepTheirDataAndMissingOnesAreCreated) {
  reg::Key k = reg::kNullKey;
  ASSERT_EQ(reg::create_key(reg::kLocalMachine, kQorvakStatusKey, reg::kAllAccess, &k), reg::kSuccess);
  const uint32_t theta = 33, wake = 1;
  reg::set_value(k, "Theta", reg::kDword, &theta, sizeof theta);
  reg::set_value(k, "iswake", reg::kDword, &wake, sizeof wake);
  reg::close_key(k);

  EXPECT_EQ(ensure_status_values(), 0u);
  struct Want {
    const char* name;
    uint32_t value;
  } wants[] = {{"Theta", 33}, {"RTTheta", 0}, {"Iswake", 1}, {"EnableRTDOA", 0}};
  for (const Want& w : wants) {
    bool exists = false;
    EXPECT_EQ(status_value(w.name, &exists), w.value) << w.name;
    EXPECT_TRUE(exists) << w.name;
  }
  // Init makes them too, even when it finds no controller.
  reg::delete_tree(reg::kLocalMachine, kQorvakStatusKey);
  CHidDevCtr hid;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(hid.Init());
  ::testing::internal::GetCapturedStdout();
  bool exists = false;
  status_value("EnableRTDOA", &exists);
  EXPECT_TRUE(exists);
  EXPECT_FALSE(logged("Failed to init register"));
}

TEST_F(HidDeviceControlTest, AMotorReportIsWhatTheNextRequestReturns) {
  controller(R"(,"answer":{"report":")" + motor_report(-37, 211) + R"(","delay_ms":0})");
  CHidDevCtr hid;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(hid.Init());
  EXPECT_TRUE(hid.Init()) << "once initialised";
  uint64_t info = 0;
  // The answer is due at once; a loaded machine may still miss the 10 ms
  // wait, and a late answer is then what the next request returns.
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) answered = hid.ctrl_adaptive_performance(&info);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answered);
  EXPECT_EQ(info, motor_value(-37, 211));
  EXPECT_NE(out.find("createfile " + std::string(kPath)), std::string::npos) << out;
  EXPECT_NE(out.find("motor_info:-37 211, buffer[1] = 1\n"), std::string::npos) << out;
  const std::string sent = journal();
  EXPECT_NE(sent.find(R"("op":"hid_output_report")"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("report":"5601)" + std::string(508, '0') + "\""), std::string::npos) << sent;
}

TEST_F(HidDeviceControlTest, OnlyReportsWithTheReportIdCount) {
  // On their own after opening: a motor report, one with another report id
  // carrying other motor data, a link-test report and an unknown one; and
  // the answer to a request.
  controller(R"(,"reports":[{"report":")" + motor_report(5, 6) + R"(","delay_ms":0},)"
             R"({"report":")" + motor_report(100, 200, "57") + R"(","delay_ms":30},)"
             R"({"report":"5607","delay_ms":60},{"report":"56090a0b","delay_ms":90}],)"
             R"("answer":{"report":")" + motor_report(7, 8) + R"(","delay_ms":0})");
  CHidDevCtr hid;
  hid.set_answer_wait_ms(2000);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(hid.Init());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  uint64_t info = 0;
  // The report the controller sent on its own earlier is no answer.
  EXPECT_TRUE(hid.ctrl_adaptive_performance(&info));
  EXPECT_EQ(info, motor_value(7, 8));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("motor_info:5 6, buffer[1] = 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\033[0m\033[1;31mtest i2c to EC ok\n\033[0m"), std::string::npos) << out;
  EXPECT_NE(out.find("unknow data 86 9 10 11\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("motor_info:100"), std::string::npos) << out;
}

// Answers in turn to the output reports: motor information (n, n + 100).
std::string answers_script(int count, int first_delay_ms = 1) {
  std::string list;
  for (int n = 1; n <= count; ++n)
    list += std::string(n > 1 ? "," : "") + R"({"report":")" + motor_report(n, n + 100) +
            R"(","delay_ms":)" + std::to_string(n == 1 ? first_delay_ms : 1) + "}";
  return R"(,"answers":[)" + list + "]";
}

TEST_F(HidDeviceControlTest, RequestsAtOnceEachTakeTheirOwnAnswer) {
  constexpr int kThreads = 8, kPerThread = 10, kAnswers = kThreads * kPerThread;
  controller(answers_script(kAnswers));
  CHidDevCtr hid;
  hid.set_answer_wait_ms(5000);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(hid.Init());
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::atomic<int> unanswered{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        uint64_t info = 0;
        if (hid.ctrl_adaptive_performance(&info))
          got[t].push_back(info);
        else
          ++unanswered;
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(unanswered, 0);
  std::set<uint64_t> answers;
  for (const auto& of_thread : got)
    for (uint64_t info : of_thread) EXPECT_TRUE(answers.insert(info).second) << "an answer taken twice";
  std::set<uint64_t> sent;
  for (int n = 1; n <= kAnswers; ++n) sent.insert(motor_value(n, n + 100));
  EXPECT_EQ(answers, sent);
}

TEST_F(HidDeviceControlTest, ALateAnswerIsDroppedNotTakenByALaterRequest) {
  // The first answer comes 40 ms after its request gave up (a late answer
  // is expected for 100 ms); the later requests, some sent while it is on
  // its way, some after it came, never take it.
  controller(answers_script(40, 90));
  CHidDevCtr hid;
  hid.set_answer_wait_ms(50);
  ::testing::internal::CaptureStdout();
  const bool opened = hid.Init();
  uint64_t info = 0;
  // Only a machine too busy to wake the request in time lets it see its own
  // late answer.
  const bool first = opened && hid.ctrl_adaptive_performance(&info);
  const uint64_t first_info = info;
  std::vector<uint64_t> later;
  for (int i = 0; opened && i < 12; ++i) {
    info = 0;
    if (hid.ctrl_adaptive_performance(&info)) later.push_back(info);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // With time enough, a request is answered.
  hid.set_answer_wait_ms(5000);
  info = 0;
  const bool last = opened && hid.ctrl_adaptive_performance(&info);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(opened);
  if (first) { EXPECT_EQ(first_info, motor_value(1, 101)); }
  for (size_t i = 0; i < later.size(); ++i) EXPECT_NE(later[i], motor_value(1, 101)) << i;
  EXPECT_TRUE(last);
  EXPECT_NE(info, motor_value(1, 101));
}

TEST_F(HidDeviceControlTest, AnObjectDestroyedRightAfterInitReturnsAtOnce) {
  controller("");
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 20; ++i) {
    auto hid = std::make_unique<CHidDevCtr>();
    ASSERT_TRUE(hid->Init());
    const auto start = Clock::now();
    hid.reset();
    // The reader waits without a time-out: only the stop ends it.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(10000)) << i;
  }
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
