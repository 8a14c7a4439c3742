// The downlink APO against the running service (QorvakKeeper on a private
// state root) through the stand-in audio engine: the service's default
// configuration and the user's device state let it answer "enable" for the
// internal speakers, and the stream is processed.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "audiohost_run.h"
#include "downlink_test_support.h"
#include "machine_fixture.h"
#include "model_fixture.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/rpc.h"
#include "platform/session.h"
#include "run_program.h"
#include "test_env.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
namespace fx = qktest::machine;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Channels = std::vector<std::vector<float>>;

const std::string kClsid = "{001897D5-ADD1-4C31-90FD-34B06B8E7EE4}";
const std::string kFxList = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14";
const std::string kSpeakers = "{0.0.0.00000000}.{a1b2c3d4-0010-4000-8000-000000000020}";

std::string AnswerOf(const std::string& request) {
  std::vector<char16_t> buffer(platform::rpc::kMaxUnits);
  if (!platform::rpc::encode_bytes(request, buffer.data(), buffer.size())) return {};
  if (platform::rpc::call(buffer.data(), buffer.size(), 10000) != platform::rpc::kOk) return {};
  return platform::rpc::decode_bytes(buffer.data()).value_or("");
}

std::string GainPipeline() {
  return R"({"common_param":{"samplerate":48000,"mic_num":2,"ref_num":0,"ori_frame_ms":10,)"
         R"("fb_scale_factor":1,"fb_item_scale_factor":1},)"
         R"("io_desc":{"data_type":"f32","mic_input_file":"","ref_input_file":"","output_file":""},)"
         R"("modules_params":[{"module_name":"input","module_frame_ms":10,"depend":[""],"output":["mic","ref"]},)"
         R"({"module_name":"test_gain","module_frame_ms":10,"depend":["input.mic.float.0"],"output":["out"],)"
         R"("param":{"test_gain":{"gain":0.5,"spin_us":0}}},)"
         R"({"module_name":"output","module_frame_ms":10,"depend":["test_gain.out.float.0"],"output":[]}]})";
}

class SpkFxWithService : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QORVAK_RUNTIME_DIR", root_.path() + "/run");
    env_.set("QK_LIBRARY_PATH", qktest::bin_dir());
    fs::create_directories(path("bin"));
    fs::create_directories(path("apo"));
    for (const char* f : {"QorvakKeeper", "qorvak_platform.so", "QorvakVoiceId.so"})
      fs::copy_file(qktest::bin_dir() + "/" + f, path("bin/") + f);
    fs::copy_file(library_, path("apo/QorvakSpkFx.so"));
    fs::copy_file(QK_VOXPIPE_LIBRARY, path("apo/qorvak_voxpipe.so"));
    fs::copy_file(QK_MODHOST_LIBRARY, path("apo/qorvak_modhost.so"));
    qktest::write_file(path("spkfx_pipeline.json"), GainPipeline());
    // The internal speakers: the microphone array's device as a render
    // endpoint with its enhancements on and the downlink class listed.
    json m = json::parse(fx::fixture_json());
    for (json& e : m["endpoints"])
      if (e["id"] == fx::kMicArray) {
        json copy = e;
        copy["id"] = kSpeakers;
        copy["flow"] = "render";
        copy["form_factor"] = 1;
        copy["fx_properties"] = {{"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5", 0}, {kFxList, json::array({kClsid})}};
        m["endpoints"].push_back(copy);
        break;
      }
    m["com_classes"] = {{kClsid, path("apo/QorvakSpkFx.so")}};
    qktest::write_file(path("machine.json"), m.dump());
    fs::create_directories(platform::native_path("C:/QorvakTest"));
    qktest::write_file(platform::native_path("C:\\Windows\\System32\\QorvakConfig\\QOR_CG_test"),
                       R"({"ui_version":"v7","supported_functions":["uplink","downlink"]})");
  }
  void TearDown() override {
    if (keeper_ > 0) {
      ::kill(keeper_, SIGTERM);
      qktest::wait_program(keeper_);
    }
  }
  std::string path(const std::string& name) const { return root_.path() + "/" + name; }

  void StartKeeper(const char* status = "enable") {
    passwd* pw = ::getpwuid(::geteuid());
    ASSERT_TRUE(pw);
    const std::string appdata = platform::user_local_appdata(pw->pw_name);
    platform::make_dirs(appdata);
    // The user's stored state: the internal render device enabled.
    qktest::write_file(appdata + "/qorcgbk",
                       json{{"device_states", {{"{00000000-0000-0000-FFFF-FFFFFFFFFFFF}_render", {{"status", status}}}}}}
                           .dump());
    qktest::write_file(path("run/console_user"), std::string(pw->pw_name) + "\n");
    // The service's own log, with every line.
    namespace reg = platform::reg;
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", reg::kAllAccess, &k), reg::kSuccess);
    const uint32_t one = 1;
    reg::set_value(k, "EnableLog", reg::kDword, &one, sizeof one);
    reg::close_key(k);
    keeper_ = qktest::spawn_program(path("bin/QorvakKeeper"), {}, path("keeper.out"), path("keeper.err"));
    ASSERT_GT(keeper_, 0);
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end && AnswerOf(R"({"request":"GetUIVersion"})").find("v7") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(AnswerOf(R"({"request":"GetUIVersion"})").find("v7"), std::string::npos) << "the service answers";
  }

  // Everything the service has logged so far.
  static std::string ServiceLog() {
    std::string text;
    for (const std::string& file : platform::find_files("C:\\QorvakTest\\QorvakKeeper-*.log"))
      text += qktest::read_file(file);
    return text;
  }

  // Asks until the service gives the mode for the speakers.
  void AwaitMode(const std::string& mode) {
    const std::string request =
        json{{"request", "GetMode"}, {"link", "apo_downlink"}, {"endpoint", kSpeakers}, {"apo_id", 3}}.dump();
    std::string asked;
    for (const auto end = Clock::now() + std::chrono::seconds(20);
         Clock::now() < end && (asked = AnswerOf(request)).find(R"("mode":")" + mode + '"') == std::string::npos;)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(asked.find(R"("mode":")" + mode + '"'), std::string::npos) << asked;
  }

  std::string library_ = QK_SPKFX_SEAM_LIBRARY;
  qktest::ScopedRoot root_;
  qktest::ScopedEnv env_;
  pid_t keeper_ = -1;
};

TEST_F(SpkFxWithService, TheServiceEnablesTheDefaultStreamAndItIsProcessed) {
  StartKeeper();
  // The user's stored state is loaded once the service has seen the logon.
  const std::string request =
      json{{"request", "GetMode"}, {"link", "apo_downlink"}, {"endpoint", kSpeakers}, {"apo_id", 3}}.dump();
  std::string asked;
  for (const auto end = Clock::now() + std::chrono::seconds(20);
       Clock::now() < end && (asked = AnswerOf(request)).find(R"("mode":"enable")") == std::string::npos;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NE(asked.find(R"("mode":"enable")"), std::string::npos) << asked;
  const size_t before = ServiceLog().size();
  Channels in(2, std::vector<float>(48000));
  uint32_t x = 99u;
  for (auto& c : in)
    for (float& v : c) {
      x = x * 1664525u + 1013904223u;
      v = 0.5f * float(int32_t(x >> 8) - (1 << 23)) / float(1 << 23);
    }
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), in, 48000));
  const int code = qktest::run_program(qktest::bin_dir() + "/qorvak_audiohost",
                                       {"--apo", "--endpoint", kSpeakers, "--mic", path("in.wav"), "--out",
                                        path("out.wav"), "--mode", "DEFAULT"},
                                       path("host.out"), path("host.err"));
  ASSERT_EQ(code, 0) << qktest::read_file(path("host.err"));
  const Channels out = qktest::read_wav_channels(path("out.wav"));
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0].size(), in[0].size());
  // The last half second is the input at half scale, delayed by a fixed
  // number of frames.
  bool found = false;
  for (size_t delay = 0; delay <= 2400 && !found; ++delay) {
    bool all = true;
    for (size_t t = 24000; t < in[0].size() && all; ++t)
      for (size_t c = 0; c < 2 && all; ++c) all = std::fabs(out[c][t] - 0.5f * in[c][t - delay]) <= 1e-6f;
    found = all;
  }
  EXPECT_TRUE(found) << "processed at -6 dB";
  // The service saw the stream's first request at its lock: before the
  // stream's end, at most one poll period after the host started.
  const std::string service_log = ServiceLog().substr(before);
  size_t requests = 0;
  for (size_t at = service_log.find("GetMode return enable"); at != std::string::npos;
       at = service_log.find("GetMode return enable", at + 1))
    ++requests;
  EXPECT_EQ(requests, 1u) << "the stream's first request, made at lock; the stream ended before its second"
                          << service_log.substr(0, 2000);
}

// The library as shipped: the task pool picks the installed model and
// writes the document itself.
class SpkFxSelection : public SpkFxWithService {
 protected:
  void SetUp() override {
    library_ = QK_SPKFX_LIBRARY;
    SpkFxWithService::SetUp();
    config_ = R"({"ui_version":"v7","supported_functions":["uplink","downlink"],"device":"CPU"})";
    spkfx_test::WriteConfig(config_);
    // The level-9 model halves the low band; every other row has an empty
    // file, which the level-9 row outranks.
    std::vector<float> masks;
    for (int k = 0; k < 160; ++k) masks.insert(masks.end(), {0.5f, 0.0f, 0.0f, 0.0f});
    const std::vector<uint8_t> model = hostnrtest::constant_model({3200, 1, 1}, {masks, {1.0f}});
    qktest::write_file(platform::native_path(kFolder + "QOR_NS_DS1M_C_e2e.raw"),
                       std::string(model.begin(), model.end()));
    spkfx_test::InstallModels({"QOR_NS_S1M_e2e.vpu", "QOR_NS_S1M_e2e.crypt", "QOR_BWE_M_e2e.vpu",
                               "QOR_BWE_M_e2e.crypt", "QOR_NS_S1M_C_e2e.raw", "QOR_SMIC_M_C.raw", "QOR_BWE_M_C.raw",
                               "QOR_NS_DS1M_e2e.vpu"});
  }

  // Runs a second of noise through the APO; the input and the output.
  void Run(Channels* in, Channels* out) {
    *in = Channels(2, std::vector<float>(48000));
    uint32_t x = 7u;
    for (auto& c : *in)
      for (float& v : c) {
        x = x * 1664525u + 1013904223u;
        v = 0.5f * float(int32_t(x >> 8) - (1 << 23)) / float(1 << 23);
      }
    ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), *in, 48000));
    const int code = qktest::run_program(qktest::bin_dir() + "/qorvak_audiohost",
                                         {"--apo", "--endpoint", kSpeakers, "--mic", path("in.wav"), "--out",
                                          path("out.wav"), "--mode", "DEFAULT"},
                                         path("host.out"), path("host.err"));
    ASSERT_EQ(code, 0) << qktest::read_file(path("host.err"));
    *out = qktest::read_wav_channels(path("out.wav"));
    ASSERT_EQ(out->size(), 2u);
    ASSERT_EQ((*out)[0].size(), (*in)[0].size());
  }

  static std::string ApoLog() { return qktest::read_file(platform::native_path("C:/QorvakTest/QorvakSpkFx.log")); }

  const std::string& kFolder = spkfx_test::kConfigFolder;
  std::string config_;
};

TEST_F(SpkFxSelection, EnabledStreamRunsTheLevelNineModelOnTheDocumentItWrote) {
  StartKeeper("enable");
  AwaitMode("enable");
  Channels in, out;
  Run(&in, &out);
  // The mask halves the band below 8 kHz of white noise: well under the
  // input's energy once the stream runs.
  double inEnergy = 0, outEnergy = 0;
  for (size_t c = 0; c < 2; ++c)
    for (size_t t = 24000; t < in[c].size(); ++t) {
      inEnergy += double(in[c][t]) * in[c][t];
      outEnergy += double(out[c][t]) * out[c][t];
    }
  EXPECT_LT(outEnergy, 0.8 * inEnergy);
  EXPECT_GT(outEnergy, 0.05 * inEnergy);
  const std::string log = ApoLog();
  EXPECT_EQ(log.find("qktask is nullptr"), std::string::npos);
  const size_t at = log.find("pipeline = ");
  ASSERT_NE(at, std::string::npos) << log.substr(0, 4000);
  const std::string line = log.substr(at + 11, log.find('\n', at) - at - 11);
  const std::string model = json(kFolder + "QOR_NS_DS1M_C_e2e.raw").dump();
  const std::string param = R"({"qorvak_hostnr":{"current_model_type":104,"enable_low_frequency":true,)"
                            R"("model_lists":[{"model_mask":1.0,"model_path":)" + model +
                            R"(,"model_type":104,"spk_em":0}]}})";
  EXPECT_EQ(line, spkfx_test::LevelNineDocument(config_, param));
}

TEST_F(SpkFxSelection, DisabledStreamPassesThroughUnchanged) {
  StartKeeper("disable");
  AwaitMode("disable");
  Channels in, out;
  Run(&in, &out);
  EXPECT_EQ(in, out) << "passed through";
  EXPECT_NE(ApoLog().find("pipeline = "), std::string::npos) << "a task was made all the same";
}

TEST_F(SpkFxSelection, WithoutDownlinkTheStreamGetsNoTaskAndPassesThrough) {
  qktest::write_file(platform::native_path(kFolder + "QOR_CG_test"),
                     R"({"ui_version":"v7","supported_functions":["uplink"],"device":"CPU"})");
  StartKeeper("enable");
  AwaitMode("enable");
  Channels in, out;
  Run(&in, &out);
  EXPECT_EQ(in, out) << "passed through";
  const std::string log = ApoLog();
  EXPECT_NE(log.find("qktask is nullptr"), std::string::npos);
  EXPECT_EQ(log.find("pipeline = "), std::string::npos);
}

}  // namespace
