// SetMode, ResetMode and the two function queries over the simulated
// machine, with the endpoint table filled as the device-state callback
// fills it and the user's settings file read back as stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "RegistryHelper.h"
#include "RegistryHelperTesting.h"
#include "command_test_util.h"
#include "device_layer_doubles.h"
#include "device_queries.h"
#include "machine_fixture.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "voiceprint_file.h"
#include "voiceprint_folders.h"

namespace {

namespace fx = qktest::machine;
namespace fs = std::filesystem;
using cmdtest::call;
using cmdtest::envelope;
using json = nlohmann::json;
using Set = std::set<std::string>;

// Built-in speakers on the codec of the fixture's microphone array.
const std::string kSpeakers = "{0.0.0.00000000}.{a1b2c3d4-0010-4000-8000-000000000020}";
// Keys of the records under "device_states" in the settings file: a hardware id plus the flow. The
// suffix is needed because the microphone array and the speakers share one hardware id and would
// otherwise share one record.
const std::string kInternalCapture = std::string(kInternalDeviceId) + "_capture";
const std::string kInternalRender = std::string(kInternalDeviceId) + "_render";
const std::string kUsbCapture = "VID_0B0E&PID_24C8_capture";
const std::string kBtCapture = "VID&0002054C_PID&0D58_capture";

// Sends requests through the registered commands and looks at what they leave behind: the endpoint
// table and the mode fields in ServiceContext, the settings file, and the log lines that stand for
// a pulsed event. A change can reach some of these and not others, so the tests check them
// separately.
struct ModeCommandTest : cmdtest::CommandTest {
  void SetUp() override {
    CommandTest::SetUp();
    RegisterModeCommands();
    RegisterFunctionQueryCommands();
    json machine = json::parse(fx::fixture_json());
    // The speakers have to be in machine.json before the machine is loaded and the device layer
    // bound. The get_device_hwid() check further down proves that they were found.
    machine["endpoints"].push_back(
        {{"id", kSpeakers}, {"state", 1}, {"name", "Speakers (Realtek(R) Audio)"},
         {"interface_name", "Realtek(R) Audio"}, {"form_factor", 1}, {"enumerator", "HDAUDIO"},
         {"parent", fx::kCodec},
         {"jacks", json::array({{{"connection_type", 0}, {"general_location", 1}, {"geometric_location", 9}}})}});
    qktest::write_file(root.path() + "/machine.json", machine.dump());
    platform::machine::current();
    devtest::bind_device_layer();
    log_on();
    // The defaults go in before the Config instance is reset, so the next instance() is built from
    // them. "hdmi" gets no default here, which ResetOfAKeylessEndpointStoresNothing relies on.
    install_default(R"({"uplink_default_mode":{"internal":"private","usb":"wearer"},)"
                    R"("downlink_default_mode":{"internal":"enable"}})");
    Config::reset_instance();
    ASSERT_NE(Config::instance(), nullptr);
    // Several tests need the speakers to belong to the same device as the microphone array, for
    // example when a reset of the speakers removes the microphone's voiceprint.
    ASSERT_EQ(get_device_hwid(kSpeakers), kInternalDeviceId);
    ASSERT_TRUE(RegistryHelper::GetGlobalEvent());
  }
  void TearDown() override {
    registry_testing::release_global_event();
    devtest::unbind_device_layer();
    ServiceContext& c = GetServiceContext();
    {
      // The inner block gives settings_lock back before the base class tears down. Modes left in
      // the context would otherwise be visible to a later test.
      std::lock_guard lk(c.settings_lock);
      c.uplink_mode.clear();
      c.downlink_mode.clear();
    }
    CommandTest::TearDown();
  }

  // An entry as the device-state callback leaves it.
  static void put(const std::string& endpoint, int flow, const std::string& type, const Set& functions,
                  const std::string& status = "") {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    // Creates the entry or overwrites these fields of an existing one. The flow is 0 for render, 1
    // for capture, and 2 stands for neither. Status and prev_status start out equal, so a test can
    // tell whether a command changed one or both.
    DeviceState& s = c.device_states[endpoint];
    s.data_flow = flow;
    s.connect_type = type;
    s.functions = functions;
    s.status = s.prev_status = status;
  }
  static DeviceState state_of(const std::string& endpoint) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    auto it = c.device_states.find(endpoint);
    // Returns a copy taken under the lock. An endpoint that is not in the table gives a default
    // DeviceState, whose empty status looks like that of an entry without a mode; has_entry()
    // tells the two apart.
    return it == c.device_states.end() ? DeviceState{} : it->second;
  }
  static bool has_entry(const std::string& endpoint) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    return c.device_states.count(endpoint) > 0;
  }
  // The member pointer lets one helper read either mode field. The returned copy is made while
  // settings_lock is still held.
  static std::string context_text(std::string ServiceContext::*field) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.settings_lock);
    return c.*field;
  }
  static void set_int(const std::string& name, int32_t value) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.values_lock);
    c.int_values[name] = {value, "int"};
  }
  // The settings file as stored, {} when there is none.
  json settings() {
    // Gives an object, not null, because stored_states() calls value() on the result and that
    // throws on a null json.
    if (!fs::exists(settings_path())) return json::object();
    return json::parse(qktest::read_file(settings_path()));
  }
  // The json type keeps object members sorted by key, so the dumped text does not depend on the
  // order in which devices were stored and can be compared as a whole.
  std::string stored_states() { return settings().value("device_states", json::object()).dump(); }

  std::string set_mode(json request) {
    request["request"] = "SetMode";
    return call(request.dump());
  }
  // A legacy voiceprint (512 values) in the endpoint's folder.
  static void give_voiceprint(const std::string& endpoint) {
    const std::string folder = GetVoiceprintFolder(endpoint);
    ASSERT_FALSE(folder.empty()) << endpoint;
    // The zero bytes serve because only the presence of the file matters here. A failed ASSERT
    // leaves just this helper, not the test that called it.
    qktest::write_file(folder + "/" + kLegacyVoiceprintFileName, std::string(kLegacyVoiceprintBytes, '\0'));
    ASSERT_TRUE(has_voiceprint(endpoint));
  }
  // A running total taken from the log. Tests compare two readings, or give an absolute number
  // when they account for each request sent since SetUp().
  int pulses() { return count_logged("do set event..."); }
};

// SetMode answers with "0" as the first argument even when it refuses. Requests whose members have
// the wrong type get "null" there instead.
const std::string kOk = envelope("0");
const std::string kBad = envelope("0", "Bad Parameters");
const std::string kNotAllowed = envelope("0", "Mode Not Allowed");

// On a usb headset that has the wearer function, "private" turns into "wearer" when
// usb::wearer__ui_aware is 0. With 1, or with no value at all, it stays "private". The mode that
// results, not the one requested, goes into the table, the context and the file.
TEST_F(ModeCommandTest, PrivateOnAWearerHeadsetFollowsTheInterfacesWearerAwareness) {
  const struct {
    const char* what;
    std::optional<int32_t> aware;
    const char* mode;
  } cases[] = {{"aware 0", 0, "wearer"}, {"aware 1", 1, "private"}, {"absent", std::nullopt, "private"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    put(fx::kUsbByTree, 1, "usb", {"uplink", "wearer"});
    {
      ServiceContext& c = GetServiceContext();
      std::lock_guard lk(c.values_lock);
      // Without this the "absent" case would still find the 1 set by the case before it.
      c.int_values.clear();
    }
    if (k.aware) set_int("usb::wearer__ui_aware", *k.aware);
    // A plain name does not count for a typed device.
    set_int("wearer__ui_aware", 0);
    EXPECT_EQ(set_mode({{"link", "uplink"}, {"mode", "private"}, {"endpoint", fx::kUsbByTree}}), kOk);
    EXPECT_EQ(state_of(fx::kUsbByTree).status, k.mode);
    EXPECT_EQ(state_of(fx::kUsbByTree).prev_status, k.mode);
    EXPECT_EQ(context_text(&ServiceContext::uplink_mode), k.mode);
    // Comparing the whole table also shows that repeated requests update one record and do not add
    // others.
    EXPECT_EQ(stored_states(), json({{kUsbCapture, {{"connect_type", "usb"}, {"enable_raw", false},
                                                    {"prev_enable_raw", false}, {"prev_status", k.mode},
                                                    {"status", k.mode}}}})
                                   .dump());
    EXPECT_EQ(settings()["uplink_mode"], k.mode);
  }
}

// Each mode is tried on an endpoint that meets its condition and mostly on one that does not.
// "shared" is refused for bluetooth, "private" without "uplink", "voiceid" without a voiceprint,
// "special" and "distance_aware" without the function of that name. A render endpoint and one
// missing from the table are bad parameters.
TEST_F(ModeCommandTest, PerEndpointUplinkChecks) {
  put(fx::kMicArray, 1, "internal", {"uplink", "special"});
  put(fx::kBtHeadset, 1, "bluetooth", {"uplink"});
  put(fx::kUsbByTree, 1, "usb", {"uplink", "distance_aware"});
  put(fx::kJackHeadset, 1, "3.5mm", {"wearer"});
  put(kSpeakers, 0, "internal", {"downlink"});
  give_voiceprint(fx::kUsbByTree);
  const struct {
    const std::string& endpoint;
    const char* mode;
    const std::string& answer;
  } cases[] = {
      {fx::kBtHeadset, "shared", kNotAllowed},     {fx::kMicArray, "shared", kOk},
      {fx::kJackHeadset, "private", kNotAllowed},  {fx::kBtHeadset, "private", kOk},
      {fx::kMicArray, "voiceid", kNotAllowed},     {fx::kUsbByTree, "voiceid", kOk},
      {fx::kBtHeadset, "special", kNotAllowed},    {fx::kMicArray, "special", kOk},
      {fx::kMicArray, "distance_aware", kNotAllowed}, {fx::kUsbByTree, "distance_aware", kOk},
      {fx::kJackHeadset, "environmental", kOk},    {fx::kJackHeadset, "wearer", kOk},
      {kSpeakers, "private", kBad},                {fx::kUsbByProperty, "private", kBad},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.endpoint + " " + k.mode);
    // put() would create an entry for kUsbByProperty and so destroy the unknown-endpoint case. The
    // others go back to "before", so a mode left by an earlier case cannot pass for the result of
    // this one.
    if (has_entry(k.endpoint)) {
      const DeviceState s = state_of(k.endpoint);
      put(k.endpoint, s.data_flow, s.connect_type, s.functions, "before");
    }
    // Accepted cases have already filled the file by the time a refused one runs, so a refusal is
    // checked against this snapshot and not against an empty table.
    const std::string states = stored_states();
    const int pulsed = pulses();
    EXPECT_EQ(set_mode({{"link", "uplink"}, {"mode", k.mode}, {"endpoint", k.endpoint}}), k.answer);
    const bool ok = k.answer == kOk;
    if (has_entry(k.endpoint)) {
      EXPECT_EQ(state_of(k.endpoint).status, ok ? k.mode : "before");
      EXPECT_EQ(state_of(k.endpoint).prev_status, ok ? k.mode : "before");
    }
    // A refused request for one endpoint does not signal the event; compare the requests without
    // an endpoint, which do so even when they answer with a refusal.
    EXPECT_EQ(pulses(), pulsed + (ok ? 1 : 0));
    if (ok) {
      EXPECT_EQ(context_text(&ServiceContext::uplink_mode), k.mode);
      EXPECT_EQ(settings()["uplink_mode"], k.mode);
      EXPECT_EQ(settings()["device_states"][get_device_hwid(k.endpoint) + "_capture"]["status"], k.mode);
    } else {
      EXPECT_EQ(stored_states(), states);
    }
  }
  // Both bad-parameter cases give the same answer, so the log has to show that each was rejected
  // for its own reason. The 0 is the data flow of the speakers.
  EXPECT_TRUE(logged("set uplink mode does't accept render endpoint: 0"));
  EXPECT_TRUE(logged("unkonwn endpoint id"));
}

TEST_F(ModeCommandTest, SelfLearnedVoiceLivesInMemoryOnly) {
  put(fx::kMicArray, 1, "internal", {"uplink"}, "private");
  EXPECT_EQ(set_mode({{"link", "uplink"}, {"mode", "self_learned_voiceid"}, {"endpoint", fx::kMicArray}}), kOk);
  EXPECT_EQ(state_of(fx::kMicArray).status, "self_learned_voiceid");
  EXPECT_EQ(state_of(fx::kMicArray).prev_status, "self_learned_voiceid");
  EXPECT_EQ(context_text(&ServiceContext::uplink_mode), "self_learned_voiceid");
  // Neither the mode nor a device record is written. The file's absence can prove this because no
  // earlier request in this test has stored anything.
  EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(ModeCommandTest, KeylessCaptureEndpointChangesInMemoryAndStoresNothing) {
  // Known to the table but not to the device layer: no device key.
  const std::string ghost = "{0.0.1.00000000}.{a1b2c3d4-00ff-4000-8000-0000000000ff}";
  put(ghost, 1, "usb", {"uplink"});
  // The missing key does not make the request fail: the table changes and the answer is the normal
  // one. Only the log tells that no record was written.
  EXPECT_EQ(set_mode({{"link", "uplink"}, {"mode", "private"}, {"endpoint", ghost}}), kOk);
  EXPECT_EQ(state_of(ghost).status, "private");
  EXPECT_EQ(stored_states(), "{}");
  EXPECT_TRUE(logged("expect uplink endpoint here"));
}

// Without an endpoint the request goes through the capture entries. "shared" is kept for the
// internal microphone, while the usb and 3.5mm devices get "private" and this still counts as
// success. The speakers are passed over because their flow is 0.
TEST_F(ModeCommandTest, AllCaptureEndpointsShared) {
  put(fx::kMicArray, 1, "internal", {"uplink"});
  put(fx::kUsbByTree, 1, "usb", {"uplink", "wearer"});
  put(fx::kJackHeadset, 1, "3.5mm", {"uplink"});
  put(kSpeakers, 0, "internal", {"downlink"}, "enable");
  EXPECT_EQ(set_mode({{"link", "uplink"}, {"mode", "shared"}}), kOk);
  EXPECT_EQ(state_of(fx::kMicArray).status, "shared");
  EXPECT_EQ(state_of(fx::kUsbByTree).status, "private");
  EXPECT_EQ(state_of(fx::kJackHeadset).prev_status, "private");
  EXPECT_EQ(state_of(kSpeakers).status, "enable");
  // The context and the file keep the mode that was asked for, even though two of the three
  // devices fell back to "private".
  EXPECT_EQ(context_text(&ServiceContext::uplink_mode), "shared");
  EXPECT_EQ(settings()["uplink_mode"], "shared");
  // Records appear in byte order of their keys, so "VID_" comes before "{".
  EXPECT_EQ(stored_states(),
            R"({"VID_0B0E&PID_24C8_capture":{"connect_type":"usb","enable_raw":false,"prev_enable_raw":false,)"
            R"("prev_status":"private","status":"private"},)"
            R"("{00000000-0000-0000-FFFF-FFFFFFFFFFFF}_capture":{"connect_type":"internal","enable_raw":false,)"
            R"("prev_enable_raw":false,"prev_status":"shared","status":"shared"},)"
            R"("{00000000-0000-0001-FFFF-FFFFFFFFFFFF}_capture":{"connect_type":"3.5mm","enable_raw":false,)"
            R"("prev_enable_raw":false,"prev_status":"private","status":"private"}})");
  // One pulse for the whole request, although three endpoints were set.
  EXPECT_EQ(pulses(), 1);

  // A device without "uplink" answers 401; the others are still set.
  put(fx::kBtHeadset, 1, "bluetooth", {"downlink"}, "before");
  EXPECT_EQ(set_mode({{"link", "uplink"}, {"mode", "private"}}), kNotAllowed);
  EXPECT_EQ(state_of(fx::kBtHeadset).status, "before");
  EXPECT_EQ(state_of(fx::kMicArray).status, "private");
  // The event is signalled despite the refusal, since the other endpoints did change.
  EXPECT_EQ(pulses(), 2);
}

TEST_F(ModeCommandTest, AllCaptureEndpointsVoiceidAndSpecialFallBackOutsideTheInternalDevice) {
  put(fx::kMicArray, 1, "internal", {"uplink"});
  put(fx::kUsbByTree, 1, "usb", {"uplink"});
  put(fx::kBtHeadset, 1, "bluetooth", {"uplink", "special"});
  give_voiceprint(fx::kBtHeadset);
  // The microphone has no voiceprint and, being internal, is refused and left as it was. The usb
  // device has none either but falls back to "private". Only the headset with a voiceprint gets
  // "voiceid". The microphone alone causes the refusal.
  EXPECT_EQ(set_mode({{"link", "uplink"}, {"mode", "voiceid"}}), kNotAllowed);
  EXPECT_EQ(state_of(fx::kMicArray).status, "");
  EXPECT_EQ(state_of(fx::kUsbByTree).status, "private");
  EXPECT_EQ(state_of(fx::kBtHeadset).status, "voiceid");
  EXPECT_EQ(set_mode({{"link", "uplink"}, {"mode", "special"}}), kNotAllowed);
  EXPECT_EQ(state_of(fx::kBtHeadset).status, "special");
  EXPECT_EQ(state_of(fx::kUsbByTree).status, "private");
  give_voiceprint(fx::kMicArray);
  put(fx::kMicArray, 1, "internal", {"uplink", "special"});
  // The usb device still lacks "special" and falls back again, yet the answer is now a success.
  // This shows that a fallback is not a refusal, and that the microphone was what stood in the way
  // before.
  EXPECT_EQ(set_mode({{"link", "uplink"}, {"mode", "special"}}), kOk);
  EXPECT_EQ(state_of(fx::kMicArray).status, "special");
}

TEST_F(ModeCommandTest, AllRenderEndpointsKeepA401WhateverTheOrder) {
  // Table order is by endpoint id: the speakers sort after the HDMI output.
  for (bool lacking_last : {false, true}) {
    SCOPED_TRACE(lacking_last);
    // The endpoint without "downlink" comes first in one pass and last in the other. If the result
    // of a later endpoint replaced an earlier refusal, the pass with the HDMI output lacking it
    // would answer with success.
    put(fx::kHdmiOut, 0, "hdmi", lacking_last ? Set{"downlink"} : Set{});
    put(kSpeakers, 0, "internal", lacking_last ? Set{} : Set{"downlink"});
    EXPECT_EQ(set_mode({{"link", "downlink"}, {"mode", "enable"}}), kNotAllowed);
    EXPECT_EQ(state_of(lacking_last ? fx::kHdmiOut : kSpeakers).status, "enable");
    EXPECT_EQ(context_text(&ServiceContext::downlink_mode), "enable");
    EXPECT_EQ(settings()["downlink_mode"], "enable");
  }
  put(fx::kHdmiOut, 0, "hdmi", {"downlink"});
  put(kSpeakers, 0, "internal", {"downlink"});
  EXPECT_EQ(set_mode({{"link", "downlink"}, {"mode", "disable"}}), kOk);
  // The HDMI output has no device key: kept in memory only.
  EXPECT_EQ(state_of(fx::kHdmiOut).status, "disable");
  EXPECT_EQ(stored_states(), R"({"{00000000-0000-0000-FFFF-FFFFFFFFFFFF}_render":{"connect_type":"internal",)"
                             R"("enable_raw":false,"prev_enable_raw":false,"prev_status":"disable","status":"disable"}})");
  EXPECT_TRUE(logged("expect downlink endpoint here"));
  // Two pulses from the partly refused passes above and one from "disable".
  EXPECT_EQ(pulses(), 3);
}

TEST_F(ModeCommandTest, PerEndpointDownlink) {
  put(kSpeakers, 0, "internal", {"downlink"});
  put(fx::kHdmiOut, 0, "hdmi", {"uplink"});
  // A capture endpoint that does list "downlink". It is still a bad parameter below, so having the
  // function does not make up for the wrong flow.
  put(fx::kMicArray, 1, "internal", {"downlink"});
  EXPECT_EQ(set_mode({{"link", "downlink"}, {"mode", "enable"}, {"endpoint", kSpeakers}}), kOk);
  EXPECT_EQ(state_of(kSpeakers).status, "enable");
  EXPECT_EQ(context_text(&ServiceContext::downlink_mode), "enable");
  EXPECT_EQ(settings()["device_states"][kInternalRender]["status"], "enable");
  EXPECT_EQ(set_mode({{"link", "downlink"}, {"mode", "disable"}, {"endpoint", fx::kHdmiOut}}), kNotAllowed);
  EXPECT_EQ(set_mode({{"link", "downlink"}, {"mode", "disable"}, {"endpoint", fx::kMicArray}}), kBad);
  EXPECT_EQ(set_mode({{"link", "downlink"}, {"mode", "disable"}, {"endpoint", fx::kNoJackInterface}}), kBad);
  // The three refused requests left the mode set by the first one in place, and the single pulse
  // is that one's too.
  EXPECT_EQ(context_text(&ServiceContext::downlink_mode), "enable");
  EXPECT_EQ(pulses(), 1);
}

TEST_F(ModeCommandTest, GlobalSwitchNoModeUnknownLinkAndCaller) {
  put(fx::kMicArray, 1, "internal", {"uplink"}, "before");
  EXPECT_EQ(set_mode({{"link", "both"}, {"mode", "disable"}}), kOk);
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.settings_lock);
    EXPECT_EQ(c.ui_state, "disable");
  }
  EXPECT_EQ(settings()["ui_state"], "disable");
  // A mode that is not a switch value is accepted for "both" and leaves ui_state alone, but the
  // event is still signalled, which makes two pulses.
  EXPECT_EQ(set_mode({{"link", "both"}, {"mode", "private"}}), kOk);
  EXPECT_EQ(settings()["ui_state"], "disable");
  EXPECT_EQ(pulses(), 2);

  const std::string file = qktest::read_file(settings_path());
  // Requests with no mode or an unknown link do nothing and still succeed. The numeric mode passes
  // because there is no link to apply it to; with "uplink" a numeric mode is malformed, as the end
  // of this test shows.
  for (const json& request : {json{{"link", "uplink"}}, json{{"link", "uplink"}, {"endpoint", fx::kMicArray}},
                              json{{"link", "sideways"}, {"mode", "private"}}, json{{"mode", 3}}}) {
    SCOPED_TRACE(request.dump());
    EXPECT_EQ(set_mode(request), kOk);
  }
  EXPECT_EQ(state_of(fx::kMicArray).status, "before");
  EXPECT_EQ(qktest::read_file(settings_path()), file);
  EXPECT_EQ(pulses(), 2);

  // "SDK" as the caller suppresses only the event; the mode is set as usual. Another caller name,
  // such as "app", signals it.
  EXPECT_EQ(set_mode({{"link", "uplink"}, {"mode", "private"}, {"endpoint", fx::kMicArray}, {"CALLER", "SDK"}}), kOk);
  EXPECT_EQ(state_of(fx::kMicArray).status, "private");
  EXPECT_EQ(pulses(), 2);
  EXPECT_TRUE(logged("caller is SDK, do not set event..."));
  EXPECT_EQ(set_mode({{"link", "uplink"}, {"mode", "private"}, {"endpoint", fx::kMicArray}, {"CALLER", "app"}}), kOk);
  EXPECT_EQ(pulses(), 3);

  // Members of another type are malformed requests.
  const std::string malformed = envelope("null", "Bad Parameters");
  // A wrong type is an error even for CALLER, which only decides about the event.
  for (const json& request : {json{{"link", 1}}, json{{"link", "uplink"}, {"mode", 1}},
                              json{{"link", "uplink"}, {"mode", "private"}, {"CALLER", true}}}) {
    SCOPED_TRACE(request.dump());
    EXPECT_EQ(set_mode(request), malformed);
  }
}

TEST_F(ModeCommandTest, ResetWithoutEndpointTakesTheDefaultsAndRemovesTheVoiceprints) {
  {
    Config* const config = Config::instance();
    auto lk = Config::lock_members();
    // Leaves usb without a default, so its reset gives an empty status. The block ends here to
    // free the Config lock before the commands run.
    config->uplink_default_mode.erase("usb");
  }
  put(fx::kMicArray, 1, "internal", {"uplink"});
  put(fx::kUsbByTree, 1, "usb", {"uplink"});
  // "disable" exists in memory only. The record that the reset creates for the speakers therefore
  // starts with an empty prev_status, not with "disable".
  put(kSpeakers, 0, "internal", {"downlink"}, "disable");
  put(fx::kNoJacks, 2, "internal", {"uplink"}, "kept");
  // Gives the capture devices a previous mode and stored records for the reset to work on:
  // "shared" for the microphone and, by fallback, "private" for usb.
  EXPECT_EQ(set_mode({{"link", "uplink"}, {"mode", "shared"}}), kOk);
  give_voiceprint(fx::kMicArray);
  give_voiceprint(fx::kUsbByTree);
  const int pulsed = pulses();

  EXPECT_EQ(call(R"({"request":"ResetMode"})"), envelope("null"));
  EXPECT_EQ(state_of(fx::kMicArray).status, "private");
  EXPECT_EQ(state_of(fx::kUsbByTree).status, "");
  EXPECT_EQ(state_of(kSpeakers).status, "enable");
  // Flow 2 is neither capture nor render, so a reset of all endpoints passes over it.
  EXPECT_EQ(state_of(fx::kNoJacks).status, "kept");
  // The last mode set stays the previous one.
  EXPECT_EQ(state_of(fx::kMicArray).prev_status, "shared");
  EXPECT_EQ(state_of(fx::kUsbByTree).prev_status, "private");
  EXPECT_FALSE(has_voiceprint(fx::kMicArray));
  EXPECT_FALSE(has_voiceprint(fx::kUsbByTree));
  // An empty default leaves a stored status as it was.
  EXPECT_EQ(stored_states(),
            R"({"VID_0B0E&PID_24C8_capture":{"connect_type":"usb","enable_raw":false,"prev_enable_raw":false,)"
            R"("prev_status":"private","status":"private"},)"
            R"("{00000000-0000-0000-FFFF-FFFFFFFFFFFF}_capture":{"connect_type":"internal","enable_raw":false,)"
            R"("prev_enable_raw":false,"prev_status":"shared","status":"private"},)"
            R"("{00000000-0000-0000-FFFF-FFFFFFFFFFFF}_render":{"connect_type":"internal","enable_raw":false,)"
            R"("prev_enable_raw":false,"prev_status":"","status":"enable"}})");
  // A reset works on the endpoints alone: the context keeps the last requested mode and the event
  // is not signalled.
  EXPECT_EQ(context_text(&ServiceContext::uplink_mode), "shared");
  EXPECT_EQ(pulses(), pulsed);
}

TEST_F(ModeCommandTest, ResetOneEndpoint) {
  put(fx::kMicArray, 1, "internal", {"uplink"}, "voiceid");
  put(kSpeakers, 0, "internal", {"downlink"}, "disable");
  put(fx::kUsbByTree, 1, "usb", {"uplink"}, "private");
  put(fx::kNoJacks, 2, "internal", {"uplink"}, "kept");
  const auto reset = [](const std::string& endpoint) {
    return call(json{{"request", "ResetMode"}, {"endpoint", endpoint}}.dump());
  };

  // A render endpoint: its downlink default, and its device's microphone
  // voiceprint goes with it.
  give_voiceprint(fx::kMicArray);
  EXPECT_EQ(reset(kSpeakers), envelope("null"));
  EXPECT_EQ(state_of(kSpeakers).status, "enable");
  EXPECT_EQ(state_of(kSpeakers).prev_status, "disable");
  // The voiceprint belongs to the device, but the status belongs to the endpoint, so the
  // microphone keeps its own.
  EXPECT_EQ(state_of(fx::kMicArray).status, "voiceid");
  EXPECT_FALSE(has_voiceprint(fx::kMicArray));
  EXPECT_EQ(settings()["device_states"][kInternalRender]["status"], "enable");

  give_voiceprint(fx::kUsbByTree);
  EXPECT_EQ(reset(fx::kUsbByTree), envelope("null"));
  // The default from the configuration is taken as it is, although this entry's functions do not
  // include "wearer".
  EXPECT_EQ(state_of(fx::kUsbByTree).status, "wearer");
  EXPECT_FALSE(has_voiceprint(fx::kUsbByTree));

  // Not in the table, or neither flow: 400, and the voiceprint still goes.
  give_voiceprint(fx::kBtHeadset);
  EXPECT_EQ(reset(fx::kBtHeadset), envelope("null", "Bad Parameters"));
  EXPECT_FALSE(has_voiceprint(fx::kBtHeadset));
  // Looking the endpoint up must not create an entry for it.
  EXPECT_FALSE(has_entry(fx::kBtHeadset));
  EXPECT_EQ(reset(fx::kNoJacks), envelope("null", "Bad Parameters"));
  EXPECT_EQ(state_of(fx::kNoJacks).status, "kept");
  EXPECT_EQ(call(R"({"request":"ResetMode","endpoint":7})"), envelope("null", "Bad Parameters"));
}

TEST_F(ModeCommandTest, ResetOfAKeylessEndpointStoresNothing) {
  put(fx::kHdmiOut, 0, "hdmi", {"downlink"}, "enable");
  EXPECT_EQ(call(json{{"request", "ResetMode"}, {"endpoint", fx::kHdmiOut}}.dump()), envelope("null"));
  // There is no default for "hdmi", so "enable" is replaced by an empty status.
  EXPECT_EQ(state_of(fx::kHdmiOut).status, "");
  EXPECT_EQ(call(R"({"request":"ResetMode"})"), envelope("null"));
  // No record under the bare suffix, which every keyless device would find.
  EXPECT_EQ(stored_states(), "{}");
  EXPECT_TRUE(logged("state not stored"));
}

// ---- function queries

TEST_F(ModeCommandTest, FunctionsByDeviceType) {
  {
    Config* const config = Config::instance();
    auto lk = Config::lock_members();
    // Both tables are set by hand, so the answers below do not depend on the installed
    // configuration.
    config->supported_functions_by_type["usb"] = {"uplink", "wearer"};
    config->supported_functions_by_type.erase("hdmi");
  }
  const auto ask = [](const json& request) {
    json r = request;
    r["request"] = "GetFunctionsByDeviceType";
    return call(r.dump());
  };
  const std::string both = envelope(R"({"supported_functions":["uplink","wearer"]})");
  const std::string uplink = envelope(R"({"supported_functions":["uplink"]})");
  const struct {
    std::optional<int32_t> aware;
    json request;
    const std::string& answer;
  } cases[] = {
      {0, {{"device_type", "usb"}, {"link", "app_uplink"}}, uplink},
      {1, {{"device_type", "usb"}, {"link", "app_uplink"}}, both},
      {std::nullopt, {{"device_type", "usb"}, {"link", "app_uplink"}}, both},
      {0, {{"device_type", "usb"}}, both},
      {0, {{"device_type", "usb"}, {"link", "uplink"}}, both},
  };
  // "wearer" is left out only when both conditions hold: the link is "app_uplink" and
  // usb::wearer__ui_aware is 0. With no link, or with plain "uplink", the value 0 has no effect.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request.dump() + (k.aware ? std::to_string(*k.aware) : "absent"));
    {
      ServiceContext& c = GetServiceContext();
      std::lock_guard lk(c.values_lock);
      // Makes the absent case really absent; the case before it has set the value to 1.
      c.int_values.clear();
    }
    if (k.aware) set_int("usb::wearer__ui_aware", *k.aware);
    EXPECT_EQ(ask(k.request), k.answer);
  }
  // No device type is a bad parameter, while a type without a configured list is reported as not
  // found. The list is null in both.
  EXPECT_EQ(ask({{"link", "app_uplink"}}), envelope(R"({"supported_functions":null})", "Bad Parameters"));
  EXPECT_EQ(ask({{"device_type", "hdmi"}}), envelope(R"({"supported_functions":null})", "Functions Not Found"));
  EXPECT_TRUE(logged("not found with hdmi"));
}

TEST_F(ModeCommandTest, FunctionsByEndpoint) {
  {
    Config* const config = Config::instance();
    auto lk = Config::lock_members();
    config->supported_functions_by_type["internal"] = {"uplink", "wearer"};
    // Removes the lists for single devices, so that the lists by type have to supply the answers.
    config->supported_functions_by_device.clear();
    config->supported_functions_by_type.erase("hdmi");
  }
  const auto ask = [](const std::string& endpoint, const char* link = nullptr) {
    json r{{"request", "GetFunctionsByEndpoint"}, {"endpoint", endpoint}};
    if (link) r["link"] = link;
    return call(r.dump());
  };
  const std::string both = envelope(R"({"supported_functions":["uplink","wearer"]})");
  const std::string uplink = envelope(R"({"supported_functions":["uplink"]})");
  const std::string none = envelope(R"({"supported_functions":null})", "Functions Not Found");

  // Not yet known: computed and kept in a fresh entry.
  EXPECT_EQ(ask(fx::kMicArray), both);
  DeviceState fresh = state_of(fx::kMicArray);
  EXPECT_EQ(fresh.functions, (Set{"uplink", "wearer"}));
  // The query fills in only the functions. The entry has no flow and no connect type yet, which is
  // why the microphone goes by the plain awareness name further down.
  EXPECT_EQ(fresh.data_flow, 0);
  EXPECT_EQ(fresh.status, "");
  EXPECT_EQ(fresh.connect_type, "");

  // A stored set answers as it is; wearer awareness by the entry's type,
  // the plain name for an entry without one, and the stored set keeps wearer.
  put(fx::kUsbByTree, 1, "usb", {"downlink", "wearer"});
  set_int("usb::wearer__ui_aware", 0);
  // "wearer" is not just removed but replaced by "uplink": {"downlink","wearer"} answers as
  // downlink and uplink. The stored set also differs from the configured one on purpose, so the
  // answer must have come from the entry.
  EXPECT_EQ(ask(fx::kUsbByTree, "app_uplink"), envelope(R"({"supported_functions":["downlink","uplink"]})"));
  EXPECT_EQ(state_of(fx::kUsbByTree).functions, (Set{"downlink", "wearer"}));
  // usb::wearer__ui_aware is 0 by now but does not concern this entry, which has no type. Only the
  // plain name set next changes its answer.
  EXPECT_EQ(ask(fx::kMicArray, "app_uplink"), both);
  set_int("wearer__ui_aware", 0);
  EXPECT_EQ(ask(fx::kMicArray, "app_uplink"), uplink);
  EXPECT_EQ(ask(fx::kMicArray), both);

  // An empty stored set is worked out again; an empty result leaves it.
  put(fx::kJackHeadset, 1, "internal", {}, "private");
  EXPECT_EQ(ask(fx::kJackHeadset), both);
  EXPECT_EQ(state_of(fx::kJackHeadset).functions, (Set{"uplink", "wearer"}));
  EXPECT_EQ(state_of(fx::kJackHeadset).status, "private");
  put(fx::kHdmiOut, 0, "hdmi", {}, "enable");
  EXPECT_EQ(ask(fx::kHdmiOut), none);
  EXPECT_EQ(state_of(fx::kHdmiOut).status, "enable");
  // The failed lookup leaves the entry in place with its status and without functions.
  EXPECT_TRUE(state_of(fx::kHdmiOut).functions.empty());
  EXPECT_TRUE(logged("not found with " + fx::kHdmiOut));

  EXPECT_EQ(call(R"({"request":"GetFunctionsByEndpoint"})"),
            envelope(R"({"supported_functions":null})", "Bad Parameters"));
}

}  // namespace

// ---- the new voice-ID model notice, played through SetMode "voiceid"

struct ModeNoticeTest : ModeCommandTest {
  // The notice keeps its memory under this registry key. Once new_voice_count exists there, the
  // question counts as asked.
  static constexpr const char* kToastKey = "HKEY_CURRENT_USER\\SOFTWARE\\QorvakToast";

  void SetUp() override {
    ModeCommandTest::SetUp();
    put(fx::kMicArray, 1, "internal", {"uplink"});
    put(fx::kUsbByTree, 1, "usb", {"uplink"});
  }
  void TearDown() override {
    // A key left behind would make the next test look as if the question had been asked already.
    RegistryHelper::deleteKey(kToastKey);
    ModeCommandTest::TearDown();
  }
  void models(const std::string& lists) {
    install_default(R"({"model_files_pre_device_type":)" + lists + "}");
    // Drops the loaded configuration, so the next use of Config sees the new model lists.
    Config::reset_instance();
  }
  static void write_current(const std::string& endpoint, const std::string& model_version) {
    VoiceprintFile record;
    record.set_model_version(model_version);
    const std::vector<float> values(8, 0.5f);
    // Makes the folder itself, so a test can call this without give_voiceprint() before it. The
    // few values are enough because the tests depend on the model version, not on the voiceprint's
    // content.
    platform::make_dirs(GetVoiceprintFolder(endpoint));
    ASSERT_TRUE(record.WriteToFile(GetVoiceprintFolder(endpoint) + "/" + kVoiceprintFileName, values.data(),
                                   values.size()));
  }
  static bool settled() { return RegistryHelper::valueExists(kToastKey, "new_voice_count"); }
  // Counts the logged start attempts whatever result follows the equals sign.
  int launches() { return count_logged("CreateProcessAsUser = "); }
  std::string voiceid(const std::string& endpoint) {
    return set_mode({{"link", "uplink"}, {"mode", "voiceid"}, {"endpoint", endpoint}});
  }
};

TEST_F(ModeNoticeTest, AskedOnceForTheFirstEndpointWithAVoiceprint) {
  models(R"({"internal":{"voiceid":["QOR_EX_EM_V2_M.crypt"]},"usb":{"voiceid":["QOR_EX_EM_V2_M.crypt"]}})");
  EXPECT_EQ(voiceid(fx::kMicArray), kNotAllowed);
  // A refused "voiceid" does not use up the question; it stays open until an endpoint with a
  // voiceprint is accepted.
  EXPECT_FALSE(settled());

  write_current(fx::kMicArray, "v6");  // made with the newer model already
  EXPECT_EQ(voiceid(fx::kMicArray), kOk);
  EXPECT_TRUE(settled());
  EXPECT_EQ(RegistryHelper::readDWORDValue(kToastKey, "new_voice_count"), 1u);
  give_voiceprint(fx::kUsbByTree);  // a legacy voiceprint, but asked already
  EXPECT_EQ(voiceid(fx::kUsbByTree), kOk);
  EXPECT_EQ(state_of(fx::kUsbByTree).status, "voiceid");
  // The first endpoint settled the question without a notice, because its voiceprint has version
  // "v6". The legacy one on usb comes too late to be asked about.
  EXPECT_EQ(launches(), 0);
}

// The version must match "v1.2" exactly; another case or a trailing blank prevents the notice. A
// voiceprint without qor_ex_em.bin counts as old. The model name may sit inside a longer one, as
// in x_QOR_EX_EM_V12_M.crypt. A model file in the folder helps the internal device without a list,
// but not the usb device whose list lacks the pattern.
TEST_F(ModeNoticeTest, TheNotifierStartsExactlyWhenTheDecisionSaysSo) {
  const std::string crypt = config_file("QOR_EX_EM_V4_M.crypt");
  const struct {
    const char* what;
    const char* lists;
    const std::string& endpoint;
    const char* current_version;  // null: no qor_ex_em.bin
    bool crypt_in_folder;
    bool shown;
  } cases[] = {
      {"legacy model version", R"({"internal":{"voiceid":["QOR_EX_EM_V2_M.crypt"]}})", fx::kMicArray, "v1.2",
       false, true},
      {"version differs in case", R"({"internal":{"voiceid":["QOR_EX_EM_V2_M.crypt"]}})", fx::kMicArray, "V1.2",
       false, false},
      {"version with a blank", R"({"internal":{"voiceid":["QOR_EX_EM_V2_M.crypt"]}})", fx::kMicArray, "v1.2 ",
       false, false},
      {"usb list without the pattern", R"({"usb":{"voiceid":["QOR_SE_DMIC_50.dat"]}})", fx::kUsbByTree, nullptr,
       true, false},
      {"internal falls back to the folder", "{}", fx::kMicArray, nullptr, true, true},
      {"pattern inside a longer name", R"({"usb":{"voiceid":["x_QOR_EX_EM_V12_M.crypt"]}})", fx::kUsbByTree,
       nullptr, false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    models(k.lists);
    // Clears the voiceprints of the case before, since a leftover qor_ex_em.bin would decide a
    // case that is meant to have none.
    fs::remove_all(user_dir() + "/Qorvak");
    // Both files: only qor_ex_em.bin decides.
    give_voiceprint(k.endpoint);
    if (k.current_version) write_current(k.endpoint, k.current_version);
    if (k.crypt_in_folder) {
      qktest::write_file(crypt, "x");
    } else {
      fs::remove_all(crypt);
    }
    // The log keeps the launches of earlier cases, so only the difference counts.
    const int before = launches();
    EXPECT_EQ(voiceid(k.endpoint), kOk);
    EXPECT_EQ(launches() - before, k.shown ? 1 : 0);
    EXPECT_TRUE(settled());
    // Opens the question again for the next case; it was settled here whether or not the notifier
    // started.
    ASSERT_EQ(RegistryHelper::deleteKey(kToastKey), 0);
  }
}
