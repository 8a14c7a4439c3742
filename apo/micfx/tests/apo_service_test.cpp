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
#include "platform/sanitizer.h"
#include "AudioProcessEngine.h"
#include "LogPrint.h"
#include "WasapiDeviceCapture.h"
#include "rpc_util.h"
#include "run_program.h"
#include "test_env.h"
#include "test_root.h"

#include "apo_service_fixture.h"

namespace {

using namespace micfx::service_test;

TEST_F(ApoWithService, TheLockAsksTheConnectionTypeAndLoadsTheConfiguration) {
  ASSERT_NO_FATAL_FAILURE(start_keeper());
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
  ASSERT_NO_FATAL_FAILURE(start_keeper());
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
  ASSERT_NO_FATAL_FAILURE(start_keeper());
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

  // The array's calls wait until the service's device monitor has recorded
  // it: a query before that leaves a record of no connection type, which
  // supports no function until the monitor fills it in.
  ASSERT_NO_FATAL_FAILURE(set_uplink_shared(fx::kMicArray));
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

// The second microphone's capture in this process against the service: of
// two capture endpoints of type "unknown" the service supports only the
// internal array; the array's enhancement reads 0 in the service while it
// is captured, and its value before once the capture stops and after
// release.
TEST_F(ApoWithService, SecondMicrophoneSwitchesItsEnhancementThroughTheService) {
  // A virtual line-in, enumerated first: "unknown" and not supported.
  json m = json::parse(qktest::read_file(path("machine.json")));
  json line_in;
  for (auto it = m["endpoints"].begin(); it != m["endpoints"].end(); ++it)
    if ((*it)["id"] == fx::kNoJacks) {
      line_in = *it;
      m["endpoints"].erase(it);
      break;
    }
  line_in["state"] = 1;
  m["endpoints"].insert(m["endpoints"].begin(), line_in);
  qktest::write_file(path("machine.json"), m.dump());
  ASSERT_NO_FATAL_FAILURE(start_keeper());
  ASSERT_EQ(rpc::InitRpcBinding(), 0);
  std::vector<std::string> lines;
  std::mutex lines_mu;
  const micfx::LogSink old = micfx::SetLogSink([&](const std::string&, int, const std::string& line) {
    std::lock_guard<std::mutex> lock(lines_mu);
    lines.push_back(line);
  });
  struct Sink : micfx::AudioProcessEngine {
    Sink() : AudioProcessEngine("default", fx::kJackHeadset) {}
  } sink;
  auto enhancement = [] {
    int32_t v = -7;
    rpc::GeneralGet("uplink__enhansementenabled", fx::kMicArray, v);
    return v;
  };
  ASSERT_EQ(rpc::GeneralSet("uplink__enhansementenabled", 1, fx::kMicArray), 0);
  {
    micfx::WasapiDeviceCapture capture(rpc::MakeServiceClient(), 1.0f);
    ASSERT_EQ(capture.InitCapture(), S_OK);
    EXPECT_EQ(capture.EndpointId(), fx::kMicArray);
    capture.DisableUplinkEnhancement();
    capture.DisableUplinkEnhancement();
    capture.StartCaptureThread(&sink);
    EXPECT_EQ(enhancement(), 0) << "while capturing";
    capture.StopCaptureThread();
    capture.ClearEnhancementFlag();
    EXPECT_EQ(enhancement(), 1) << "the mode left the isolation types";
    capture.DisableUplinkEnhancement();
    capture.StartCaptureThread(&sink);
    EXPECT_EQ(enhancement(), 0);
    capture.Release();
    EXPECT_EQ(enhancement(), 1) << "after release";
  }
  micfx::SetLogSink(old);
  std::lock_guard<std::mutex> lock(lines_mu);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Device is not support: [" + fx::kNoJacks + "]"), lines.end());
}


// A 3.5 mm headset's DEFAULT stream in "wearer" mode through the host, in
// real time: its model set gives the mode the isolation model type 117, so
// the engine captures the internal array (16 kHz) into the second channel
// of its mix, converted to 48 kHz, and the array's enhancement reads 0 in
// the service while the stream runs and 1 again once it has ended.
TEST_F(ApoWithService, AHeadsetWearerStreamCapturesTheInternalArray) {
  install_engine(QK_MICFX_MODULE_DIR);
  std::vector<float> array(4 * 16000);
  for (size_t i = 0; i < array.size(); ++i) array[i] = 0.25f * std::sin(0.05f * float(i));
  ASSERT_TRUE(qktest::write_wav_channels(path("array16.wav"), {array}, 16000));
  std::vector<std::vector<float>> talk(2, std::vector<float>(3 * 48000, 0.01f));
  ASSERT_TRUE(qktest::write_wav_channels(path("talk.wav"), talk, 48000));
  json m = json::parse(qktest::read_file(path("machine.json")));
  for (json& e : m["endpoints"])
    if (e["id"] == fx::kMicArray) e["wav"] = path("array16.wav");
  qktest::write_file(path("machine.json"), m.dump());
  const std::string folder = platform::native_path("C:\\Windows\\System32\\QorvakConfig");
  qktest::write_file(folder + "/QOR_CG_test",
                     R"({"ui_version": "v7", "multi_instance": true,)"
                     R"( "supported_functions": {"internal": ["uplink"], "3.5mm": ["uplink", "wearer"]}})");
  qktest::write_file(folder + "/QOR_DM_ISOL_M_C_a.raw", "");
  ASSERT_NO_FATAL_FAILURE(start_keeper());
  ASSERT_EQ(rpc::InitRpcBinding(), 0);
  ASSERT_NO_FATAL_FAILURE(set_uplink_mode(fx::kJackHeadset, "wearer"));
  ASSERT_EQ(rpc::GeneralSet("uplink__enhansementenabled", 1, fx::kMicArray), 0);
  auto enhancement = [] {
    int32_t v = -7;
    rpc::GeneralGet("uplink__enhansementenabled", fx::kMicArray, v);
    return v;
  };

  fs::remove(log_file());
  const pid_t host = qktest::spawn_program(
      qktest::bin_dir() + "/qorvak_audiohost",
      {"--apo", "--endpoint", fx::kJackHeadset, "--mic", path("talk.wav"), "--out", path("out.wav"), "--init", "88",
       "--mode", "DEFAULT"},
      path("host.out"), path("host.err"));
  ASSERT_GT(host, 0);
  bool off = false;
  for (const auto end = Clock::now() + std::chrono::seconds(20); !off && Clock::now() < end;) {
    off = enhancement() == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(qktest::wait_program(host), 0) << qktest::read_file(path("host.err"));
  EXPECT_TRUE(off) << "switched off while the stream ran";
  EXPECT_EQ(enhancement(), 1) << "given back at release";

  const std::string log = qktest::read_file(log_file());
  EXPECT_NE(log.find("[GetDeviceType] 3.5mm"), std::string::npos);
  EXPECT_NE(log.find("3.5mm/USB StartCapture"), std::string::npos) << log.substr(0, 20000);
  EXPECT_EQ(log.find("Failed to initialize Device capture client"), std::string::npos);
  // Dump stream 3, floats: the array's samples arrive as the second channel.
  const std::string dump = qktest::read_file(platform::native_path("C:/QorvakTest/input_convert_" +
                                                                   fx::kJackHeadset + "_default.pcm"));
  ASSERT_GE(dump.size(), 100 * 960 * sizeof(float)) << "a second of mix blocks";
  std::vector<float> mix(dump.size() / sizeof(float));
  std::memcpy(mix.data(), dump.data(), mix.size() * sizeof(float));
  double first = 0;
  for (size_t f = 0; f + 1 < mix.size(); f += 2) first += double(mix[f]) * mix[f];
  EXPECT_GT(std::sqrt(first / double(mix.size() / 2)), 0.005) << "the headset's own channel";
  // Its tone, 0.05 rad per 16 kHz sample, at a third of that per 48 kHz
  // sample: 2.55 changes of sign per 480-frame block (samples within 0.02 of
  // zero left out: the resampler rings there as it starts). Blocks the
  // capture had not queued in time are zeros; the others are counted.
  size_t crossings = 0, blocks = 0;
  for (size_t b = 0; (b + 1) * 960 <= mix.size(); ++b) {
    const float* x = mix.data() + b * 960;
    // Its last third too: 160 samples of 16 kHz taken as they are would
    // fill only the first.
    double e = 0;
    for (size_t f = 320; f < 480; ++f) e += double(x[2 * f + 1]) * x[2 * f + 1];
    if (std::sqrt(e / 160) < 0.1) continue;
    ++blocks;
    int sign = 0;
    for (size_t f = 0; f < 480; ++f) {
      const float v = x[2 * f + 1];
      if (std::fabs(v) < 0.02f) continue;
      const int now = v < 0 ? -1 : 1;
      crossings += sign != 0 && now != sign;
      sign = now;
    }
  }
  ASSERT_GT(blocks, 50u);
  EXPECT_NEAR(double(crossings) / double(blocks), 480.0 / 188.5, 0.3);
}

}  // namespace

namespace {

// The engine of a DEFAULT stream asks the service for its mode through the
// client the lock binds: with the microphone enhanced, the uplink set to
// "shared" and a non-AI algorithm, it switches to the traditional shared
// chain.
TEST_F(ApoWithService, TheEngineTakesItsModeFromTheService) {
  install_engine(QK_MICFX_MODULE_DIR);
  const std::string mic = fx::kMicArray;
  enable_effects(mic);
  qktest::write_file(platform::native_path("C:\\Windows\\System32\\QorvakConfig\\QOR_CG_test"),
                     R"({"ui_version": "v7", "algroithm_type": "DSP", "multi_instance": true,)"
                     R"( "supported_functions": {"internal": ["uplink"]}})");
  ASSERT_NO_FATAL_FAILURE(start_keeper());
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
  install_engine(QK_MICFX_MODULE_DIR);
  const std::string mic = fx::kMicArray;
  enable_effects(mic);
  const std::string folder = platform::native_path("C:\\Windows\\System32\\QorvakConfig");
  qktest::write_file(folder + "/QOR_CG_test",
                     R"({"ui_version": "v7", "algroithm_type": "DSP", "mask_value_trad": 0.5,)"
                     R"( "multi_instance": true, "supported_functions": {"internal": ["uplink"]}})");
  qktest::write_file(folder + "/QOR_NS_S1M_C.raw", "");
  ASSERT_NO_FATAL_FAILURE(start_keeper());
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

// Model sets end to end: the service names each endpoint's functions and
// hardware id from the machine and the configuration; one DEFAULT stream per
// endpoint; the model module's parameter text in every "Generate … pipline"
// document, as the engine logged it, against the text the installed (empty)
// files must give.

// One model file, the type its row gives and the address member its list
// item carries.
struct Model {
  const char* file;
  int type;
  const char* address;  // "spk_em", "cam_img_addr" or none
};

const Model kNsCpu{"QOR_NS_S1M_C.raw", 104, nullptr};
const Model kDualCpu{"QOR_DMIC_M_C_01.raw", 103, nullptr};
const Model kVoiceIdCpu{"QOR_SE_M_C_01.raw", 112, "spk_em"};
const Model kLipsVpu{"QOR_VVAD_M_01.vpu", 27, "cam_img_addr"};
const Model kTcnCpu{"QOR_SMIC_NS_TCN_C.raw", 113, nullptr};
const Model kIsolationCpu{"QOR_DM_ISOL_M_C_01.raw", 117, nullptr};
const Model kHeadsetVoiceIdCpu{"QOR_SE_DM_V5_EX_C_01.raw", 119, "spk_em"};
const Model kUsbNsCpu{"QOR_NS_USB_C_01.raw", 104, nullptr};
const Model kMonitorNsVpu{"QOR_NS_ORLAMONITOR_M_01.vpu", 47, nullptr};
const Model kMonitorVoiceIdVpu{"QOR_SE_3D_V5_ORLAM_M2_01.vpu", 49, "spk_em"};
// Matched by rows that lose to the ones above wherever both are searched.
const char* const kRivalVpu = "QOR_NS_S1M_01.vpu";

// A module's document: its group's models in the order of selection; the
// first names the current type. The traditional pair has the traditional
// mask and no addresses.
struct Doc {
  const char* module;
  std::vector<Model> models;
  bool traditional = false;
};

struct Generated {
  const char* lead;
  Doc doc;
};

struct ModelSetRow {
  const char* name;
  std::string endpoint;
  bool wearer_configured;
  bool wearer_answered;  // the service keeps "wearer" only for a headset
  std::vector<Generated> lines;
};

const char* const kHost = "qorvak_hostnr";
const char* const kAccel = "qorvak_accelnr";
const Doc kCommon{kHost, {kNsCpu}};
const Doc kTraditional{kHost, {kNsCpu, kDualCpu}, true};
const Doc kLips{kAccel, {kLipsVpu}};

std::vector<Generated> internal_lines() {
  const Doc main{kHost, {kNsCpu, kDualCpu, kVoiceIdCpu}};
  return {{"Generate common pipline ", kCommon},       {"Generate shared pipline ", main},
          {"Generate private pipline ", main},         {"Generate spkext pipline ", main},
          {"Generate CAMERA pipline ", kLips},         {"Generate trad shared pipline ", kTraditional},
          {"Generate trad private pipline ", kTraditional}};
}
std::vector<Generated> bt_lines() {
  const Doc main{kHost, {kTcnCpu, kVoiceIdCpu}};
  return {{"Generate common pipline ", kCommon},
          {"Generate BT shared pipline ", main},
          {"Generate speaker extraction BT pipline ", main}};
}
std::vector<Generated> monitor_lines() {
  const Doc array{kAccel, {kMonitorNsVpu, kMonitorVoiceIdVpu}};
  return {{"Generate common pipline ", kCommon},
          {"Generate USB shared pipline ", array},
          {"Generate speaker extraction USB pipline ", array}};
}

const ModelSetRow kModelSetRows[] = {
    {"Internal", fx::kMicArray, false, false, internal_lines()},
    {"InternalWearer", fx::kMicArray, true, true, internal_lines()},
    {"Bluetooth", fx::kBtHeadset, false, false, bt_lines()},
    {"BluetoothWearer", fx::kBtHeadset, true, true, bt_lines()},
    // Without "wearer" the isolation model outranks the USB model in "shared_usb".
    {"Usb", fx::kUsbByProperty, false, false,
     {{"Generate common pipline ", kCommon},
      {"Generate USB shared pipline ", {kHost, {kIsolationCpu, kVoiceIdCpu}}},
      {"Generate speaker extraction USB pipline ", {kHost, {kIsolationCpu, kVoiceIdCpu}}}}},
    {"UsbWearer", fx::kUsbByProperty, true, true,
     {{"Generate common pipline ", kCommon},
      {"Generate wearer mode pipline ", {kHost, {kIsolationCpu, kUsbNsCpu, kVoiceIdCpu}}},
      {"Generate USB shared pipline ", {kHost, {kIsolationCpu, kUsbNsCpu, kVoiceIdCpu}}},
      {"Generate speaker extraction USB pipline ", {kHost, {kIsolationCpu, kUsbNsCpu, kVoiceIdCpu}}}}},
    {"UsbMonitor", fx::kUsbMonitor, false, false, monitor_lines()},
    // A monitor's array is no headset: the service drops the configured "wearer".
    {"UsbMonitorWearer", fx::kUsbMonitor, true, false, monitor_lines()},
    // Without "wearer" the isolation rows join "shared_headphone" and win it.
    {"Headset", fx::kJackHeadset, false, false,
     {{"Generate common pipline ", kCommon},
      {"Generate headphone shared pipline ", {kHost, {kIsolationCpu, kHeadsetVoiceIdCpu}}},
      {"Generate new spkext pipline ", {kHost, {kIsolationCpu, kHeadsetVoiceIdCpu}}},
      {"Generate CAMERA pipline ", kLips},
      {"Generate trad shared pipline ", kTraditional},
      {"Generate trad private pipline ", kTraditional}}},
    {"HeadsetWearer", fx::kJackHeadset, true, true,
     {{"Generate common pipline ", kCommon},
      {"Generate wearer mode pipline ", {kHost, {kIsolationCpu, kTcnCpu, kHeadsetVoiceIdCpu}}},
      {"Generate headphone shared pipline ", {kHost, {kIsolationCpu, kTcnCpu, kHeadsetVoiceIdCpu}}},
      {"Generate new spkext pipline ", {kHost, {kIsolationCpu, kTcnCpu, kHeadsetVoiceIdCpu}}},
      {"Generate CAMERA pipline ", kLips},
      {"Generate trad shared pipline ", kTraditional},
      {"Generate trad private pipline ", kTraditional}}},
};

// The JSON object that starts at text[at], as written.
std::string object_at(const std::string& text, size_t at) {
  int depth = 0;
  bool quoted = false;
  for (size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return text.substr(at, i + 1 - at);
    }
  }
  return {};
}

// Every "Generate … pipline" line of the log: its lead and the parameter
// text of the document's model module ("" when it has none).
std::vector<std::pair<std::string, std::string>> generated_params(const std::string& log) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t at = log.find("] Generate "); at != std::string::npos; at = log.find("] Generate ", at + 1)) {
    const size_t end = log.find("\r\n", at);
    const std::string line = log.substr(at + 2, end - at - 2);
    const size_t doc = line.find(" pipline {");
    if (doc == std::string::npos) continue;
    std::string param;
    for (const char* module : {kHost, kAccel}) {
      const size_t name = line.find(std::string(R"("module_name" : ")") + module + "\"", doc);
      if (name == std::string::npos) continue;
      const std::string lead = R"("param" : )";
      param = object_at(line, line.find(lead, name) + lead.size());
    }
    out.emplace_back(line.substr(0, doc + 9), param);
  }
  return out;
}

// The digits after the first `"name":` of the log; "" when it has none.
std::string address_in(const std::string& log, const std::string& name) {
  const size_t at = log.find("\"" + name + "\":");
  if (at == std::string::npos) return {};
  const size_t from = at + name.size() + 3;
  return log.substr(from, log.find_first_not_of("0123456789", from) - from);
}

class ModelSetsEndToEnd : public ApoWithService, public ::testing::WithParamInterface<ModelSetRow> {
 protected:
  ModelSetsEndToEnd() { usb_monitor_ = true; }

  // The text the folder's models give a module: addresses as the engine's
  // process holds them (read from the log: they differ from run to run).
  std::string expected(const Doc& doc, const std::map<std::string, std::string>& addresses) const {
    std::string list;
    for (const Model& m : doc.models) {
      const std::string address = m.address ? addresses.at(m.address) : "";
      list += std::string(list.empty() ? "" : ",") + R"({"angle":45,)";
      if (m.address && std::string(m.address) == "cam_img_addr") list += R"("cam_img_addr":)" + address + ",";
      list += R"("mic_distance":35,"model_mask":)" + std::string(doc.traditional ? "0.5" : "0.75") +
              R"(,"model_path":)" + json(folder_ + m.file).dump() + R"(,"model_type":)" +
              std::to_string(m.type);
      if (m.address && std::string(m.address) == "spk_em") list += R"(,"spk_em":)" + address;
      list += "}";
    }
    return std::string(R"({")") + doc.module + R"(":{)" +
           (doc.traditional ? "" : R"("apo_callback":)" + addresses.at("apo_callback") + ",") +
           R"("current_model_type":)" + std::to_string(doc.models.front().type) +
           R"(,"enable_low_frequency":false,"model_lists":[)" + list + "]}}";
  }

  const std::string folder_ = platform::native_path("C:\\Windows\\System32\\QorvakConfig") + "/";
};

TEST_P(ModelSetsEndToEnd, GeneratedDocumentsCarryTheFolderModels) {
  const ModelSetRow& row = GetParam();
  install_engine(QK_MICFX_MODULE_DIR);
  enable_effects(row.endpoint);
  json functions = json::array({"uplink", "speaker_extraction"});
  if (row.wearer_configured) functions.push_back("wearer");
  // The photo record makes the camera rows carry the photo buffer's address.
  json cfg = {{"ui_version", "v7"}, {"angle", 45}, {"mic_distance", 35}, {"default_mask_value", 0.75},
              {"mask_value_trad", 0.5}, {"enable_low_frequency", false}, {"enable_take_photo", true},
              {"supported_functions", json::object()}};
  for (const char* type : {"internal", "bluetooth", "usb", "3.5mm"}) cfg["supported_functions"][type] = functions;
  qktest::write_file(folder_ + "QOR_CG_test", cfg.dump());
  for (const Model& model : {kNsCpu, kDualCpu, kVoiceIdCpu, kLipsVpu, kTcnCpu, kIsolationCpu, kHeadsetVoiceIdCpu,
                             kUsbNsCpu, kMonitorNsVpu, kMonitorVoiceIdVpu})
    qktest::write_file(folder_ + model.file, "");
  qktest::write_file(folder_ + kRivalVpu, "");
  ASSERT_NO_FATAL_FAILURE(start_keeper());

  // The two requests the model set makes, as the service answers them. A
  // call ends after a second: a sanitizer build of the service on a loaded
  // machine can take longer to answer, so the first is asked again.
  ASSERT_EQ(rpc::InitRpcBinding(), 0);
  std::string hid;
  for (const auto end = Clock::now() + std::chrono::seconds(20);
       rpc::GetHIDFromEndpoint(row.endpoint, hid) != 0 && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(rpc::GetHIDFromEndpoint(row.endpoint, hid), 0);
  if (row.endpoint == fx::kUsbMonitor) {
    EXPECT_EQ(hid, micfx::kUsbMonitorHardwareId);
  }
  std::string answered;
  ASSERT_EQ(rpc::GetFunctionsByEndpoint(row.endpoint, "apo_uplink", answered), 0);
  EXPECT_NE(answered.find("\"uplink\""), std::string::npos) << answered;
  EXPECT_EQ(answered.find("\"wearer\"") != std::string::npos, row.wearer_answered) << answered;

  ASSERT_NO_FATAL_FAILURE(run_default(row.endpoint));
  const std::string log = qktest::read_file(log_file());
  const auto generated = generated_params(log);
  ASSERT_FALSE(generated.empty()) << log.substr(0, 20000);
  std::map<std::string, std::string> addresses;
  for (const char* name : {"apo_callback", "spk_em", "cam_img_addr"}) addresses[name] = address_in(log, name);
  ASSERT_NE(addresses["apo_callback"], "") << "the engine's callback is in the documents";
  EXPECT_NE(addresses["apo_callback"], "0");

  for (const Generated& g : row.lines) {
    SCOPED_TRACE(g.lead);
    int seen = 0;
    for (const auto& [lead, param] : generated)
      if (lead == g.lead) {
        ++seen;
        EXPECT_EQ(param, expected(g.doc, addresses));
      }
    EXPECT_GT(seen, 0) << "the mode's pipeline is built";
  }
  // Every other document runs no model.
  for (const auto& [lead, param] : generated) {
    const std::string& name = lead;
    const bool listed = std::any_of(row.lines.begin(), row.lines.end(),
                                    [&](const Generated& g) { return name == g.lead; });
    if (!listed) {
      EXPECT_EQ(param, "") << lead;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ApoWithService, ModelSetsEndToEnd, ::testing::ValuesIn(kModelSetRows),
                         [](const ::testing::TestParamInfo<ModelSetRow>& info) { return std::string(info.param.name); });


// The console display through the host's timed machine events, under the
// 88-byte block that registers for them: while the display is off the
// engine bypasses its pipeline, so the pipeline's latency (every module a
// pass-through stand-in) leaves the output; dimmed changes nothing, on or
// off; on brings the pipeline and its latency back.
TEST_F(ApoWithService, DisplayOffBypassesThePipelineUntilItIsOnAgain) {
  install_engine(QK_MICFX_PASS_DIR);
  const std::string mic = fx::kMicArray;
  enable_effects(mic);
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
  ASSERT_NO_FATAL_FAILURE(start_keeper());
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
  // The stretches with the pipeline begin a block after its first output:
  // the engine holds each block a call for its own loopback's reference.
  size_t latency = 1;
  while (latency < 4800 && worst_at(0, 150, 400, latency) != 0.0f) ++latency;
  ASSERT_LT(latency, 4800u) << "the input, delayed, while the display is on";
  // Each stretch keeps a buffer or two clear of the events around it.
  struct Stretch {
    const char* name;
    int from_ms, to_ms;
    size_t delay;
  };
  const Stretch stretches[] = {{"on", 150, 400, latency},
                               {"dimmed while on", 420, 800, latency},
                               {"off", 820, 1200, 0},
                               {"dimmed while off", 1220, 1600, 0},
                               {"on again", 1750, 2200, latency}};
  for (const Stretch& s : stretches) {
    SCOPED_TRACE(s.name);
    for (size_t c = 0; c < 2; ++c) EXPECT_EQ(worst_at(c, s.from_ms, s.to_ms, s.delay), 0.0f) << "channel " << c;
  }
}

// Four microphones with speech_4mic and enable_doa_3d, the service's
// controller answering a posture, and a stand-in four-microphone module
// writing the angles 30, 33, 36 and 200 into the engine's record: with
// EnableRTDOA set, the service stores "RTTheta" 30, 36 and then -160, and
// the posture is asked on the first and every tenth near write; with
// neither switch the posture stays -1 and nothing is asked or sent; with
// enable_doa_3d off the pipeline carries DOA_STRU 0.
TEST_F(ApoWithService, DirectionReportsReachTheService) {
  install_engine(QK_MICFX_DOA_DIR);
  env_.set("QK_TEST_DOA_ANGLES", "30,33,36,200");
  env_.set("QK_TEST_DOA_HOLD", "20");
  const std::string mic = fx::kMicArray;
  enable_effects(mic);
  const auto configure = [](bool doa) {
    qktest::write_file(platform::native_path("C:\\Windows\\System32\\QorvakConfig\\QOR_CG_test"),
                       std::string(R"({"ui_version": "v7", "speech_4mic": true, "ec_vendor_id": 6127,)") +
                           R"( "enable_doa_3d": )" + (doa ? "true" : "false") +
                           R"(, "supported_functions": {"internal": ["uplink"]}})");
  };
  configure(true);
  // The controller answers phi 120 and theta 45.
  json m = json::parse(qktest::read_file(path("machine.json")));
  m["hid"] = json::array({{{"path", "\\\\?\\hid#vid_17ef&pid_f010&col02#7&1"}, {"vendor_id", 0x17EF},
                           {"product_id", "F010"}, {"usage_page", 0xFF}, {"usage", 0},
                           {"answer", {{"report", "5601800700002d000000"}, {"delay_ms", 0}}}}});
  qktest::write_file(path("machine.json"), m.dump());
  std::vector<std::vector<float>> in(4, std::vector<float>(48000));
  for (size_t c = 0; c < in.size(); ++c)
    for (size_t i = 0; i < in[c].size(); ++i) in[c][i] = float((i + 13 * c) % 89) / 200.0f - 0.2f;
  ASSERT_TRUE(qktest::write_wav_channels(path("in4.wav"), in, 48000));
  ASSERT_NO_FATAL_FAILURE(start_keeper());
  const auto setStatus = [](uint32_t rtdoa) {
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\QorvakStatus", reg::kAllAccess, &k),
              reg::kSuccess);
    const uint32_t zero = 0;
    reg::set_value(k, "EnableRTDOA", reg::kDword, &rtdoa, sizeof rtdoa);
    reg::set_value(k, "Iswake", reg::kDword, &zero, sizeof zero);
    reg::close_key(k);
  };
  // One second of the stream (100 near writes); the APO's log. The first
  // buffer waits until the direction monitor, which starts with the
  // engine, has read the status key (on a loaded machine the fast stream
  // could end before). Without enable_doa_3d no monitor starts, and
  // nothing is awaited.
  const auto stream = [&](bool monitored = true) -> std::string {
    fs::remove(log_file());
    fs::remove(root_.path() + "/go");
    const json scene = {{"fast", true},
                        {"streams", json::array({{{"endpoint", mic},
                                                  {"mode", "SPEECH"},
                                                  {"init", 80},
                                                  {"mic", path("in4.wav")},
                                                  {"out", path("out.wav")}}})},
                        {"events", json::array({{{"at", 0}, {"type", "pause"}, {"file", "go"}}})}};
    qktest::write_file(path("scene.json"), scene.dump());
    const pid_t host = qktest::spawn_program(qktest::bin_dir() + "/qorvak_audiohost",
                                             {"--apo-scene", path("scene.json")}, path("host.out"),
                                             path("host.err"));
    EXPECT_GT(host, 0);
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (monitored && Clock::now() < end &&
           qktest::read_file(log_file()).find("Monitor Begin") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    qktest::write_file(root_.path() + "/go", "");
    const int code = qktest::wait_program(host);
    EXPECT_EQ(code, 0) << qktest::read_file(path("host.err"));
    EXPECT_EQ(qktest::read_file(path("host.err")).find("is not a registered direction record"), std::string::npos);
    return qktest::read_file(log_file());
  };
  const auto reports = [](const std::string& log, const std::string& name) {
    const std::string lead = "Set doa angle: " + name + " = [";
    std::vector<std::string> sent;
    for (size_t at = log.find(lead); at != std::string::npos; at = log.find(lead, at + 1))
      sent.push_back(log.substr(at + lead.size(), log.find(']', at) - at - lead.size()));
    return sent;
  };
  const auto doaStru = [](const std::string& log) {
    const std::string lead = "[speech] Generate speech pipline ";
    const size_t at = log.find(lead);
    if (at == std::string::npos) return json();
    const json doc = json::parse(log.substr(at + lead.size(), log.find("\r\n", at) - at - lead.size()));
    return doc["modules_params"][1]["param"]["qorvak_vox4"]["DOA_STRU"];
  };

  {
    SCOPED_TRACE("EnableRTDOA 1");
    setStatus(1);
    const std::string log = stream();
    EXPECT_NE(doaStru(log), 0);
    EXPECT_EQ(reports(log, "RTTheta"), (std::vector<std::string>{"30", "36", "-160"}));
    EXPECT_TRUE(reports(log, "Theta").empty());
    // The stored value, read back as a float.
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::open_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\QorvakStatus", reg::kRead, &k),
              reg::kSuccess);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    const bool has = reg::get_value(k, "RTTheta", &type, &data) == reg::kSuccess;
    reg::close_key(k);
    ASSERT_TRUE(has);
    ASSERT_EQ(data.size(), 4u);
    float stored;
    std::memcpy(&stored, data.data(), 4);
    EXPECT_EQ(stored, -160.0f);
    // The service waits 10 ms for the controller's answer; on a loaded
    // machine one can come late, and the service then answers -1 (under
    // ThreadSanitizer every one, seen once).
    // The posture is asked on the engine's worker on every tenth write;
    // under --fast the writes do not wait for it, so a posture due while
    // the last request is still out is folded into it.
    const int answered = qktest::count_of(log, "Get posture from server: phi_screen = [120], theta_screen = [45]");
    const int postures = qktest::count_of(log, "Get posture from server: ");
    EXPECT_GE(postures, 1);
    EXPECT_LE(postures, 10);
#ifndef QK_UNDER_TSAN
    EXPECT_GE(answered, 1);
#endif
    EXPECT_EQ(answered + qktest::count_of(log, "Get posture from server: phi_screen = [-1], theta_screen = [-1]"),
              postures);
  }
  {
    SCOPED_TRACE("neither switch");
    setStatus(0);
    const std::string log = stream();
    EXPECT_NE(doaStru(log), 0);
    EXPECT_TRUE(reports(log, "RTTheta").empty());
    EXPECT_TRUE(reports(log, "Theta").empty());
    EXPECT_EQ(qktest::count_of(log, "Get posture from server: phi_screen = [-1], theta_screen = [-1]"), 10);
  }
  {
    // The switch rises twice while the stream runs. The stream is stepped
    // by the test: it holds every 100 ms of its time until the test lets it
    // go on, so that the monitor sees each change of the switch on its own
    // and each rise is answered (once a posture answer has come, which may
    // take a few steps on a loaded machine) before the next change. The
    // angle moves 10 degrees every 60 ms.
    SCOPED_TRACE("Iswake rising twice, EnableRTDOA 0");
    setStatus(0);
    std::string angles;
    for (int a = 10; a <= 350; a += 10) angles += (angles.empty() ? "" : ",") + std::to_string(a);
    env_.set("QK_TEST_DOA_ANGLES", angles);
    env_.set("QK_TEST_DOA_HOLD", "6");
    std::vector<std::vector<float>> longer(4, std::vector<float>(48000 * 3));
    for (size_t c = 0; c < longer.size(); ++c)
      for (size_t i = 0; i < longer[c].size(); ++i) longer[c][i] = float((i + 13 * c) % 89) / 200.0f - 0.2f;
    ASSERT_TRUE(qktest::write_wav_channels(path("in4long.wav"), longer, 48000));
    constexpr int kSteps = 30;  // of 100 ms: the whole recording
    json events = json::array();
    for (int k = 0; k < kSteps; ++k)
      events.push_back({{"at", k * 100}, {"type", "pause"}, {"file", "step" + std::to_string(k)}});
    const json scene = {{"fast", true},
                        {"streams", json::array({{{"endpoint", mic},
                                                  {"mode", "SPEECH"},
                                                  {"init", 80},
                                                  {"mic", path("in4long.wav")},
                                                  {"out", path("out.wav")}}})},
                        {"events", events}};
    qktest::write_file(path("scene.json"), scene.dump());
    fs::remove(log_file());
    const pid_t host = qktest::spawn_program(qktest::bin_dir() + "/qorvak_audiohost",
                                             {"--apo-scene", path("scene.json")}, path("host.out"),
                                             path("host.err"));
    ASSERT_GT(host, 0);
    const auto setValue = [](const char* name, uint32_t v) {
      reg::Key k = reg::kNullKey;
      ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\QorvakStatus", reg::kAllAccess, &k),
                reg::kSuccess);
      reg::set_value(k, name, reg::kDword, &v, sizeof v);
      reg::close_key(k);
    };
    const auto setWake = [&](uint32_t v) { setValue("Iswake", v); };
    // Waits (at most a minute: the host under a sanitizer on a loaded
    // machine) until the file holds `part` n times.
    const auto waitFor = [](const std::string& file, const std::string& part, int n) {
      const auto end = Clock::now() + std::chrono::seconds(60);
      while (qktest::count_of(qktest::read_file(file), part) < n && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return qktest::count_of(qktest::read_file(file), part) >= n;
    };
    // The monitor's line for a read that saw a rise.
    const std::string latched = "m_wake_opened = [1], m_rtt_opened = [";
    int step = 0;
    // Lets the stream run its next 100 ms; true once it holds again.
    const auto advance = [&] {
      qktest::write_file(path("step" + std::to_string(step)), "");
      ++step;
      return step < kSteps && waitFor(path("host.err"), "paused at", step + 1);
    };
    // Steps the stream until the log holds n reports. The stream holds
    // while the log is read, so a report seen was made and the monitor's
    // latch cleared before the switch changes again.
    const auto stepUntilReports = [&](size_t n) {
      while (reports(qktest::read_file(log_file()), "Theta").size() < n)
        if (!advance()) return false;
      return true;
    };
    ASSERT_TRUE(waitFor(path("host.err"), "paused at", 1)) << qktest::read_file(path("host.err"));
    ASSERT_TRUE(waitFor(log_file(), "Monitor Begin", 1));
    setWake(1);
    ASSERT_TRUE(waitFor(log_file(), latched, 1));
    ASSERT_TRUE(stepUntilReports(1)) << "the first rise answered within the stream";
    // The monitor reads levels: a fall it has not read before the next rise
    // is no rise to it. A line of its own does not tell which change it
    // read (the service's write of the report's angle wakes it too, and
    // that line may still be on its way to the log), so the fall is
    // followed by a mark it does show, EnableRTDOA 1, taken back before
    // the rise. The stream holds meanwhile: no block reads the mark.
    setWake(0);
    setValue("EnableRTDOA", 1);
    ASSERT_TRUE(waitFor(log_file(), "m_rtt_opened = [1]", 1));
    setValue("EnableRTDOA", 0);
    setWake(1);
    ASSERT_TRUE(waitFor(log_file(), latched, 2));
    ASSERT_TRUE(stepUntilReports(2)) << "the second rise answered within the stream";
    while (step < kSteps) qktest::write_file(path("step" + std::to_string(step++)), "");
    EXPECT_EQ(qktest::wait_program(host), 0) << qktest::read_file(path("host.err"));
    const std::string log = qktest::read_file(log_file());
    EXPECT_EQ(reports(log, "Theta").size(), 2u) << "one per wake";
    EXPECT_TRUE(reports(log, "RTTheta").empty());
  }
  {
    SCOPED_TRACE("enable_doa_3d off");
    configure(false);
    setStatus(1);
    const std::string log = stream(false);
    EXPECT_EQ(log.find("Monitor Begin"), std::string::npos);
    EXPECT_EQ(doaStru(log), 0);
    EXPECT_EQ(qktest::count_of(log, "Get posture from server"), 0);
    EXPECT_EQ(qktest::count_of(log, "Set doa angle"), 0);
  }
}

}  // namespace
