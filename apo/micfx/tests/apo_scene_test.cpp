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
#include <future>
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
  void TearDown() override { stop_keeper(); }

  std::string path(const std::string& name) const { return root_.path() + "/" + name; }
  void writeMachine() { qktest::write_file(path("machine.json"), machine_.dump()); }
  void writeConfig(const json& c) {
    json all = c;
    if (!all.contains("ui_version")) all["ui_version"] = "v7";
    ui_version_ = all["ui_version"];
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
    // A sanitizer build of the service on a loaded machine has taken over
    // 20 s to answer.
    const auto end = Clock::now() + std::chrono::seconds(60);
    const std::string version = "\"" + ui_version_ + "\"";
    while (Clock::now() < end && answer_of(R"({"request":"GetUIVersion"})").find(version) == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A sanitizer ends the service at its first report: show it.
    ASSERT_NE(answer_of(R"({"request":"GetUIVersion"})").find(version), std::string::npos)
        << "the service answers; its error output:\n"
        << qktest::read_file(path("keeper.err"));
  }
  void stop_keeper() {
    if (keeper_ <= 0) return;
    ::kill(keeper_, SIGTERM);
    qktest::wait_program(keeper_);
    keeper_ = -1;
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
  // Waits until the APO's log holds part n times; a stream of the scene
  // holds at a pause meanwhile, so only a slow machine takes long (at most
  // a minute: the host's own wait at a pause).
  static bool waitLog(const std::string& part, size_t n = 1) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (count(log(), part) < n && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return count(log(), part) >= n;
  }
  // Lets the stream held at the pause on file go on.
  void release(const std::string& file) { qktest::write_file(path(file), ""); }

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
  std::string ui_version_ = "v7";
  pid_t keeper_ = -1;
  pid_t host_ = -1;
};

// The later stream leads; with light_ctr its meter reports its own
// microphone, and the promoted stream takes over at its unlock. The leader
// holds near its end until the test has read the level the service got,
// and the first stream holds until the leader has unlocked, so that what
// is checked does not hang on how fast the machine runs the streams.
TEST_F(MicFxScene, TheLatestDefaultStreamLeadsAndItsLevelReachesTheService) {
  writeConfig({{"light_ctr", true}});
  ASSERT_NO_FATAL_FAILURE(start_keeper());
  // In real time: the streams keep step with one clock.
  const json scene = {{"fast", false},
                      {"streams", json::array({stream(fx::kMicArray, "silence_long.wav", "out0.wav"),
                                               stream(fx::kMicArray, "sine_short.wav", "out1.wav", 1000)})},
                      {"events", json::array({{{"at", 2400}, {"type", "pause"}, {"stream", 1}, {"file", "read"}},
                                              {{"at", 3500}, {"type", "pause"}, {"stream", 0}, {"file", "promoted"}}})}};
  start(scene);
  // The second leads from its lock; by its 140th buffer its meter has
  // reported the sine, which stays the service's value while it holds.
  std::optional<float> led;
  for (const auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end && !(led && *led > -50.0f);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    led = rms_level();
  }
  release("read");
  ASSERT_TRUE(waitLog("now apo numbers:[1]")) << "the leader unlocks; the host:\n" << err();
  release("promoted");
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
  // first leads before the second's lock and for its last 150 buffers
  // after the second's unlock.
  const size_t reports = count(text, "[CLightEffectCtr] RMS level = ");
  const size_t sine = count(text, "[CLightEffectCtr] RMS level = -3.01");
  const size_t silence = count(text, "[CLightEffectCtr] RMS level = -100.0000");
  EXPECT_EQ(sine, 15u);
  EXPECT_EQ(reports, sine + silence);
  EXPECT_GE(silence, 14u);
}

// The sine stream holds at 3 s until the later default stream has
// unlocked, so that it is promoted with 2 s left whatever the machine's
// pace.
TEST_F(MicFxScene, WithoutLightCtrNoMeterRunsUntilTheLeaderUnlocks) {
  writeConfig(json::object());
  ASSERT_NO_FATAL_FAILURE(start_keeper());
  const json scene = {{"fast", false},
                      {"streams", json::array({stream(fx::kMicArray, "sine_long.wav", "out0.wav"),
                                               stream(fx::kMicArray, "silence_short.wav", "out1.wav", 1000),
                                               // Another microphone never leads over the default one.
                                               stream(fx::kUsbByProperty, "silence_short.wav", "out2.wav", 1500)})},
                      {"events", json::array({{{"at", 3000}, {"type", "pause"}, {"stream", 0}, {"file", "unlocked"}}})}};
  start(scene);
  // The list holds the sine stream alone once the leader has gone.
  ASSERT_TRUE(waitLog("now apo numbers:[1]")) << "the leader unlocks; the host:\n" << err();
  release("unlocked");
  ASSERT_EQ(finish(), 0) << err();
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
    // Set once the stand-in holds the mutex or has written its first frame.
    std::promise<void> ready;
    std::thread camera([&] {
      uint32_t index = 0;
      if (c.camera == Camera::Holding) {
        const int32_t one = 1;
        std::memcpy(memory->data(), &one, 4);
        // Held through the whole stream, as a stuck camera program would,
        // until the test ends the hold once the host has ended. A refresh
        // that waits without end is let go after two minutes, so that it
        // fails the checks instead of hanging the test.
        mutex->wait(ipc::kInfinite);
        ready.set_value();
        for (const auto end = Clock::now() + std::chrono::minutes(2); !stop && Clock::now() < end;)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        mutex->release();
        return;
      }
      if (c.camera != Camera::Writing) ready.set_value();
      while (!stop && c.camera == Camera::Writing) {
        mutex->wait(ipc::kInfinite);
        auto* r = static_cast<uint8_t*>(memory->data());
        const int32_t one = 1;
        ++index;
        std::memcpy(r, &one, 4);
        std::memcpy(r + 8, &index, 4);
        mutex->release();
        if (index == 1) ready.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const json scene = {{"fast", false},
                        {"streams", json::array({stream(fx::kMicArray, "silence_short.wav", "out0.wav")})}};
    // The stream starts only once the stand-in has done so, however late its
    // thread runs.
    ready.get_future().wait();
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
        // The mutex was held until the host ended: every refresh gave up
        // after its wait of 2 ms (and said so), none took the mutex and
        // none waited on for it.
        EXPECT_EQ(count(text, " apoprocess photo mutex busy for 2 ms, refresh skipped\r"),
                  count(text, "refresh skipped"));
        break;
      }
    }
    EXPECT_EQ(qktest::read_wav_channels(path("out0.wav")).size(), 2u);
    if (memory) memory->remove_name();
    else if (auto made = ipc::SharedMemory::open_named("Global\\QorvakPhotoFrame", 1)) made->remove_name();
  }
}

}  // namespace

namespace {

// ---- RAW streams ----

// Noise, so that a delayed copy of the input cannot match it by chance.
std::vector<std::vector<float>> noise(double seconds, uint32_t seed) {
  std::vector<std::vector<float>> ch(2, std::vector<float>(size_t(seconds * 48000)));
  uint32_t x = seed;
  for (auto& c : ch)
    for (float& v : c) {
      x = x * 1664525u + 1013904223u;
      v = float(int32_t(x >> 8) - (1 << 23)) / float(1 << 26);
    }
  return ch;
}

// Per 10 ms buffer: whether the output is the input times factor, with no
// delay.
std::vector<bool> gained_buffers(const std::vector<std::vector<float>>& in, const std::vector<std::vector<float>>& out,
                                 float factor) {
  std::vector<bool> gained;
  if (out.size() != in.size() || out[0].size() != in[0].size()) return gained;
  for (size_t b = 0; (b + 1) * 480 <= in[0].size(); ++b) {
    bool same = true;
    for (size_t c = 0; c < in.size() && same; ++c)
      for (size_t i = b * 480; i < (b + 1) * 480 && same; ++i)
        same = std::fabs(out[c][i] - in[c][i] * factor) <= 1e-6f;
    gained.push_back(same);
  }
  return gained;
}

// What the inner default engine of a RAW stream logs for each buffer it
// hands to its pipeline.
constexpr const char* kPipelineBuffer = "[raw] AsyncReadOutput: this APO is default device,Sync write data";

// The RAW switch the raw engine reported, one per near write.
std::vector<int> raw_switch(const std::string& log) {
  std::vector<int> flags;
  const std::string lead = "[raw] UpdataMode: Query raw enable: [";
  for (size_t at = log.find(lead); at != std::string::npos; at = log.find(lead, at + 1))
    flags.push_back(log[at + lead.size()] - '0');
  return flags;
}

// The service's request lines (its log at C:\QorvakTest, beside the APO's).
std::string service_requests() {
  std::string lines;
  for (const auto& e : fs::directory_iterator(platform::native_path("C:/QorvakTest"))) {
    const std::string name = e.path().filename().string();
    if (name.size() < 4 || name.substr(name.size() - 4) != ".log" || name == "QorvakMicFx.log" ||
        name == "HowlingDetect.log")
      continue;
    const std::string text = qktest::read_file(e.path().string());
    for (size_t at = text.find("RpcRequest {"); at != std::string::npos; at = text.find("RpcRequest {", at + 1))
      lines += text.substr(at, text.find('\n', at) - at) + "\n";
  }
  return lines;
}

class MicFxRawScene : public MicFxScene {
 protected:
  void SetUp() override {
    MicFxScene::SetUp();
    for (json& e : machine_["endpoints"])
      if (std::string(e["id"]).rfind("{0.0.1.", 0) == 0)
        e["volume"] = {{"level_db", 0.0}, {"min_db", -96.0}, {"max_db", 0.0}};
    // The array's effects on, so that its streams are enhanced.
    for (json& e : machine_["endpoints"])
      if (e["id"] == fx::kMicArray) e["fx_properties"]["{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5"] = 0;
    writeMachine();
    in_ = noise(6, 77);
    ASSERT_TRUE(qktest::write_wav_channels(path("noise.wav"), in_, 48000));
  }
  // A request to the service, answered "OK". The service takes requests
  // for an endpoint once its device monitor has recorded it, which may come
  // after the first answers.
  void ask(const json& request) {
    std::string answer = answer_of(request.dump());
    for (const auto end = Clock::now() + std::chrono::seconds(20);
         answer.find(R"("status":"OK")") == std::string::npos && Clock::now() < end; answer = answer_of(request.dump()))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(answer.find(R"("status":"OK")"), std::string::npos) << request.dump() << " " << answer;
  }
  // The configuration under which a default engine runs the traditional
  // shared chain, whose task delays the audio: the array's uplink mode
  // "shared", a non-AI algorithm, the traditional mask and its model.
  static json processing_config() {
    return {{"default_gain", 6},
            {"algroithm_type", "DSP"},
            {"multi_instance", true},
            {"mask_value_trad", 0.5},
            {"supported_functions", {{"internal", json::array({"uplink"})}}}};
  }
  void start_processing_keeper(json config = processing_config()) {
    writeConfig(config);
    qktest::write_file(platform::native_path("C:\\Windows\\System32\\QorvakConfig\\QOR_NS_S1M_C.raw"), "");
    ASSERT_NO_FATAL_FAILURE(start_keeper());
    ASSERT_NO_FATAL_FAILURE(
        ask({{"request", "SetMode"}, {"link", "uplink"}, {"endpoint", fx::kMicArray}, {"mode", "shared"}}));
  }
  void raw_effect(const std::string& endpoint, bool on) {
    ask({{"request", "EnableUpLinkRawmodeEffect"}, {"endpoint", endpoint}, {"raw_mode", on}});
  }
  // Waits for the n-th pause of the scene.
  void wait_paused(size_t n) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && count(err(), "paused at") < n)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(count(err(), "paused at"), n) << err();
  }
  std::vector<std::vector<float>> out(const char* name = "out0.wav") { return qktest::read_wav_channels(path(name)); }

  std::vector<std::vector<float>> in_;
};

// Pass-through RAW streams under the 80-byte block carry the microphone
// gain of the endpoint's connection type, and nothing else: no latency, no
// query that finds RAW processing on.
TEST_F(MicFxRawScene, PassThroughCarriesTheEndpointGain) {
  const json gains = {{"default_gain", 6}, {"usb_gain", 3}, {"headset_gain", 2}};
  writeConfig(gains);
  ASSERT_NO_FATAL_FAILURE(start_keeper());
  // c = 1.5 from the map's ranges.
  const json map = {{"src_def", 0}, {"src_max", 1}, {"dst_def", 0}, {"dst_max", 1.5}};
  const struct {
    const char* name;
    std::string endpoint;
    json config;
    float gain_db;
  } cases[] = {
      {"internal", fx::kMicArray, gains, 6.0f},
      {"internal with fake_gain and gain_map", fx::kMicArray,
       {{"default_gain", 6}, {"fake_gain", true}, {"gain_map", map}}, 6.0f + 1.5f * -10.0f},
      {"internal with gain_map", fx::kMicArray, {{"default_gain", 6}, {"gain_map", map}}, 6.0f + 0.5f * -10.0f},
      {"bluetooth", fx::kBtHeadset, gains, 0.0f},
      {"usb", fx::kUsbByProperty, gains, 3.0f},
      {"3.5 mm with rtk_gain", fx::kJackHeadset,
       {{"default_gain", 6}, {"headset_gain", 2}, {"rtk_gain", true}, {"fake_gain", true}}, 2.0f - 10.0f},
  };
  ASSERT_TRUE(qktest::write_wav_channels(path("short.wav"), noise(1, 5), 48000));
  const auto in = qktest::read_wav_channels(path("short.wav"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.config);
    // The capture level the engine is given comes with the volume
    // notification: 0 dB moved to -10 dB before the first buffer.
    writeMachine();
    ASSERT_EQ(run({{"fast", true},
                   {"streams", json::array({stream(c.endpoint, "short.wav", "out0.wav", 0, 80, "RAW")})},
                   {"events", json::array({{{"at", 0}, {"type", "volume"}, {"endpoint", c.endpoint}, {"db", -10.0}}})}}),
              0)
        << err();
    const std::string text = log();
    EXPECT_NE(text.find("LoadEngine: AUDIO_SIGNALPROCESSINGMODE_RAW"), std::string::npos) << text.substr(0, 3000);
    EXPECT_EQ(raw_switch(text), std::vector<int>(100, 0));
    const std::vector<bool> gained = gained_buffers(in, out(), std::pow(10.0f, c.gain_db / 20.0f));
    EXPECT_EQ(gained, std::vector<bool>(100, true));
  }
}

// The RAW effect switched on for the endpoint while the stream runs: the
// next query (buffer 201) is answered on the engine's worker, and from the
// buffer that takes the answer on the stream runs the inner default engine
// and the instance leads the list ahead of a DEFAULT stream on the default
// microphone; the reference reaches the inner engine only then. Off again,
// gain only from the answer of the query after (buffer 401). Under --fast
// the buffers do not wait for the service, so the answer lands a few
// buffers after its query.
TEST_F(MicFxRawScene, TheRawEffectTakesHoldAtTheNextQuery) {
  ASSERT_NO_FATAL_FAILURE(start_processing_keeper());
  ASSERT_TRUE(qktest::write_wav_channels(path("silence6.wav"), stereo(6, false), 48000));
  start({{"fast", true},
         {"streams", json::array({stream(fx::kMicArray, "noise.wav", "out0.wav", 0, 80, "RAW"),
                                  stream(fx::kMicArray, "silence6.wav", "out1.wav", 0, 80)})},
         {"events", json::array({{{"at", 1000}, {"stream", 0}, {"type", "pause"}, {"file", "raw_on"}},
                                 {{"at", 3000}, {"stream", 0}, {"type", "pause"}, {"file", "raw_off"}}})}});
  ASSERT_NO_FATAL_FAILURE(wait_paused(1));
  ASSERT_NO_FATAL_FAILURE(raw_effect(fx::kMicArray, true));
  qktest::write_file(path("raw_on"), "");
  ASSERT_NO_FATAL_FAILURE(wait_paused(2));
  ASSERT_NO_FATAL_FAILURE(raw_effect(fx::kMicArray, false));
  qktest::write_file(path("raw_off"), "");
  ASSERT_EQ(finish(), 0) << err();

  const std::string text = log();
  const std::vector<int> reported = raw_switch(text);
  ASSERT_EQ(reported.size(), 600u) << text.substr(0, 3000);
  // One stretch of 1s: from the answer of the query at buffer 201 to the
  // answer of the one at buffer 401.
  const auto on = size_t(std::find(reported.begin(), reported.end(), 1) - reported.begin());
  const auto off = size_t(std::find(reported.begin() + std::ptrdiff_t(std::min<size_t>(on, 600)), reported.end(), 0) -
                          reported.begin());
  ASSERT_GT(on, 200u) << "not before the query";
  ASSERT_LT(on, 400u);
  ASSERT_GT(off, 400u) << "not before the next query";
  EXPECT_EQ(std::count(reported.begin() + std::ptrdiff_t(off), reported.end(), 1), 0);
  const std::vector<bool> gained = gained_buffers(in_, out(), std::pow(10.0f, 6.0f / 20.0f));
  ASSERT_EQ(gained.size(), 600u);
  const auto at = [&](size_t b) { return gained.begin() + std::ptrdiff_t(b); };
  EXPECT_EQ(size_t(std::count(at(0), at(on), true)), on) << "gain only before the answer";
  EXPECT_EQ(size_t(std::count(at(off), gained.end(), true)), 600 - off) << "gain only after the next";
  // In between the inner engine hands each buffer to its pipeline (whose
  // pass-through stand-ins give the gained input back on time, so the
  // output cannot tell).
  EXPECT_NE(text.find("[raw] Switch pipeline: "), std::string::npos) << "the inner engine runs a pipeline";
  const size_t piped = count(text, kPipelineBuffer);
  EXPECT_LE(piped, off - on);
  EXPECT_GE(piped + 5, off - on);

  // The instance asked back into the list goes ahead of the DEFAULT stream.
  const size_t rejoin = text.find("[raw] HandleLevelChanged: InsertAPO");
  ASSERT_NE(rejoin, std::string::npos);
  const std::regex inserted(R"(\[raw\] InsertAPO \[([0-9A-Fa-f]+)\], begin apo \[([0-9A-Fa-f]+)\])");
  std::smatch m;
  const std::string after = text.substr(rejoin);
  ASSERT_TRUE(std::regex_search(after, m, inserted)) << after.substr(0, 2000);
  EXPECT_EQ(m[1].str(), m[2].str()) << "the RAW instance leads";
  // The reference is dropped before the inner engine while the switch is
  // clear: none of its far writes comes before the switch is first set.
  const size_t first_on = text.find("[raw] UpdataMode: Query raw enable: [1]");
  const size_t first_far = text.find("[raw] AsyncWriteFarInput...");
  ASSERT_NE(first_far, std::string::npos) << "the reference reaches the inner engine while the switch is set";
  EXPECT_GT(first_far, first_on);
  EXPECT_LE(count(text, "[raw] AsyncWriteFarInput..."), off - on);
}

// Enhancement switched off for the endpoint ("uplink__enhansementenabled"
// 0) keeps the RAW stream on gain only even with the RAW effect on, and the
// service is never asked for the algorithm parameters.
TEST_F(MicFxRawScene, EnhancementOffKeepsTheStreamOnGainWithoutAskingTheParameters) {
  ASSERT_NO_FATAL_FAILURE(start_processing_keeper());
  ASSERT_NO_FATAL_FAILURE(raw_effect(fx::kMicArray, true));
  ASSERT_NO_FATAL_FAILURE(ask({{"request", "GeneralSet"}, {"name", "uplink__enhansementenabled"}, {"type", "int"},
                               {"value", 0}, {"endpoint", fx::kMicArray}}));
  ASSERT_EQ(run({{"fast", true}, {"streams", json::array({stream(fx::kMicArray, "noise.wav", "out0.wav", 0, 80, "RAW")})}}),
            0)
      << err();
  EXPECT_EQ(raw_switch(log()), std::vector<int>(600, 0));
  EXPECT_EQ(gained_buffers(in_, out(), std::pow(10.0f, 6.0f / 20.0f)), std::vector<bool>(600, true));
  // The service's log is written by its own thread: it holds the switch's
  // three reads (buffers 1, 201 and 401) once they are in. The one request
  // for the parameters is the inner engine's, at the lock.
  const std::string read = R"("name":"uplink__enhansementenabled","request":"GeneralGet")";
  std::string requests;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end && count(requests = service_requests(), read) < 3)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count(requests, read), 3u) << requests;
  const size_t first_read = requests.find(read);
  ASSERT_NE(first_read, std::string::npos);
  EXPECT_EQ(count(requests.substr(first_read), "GetAlgParams"), 0u) << requests;
}

// raw_process in the configuration, or the UI version "AIO" in the
// service's, runs the inner engine from the first buffer and asks nothing
// about RAW.
TEST_F(MicFxRawScene, RawProcessOrAioRunsTheInnerEngineFromTheFirstBuffer) {
  const struct {
    const char* name;
    json config;
  } cases[] = {{"raw_process", {{"raw_process", true}}}, {"AIO", {{"ui_version", "AIO"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json config = processing_config();
    config.update(c.config);
    ASSERT_NO_FATAL_FAILURE(start_processing_keeper(config));
    ASSERT_EQ(run({{"fast", true},
                   {"streams", json::array({stream(fx::kMicArray, "noise.wav", "out0.wav", 0, 80, "RAW")})}}),
              0)
        << err();
    const std::string text = log();
    EXPECT_EQ(raw_switch(text), std::vector<int>(600, 1));
    EXPECT_EQ(text.find("uplink__enhansementenabled"), std::string::npos);
    EXPECT_GE(count(text, kPipelineBuffer) + 10, 600u) << "the inner engine's pipeline";
    stop_keeper();
  }
}

}  // namespace

namespace {

// ---- The reduced default engine ----

// A DEFAULT stream whose APO bound the task engine at its first lock and
// finds it gone at the later ones: the test moves the library out of the
// APO's folder while the scene pauses between an unlock and the next lock.
class MicFxTinyScene : public MicFxRawScene {
 protected:
  struct Run {
    std::string log;
    std::vector<std::vector<float>> in, out;
    size_t frames = 0;  // per buffer
  };
  // Two seconds at rate: locked with the task engine to 300 ms, unlocked,
  // the library moved, locked again at 500 ms (the reduced engine), and
  // once more from 1300 ms.
  Run run_without_library(const std::string& endpoint, int rate) {
    Run r;
    r.frames = size_t(rate / 100);
    std::vector<std::vector<float>> in = noise(2, 91);
    for (auto& c : in) c.resize(size_t(2 * rate));
    EXPECT_TRUE(qktest::write_wav_channels(path("tiny_in.wav"), in, rate));
    r.in = qktest::read_wav_channels(path("tiny_in.wav"));
    fs::remove(path("moved"));
    start({{"fast", true},
           {"streams", json::array({stream(endpoint, "tiny_in.wav", "out0.wav", 0, 80)})},
           {"events", json::array({{{"at", 300}, {"type", "unlock"}},
                                   {{"at", 400}, {"type", "pause"}, {"file", "moved"}},
                                   {{"at", 500}, {"type", "lock"}},
                                   {{"at", 1200}, {"type", "unlock"}},
                                   {{"at", 1300}, {"type", "lock"}}})}});
    wait_paused(1);
    fs::rename(path("apo/qorvak_voxpipe.so"), path("qorvak_voxpipe.so.away"));
    qktest::write_file(path("moved"), "");
    EXPECT_EQ(finish(), 0) << err();
    fs::rename(path("qorvak_voxpipe.so.away"), path("apo/qorvak_voxpipe.so"));
    r.log = log();
    r.out = qktest::read_wav_channels(path("out0.wav"));
    return r;
  }
  // Buffers [from, to) are the input times factor, with no delay.
  static void expect_gained(const Run& r, size_t from, size_t to, float factor) {
    ASSERT_EQ(r.out.size(), r.in.size());
    ASSERT_EQ(r.out[0].size(), r.in[0].size());
    for (size_t c = 0; c < r.in.size(); ++c)
      for (size_t i = from * r.frames; i < to * r.frames; ++i)
        ASSERT_NEAR(r.out[c][i], r.in[c][i] * factor, 1e-6f) << "channel " << c << " frame " << i;
  }
  // The text of the first line holding lead, after it.
  static std::string line_after(const std::string& log, const std::string& lead) {
    const size_t at = log.find(lead);
    if (at == std::string::npos) return {};
    const size_t from = at + lead.size();
    return log.substr(from, log.find("\r\n", from) - from);
  }
};

class MicFxTinyRates : public MicFxTinyScene, public ::testing::WithParamInterface<int> {};

// The reduced engine under the tag "default" returns the gained near audio
// in whole 10 ms frames, in the buffer that brought it, at 48, 44.1 and
// 16 kHz; its runtime is never made, which it logs once per lock; its
// configuration text is the one the configuration gives.
TEST_P(MicFxTinyRates, TheReducedEngineReturnsTheGainedNearAudioInWholeFrames) {
  const int rate = GetParam();
  const std::string folder = platform::native_path("C:\\Windows\\System32\\QorvakConfig") + "/";
  json config = processing_config();
  config["angle"] = 45;
  config["mic_distance"] = 35;
  config["default_mask_value"] = 0.75;
  ASSERT_NO_FATAL_FAILURE(start_processing_keeper(config));
  qktest::write_file(folder + "QOR_NS_DM_C_01.raw", "");
  const Run r = run_without_library(fx::kMicArray, rate);
  const std::string bypass = "[default] TinyDefaultAudioProcessEngine::AsyncReadOutput bypass tiny (engine not initialized)";
  EXPECT_EQ(count(r.log, bypass), 2u) << r.log.substr(0, 3000);
  EXPECT_EQ(count(r.log, "HasLegacyQorvakEngineDllInModuleDir: "), 3u);
  const float factor = std::pow(10.0f, 6.0f / 20.0f);
  ASSERT_NO_FATAL_FAILURE(expect_gained(r, 50, 120, factor));
  ASSERT_NO_FATAL_FAILURE(expect_gained(r, 130, 200, factor));

  const std::string nn = R"(,"model_mask":0.75,"model_path":)";
  const std::string rates = std::to_string(rate);
  const std::string expected =
      R"({"qorvak_aec":{"aec_alpha_dts":0.2,"aec_delay_logging":0,"aec_div_psdw_th":7.5,"aec_enable":true,)"
      R"("aec_hnlFbIdx_H":0.05,"aec_hnlFbIdx_L":1,"aec_metricsMode":0,"aec_nlpMode":0,"aec_skewMode":0},)"
      R"("qorvak_attribute":{"input_channels":2,"input_samplerate":)" + rates + R"(,"refer_channels":2,)"
      R"("refer_samplerate":48000,"target_samplerate":)" + rates + R"(},)"
      R"("qorvak_nn":{"current_model_type":301,"enable_low_frequency":true,"model_lists":[)"
      R"({"angle":45,"mic_distance":35)" + nn + json(folder + "QOR_NS_DM_C_01.raw").dump() +
      R"(,"model_type":303,"spk_em_addr":0},{"angle":45,"mic_distance":35)" + nn +
      json(folder + "QOR_NS_S1M_C.raw").dump() + R"(,"model_type":301,"spk_em_addr":0}]},)"
      R"("qorvak_runtime":{"aec_enable":true,"ns_enable":true}})";
  EXPECT_EQ(line_after(r.log, "[default] config: "), expected);
}

INSTANTIATE_TEST_SUITE_P(MicFxTinyScene, MicFxTinyRates, ::testing::Values(48000, 44100, 16000),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param); });

// The runtime state the service's mode gives the reduced engine:
// "environmental" (the array's effects off) turns it off and drops the
// reference; "private" runs the dual-microphone model on the internal
// array and the shared one on a 3.5 mm headset.
TEST_F(MicFxTinyScene, TheServiceModeGivesTheRuntimeState) {
  ASSERT_NO_FATAL_FAILURE(start_processing_keeper());
  const struct {
    const char* name;
    std::string endpoint;
    const char* mode;  // set for the endpoint, or none
    const char* state;
  } cases[] = {
      {"private on the array", fx::kMicArray, "private",
       "InitRuntimeStateFromRpc mode=private raw_enable=0 off=0 => model_type=303, aec=1 ns=1"},
      {"private on a 3.5 mm headset", fx::kJackHeadset, "private", "off=0 => model_type=301, aec=1 ns=1"},
      {"effects off", fx::kUsbByProperty, nullptr,
       "InitRuntimeStateFromRpc mode=environmental raw_enable=0 off=1 => model_type=301, aec=0 ns=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode) {
      ASSERT_NO_FATAL_FAILURE(ask({{"request", "SetMode"}, {"link", "uplink"}, {"endpoint", c.endpoint}, {"mode", c.mode}}));
    }
    const Run r = run_without_library(c.endpoint, 48000);
    EXPECT_EQ(count(r.log, c.state), 2u) << line_after(r.log, "InitRuntimeStateFromRpc ");
  }
}

}  // namespace
