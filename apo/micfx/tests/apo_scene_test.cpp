// Scenes of the stand-in audio engine (qorvak_audiohost --apo-scene) with
// the capture APO and its task engine in a folder of their own: which of
// several streams leads and how its level reaches the running service, the
// effects and endpoint notifications, and the camera's photo record written
// by a stand-in in this test.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audiohost_run.h"
#include "machine_fixture.h"
#include "platform/ipc.h"
#include "platform/paths.h"
#include "platform/session.h"
#include "platform/registry.h"
#include "platform/rpc.h"
#include "run_program.h"
#include "test_env.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
namespace fx = qktest::machine;
namespace reg = platform::reg;
namespace ipc = platform::ipc;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kClass = "{0099058B-5D54-4EDF-944D-E8187363997A}";
const std::string kFxList = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14";
const std::string kAec = "{6F64ADBE-8211-11E2-8C70-2C27D7F001FA}";
constexpr double kPi = 3.14159265358979323846;

// Stereo 48 kHz: a full-scale 1 kHz sine on channel 0 (or silence), a
// constant on channel 1 that the meter must not measure.
std::vector<std::vector<float>> stereo(double seconds, bool sine) {
  std::vector<std::vector<float>> ch(2, std::vector<float>(size_t(seconds * 48000)));
  for (size_t i = 0; i < ch[0].size(); ++i) {
    ch[0][i] = sine ? float(std::sin(2 * kPi * 1000.0 * double(i) / 48000.0)) : 0.0f;
    ch[1][i] = 0.5f;
  }
  return ch;
}

std::string answer_of(const std::string& request) {
  std::vector<char16_t> buffer(platform::rpc::kMaxUnits);
  if (!platform::rpc::encode_bytes(request, buffer.data(), buffer.size())) return {};
  if (platform::rpc::call(buffer.data(), buffer.size(), 10000) != platform::rpc::kOk) return {};
  return platform::rpc::decode_bytes(buffer.data()).value_or("");
}

// "RMSLevel" under the service's status key, as the float it carries.
std::optional<float> rms_level() {
  reg::Key k = reg::kNullKey;
  if (reg::open_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\QorvakStatus", reg::kRead, &k) != reg::kSuccess)
    return std::nullopt;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  const bool has = reg::get_value(k, "RMSLevel", &type, &data) == reg::kSuccess;
  reg::close_key(k);
  if (!has || type != reg::kDword || data.size() != 4) return std::nullopt;
  float v;
  std::memcpy(&v, data.data(), 4);
  return v;
}

class MicFxScene : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QORVAK_RUNTIME_DIR", root_.path() + "/run");
    env_.set("QK_LIBRARY_PATH", QK_MICFX_PASS_DIR);
    fs::create_directories(path("bin"));
    fs::create_directories(path("apo"));
    for (const char* f : {"QorvakKeeper", "qorvak_platform.so", "QorvakVoiceId.so"})
      fs::copy_file(qktest::bin_dir() + "/" + f, path("bin/") + f);
    // Copies: the APO finds its task engine beside its own resolved file.
    fs::copy_file(QK_MICFX_LIBRARY, path("apo/QorvakMicFx.so"));
    fs::copy_file(QK_VOXPIPE_LIBRARY, path("apo/qorvak_voxpipe.so"));
    fs::copy_file(QK_MODHOST_LIBRARY, path("apo/qorvak_modhost.so"));
    machine_ = json::parse(fx::fixture_json());
    const json ks = json::array({{{"set", "{D849C827-B24B-4C3D-A26E-338F4FF07ED5}"}, {"id", 0}, {"pin", 0}, {"data", "01"}}});
    for (json& e : machine_["endpoints"]) {
      e["fx_properties"][kFxList] = json::array({kClass});
      e["ks_properties"] = ks;
      if (e["id"] == fx::kHdmiOut) {
        e["wav"] = path("render.wav");
        e["volume"] = {{"level_db", -6.0}, {"min_db", -96.0}, {"max_db", 0.0}};
      }
      if (e["id"] == fx::kMicArray) e["volume"] = {{"level_db", -10.0}, {"min_db", -96.0}, {"max_db", 0.0}};
    }
    machine_["com_classes"] = {{kClass, path("apo/QorvakMicFx.so")}};
    writeMachine();
    fs::create_directories(platform::native_path("C:\\QorvakTest"));
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", reg::kAllAccess, &k), reg::kSuccess);
    const uint32_t one = 1;
    reg::set_value(k, "EnableLog", reg::kDword, &one, sizeof one);
    reg::close_key(k);
    ASSERT_TRUE(qktest::write_wav_channels(path("render.wav"), stereo(3, false), 48000));
    ASSERT_TRUE(qktest::write_wav_channels(path("sine.wav"), stereo(3, true), 48000));
    ASSERT_TRUE(qktest::write_wav_channels(path("sine_short.wav"), stereo(1.5, true), 48000));
    ASSERT_TRUE(qktest::write_wav_channels(path("silence.wav"), stereo(3, false), 48000));
    ASSERT_TRUE(qktest::write_wav_channels(path("silence_short.wav"), stereo(1, false), 48000));
    // The first stream of a real-time scene outlasts the later one by
    // seconds, so it is still running when that one unlocks even when the
    // later lock is slow (sanitizers, a loaded machine).
    ASSERT_TRUE(qktest::write_wav_channels(path("silence_long.wav"), stereo(5, false), 48000));
    ASSERT_TRUE(qktest::write_wav_channels(path("sine_long.wav"), stereo(5, true), 48000));
  }
  void TearDown() override {
    if (keeper_ > 0) {
      ::kill(keeper_, SIGTERM);
      qktest::wait_program(keeper_);
    }
  }

  std::string path(const std::string& name) const { return root_.path() + "/" + name; }
  void writeMachine() { qktest::write_file(path("machine.json"), machine_.dump()); }
  void writeConfig(const json& c) {
    json all = c;
    all["ui_version"] = "v7";
    qktest::write_file(platform::native_path("C:\\Windows\\System32\\QorvakConfig\\QOR_CG_test"), all.dump());
  }
  static std::string log() { return qktest::read_file(platform::native_path("C:/QorvakTest/QorvakMicFx.log")); }

  void start_keeper() {
    passwd* pw = ::getpwuid(::geteuid());
    ASSERT_TRUE(pw);
    platform::make_dirs(platform::user_local_appdata(pw->pw_name));
    qktest::write_file(path("run/console_user"), std::string(pw->pw_name) + "\n");
    keeper_ = qktest::spawn_program(path("bin/QorvakKeeper"), {}, path("keeper.out"), path("keeper.err"));
    ASSERT_GT(keeper_, 0);
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end && answer_of(R"({"request":"GetUIVersion"})").find("v7") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(answer_of(R"({"request":"GetUIVersion"})").find("v7"), std::string::npos) << "the service answers";
  }

  // Starts the scene; the host's exit code comes from finish().
  void start(const json& scene) {
    fs::remove(platform::native_path("C:/QorvakTest/QorvakMicFx.log"));
    qktest::write_file(path("scene.json"), scene.dump());
    host_ = qktest::spawn_program(qktest::bin_dir() + "/qorvak_audiohost", {"--apo-scene", path("scene.json")},
                                  path("host.out"), path("host.err"));
    ASSERT_GT(host_, 0);
  }
  int finish() { return qktest::wait_program(host_); }
  int run(const json& scene) {
    start(scene);
    return finish();
  }
  std::string err() const { return qktest::read_file(path("host.err")); }

  static json stream(const std::string& endpoint, const std::string& mic, const std::string& out, int start_ms = 0,
                     int init = 88, const char* mode = "DEFAULT") {
    return {{"endpoint", endpoint}, {"mode", mode}, {"init", init}, {"mic", mic}, {"out", out}, {"start", start_ms}};
  }

  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  qktest::ScopedRoot root_;
  qktest::ScopedEnv env_;
  json machine_;
  pid_t keeper_ = -1;
  pid_t host_ = -1;
};

// The later stream leads; with light_ctr its meter reports its own
// microphone, and the promoted stream takes over at its unlock.
TEST_F(MicFxScene, TheLatestDefaultStreamLeadsAndItsLevelReachesTheService) {
  writeConfig({{"light_ctr", true}});
  start_keeper();
  // In real time: the streams keep step with one clock.
  const json scene = {{"fast", false},
                      {"streams", json::array({stream(fx::kMicArray, "silence_long.wav", "out0.wav"),
                                               stream(fx::kMicArray, "sine_short.wav", "out1.wav", 1000)})}};
  start(scene);
  // While the second leads (1 s to 2.5 s): a few reports after it took over.
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end && count(log(), "change to master\r") < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::optional<float> led = rms_level();
  ASSERT_EQ(finish(), 0) << err();
  ASSERT_TRUE(led);
  EXPECT_NEAR(*led, -3.01f, 0.05f) << "the sine of the leader";
  const auto last = rms_level();
  ASSERT_TRUE(last);
  EXPECT_FLOAT_EQ(*last, -100.0f) << "the promoted stream's silence";
  const std::string text = log();
  EXPECT_GE(count(text, "] change to master\r"), 3u) << "first, second, promoted first";
  EXPECT_GE(count(text, "] change to slavery\r"), 2u);
  const size_t slave = text.find("change to slavery\r");
  ASSERT_NE(slave, std::string::npos);
  EXPECT_NE(text.find("change to master\r", slave), std::string::npos) << "the second leads after the first steps down";
  // The second leads through all its 150 buffers: a value every 10. The
  // first leads until the second's lock is done and again after its unlock,
  // at least 150 buffers on the wall clock.
  const size_t reports = count(text, "[CLightEffectCtr] RMS level = ");
  const size_t sine = count(text, "[CLightEffectCtr] RMS level = -3.01");
  const size_t silence = count(text, "[CLightEffectCtr] RMS level = -100.0000");
  EXPECT_EQ(sine, 15u);
  EXPECT_EQ(reports, sine + silence);
  EXPECT_GE(silence, 14u);
}

TEST_F(MicFxScene, WithoutLightCtrNoMeterRunsUntilTheLeaderUnlocks) {
  writeConfig(json::object());
  start_keeper();
  const json scene = {{"fast", false},
                      {"streams", json::array({stream(fx::kMicArray, "sine_long.wav", "out0.wav"),
                                               stream(fx::kMicArray, "silence_short.wav", "out1.wav", 1000),
                                               // Another microphone never leads over the default one.
                                               stream(fx::kUsbByProperty, "silence_short.wav", "out2.wav", 1500)})}};
  ASSERT_EQ(run(scene), 0) << err();
  const std::string text = log();
  const size_t erased = text.find("erase APO [");
  ASSERT_NE(erased, std::string::npos) << text.substr(0, 3000);
  const size_t first_report = text.find("[CLightEffectCtr] RMS level = ");
  ASSERT_NE(first_report, std::string::npos);
  EXPECT_GT(first_report, erased) << "the first meter runs once the leader unlocked";
  const size_t reports = count(text, "[CLightEffectCtr] RMS level = ");
  EXPECT_GE(reports, 8u);
  EXPECT_EQ(reports, count(text, "[CLightEffectCtr] RMS level = -3.01"));
  const auto last = rms_level();
  ASSERT_TRUE(last);
  EXPECT_NEAR(*last, -3.01f, 0.05f);
}

// Under the 80-byte block the reference volume is registered only once the
// host added the auxiliary input: a muted render endpoint then reaches the
// APO while its engine runs. The capture volume reaches the engine, whose
// gain follows it with fake_gain.
TEST_F(MicFxScene, EightyByteNotificationsFollowTheRegisteredDescriptors) {
  writeConfig({{"fake_gain", true}});
  for (const bool render : {true, false}) {
    SCOPED_TRACE(render ? "with a default render endpoint" : "without");
    if (!render) {
      machine_["defaults"].erase("render");
      writeMachine();
    }
    const json scene = {
        {"fast", true},
        {"streams", json::array({stream(fx::kMicArray, "sine.wav", "out0.wav", 0, 80)})},
        {"events", json::array({{{"at", 300}, {"type", "volume"}, {"endpoint", fx::kMicArray}, {"db", -20.0}},
                                {{"at", 600}, {"type", "mute"}, {"endpoint", fx::kHdmiOut}, {"mute", true}},
                                {{"at", 900}, {"type", "effect"}, {"id", kAec}, {"state", 0}},
                                {{"at", 1200}, {"type", "effect"}, {"id", kAec}, {"state", 0}}})}};
    ASSERT_EQ(run(scene), 0) << err();
    const std::string text = log();
    // The log's %f without a precision prints the whole part.
    EXPECT_NE(text.find("captureMasterLevelDB = -20,capture_master_level_scalar_ = 0\r"), std::string::npos)
        << text.substr(0, 2000);
    EXPECT_EQ(count(text, "reset renderMasterLevelScalar to 0"), render ? 1u : 0u);
    EXPECT_EQ(count(text, "renderMasterLevelScalar = ["), render ? 1u : 0u);
    EXPECT_EQ(count(err(), "the effects changed; lists asked again"), 1u) << err();
    // No level before the first notification (0 dB), -20 dB after it.
    const auto out = qktest::read_wav_channels(path("out0.wav"));
    ASSERT_EQ(out.size(), 2u);
    const auto rms = [&](double from, double to) {
      double e = 0;
      const size_t a = size_t(from * 48000), b = size_t(to * 48000);
      for (size_t i = a; i < b; ++i) e += double(out[0][i]) * out[0][i];
      return std::sqrt(e / double(b - a));
    };
    EXPECT_NEAR(rms(1.0, 2.5) / rms(0.1, 0.25), 0.1, 0.01);
  }
}

TEST_F(MicFxScene, EightyEightByteDefaultDeviceChanges) {
  writeConfig(json::object());
  const json scene = {
      {"fast", true},
      {"streams", json::array({stream(fx::kMicArray, "silence.wav", "out0.wav")})},
      {"events", json::array({{{"at", 300}, {"type", "default"}, {"endpoint", fx::kJackHeadset}, {"flow", "capture"},
                                {"role", "multimedia"}},
                               {{"at", 600}, {"type", "default"}, {"endpoint", fx::kBtHeadset}, {"flow", "capture"},
                                {"role", "console"}},
                               {{"at", 900}, {"type", "default"}, {"endpoint", fx::kNamedLikeBoth}, {"flow", "render"},
                                {"role", "multimedia"}}})}};
  ASSERT_EQ(run(scene), 0) << err();
  const std::string text = log();
  EXPECT_EQ(count(text, "] OnDefaultDeviceChanged\r"), 3u) << text.substr(0, 2000);
  EXPECT_EQ(count(text, "OnDefaultDeviceChanged g_pwstrDefaultDeviceId_apo = "), 1u);
  EXPECT_NE(text.find("OnDefaultDeviceChanged g_pwstrDefaultDeviceId_apo = " + fx::kJackHeadset + "\r"),
            std::string::npos);
}

// The camera stand-in: the record and its mutex made by this test, a frame
// every 5 ms with status 1, or nothing; or a mapping a page short.
TEST_F(MicFxScene, PhotosFromTheCameraStandIn) {
  writeConfig({{"enable_take_photo", true}, {"photo_interval", 4}});
  enum class Camera { Writing, Absent, TooSmall, Holding };
  const struct {
    const char* name;
    Camera camera;
  } cases[] = {{"writing", Camera::Writing}, {"absent", Camera::Absent}, {"too small", Camera::TooSmall},
               {"holding the mutex", Camera::Holding}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ipc::SharedMemory> memory;
    std::unique_ptr<ipc::Mutex> mutex = ipc::Mutex::create_named("Global\\QorvakPhotoMutex", true);
    ASSERT_TRUE(mutex);
    if (c.camera != Camera::Absent) {
      memory = ipc::SharedMemory::create_named("Global\\QorvakPhotoFrame", c.camera == Camera::TooSmall ? 49164 - 4096 : 49164,
                                               true);
      ASSERT_TRUE(memory);
    }
    std::atomic<bool> stop{false};
    std::thread camera([&] {
      uint32_t index = 0;
      if (c.camera == Camera::Holding) {
        const int32_t one = 1;
        std::memcpy(memory->data(), &one, 4);
        // Held through the whole stream, as a stuck camera program would.
        mutex->wait(ipc::kInfinite);
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        mutex->release();
        return;
      }
      while (!stop && c.camera == Camera::Writing) {
        mutex->wait(ipc::kInfinite);
        auto* r = static_cast<uint8_t*>(memory->data());
        const int32_t one = 1;
        ++index;
        std::memcpy(r, &one, 4);
        std::memcpy(r + 8, &index, 4);
        mutex->release();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const json scene = {{"fast", false},
                        {"streams", json::array({stream(fx::kMicArray, "silence_short.wav", "out0.wav")})}};
    const int code = run(scene);
    stop = true;
    camera.join();
    ASSERT_EQ(code, 0) << err();
    const std::string text = log();
    switch (c.camera) {
      case Camera::Writing:
        EXPECT_NE(text.find("initialize CSharedMemoryMgr success "), std::string::npos);
        EXPECT_GE(count(text, " apoprocess SetCameraUseStatus 1\r"), 20u) << "100 buffers, every 4th";
        break;
      case Camera::Absent:
        EXPECT_NE(text.find("initialize CSharedMemoryMgr success "), std::string::npos);
        EXPECT_GE(count(text, " apoprocess SetCameraUseStatus 0\r"), 20u);
        EXPECT_EQ(count(text, " apoprocess SetCameraUseStatus 1\r"), 0u);
        break;
      case Camera::TooSmall:
        EXPECT_NE(text.find("can not initialize CSharedMemoryMgr 6\r"), std::string::npos);
        EXPECT_EQ(count(text, " apoprocess SetCameraUseStatus"), 0u);
        break;
      case Camera::Holding: {
        EXPECT_NE(text.find("no photo taken"), std::string::npos);
        EXPECT_GE(count(text, "refresh skipped"), 20u);
        EXPECT_EQ(count(text, " apoprocess SetCameraUseStatus"), 0u);
        // The refresh waits 2 ms at most; the bound leaves room for a
        // loaded machine under the sanitizers.
        const std::regex took(R"(APOProcess one frame time: \[(\d+)\] ms)");
        int worst = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), took), end; it != end; ++it)
          worst = std::max(worst, std::stoi((*it)[1]));
        EXPECT_LT(worst, 50);
        break;
      }
    }
    EXPECT_EQ(qktest::read_wav_channels(path("out0.wav")).size(), 2u);
    if (memory) memory->remove_name();
    else if (auto made = ipc::SharedMemory::open_named("Global\\QorvakPhotoFrame", 1)) made->remove_name();
  }
}

}  // namespace
