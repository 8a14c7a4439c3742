// The device-state callback, called as the device monitor calls it, over
// the simulated machine with the user's stored states.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "Config.h"
#include "RpcServer.h"
#include "SampleService.h"
#include "ServiceContext.h"
#include "audio_device_utils.h"
#include "config_fixture.h"
#include "machine_fixture.h"
#include "platform/ipc.h"
#include "platform/machine.h"

namespace {

namespace fx = qktest::machine;
using json = nlohmann::json;
using Set = std::set<std::string>;

bool classify(const std::string& endpoint, QORVAK::DeviceType& type) {
  uint32_t value = uint32_t(type);
  const bool ran = audio_device_utils::get_device_type(endpoint, value);
  type = static_cast<QORVAK::DeviceType>(value);
  return ran;
}
std::wstring hardware_id(const std::string& endpoint) { return audio_device_utils::get_hid_from_endpoint(endpoint); }

constexpr auto kInternal = QORVAK::DEV_TYPE_Unknown;

struct DeviceStateTest : cfgtest::ConfigTest {
  void SetUp() override {
    ConfigTest::SetUp();
    qktest::write_file(root.path() + "/machine.json", fx::fixture_json());
    platform::machine::current();
    SetDeviceTypeClassifier(&classify);
    SetHardwareIdLookup(&hardware_id);
    stopping_event().reset();
  }
  void TearDown() override {
    stopping_event().reset();
    SetDeviceTypeClassifier(nullptr);
    SetHardwareIdLookup(nullptr);
    ServiceContext& c = GetServiceContext();
    {
      std::lock_guard lk(c.device_keys_lock);
      c.device_key_cache.clear();
      c.endpoint_device_keys.clear();
    }
    {
      std::lock_guard lk(c.endpoint_state_lock);
      c.device_states.clear();
    }
    ConfigTest::TearDown();
  }
  // The default document (functions of the internal device, default
  // modes) and the user's stored states; then a fresh configuration.
  void configure(const json& functions, const json& uplink_default, const json& stored = json::object()) {
    log_on();
    install_default(json{{"supported_functions_per_device", {{"internal", functions}}},
                         {"uplink_default_mode", uplink_default},
                         {"downlink_default_mode", {{"internal", "enable"}}},
                         {"enable_uplink_rawmode", {{"internal", true}}}}
                        .dump());
    Config::reset_instance();
    ASSERT_NE(Config::instance(), nullptr);
    // The user's stored states as loaded from the settings document.
    auto lk = Config::lock_members();
    // (The document keeps the raw switch as a boolean; -1 is set as read.)
    for (const auto& [key, value] : stored.items()) {
      json v = value;
      v.erase("enable_raw");
      DeviceState& state = Config::instance()->device_states[key] = v.get<DeviceState>();
      if (value.contains("enable_raw")) state.enable_raw = value["enable_raw"].get<int32_t>();
    }
  }
  static DeviceState state_of(const std::string& endpoint) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    auto it = c.device_states.find(endpoint);
    return it == c.device_states.end() ? DeviceState{} : it->second;
  }
  static void clear_states() {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    c.device_states.clear();
  }
};

std::string LookUpHardwareIdText(const std::string& endpoint) {
  std::string out;
  for (wchar_t ch : hardware_id(endpoint)) out.push_back(char(ch));
  return out;
}

const std::string kCaptureKey = std::string(kInternalDeviceId) + "_capture";

TEST_F(DeviceStateTest, CaptureModeRules) {
  struct Case {
    const char* what;
    json functions;
    json uplink_default;
    json stored;
    std::string status;
    std::string prev_status;
    int32_t enable_raw;
  } cases[] = {
      {"no functions", json::array(), {{"internal", "private"}}, json::object(), "environmental", "", -1},
      {"only downlink", {"downlink"}, {{"internal", "private"}}, json::object(), "environmental", "environmental", -1},
      {"default wearer without wearer", {"uplink"}, {{"internal", "wearer"}}, json::object(), "private", "private", 1},
      {"default wearer without wearer or uplink", {"distance_aware"}, {{"internal", "wearer"}}, json::object(),
       "environmental", "environmental", 1},
      {"default wearer kept", {"uplink", "wearer"}, {{"internal", "wearer"}}, json::object(), "wearer", "wearer", 1},
      {"stored state, stored -1 read as 0", {"uplink"}, {{"internal", "private"}},
       {{kCaptureKey, {{"status", "voiceid"}, {"enable_raw", -1}, {"connect_type", "internal"}}}}, "voiceid",
       "voiceid", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure(c.functions, c.uplink_default, c.stored);
    clear_states();
    CSampleService::UpdateDeviceState(fx::kMicArray, 1, kInternal);
    const DeviceState s = state_of(fx::kMicArray);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.prev_status, c.prev_status);
    EXPECT_EQ(s.enable_raw, c.enable_raw);
    EXPECT_EQ(s.prev_enable_raw, c.enable_raw);
    EXPECT_EQ(s.connect_type, "internal");
    EXPECT_EQ(s.data_flow, 1);
    EXPECT_EQ(s.audio_enhancement, audio_device_utils::get_audio_enhancement(fx::kMicArray) == 1 ? 1 : 0);
  }
  EXPECT_TRUE(logged("CSampleService::UpdateDeviceState"));
  EXPECT_TRUE(logged(fx::kMicArray + " funcs size 0 return environmental"));
  EXPECT_TRUE(logged("internal default mode wearer"));
  EXPECT_TRUE(logged(fx::kMicArray + " no uplink return environmental"));
}

TEST_F(DeviceStateTest, RenderModeRules) {
  const auto hdmi = QORVAK::DEV_TYPE_HDMI;
  const std::string key = LookUpHardwareIdText(fx::kHdmiOut) + "_render";
  const json stored = {{key, {{"status", "shared"}}}};
  struct Case {
    const char* what;
    Set functions;
    json stored;
    std::string status, prev_status;
  } cases[] = {
      {"no downlink, whatever is stored", {"uplink"}, stored, "disable", ""},
      {"stored", {"downlink"}, stored, "shared", "shared"},
      {"default", {"downlink"}, json::object(), "enable", "enable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure({"uplink"}, {{"internal", "private"}}, c.stored);
    {
      auto lk = Config::lock_members();
      Config::instance()->supported_functions_by_type["hdmi"] = c.functions;
      Config::instance()->downlink_default_mode["hdmi"] = "enable";
    }
    clear_states();
    CSampleService::UpdateDeviceState(fx::kHdmiOut, 0, hdmi);
    EXPECT_EQ(state_of(fx::kHdmiOut).status, c.status);
    EXPECT_EQ(state_of(fx::kHdmiOut).prev_status, c.prev_status);
    EXPECT_EQ(state_of(fx::kHdmiOut).data_flow, 0);
  }
}

TEST_F(DeviceStateTest, ModeIsDecidedOnceAndEmptyModesAgain) {
  configure({"uplink"}, {{"internal", "private"}});
  CSampleService::UpdateDeviceState(fx::kMicArray, 1, kInternal);
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    c.device_states[fx::kMicArray].status = "voiceid";  // set meanwhile over RPC
  }
  // Another case of the same id: the same entry.
  std::string upper = fx::kMicArray;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  CSampleService::UpdateDeviceState(upper, 1, kInternal);
  EXPECT_EQ(state_of(fx::kMicArray).status, "voiceid");
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    EXPECT_EQ(c.device_states.size(), 1u);
  }
  // An hdmi capture endpoint without a default mode stays undecided and is
  // decided again once a mode exists.
  configure({"uplink"}, {{"internal", "private"}});
  const std::string hdmi_capture = "{0.0.1.00000000}.{a1b2c3d4-0006-4000-8000-00000000000f}";
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    c.device_states[hdmi_capture].connect_type = "hdmi";  // as a first event leaves it
  }
  {
    auto lk = Config::lock_members();
    Config::instance()->supported_functions_by_type["hdmi"] = {"uplink"};
  }
  CSampleService::UpdateDeviceState(hdmi_capture, 1, QORVAK::DEV_TYPE_HDMI);
  EXPECT_EQ(state_of(hdmi_capture).status, "");
  EXPECT_EQ(state_of(hdmi_capture).connect_type, "hdmi");
  configure({"uplink"}, {{"internal", "private"}, {"hdmi", "private"}});
  {
    auto lk = Config::lock_members();
    Config::instance()->supported_functions_by_type["hdmi"] = {"uplink"};
  }
  CSampleService::UpdateDeviceState(hdmi_capture, 1, QORVAK::DEV_TYPE_HDMI);
  EXPECT_EQ(state_of(hdmi_capture).status, "private");
}

TEST_F(DeviceStateTest, ConcurrentCallsFillOneEntryEach) {
  configure({"uplink", "downlink"}, {{"internal", "private"}});
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] {
      for (int k = 0; k < 5; ++k)
        CSampleService::UpdateDeviceState(i % 2 ? fx::kMicArray : fx::kHdmiOut, i % 2,
                                          i % 2 ? kInternal : QORVAK::DEV_TYPE_HDMI);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(state_of(fx::kMicArray).status, "private");
  EXPECT_EQ(state_of(fx::kHdmiOut).status, "disable");
  EXPECT_EQ(state_of(fx::kHdmiOut).connect_type, "hdmi");
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.device_keys_lock);
  EXPECT_EQ(c.device_key_cache[fx::kMicArray].key, kInternalDeviceId);
}

TEST_F(DeviceStateTest, WaitsForConsoleUserAndEndsAtStop) {
  install_default(R"({"supported_functions_per_device":{"internal":["uplink"]}})");
  std::atomic<bool> done{false};
  std::thread t([&] {
    CSampleService::UpdateDeviceState(fx::kMicArray, 1, kInternal);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);
  log_on();
  t.join();
  EXPECT_EQ(state_of(fx::kMicArray).status, "private");

  // A stop while waiting ends the call at once, doing nothing.
  clear_states();
  std::remove((run_dir() + "/console_user").c_str());
  std::thread u([&] { CSampleService::UpdateDeviceState(fx::kMicArray, 1, kInternal); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto stop = std::chrono::steady_clock::now();
  stopping_event().set();
  u.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::milliseconds(500));
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.endpoint_state_lock);
  EXPECT_TRUE(c.device_states.empty());
}

}  // namespace

namespace {

// A stored "wearer" on a USB device that no attached USB audio device
// shows as a headset: kept only when the endpoint's form factor is Headset.
TEST_F(DeviceStateTest, StoredWearerOnUsbDeviceWithoutHeadsetTerminal) {
  const std::string key = "VID_0B0E&PID_24C8";
  for (int form_factor : {5, 4}) {
    SCOPED_TRACE(form_factor);
    json machine = json::parse(fx::fixture_json());
    for (json& e : machine["endpoints"])
      if (e["id"] == fx::kUsbByTree) {
        e["form_factor"] = form_factor;
        e["fx_properties"]["{0099058B-5D54-4EDF-944D-E8187363997A},100"] = 1;
      }
    qktest::write_file(root.path() + "/machine.json", machine.dump());
    platform::machine::current();
    configure({"uplink"}, {{"internal", "private"}},
              {{key + "_capture", {{"status", "wearer"}, {"connect_type", "usb"}}}});
    {
      auto lk = Config::lock_members();
      Config::instance()->supported_functions_by_type["usb"] = {"uplink", "wearer"};
    }
    clear_states();
    RememberDeviceKey(fx::kUsbByTree, key, QORVAK::DEV_TYPE_USB);
    CSampleService::UpdateDeviceState(fx::kUsbByTree, 1, QORVAK::DEV_TYPE_USB);
    EXPECT_EQ(state_of(fx::kUsbByTree).status, form_factor == 5 ? "wearer" : "private");
  }
  EXPECT_TRUE(logged("not a usb headset ,set to private mode"));
}

}  // namespace
