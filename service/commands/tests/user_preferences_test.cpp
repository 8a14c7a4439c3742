// LoadUserPerferencesToContext over the simulated machine, with a user
// settings file and the context holding some endpoints already.
#include "user_preferences.h"

#include <gtest/gtest.h>

#include "mode_test_util.h"

namespace {

using namespace modetest;
using Set = std::set<std::string>;

// The built-in speakers, on the codec beside the microphone array.
const std::string kSpeakers = "{0.0.0.00000000}.{a1b2c3d4-0010-4000-8000-000000000020}";

struct PreferencesTest : ModeTest {
  void SetUp() override {
    ModeTest::SetUp();
    // The speakers start as a copy of the microphone array's entry, so fields not replaced here
    // stay equal to the microphone's. The machine has to be written after the entry is added, or
    // the tests would run without it.
    json speakers = endpoint_of(machine, fx::kMicArray);
    speakers["id"] = kSpeakers;
    speakers["name"] = "Speakers (Realtek(R) Audio)";
    speakers["form_factor"] = 1;
    machine["endpoints"].push_back(speakers);
    write_machine();
    log_on();
  }
  // Loads the configuration with this user settings document, then adjusts
  // the loaded object.
  template <typename F>
  void settings(const json& doc, F adjust) {
    // The file must be on disk before the instance is reset, because the next Config::instance()
    // call builds the configuration anew. The adjustment comes last, as a reload would lose it. A
    // failed assertion here leaves only this helper, not the calling test.
    qktest::write_file(settings_path(), doc.dump());
    Config::reset_instance();
    ASSERT_NE(Config::instance(), nullptr);
    configure(adjust);
  }
  // Puts a record into the context as if the endpoint had been seen before the loader runs. The
  // enhancement value 1 marks such a record: one made by the loader from a stored state is
  // expected to show -1 there.
  static void known(const std::string& endpoint, const std::string& connect_type, int32_t flow,
                    const Set& functions, const std::string& status = "") {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    DeviceState& s = c.device_states[endpoint];
    s.connect_type = connect_type;
    s.data_flow = flow;
    s.functions = functions;
    s.status = status;
    s.audio_enhancement = 1;
  }
  // Hands out a copy, so callers can inspect it without holding the lock. It uses find because
  // operator[] would create the entry, and the checks that an endpoint is absent would then change
  // the map they look at.
  static std::optional<DeviceState> state(const std::string& endpoint) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    auto it = c.device_states.find(endpoint);
    if (it == c.device_states.end()) return std::nullopt;
    return it->second;
  }
  // A Bluetooth device that defaults to "wearer" but may only play; HDMI
  // plays with downlink on.
  static void defaults(Config& c) {
    c.uplink_default_mode["bluetooth"] = "wearer";
    c.supported_functions_by_type["bluetooth"] = {"downlink"};
    c.supported_functions_by_type["hdmi"] = {"downlink"};
    c.downlink_default_mode["hdmi"] = "enable";
    c.enable_uplink_rawmode["3.5mm"] = true;
    c.uplink_default_mode["3.5mm"] = "private";
    c.supported_functions_by_type["internal"] = {"uplink", "downlink"};
    c.downlink_default_mode["internal"] = "enable";
  }
};

TEST_F(PreferencesTest, StoredStatesAndDefaultsOfTheListedEndpoints) {
  // Stored states are keyed by hardware id plus _capture or _render, not by endpoint id. The two
  // USB keys differ in letter case, and the capture record leaves out enable_raw, which is
  // expected to read as -1 after loading.
  const json stored = {
      {std::string(kInternalDeviceId) + "_capture",
       {{"status", "wearer"}, {"prev_status", "private"}, {"enable_raw", true},
        {"prev_enable_raw", false}, {"connect_type", "internal"}}},
      {"vid_0b0e&pid_24c8_capture", {{"status", "shared"}, {"prev_status", "private"}, {"connect_type", "usb"}}},
      {"VID_0B0E&PID_24C8_render", {{"status", "enable"}}},
  };
  settings({{"device_states", stored}, {"uplink_mode", "shared"}, {"downlink_mode", "enable"},
            {"ui_state", "disable"}, {"debug", true}, {"aec_status", false},
            {"store_int_map", {{"a", {{"type", "int"}, {"value", 3}}}, {"b", {{"type", "int"}, {"value", 5}}}}}},
           defaults);
  // The built-in microphone is known with another hardware id in its key.
  RememberDeviceKey(fx::kMicArray, "HDAUDIO\\FUNC_01&VEN_10EC", QORVAK::DEV_TYPE_Unknown);
  // Each field gets a value that differs from the stored one or is not stored at all. Afterwards
  // the status must have changed from "environmental" to "wearer", while "keep", {"f"} and the
  // flow 1 must have survived.
  known(fx::kMicArray, "keep", 1, {"f"}, "environmental");
  // Set before the load so that "a" has both a held value, 99, and a stored one, 3. "b" is only
  // stored, so its 5 is taken over.
  int_value("a", 99);

  LoadUserPerferencesToContext(GetServiceContext());

  const std::optional<DeviceState> mic = state(fx::kMicArray);
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->status, "wearer");
  EXPECT_EQ(mic->prev_status, "private");
  EXPECT_EQ(mic->enable_raw, 1);
  EXPECT_EQ(mic->prev_enable_raw, 0);
  EXPECT_EQ(mic->connect_type, "keep");
  EXPECT_EQ(mic->functions, Set{"f"});
  EXPECT_EQ(mic->data_flow, 1);
  EXPECT_EQ(mic->audio_enhancement, 1);
  EXPECT_EQ(mic->key, fx::kMicArray);

  // Unknown to the context: the whole stored record.
  const std::optional<DeviceState> usb = state(fx::kUsbByTree);
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->status, "shared");
  EXPECT_EQ(usb->prev_status, "private");
  EXPECT_EQ(usb->connect_type, "usb");
  EXPECT_EQ(usb->enable_raw, -1);
  EXPECT_EQ(usb->data_flow, 0);
  EXPECT_EQ(usb->key, fx::kUsbByTree);
  EXPECT_EQ(usb->audio_enhancement, -1);

  // Not stored: the defaults.
  struct Default {
    std::string endpoint;
    const char* status;
    int32_t enable_raw;
    const char* line;
  } defaults_seen[] = {
      {fx::kJackHeadset, "private", 1, nullptr},
      {fx::kBtHeadset, "environmental", 0, " no uplink return environmental"},
      {fx::kUsbByProperty, "environmental", -1, " funcs size 0 return environmental"},
      {kSpeakers, "enable", -1, nullptr},
  };
  for (const Default& d : defaults_seen) {
    SCOPED_TRACE(d.endpoint);
    const std::optional<DeviceState> s = state(d.endpoint);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, d.status);
    EXPECT_EQ(s->enable_raw, d.enable_raw);
    if (d.line) {
      EXPECT_TRUE(logged(d.endpoint + d.line));
    }
  }
  EXPECT_EQ(state(kSpeakers)->key, "") << "a render entry gets its mode only";
  // A device without a key is left out.
  EXPECT_FALSE(state(fx::kHdmiOut));

  ServiceContext& c = GetServiceContext();
  {
    std::lock_guard lk(c.settings_lock);
    EXPECT_EQ(c.uplink_mode, "shared");
    EXPECT_EQ(c.downlink_mode, "enable");
    EXPECT_EQ(c.ui_state, "disable");
    EXPECT_TRUE(c.debug);
    EXPECT_FALSE(c.aec_status);
  }
  // Taken after the block above has released settings_lock, so this test does not hold the two
  // locks together.
  std::lock_guard lk(c.values_lock);
  EXPECT_EQ(c.int_values["a"].value, 99) << "a value already held stays";
  EXPECT_EQ(c.int_values["b"].value, 5);
  EXPECT_TRUE(logged("a:99"));
  EXPECT_TRUE(logged("b:5"));
}

TEST_F(PreferencesTest, WithoutStoredStatesOnlyKnownEndpointsGetDefaults) {
  // This document has no device_states, so the loader has only the context's own records to work
  // on. Erasing "weird" makes sure that this connect type has no default uplink mode.
  settings({{"uplink_mode", "private"}}, [](Config& c) {
    defaults(c);
    c.uplink_default_mode.erase("weird");
  });
  const std::string a = "{0.0.1.00000000}.{00000000-0000-4000-8000-00000000000a}";
  const std::string b = "{0.0.1.00000000}.{00000000-0000-4000-8000-00000000000b}";
  const std::string d = "{0.0.1.00000000}.{00000000-0000-4000-8000-00000000000d}";
  const std::string r1 = "{0.0.0.00000000}.{00000000-0000-4000-8000-0000000000a1}";
  const std::string r2 = "{0.0.0.00000000}.{00000000-0000-4000-8000-0000000000a2}";
  const std::string other = "{0.0.1.00000000}.{00000000-0000-4000-8000-0000000000ff}";
  // Three capture records, each with a different outcome: a has no functions and b lacks uplink,
  // so both become "environmental". d has uplink but its type has no default mode, so its status
  // "private" is replaced by an empty one.
  known(a, "internal", 1, {}, "private");
  known(b, "bluetooth", 1, {"downlink"}, "wearer");
  known(d, "weird", 1, {"uplink"}, "private");
  // The render side: r1 supports downlink and takes the HDMI default "enable", while r2 lacks it
  // and goes from "enable" to "disable". The last record has flow 2, neither capture nor render,
  // and must keep its status.
  known(r1, "hdmi", 0, {"downlink"});
  known(r2, "hdmi", 0, {"uplink"}, "enable");
  known(other, "usb", 2, {"uplink"}, "keep");

  LoadUserPerferencesToContext(GetServiceContext());

  for (auto [endpoint, status] : {std::pair{a, "environmental"}, {b, "environmental"}, {d, ""},
                                  {r1, "enable"}, {r2, "disable"}, {other, "keep"}})
    EXPECT_EQ(state(endpoint)->status, status) << endpoint;
  EXPECT_TRUE(logged(a + " funcs size 0 return environmental"));
  EXPECT_TRUE(logged(b + " no uplink return environmental"));
  // These endpoints exist on the simulated machine but are neither stored nor known to the
  // context, so the loader must not create records for them.
  for (const std::string& absent : {fx::kMicArray, fx::kJackHeadset, fx::kHdmiOut})
    EXPECT_FALSE(state(absent)) << absent;
}

TEST_F(PreferencesTest, SeenThroughGetMode) {
  settings({{"device_states",
             {{std::string(kInternalDeviceId) + "_capture", {{"status", "self_learned_voiceid"}}},
              {std::string(kInternalDeviceId) + "_render", {{"status", "enable"}}}}},
            {"downlink_mode", "Stored Text"}},
           [](Config& c) { c.supported_external_devices["hdmi"] = {"all"}; });
  // The dispatcher runs the loader before the first request.
  SetFirstRequestWork({nullptr, &LoadUserPerferencesToContext});
  // Makes the next request count as the first one. This test never calls the loader itself, so the
  // get_mode call below is what fills the context before the microphone's state is read.
  user_settings_loaded = false;
  EXPECT_EQ(get_mode({{"link", "app_downlink"}}), answer("Stored Text"));
  EXPECT_EQ(state(fx::kMicArray)->status, "self_learned_voiceid");
  // Once the device layer has read the enhancement switch the mode shows.
  EXPECT_EQ(get_mode({{"link", "app_uplink"}, {"endpoint", fx::kMicArray}}), answer("environmental"));
  {
    ServiceContext& c = GetServiceContext();
    // Only this field changes between the two uplink requests. The stored status stays
    // "self_learned_voiceid" throughout, yet the answer goes from "environmental" to "private",
    // which is how that status is reported to the app.
    std::lock_guard lk(c.endpoint_state_lock);
    c.device_states[fx::kMicArray].audio_enhancement = 1;
  }
  EXPECT_EQ(get_mode({{"link", "app_uplink"}, {"endpoint", fx::kMicArray}}), answer("private"));
  // Removes the loader from the dispatcher, so that a first request in a later test does not run
  // it.
  SetFirstRequestWork({});
}

}  // namespace
