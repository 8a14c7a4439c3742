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
#include "device_layer_doubles.h"
#include "machine_fixture.h"
#include "platform/ipc.h"
#include "platform/machine.h"

namespace {

namespace fx = qktest::machine;
using json = nlohmann::json;
using Set = std::set<std::string>;

constexpr auto kInternal = QORVAK::DEV_TYPE_Unknown;

struct DeviceStateTest : cfgtest::ConfigTest {
  void SetUp() override {
    ConfigTest::SetUp();
    qktest::write_file(root.path() + "/machine.json", fx::fixture_json());
    platform::machine::current();
    devtest::bind_device_layer();
    stopping_event().reset();
  }
  void TearDown() override {
    stopping_event().reset();
    devtest::unbind_device_layer();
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
    Config* const config = Config::instance();
    auto lk = Config::lock_members();
    // (The document keeps the raw switch as a boolean; -1 is set as read.)
    for (const auto& [key, value] : stored.items()) {
      json v = value;
      v.erase("enable_raw");
      DeviceState& state = config->device_states[key] = v.get<DeviceState>();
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
  for (wchar_t ch : devtest::machine_hardware_id(endpoint)) out.push_back(char(ch));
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
      {"default wearer kept without uplink", {"wearer"}, {{"internal", "wearer"}}, json::object(), "wearer",
       "wearer", 1},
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
      Config* const config = Config::instance();
      auto lk = Config::lock_members();
      config->supported_functions_by_type["hdmi"] = c.functions;
      config->downlink_default_mode["hdmi"] = "enable";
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
    Config* const config = Config::instance();
    auto lk = Config::lock_members();
    config->supported_functions_by_type["hdmi"] = {"uplink"};
  }
  CSampleService::UpdateDeviceState(hdmi_capture, 1, QORVAK::DEV_TYPE_HDMI);
  EXPECT_EQ(state_of(hdmi_capture).status, "");
  EXPECT_EQ(state_of(hdmi_capture).connect_type, "hdmi");
  configure({"uplink"}, {{"internal", "private"}, {"hdmi", "private"}});
  {
    Config* const config = Config::instance();
    auto lk = Config::lock_members();
    config->supported_functions_by_type["hdmi"] = {"uplink"};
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
  // Without the stop it would wait for a log-on that never comes.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::milliseconds(2000));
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
      Config* const config = Config::instance();
      auto lk = Config::lock_members();
      config->supported_functions_by_type["usb"] = {"uplink", "wearer"};
    }
    clear_states();
    RememberDeviceKey(fx::kUsbByTree, key, QORVAK::DEV_TYPE_USB);
    CSampleService::UpdateDeviceState(fx::kUsbByTree, 1, QORVAK::DEV_TYPE_USB);
    EXPECT_EQ(state_of(fx::kUsbByTree).status, form_factor == 5 ? "wearer" : "private");
  }
  EXPECT_TRUE(logged("not a usb headset ,set to private mode"));
}

}  // namespace

namespace {

// Descriptor sets of a USB audio device 0B0E:24C8 (device descriptor, then
// one configuration with an audio control interface): its input terminal
// of type Headset (0x0402), or of type Microphone (0x0201).
constexpr const char* kHeadsetTerminal =
    "12010002000000400e0bc82400010102000109023900020100803209040000000101000009240100011e0001010c24020102040001"
    "00000000092403020101000100090401000001020000";
constexpr const char* kMicrophoneTerminal =
    "12010002000000400e0bc82400010102000109023900020100803209040000000101000009240100011e0001010c24020101020001"
    "00000000092403020101000100090401000001020000";

// The fixture with the two USB microphones behind the system's driver, of
// the given form factor, and the USB devices given attached to one hub.
json usb_machine(int form_factor, const json& attached) {
  json machine = json::parse(fx::fixture_json());
  for (json& e : machine["endpoints"])
    if (e["id"] == fx::kUsbByTree || e["id"] == fx::kUsbByProperty) {
      e["form_factor"] = form_factor;
      e["fx_properties"]["{0099058B-5D54-4EDF-944D-E8187363997A},100"] = 1;
    }
  if (!attached.empty())
    machine["usb"] = {{"hubs", json::array({{{"path", "\\\\?\\usb#root_hub30#4&1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}"},
                                             {"ports", 4},
                                             {"devices", attached}}})}};
  return machine;
}

json attached_device(uint16_t vid, uint16_t pid, const char* descriptors) {
  std::string text = descriptors;
  // The device descriptor carries the ids too.
  char ids[9];
  std::snprintf(ids, sizeof ids, "%02x%02x%02x%02x", vid & 0xFF, vid >> 8, pid & 0xFF, pid >> 8);
  text.replace(16, 8, ids);
  return {{"port", 1}, {"vendor_id", vid}, {"product_id", pid}, {"descriptors", text}};
}

struct UsbWearerTest : DeviceStateTest {
  void forget_keys() {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.device_keys_lock);
    c.device_key_cache.clear();
    c.endpoint_device_keys.clear();
  }
  // A stored "wearer" for the device key, decided for the endpoint on the
  // machine given; the key the service used in *used.
  std::string decide(const json& machine, const std::string& endpoint, const std::string& stored_key,
                     std::string* used = nullptr) {
    qktest::write_file(root.path() + "/machine.json", machine.dump());
    platform::machine::current();
    configure({"uplink"}, {{"internal", "private"}},
              {{stored_key + "_capture", {{"status", "wearer"}, {"connect_type", "usb"}}}});
    {
      Config* const config = Config::instance();
      auto lk = Config::lock_members();
      config->supported_functions_by_type["usb"] = {"uplink", "wearer"};
    }
    clear_states();
    CSampleService::UpdateDeviceState(endpoint, 1, QORVAK::DEV_TYPE_USB);
    if (used) {
      ServiceContext& c = GetServiceContext();
      std::lock_guard lk(c.device_keys_lock);
      auto it = c.device_key_cache.find(endpoint);
      *used = it == c.device_key_cache.end() ? "" : it->second.key;
    }
    return state_of(endpoint).status;
  }
};

// The attached device with the ids of the key decides, by its input
// terminals; without a headset terminal the form factor still keeps it.
TEST_F(UsbWearerTest, AttachedDeviceWithOrWithoutHeadsetTerminal) {
  const std::string key = "VID_0B0E&PID_24C8";  // what the device tree gives
  struct Case {
    const char* what;
    int form_factor;
    json attached;
    std::string status;
  } cases[] = {
      {"headset terminal", 4, json::array({attached_device(0x0B0E, 0x24C8, kHeadsetTerminal)}), "wearer"},
      {"microphone terminal only", 4, json::array({attached_device(0x0B0E, 0x24C8, kMicrophoneTerminal)}),
       "private"},
      {"microphone terminal only, headset form factor", 5,
       json::array({attached_device(0x0B0E, 0x24C8, kMicrophoneTerminal)}), "wearer"},
      {"headset terminal on a device of other ids", 4,
       json::array({attached_device(0x046D, 0x0A8F, kHeadsetTerminal)}), "private"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forget_keys();
    std::string used;
    EXPECT_EQ(decide(usb_machine(c.form_factor, c.attached), fx::kUsbByTree, key, &used), c.status);
    EXPECT_EQ(used, key);
    EXPECT_EQ(state_of(fx::kUsbByTree).prev_status, c.status);
  }
}

// The rule reads the ids only from a key that is a vendor/product id as a
// whole, as the device key of a USB device is (either letter case: the
// endpoint property keeps its own). A longer hardware id, a Bluetooth key
// or ids beyond 32 bits leave "wearer" alone. No USB device is attached
// and the form factor is not Headset, so every key read as a USB device's
// ids gives "private".
TEST_F(UsbWearerTest, WhichDeviceKeysTheHeadsetRuleReads) {
  const json machine = usb_machine(4, json::array());
  struct Case {
    const char* what;
    std::string endpoint;
    std::string key;  // empty: the one the machine gives
    std::string expected_key;
    std::string status;
  } cases[] = {
      {"from the device tree", fx::kUsbByTree, "", "VID_0B0E&PID_24C8", "private"},
      {"from the endpoint property, lower case", fx::kUsbByProperty, "", "vid_046d&pid_0a8f", "private"},
      {"a whole hardware id", fx::kUsbByTree, "USB\\VID_0B0E&PID_24C8&MI_00", "USB\\VID_0B0E&PID_24C8&MI_00",
       "wearer"},
      {"a Bluetooth key", fx::kUsbByTree, "VID&0002054C_PID&0D58", "VID&0002054C_PID&0D58", "wearer"},
      {"vendor digits beyond 32 bits", fx::kUsbByTree, "VID_100000000&PID_24C8", "VID_100000000&PID_24C8",
       "wearer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forget_keys();
    if (!c.key.empty()) RememberDeviceKey(c.endpoint, c.key, QORVAK::DEV_TYPE_USB);
    std::string used;
    EXPECT_EQ(decide(machine, c.endpoint, c.expected_key, &used), c.status);
    EXPECT_EQ(used, c.expected_key);
  }
}

// An endpoint without a device key: nothing cached, no stored state found,
// the type's default.
TEST_F(DeviceStateTest, EmptyDeviceKeyCachesNothing) {
  ASSERT_EQ(LookUpHardwareIdText(fx::kNoJacks), "");
  configure({"uplink"}, {{"internal", "private"}, {"hdmi", "shared"}});
  {
    Config* const config = Config::instance();
    auto lk = Config::lock_members();
    config->supported_functions_by_type["hdmi"] = {"uplink"};
  }
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    c.device_states[fx::kNoJacks].connect_type = "hdmi";
  }
  CSampleService::UpdateDeviceState(fx::kNoJacks, 1, QORVAK::DEV_TYPE_HDMI);
  EXPECT_EQ(state_of(fx::kNoJacks).status, "shared");
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.device_keys_lock);
  EXPECT_EQ(c.device_key_cache.count(fx::kNoJacks), 0u);
  EXPECT_EQ(c.endpoint_device_keys.count(fx::kNoJacks), 0u);
}

}  // namespace
