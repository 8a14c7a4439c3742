// The capture APO against the running service (QorvakKeeper on a private
// state root): the connection type and configuration a lock takes through
// the stand-in audio engine, the lock without a service or with one that
// never answers, and the service calls from a test program.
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
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "audiohost_run.h"
#include "machine_fixture.h"
#include "platform/paths.h"
#include "platform/session.h"
#include "platform/registry.h"
#include "platform/rpc.h"
#include "rpc_util.h"
#include "run_program.h"
#include "test_env.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
namespace fx = qktest::machine;
namespace reg = platform::reg;
namespace rpc = micfx::rpc;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kClass = "{0099058B-5D54-4EDF-944D-E8187363997A}";
const std::string kFxList = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14";

std::string answer_of(const std::string& request) {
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
    json m = json::parse(fx::fixture_json());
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
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end && answer_of(R"({"request":"GetUIVersion"})").find("v7") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(answer_of(R"({"request":"GetUIVersion"})").find("v7"), std::string::npos) << "the service answers";
  }

  std::string log_file() const { return platform::native_path("C:/QorvakTest/QorvakMicFx.log"); }

  // The uplink of the endpoint set to "shared". The service takes a mode for
  // an endpoint once its device monitor has recorded it, which may come
  // after the first answers.
  void set_uplink_shared(const std::string& endpoint) {
    const std::string request =
        R"({"request":"SetMode","link":"uplink","endpoint":")" + endpoint + R"(","mode":"shared"})";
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
};

TEST_F(ApoWithService, TheLockAsksTheConnectionTypeAndLoadsTheConfiguration) {
  start_keeper();
  const struct {
    std::string endpoint;
    const char* type;
  } cases[] = {{fx::kUsbByProperty, "usb"}, {fx::kBtHeadset, "bt"}, {fx::kJackHeadset, "3.5mm"}, {fx::kMicArray, "unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string log = run(c.endpoint);
    const size_t type = log.find(std::string("[GetDeviceType] ") + c.type + "\r");
    ASSERT_NE(type, std::string::npos) << log;
    const size_t dir = log.find("CONFIG_DIR = " + platform::native_path("C:\\Windows\\System32\\QorvakConfig") + "/", type);
    EXPECT_NE(dir, std::string::npos) << "the configuration is loaded after the connection type";
    EXPECT_NE(log.find("angle [ 45 ]", dir), std::string::npos);
    EXPECT_NE(log.find("aec_delay_sync = 20", dir), std::string::npos);
    EXPECT_NE(log.find("Device = GPU", dir), std::string::npos);
  }
}

// The document names connection types as the service does ("USB"); the
// endpoint whose type is listed true gives silence while its capture volume
// is at 0, the input file as it was; a type listed false passes.
TEST_F(ApoWithService, ZeroOutputFollowsTheConnectionTypeAtCaptureVolumeZero) {
  json m = json::parse(qktest::read_file(path("machine.json")));
  for (json& e : m["endpoints"])
    if (e["id"] == fx::kUsbByProperty || e["id"] == fx::kBtHeadset)
      e["volume"] = {{"level_db", -96.0}, {"min_db", -96.0}, {"max_db", 0.0}, {"scalar", 0.0}};
  qktest::write_file(path("machine.json"), m.dump());
  qktest::write_file(platform::native_path("C:\\Windows\\System32\\QorvakConfig\\QOR_CG_test"),
                     R"({"ui_version": "v7", "zero_output_when_level0": {"USB": true, "BT": false}})");
  start_keeper();
  for (const auto& [endpoint, zero] : {std::pair{fx::kUsbByProperty, true}, std::pair{fx::kBtHeadset, false}}) {
    SCOPED_TRACE(endpoint);
    ASSERT_NO_FATAL_FAILURE(run_default(endpoint));
    const auto out = qktest::read_wav_channels(path("out.wav"));
    if (zero) {
      ASSERT_EQ(out.size(), 2u);
      for (const auto& ch : out) EXPECT_EQ(ch, std::vector<float>(signal()[0].size(), 0.0f));
      EXPECT_NE(qktest::read_file(log_file()).find("] APOProcess zero output\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(out, signal());
    }
    EXPECT_EQ(qktest::read_wav_channels(path("in.wav")), signal()) << "the recording is not touched";
  }
}

TEST_F(ApoWithService, WithoutTheServiceTheLockFailsTheCallAtOnce) {
  const std::string log = run(fx::kUsbByProperty);
  EXPECT_NE(log.find("[GetDeviceType] failed, error code = [ 1722 ]"), std::string::npos) << log;
  const long ms = lock_ms(log, "LockForProcess...", "LockForProcess...2");
  ASSERT_GE(ms, 0) << log;
  EXPECT_LT(ms, 500) << "well under the call time-out";
}

TEST_F(ApoWithService, AServiceThatNeverAnswersFailsTheCallOnceAfterTheTimeOut) {
  fs::create_directories(path("run"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, platform::rpc::endpoint_path().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  const std::string log = run(fx::kUsbByProperty);
  ::close(fd);
  EXPECT_EQ(qktest::count_of(log, "[GetDeviceType] failed, error code = [ 1818 ]"), 1) << log;
  const long ms = lock_ms(log, "LockForProcess...", "LockForProcess...2");
  EXPECT_GE(ms, 950);
  EXPECT_LT(ms, 6000);
}

TEST_F(ApoWithService, CallsFromAProgramReachTheService) {
  start_keeper();
  ASSERT_EQ(rpc::InitRpcBinding(), 0);
  const float db = -100.0f;
  uint32_t bits = 0;
  std::memcpy(&bits, &db, sizeof bits);
  ASSERT_EQ(rpc::SetRMS(bits, ""), 0);
  // The key is the installation's; the service writes values into it.
  reg::Key made = reg::kNullKey;
  ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\QorvakStatus\\SelfLernning", reg::kAllAccess,
                            &made),
            reg::kSuccess);
  reg::close_key(made);
  ASSERT_EQ(rpc::SetRegInfo("SOFTWARE\\WOW6432Node\\QorvakStatus\\SelfLernning", "Opened", 1), 0);
  auto dword = [](const std::string& key, const std::string& name) -> std::optional<uint32_t> {
    reg::Key k = reg::kNullKey;
    if (reg::open_key(reg::kLocalMachine, key, reg::kRead, &k) != reg::kSuccess) return std::nullopt;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    const bool has = reg::get_value(k, name, &type, &data) == reg::kSuccess;
    reg::close_key(k);
    if (!has || type != reg::kDword || data.size() != 4) return std::nullopt;
    uint32_t v;
    std::memcpy(&v, data.data(), 4);
    return v;
  };
  const auto level = dword("SOFTWARE\\WOW6432Node\\QorvakStatus", "RMSLevel");
  ASSERT_TRUE(level);
  float read = 0;
  std::memcpy(&read, &*level, 4);
  EXPECT_EQ(read, -100.0f);
  EXPECT_EQ(dword("SOFTWARE\\WOW6432Node\\QorvakStatus\\SelfLernning", "Opened"), std::optional<uint32_t>(1));

  for (int v : {0, 1}) {
    SCOPED_TRACE(v);
    ASSERT_EQ(rpc::GeneralSet("uplink__enhansementenabled", v, fx::kMicArray), 0);
    int32_t got = -7;
    ASSERT_EQ(rpc::GeneralGet("uplink__enhansementenabled", fx::kMicArray, got), 0);
    EXPECT_EQ(got, v);
  }

  std::string functions = "none";
  ASSERT_EQ(rpc::GetFunctionsByEndpoint(fx::kMicArray, "apo_uplink", functions), 0);
  const json direct = json::parse(answer_of(json{{"request", "GetFunctionsByEndpoint"}, {"endpoint", fx::kMicArray},
                                                 {"link", "apo_uplink"}}.dump()));
  EXPECT_EQ(functions, direct["Content"]["supported_functions"].dump());
  EXPECT_NE(functions.find("\"speaker_extraction\""), std::string::npos) << functions;

  std::vector<float> values(512, 3.0f);
  int32_t kind = 4;
  EXPECT_EQ(rpc::GetSpeakerID(fx::kMicArray, values.data(), values.size(), kind), -2);
  EXPECT_EQ(rpc::APOSessionNotification(12, 1, fx::kMicArray, 0, ""), 0);
}

}  // namespace

namespace {

// The engine of a DEFAULT stream asks the service for its mode through the
// client the lock binds: with the microphone enhanced, the uplink set to
// "shared" and a non-AI algorithm, it switches to the traditional shared
// chain.
TEST_F(ApoWithService, TheEngineTakesItsModeFromTheService) {
  for (const char* lib : {"qorvak_voxpipe.so", "qorvak_modhost.so"})
    fs::copy_file(qktest::bin_dir() + "/" + lib, path("apo/") + lib);
  env_.set("QK_LIBRARY_PATH", QK_MICFX_MODULE_DIR);
  const std::string mic = fx::kMicArray;
  json m = json::parse(qktest::read_file(path("machine.json")));
  for (json& e : m["endpoints"])
    if (e["id"] == mic) e["fx_properties"]["{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5"] = 0;
  qktest::write_file(path("machine.json"), m.dump());
  qktest::write_file(platform::native_path("C:\\Windows\\System32\\QorvakConfig\\QOR_CG_test"),
                     R"({"ui_version": "v7", "algroithm_type": "DSP", "multi_instance": true,)"
                     R"( "supported_functions": {"internal": ["uplink"]}})");
  start_keeper();
  ASSERT_NO_FATAL_FAILURE(set_uplink_shared(mic));
  ASSERT_NO_FATAL_FAILURE(run_default(mic));
  const std::string log = qktest::read_file(log_file());
  EXPECT_NE(log.find("[default] Get mode from service...  aec_enable = 1, alg_type = DSP, debug_mode = 0, mode = shared,"),
            std::string::npos)
      << log.substr(0, 20000);
  EXPECT_NE(log.find("[default] Switch pipeline: 12\r\n"), std::string::npos) << "the traditional shared chain";
  const auto out = qktest::read_wav_channels(path("out.wav"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), signal()[0].size());
}

// The internal endpoint's model set through the host, the service naming
// its functions: with the traditional mask configured and its CPU model
// installed (empty files stand for the models) the traditional shared chain
// runs the model's module, switched to with the mode's own document.
TEST_F(ApoWithService, TheModelSetGivesTheTraditionalChainItsModel) {
  for (const char* lib : {"qorvak_voxpipe.so", "qorvak_modhost.so"})
    fs::copy_file(qktest::bin_dir() + "/" + lib, path("apo/") + lib);
  env_.set("QK_LIBRARY_PATH", QK_MICFX_MODULE_DIR);
  const std::string mic = fx::kMicArray;
  json m = json::parse(qktest::read_file(path("machine.json")));
  for (json& e : m["endpoints"])
    if (e["id"] == mic) e["fx_properties"]["{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5"] = 0;
  qktest::write_file(path("machine.json"), m.dump());
  const std::string folder = platform::native_path("C:\\Windows\\System32\\QorvakConfig");
  qktest::write_file(folder + "/QOR_CG_test",
                     R"({"ui_version": "v7", "algroithm_type": "DSP", "mask_value_trad": 0.5,)"
                     R"( "multi_instance": true, "supported_functions": {"internal": ["uplink"]}})");
  qktest::write_file(folder + "/QOR_NS_S1M_C.raw", "");
  start_keeper();
  ASSERT_NO_FATAL_FAILURE(set_uplink_shared(mic));
  ASSERT_NO_FATAL_FAILURE(run_default(mic));
  EXPECT_EQ(qktest::read_wav_channels(path("out.wav")).at(0).size(), signal()[0].size());
  const std::string log = qktest::read_file(log_file());
  EXPECT_NE(log.find("InitModelMap : [\"uplink\"] "), std::string::npos) << log.substr(0, 20000);
  const std::string lead = "Generate trad shared pipline ";
  const size_t at = log.find(lead);
  ASSERT_NE(at, std::string::npos);
  const json doc = json::parse(log.substr(at + lead.size(), log.find("\r\n", at) - at - lead.size()),
                               nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  json param;
  for (const json& m : doc["modules_params"])
    if (m["module_name"] == "qorvak_hostnr") param = m["param"]["qorvak_hostnr"];
  ASSERT_TRUE(param.is_object()) << doc.dump();
  EXPECT_EQ(param["current_model_type"], 104);
  ASSERT_EQ(param["model_lists"].size(), 1u);
  EXPECT_EQ(param["model_lists"][0]["model_path"], folder + "/QOR_NS_S1M_C.raw");
  EXPECT_EQ(param["model_lists"][0]["model_mask"], 0.5);
  EXPECT_FALSE(param.contains("apo_callback")) << "the traditional documents carry no addresses";
  const size_t sw = log.find("[default] Switch pipeline: 12\r\n");
  ASSERT_NE(sw, std::string::npos);
  EXPECT_EQ(log.find("[GetModeAttr] Not support: shared_trad"), std::string::npos);
  EXPECT_NE(log.find("Need to use sync write data", sw), std::string::npos) << "the reference is queued";
}

}  // namespace

namespace {

// The console display through the host's timed machine events, under the
// 88-byte block that registers for them: while the display is off the
// engine bypasses its pipeline, so the pipeline's latency (every module a
// pass-through stand-in) leaves the output; dimmed changes nothing, on or
// off; on brings the pipeline and its latency back.
TEST_F(ApoWithService, DisplayOffBypassesThePipelineUntilItIsOnAgain) {
  for (const char* lib : {"qorvak_voxpipe.so", "qorvak_modhost.so"})
    fs::copy_file(qktest::bin_dir() + "/" + lib, path("apo/") + lib);
  env_.set("QK_LIBRARY_PATH", QK_MICFX_PASS_DIR);
  const std::string mic = fx::kMicArray;
  json m = json::parse(qktest::read_file(path("machine.json")));
  for (json& e : m["endpoints"])
    if (e["id"] == mic) e["fx_properties"]["{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5"] = 0;
  qktest::write_file(path("machine.json"), m.dump());
  qktest::write_file(platform::native_path("C:\\Windows\\System32\\QorvakConfig\\QOR_CG_test"),
                     R"({"ui_version": "v7", "algroithm_type": "DSP", "multi_instance": true,)"
                     R"( "supported_functions": {"internal": ["uplink"]}})");
  // Noise, so that a delay of the pipeline cannot match the input by chance.
  std::vector<std::vector<float>> in(2, std::vector<float>(48000 * 22 / 10));
  uint32_t x = 2024u;
  for (auto& ch : in)
    for (float& v : ch) {
      x = x * 1664525u + 1013904223u;
      v = float(int32_t(x >> 8) - (1 << 23)) / float(1 << 25);
    }
  ASSERT_TRUE(qktest::write_wav_channels(path("noise.wav"), in, 48000));
  start_keeper();
  ASSERT_NO_FATAL_FAILURE(set_uplink_shared(mic));
  const json scene = {
      {"fast", true},
      {"streams", json::array({{{"endpoint", mic}, {"mode", "DEFAULT"}, {"init", 88}, {"mic", path("noise.wav")},
                                {"out", path("out.wav")}}})},
      {"events", json::array({{{"at", 400}, {"type", "display"}, {"state", "dimmed"}},
                              {{"at", 800}, {"type", "display"}, {"state", "off"}},
                              {{"at", 1200}, {"type", "display"}, {"state", "dimmed"}},
                              {{"at", 1600}, {"type", "display"}, {"state", "on"}}})}};
  qktest::write_file(path("scene.json"), scene.dump());
  fs::remove(log_file());
  ASSERT_EQ(qktest::run_program(qktest::bin_dir() + "/qorvak_audiohost", {"--apo-scene", path("scene.json")},
                                path("host.out"), path("host.err")),
            0)
      << qktest::read_file(path("host.err"));
  const std::string log = qktest::read_file(log_file());
  ASSERT_NE(log.find("[default] Switch pipeline: 12\r\n"), std::string::npos) << "a pipeline runs";
  const auto out = qktest::read_wav_channels(path("out.wav"));
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0].size(), in[0].size());
  // The pipeline's latency, from the first stretch: the input comes out
  // whole, this many frames late.
  const auto worst_at = [&](size_t c, int from_ms, int to_ms, size_t delay) {
    float worst = 0.0f;
    for (size_t i = size_t(from_ms) * 48; i < size_t(to_ms) * 48; ++i)
      worst = std::max(worst, std::fabs(out[c][i] - in[c][i - delay]));
    return worst;
  };
  size_t latency = 1;
  while (latency < 4800 && worst_at(0, 100, 400, latency) != 0.0f) ++latency;
  ASSERT_LT(latency, 4800u) << "the input, delayed, while the display is on";
  // Each stretch keeps a buffer or two clear of the events around it.
  struct Stretch {
    const char* name;
    int from_ms, to_ms;
    size_t delay;
  };
  const Stretch stretches[] = {{"on", 100, 400, latency},
                               {"dimmed while on", 420, 800, latency},
                               {"off", 820, 1200, 0},
                               {"dimmed while off", 1220, 1600, 0},
                               {"on again", 1700, 2200, latency}};
  for (const Stretch& s : stretches) {
    SCOPED_TRACE(s.name);
    for (size_t c = 0; c < 2; ++c) EXPECT_EQ(worst_at(c, s.from_ms, s.to_ms, s.delay), 0.0f) << "channel " << c;
  }
}

}  // namespace
