// The capture APO against the running service: QorvakKeeper on a private
// state root, the APO in a folder of its own and the stand-in audio engine
// (qorvak_audiohost --apo) on a simulated machine whose endpoints run it.
#pragma once
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>
#include "audiohost_run.h"
#include "ModelSet.h"
#include "machine_fixture.h"
#include "platform/paths.h"
#include "platform/session.h"
#include "platform/registry.h"
#include "platform/rpc.h"
#include "AudioProcessEngine.h"
#include "LogPrint.h"
#include "WasapiDeviceCapture.h"
#include "rpc_util.h"
#include "run_program.h"
#include "test_env.h"
#include "test_root.h"

namespace micfx::service_test {

namespace fs = std::filesystem;
namespace fx = qktest::machine;
namespace reg = platform::reg;
namespace rpc = micfx::rpc;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kClass = "{0099058B-5D54-4EDF-944D-E8187363997A}";
const std::string kFxList = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14";

inline std::string answer_of(const std::string& request) {
  std::vector<char16_t> buffer(platform::rpc::kMaxUnits);
  if (!platform::rpc::encode_bytes(request, buffer.data(), buffer.size())) return {};
  if (platform::rpc::call(buffer.data(), buffer.size(), 10000) != platform::rpc::kOk) return {};
  return platform::rpc::decode_bytes(buffer.data()).value_or("");
}

class ApoWithService : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QORVAK_RUNTIME_DIR", root_.path() + "/run");
    fs::create_directories(path("bin"));
    fs::create_directories(path("apo"));
    for (const char* f : {"QorvakKeeper", "qorvak_platform.so", "QorvakVoiceId.so"})
      fs::copy_file(qktest::bin_dir() + "/" + f, path("bin/") + f);
    fs::copy_file(QK_MICFX_LIBRARY, path("apo/QorvakMicFx.so"));
    json m = json::parse(fx::fixture_json(usb_monitor_));
    const json ks = json::array({{{"set", "{D849C827-B24B-4C3D-A26E-338F4FF07ED5}"}, {"id", 0}, {"pin", 0}, {"data", "01"}}});
    for (json& e : m["endpoints"]) {
      e["fx_properties"][kFxList] = json::array({kClass});
      e["ks_properties"] = ks;
    }
    m["com_classes"] = {{kClass, path("apo/QorvakMicFx.so")}};
    qktest::write_file(path("machine.json"), m.dump());
    fs::create_directories(platform::native_path("C:\\QorvakTest"));
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", reg::kAllAccess, &k), reg::kSuccess);
    const uint32_t one = 1;
    reg::set_value(k, "EnableLog", reg::kDword, &one, sizeof one);
    reg::close_key(k);
    qktest::write_file(platform::native_path("C:\\Windows\\System32\\QorvakConfig\\QOR_CG_test"),
                       R"({"ui_version": "v7", "angle": 45, "aec_delay_sync": 20, "device": "GPU",)"
                       R"( "supported_functions": {"internal": ["uplink", "speaker_extraction"]}})");
    ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), signal(), 48000));
  }
  void TearDown() override {
    if (keeper_ > 0) {
      ::kill(keeper_, SIGTERM);
      qktest::wait_program(keeper_);
    }
  }

  std::string path(const std::string& name) const { return root_.path() + "/" + name; }
  static std::vector<std::vector<float>> signal() {
    std::vector<std::vector<float>> ch(2, std::vector<float>(4800));
    for (size_t i = 0; i < ch[0].size(); ++i) ch[0][i] = ch[1][i] = float(i % 97) / 100.0f - 0.4f;
    return ch;
  }

  // With the console user logged on, as the service's settings and
  // configuration values belong to a session.
  void start_keeper() {
    passwd* pw = ::getpwuid(::geteuid());
    ASSERT_TRUE(pw);
    platform::make_dirs(platform::user_local_appdata(pw->pw_name));
    qktest::write_file(path("run/console_user"), std::string(pw->pw_name) + "\n");
    keeper_ = qktest::spawn_program(path("bin/QorvakKeeper"), {}, path("keeper.out"), path("keeper.err"));
    ASSERT_GT(keeper_, 0);
    // A ThreadSanitizer build of the service on a loaded machine once took
    // over 20 s to answer.
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && answer_of(R"({"request":"GetUIVersion"})").find("v7") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A sanitizer ends the service at its first report: show it.
    ASSERT_NE(answer_of(R"({"request":"GetUIVersion"})").find("v7"), std::string::npos)
        << "the service answers; its error output:\n"
        << qktest::read_file(path("keeper.err"));
  }

  std::string log_file() const { return platform::native_path("C:/QorvakTest/QorvakMicFx.log"); }

  // The task engine and module host beside the APO, modules from a folder.
  void install_engine(const char* module_dir) {
    for (const char* lib : {"qorvak_voxpipe.so", "qorvak_modhost.so"})
      fs::copy_file(qktest::bin_dir() + "/" + lib, path("apo/") + lib);
    env_.set("QK_LIBRARY_PATH", module_dir);
  }
  // The endpoint's system effects on (Disable_SysFx 0), so its streams run
  // the engine.
  void enable_effects(const std::string& endpoint) {
    json m = json::parse(qktest::read_file(path("machine.json")));
    for (json& e : m["endpoints"])
      if (e["id"] == endpoint) e["fx_properties"]["{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5"] = 0;
    qktest::write_file(path("machine.json"), m.dump());
  }

  // The uplink of the endpoint set to a mode. The service takes a mode for
  // an endpoint once its device monitor has recorded it, which may come
  // after the first answers.
  void set_uplink_shared(const std::string& endpoint) { set_uplink_mode(endpoint, "shared"); }
  void set_uplink_mode(const std::string& endpoint, const std::string& mode) {
    const std::string request = R"({"request":"SetMode","link":"uplink","endpoint":")" + endpoint +
                                R"(","mode":")" + mode + R"("})";
    std::string set = answer_of(request);
    for (const auto end = Clock::now() + std::chrono::seconds(20);
         set.find(R"("status":"OK")") == std::string::npos && Clock::now() < end; set = answer_of(request))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(set.find(R"("status":"OK")"), std::string::npos) << set;
  }

  // One DEFAULT stream of the endpoint under the 88-byte block, the log
  // removed first.
  void run_default(const std::string& endpoint) {
    fs::remove(log_file());
    const int code = qktest::run_program(qktest::bin_dir() + "/qorvak_audiohost",
                                         {"--apo", "--endpoint", endpoint, "--mic", path("in.wav"), "--out",
                                          path("out.wav"), "--fast", "--init", "88", "--mode", "DEFAULT"},
                                         path("host.out"), path("host.err"));
    ASSERT_EQ(code, 0) << qktest::read_file(path("host.err"));
  }

  // One DEFAULT stream of the endpoint through the host; the APO log it wrote.
  std::string run(const std::string& endpoint) {
    fs::remove(log_file());
    fs::remove(path("out.wav"));
    const int code = qktest::run_program(qktest::bin_dir() + "/qorvak_audiohost",
                                         {"--apo", "--endpoint", endpoint, "--mic", path("in.wav"), "--out",
                                          path("out.wav"), "--fast", "--init", "88", "--mode", "DEFAULT"},
                                         path("host.out"), path("host.err"));
    EXPECT_EQ(code, 0) << qktest::read_file(path("host.err"));
    EXPECT_EQ(qktest::read_wav_channels(path("out.wav")), signal()) << "audio passes through";
    return qktest::read_file(log_file());
  }

  // Milliseconds from the first line holding from to the next holding to
  // (the lock's service call and configuration load lie between its first
  // line and "LockForProcess...2").
  static long lock_ms(const std::string& log, const std::string& from, const std::string& to) {
    auto ms_at = [&](size_t at) {
      const size_t line = log.rfind('\n', at) + 1;
      int h = 0, m = 0, s = 0, f = 0;
      std::sscanf(log.c_str() + line + 11, "%d:%d:%d:%d", &h, &m, &s, &f);
      return ((h * 60L + m) * 60L + s) * 1000L + f;
    };
    const size_t a = log.find(from);
    const size_t b = log.find(to, a);
    if (a == std::string::npos || b == std::string::npos) return -1;
    return ms_at(b) - ms_at(a);
  }

  qktest::ScopedRoot root_;
  qktest::ScopedEnv env_;
  pid_t keeper_ = -1;
  bool usb_monitor_ = false;  // the machine has the USB monitor's microphone array too
};

}  // namespace micfx::service_test
