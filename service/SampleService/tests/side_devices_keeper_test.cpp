// QorvakKeeper with its side devices switched on in the configuration: the
// camera monitor, the embedded controller's HID link and the hinge sensor
// are made at start and released at stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "log_test_util.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::reg;
using Clock = std::chrono::steady_clock;

constexpr const char* kStatusKey = "SOFTWARE\\WOW6432Node\\QorvakStatus";
constexpr const char* kCameraKey = "S-1-5-19\\Software\\SunplusITCamera\\VID_04F2&PID_B839";

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  return qktest::eventually(done, timeout_ms, 50);
}

struct SideDevicesKeeperTest : svctest::LoggerTest {
  std::string bin;
  std::shared_ptr<platform::proc::Child> keeper;
  std::thread reader;
  std::mutex out_mu;
  std::string out;  // the program's standard output, complete once it ended

  void SetUp() override {
    LoggerTest::SetUp();
    bin = root.path() + "/bin";
    fs::create_directories(bin);
    for (const char* f : {"QorvakKeeper", "qorvak_platform.so", "QorvakVoiceId.so"})
      fs::copy_file(qktest::bin_dir() + "/" + f, bin + "/" + f);
  }
  void TearDown() override {
    if (keeper && !keeper->ended()) {
      keeper->terminate();
      keeper->wait(5000);
    }
    if (reader.joinable()) reader.join();
    LoggerTest::TearDown();
  }
  void start() {
    platform::proc::SpawnOptions opt;
    opt.capture_output = true;
    int fd = -1, error = 0;
    keeper = platform::proc::spawn(bin + "/QorvakKeeper", {bin + "/QorvakKeeper"}, opt, &fd, &error);
    ASSERT_TRUE(keeper) << error;
    reader = std::thread([this, fd] {
      char buf[512];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(out_mu);
        out.append(buf, size_t(n));
      }
      ::close(fd);
    });
  }
  // Milliseconds the stop took, or -1 when the program did not end in 5 s.
  long long stop() {
    const auto start = Clock::now();
    ::kill(keeper->pid(), SIGTERM);
    if (!keeper->wait(5000)) return -1;
    reader.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }
  static void set_dword(reg::Key root, const std::string& key, const std::string& name, uint32_t v) {
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(root, key, reg::kAllAccess, &k), reg::kSuccess);
    reg::set_value(k, name, reg::kDword, &v, sizeof v);
    reg::close_key(k);
  }
  std::string keeper_log() {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(native("C:\\QorvakTest"), ec))
      all += qktest::read_file(e.path().string());
    return all;
  }
  bool logged(const std::string& text) { return keeper_log().find(text) != std::string::npos; }
  // The program writes its lines as it goes: seen while it runs.
  bool printed(const std::string& text) {
    std::lock_guard<std::mutex> lock(out_mu);
    return out.find(text) != std::string::npos;
  }
};

TEST_F(SideDevicesKeeperTest, MakesTheThreeObjectsDropsAFailedControllerAndStopsPromptly) {
  set_dword(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  set_dword(reg::kUsers, kCameraKey, "Stream", 18);
  qktest::write_file(native("C:\\Windows\\System32\\QorvakConfig\\QOR_CG_test"),
                     R"({"enable_doa_3d":true,"hinge_invalid_dual":true,"wfc_cam":true,"wfc_type":0,)"
                     R"("ec_vendor_id":6127})");
  // A hinge sensor, and of HID devices only a keyboard.
  qktest::write_file(root.path() + "/machine.json",
                     R"({"sensors":[{"type":"{0000020B-766D-4333-8262-27E82DD158B1}","angle":120,"accuracy":2}],)"
                     R"("hid":[{"path":"\\\\?\\hid#kbd","vendor_id":"046D","product_id":"C31C","usage_page":1,"usage":6}]})");
  start();
  ASSERT_TRUE(wait_until(
      [&] {
        return logged("begin RegNotifyChangeKeyValue: m_wfc_activate = 1.") &&
               logged("StartSensorThread begin...");
      },
      10000))
      << keeper_log();
  EXPECT_TRUE(logged("Opened registry[" + std::string(kCameraKey) + "]"));
  EXPECT_TRUE(logged("Init sensor succ..."));
  for (const char* name : {"Theta", "RTTheta", "Iswake", "EnableRTDOA"}) {
    reg::Key k = reg::kNullKey;
    uint32_t v = 1, size = sizeof v, type = 0;
    ASSERT_EQ(reg::open_key(reg::kLocalMachine, kStatusKey, reg::kRead, &k), reg::kSuccess);
    EXPECT_EQ(reg::query_value(k, name, &type, &v, &size), reg::kSuccess) << name;
    EXPECT_EQ(v, 0u) << name;
    reg::close_key(k);
  }

  const long long ms = stop();
  ASSERT_GE(ms, 0) << "the service did not stop";
  EXPECT_LT(ms, 3000);
  EXPECT_EQ(keeper->exit_status(), 0);
  EXPECT_NE(out.find("device not found\r\n"), std::string::npos) << out;
  const std::string log = keeper_log();
  for (const char* line : {"StartSensorThread exit...", "~CHingeSensorObj end..."})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(SideDevicesKeeperTest, AWorkingControllerIsKeptAndItsReaderEndsAtStop) {
  set_dword(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  qktest::write_file(native("C:\\Windows\\System32\\QorvakConfig\\QOR_CG_test"),
                     R"({"enable_doa_3d":true,"ec_vendor_id":6127})");
  qktest::write_file(root.path() + "/machine.json",
                     R"({"hid":[{"path":"\\\\?\\hid#vid_17ef&pid_f010&col02","vendor_id":"17EF","product_id":"F010",)"
                     R"("usage_page":255,"usage":0,"reports":[{"report":"5607","delay_ms":0}]}]})");
  start();
  ASSERT_TRUE(wait_until([&] { return logged("parent process OnStart successfully"); }, 10000));
  // The reader has taken the controller's own report.
  ASSERT_TRUE(wait_until([&] { return printed("test i2c to EC ok"); }, 10000)) << "the controller's report";
  const long long ms = stop();
  ASSERT_GE(ms, 0) << "the service did not stop";
  EXPECT_LT(ms, 3000);
  EXPECT_EQ(keeper->exit_status(), 0);
  EXPECT_NE(out.find("createfile \\\\?\\hid#vid_17ef&pid_f010&col02\n"), std::string::npos) << out;
  EXPECT_NE(out.find("test i2c to EC ok"), std::string::npos) << out;
  EXPECT_EQ(out.find("device not found"), std::string::npos) << out;
}

}  // namespace
