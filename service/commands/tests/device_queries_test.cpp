// The device and sensor queries and the supported-function rule over the
// simulated machine of the device layer's fixture, with the configuration's
// tables and the context's entries set per case.
#include "device_queries.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "HidDeviceControl.h"
#include "HingeSensorObj.h"
#include "command_test_util.h"
#include "device_layer_doubles.h"
#include "machine_fixture.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "side_devices.h"
#include "usb_descriptors.h"
#include "usb_headset.h"

namespace {

namespace fx = qktest::machine;
using cmdtest::call;
using cmdtest::envelope;
using json = nlohmann::json;
using Set = std::set<std::string>;

// Serves both as a member name under fx_properties in the machine file and as the registry value
// name that remove_driver deletes, so both uses must share this one spelling.
constexpr const char* kCaptureApo = "{0099058B-5D54-4EDF-944D-E8187363997A},100";
constexpr const char* kModes = "{D3993A3F-99C2-4402-B5EC-A92A0367664B},6";
constexpr const char* kRaw = "{9E90EA20-B493-4FD1-A1A8-7E1361A956CF}";

// Returns a reference into the document, so an edit through it changes the machine in place, but
// the queries see it only after write_machine(). An unknown id throws instead of quietly adding an
// endpoint.
json& endpoint_of(json& machine, const std::string& id) {
  for (json& e : machine["endpoints"])
    if (e["id"] == id) return e;
  throw std::runtime_error("no endpoint " + id);
}

// Each test edits the in-memory machine, writes it out with write_machine() and then asks through
// call() or directly. Configuration tables and context entries are set apart from the file by the
// static helpers below.
struct DeviceQueriesTest : cmdtest::CommandTest {
  json machine;

  // The base SetUp comes first because it empties the command table that RegisterDeviceCommands
  // then extends. The machine file is written before the device layer is bound. Without the APO
  // value the function queries answer an empty set for USB and Bluetooth endpoints, so most cases
  // need it in place.
  void SetUp() override {
    CommandTest::SetUp();
    RegisterDeviceCommands();
    machine = json::parse(fx::fixture_json());
    // The system's APO in the FX stores of the USB device and of the
    // Bluetooth headset (the Bluetooth case without it clears it).
    for (const std::string& id : {fx::kUsbByTree, fx::kBtHeadset})
      endpoint_of(machine, id)["fx_properties"][kCaptureApo] = 1;
    write_machine();
    devtest::bind_device_layer();
    // Fatal on purpose: tables() and several tests dereference the instance without a check of
    // their own.
    ASSERT_NE(Config::instance(), nullptr);
  }
  // The side devices go before the device layer is unbound. The context outlives a test, and the
  // base SetUp doesn't reset the headset record, the function and algorithm lists or the mode
  // lists, so they are emptied here; a test such as the one for GetFunctions counts on starting
  // with an empty list.
  void TearDown() override {
    ReleaseSideDevices();
    devtest::unbind_device_layer();
    ServiceContext& c = GetServiceContext();
    {
      std::lock_guard lk(c.headset_lock);
      c.headset_status = HeadsetStatus{};
    }
    {
      std::lock_guard lk(c.settings_lock);
      c.supported_functions.clear();
      c.supported_alg.clear();
      c.uplink_supported_modes.clear();
      c.downlink_supported_modes.clear();
    }
    CommandTest::TearDown();
  }
  // Writes the file and loads it, so that the FX stores are in the registry
  // before a query reads them there.
  void write_machine() {
    qktest::write_file(root.path() + "/machine.json", machine.dump());
    platform::machine::current();
  }
  // Takes the system's APO out of a capture endpoint's FX store (a value
  // dropped from the file stays in the registry, as on a real machine).
  void remove_driver(const std::string& id) {
    // The value leaves the file first, so that a later write_machine() doesn't bring it back, and
    // only then the registry, where the earlier load had put it.
    endpoint_of(machine, id)["fx_properties"].erase(kCaptureApo);
    write_machine();
    namespace reg = platform::reg;
    reg::Key k = reg::kNullKey;
    // Only the second part of an endpoint id names its key: "{0.0.1.00000000}.{a1b2...}" is cut
    // two characters after the position of "}.", which leaves "{a1b2...}". The path is the Capture
    // branch, so this helper doesn't work for render endpoints.
    const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\" +
                            id.substr(id.find("}.") + 2) + "\\FxProperties";
    ASSERT_EQ(reg::open_key(reg::kLocalMachine, key, reg::kAllAccess, &k), reg::kSuccess);
    reg::delete_value(k, kCaptureApo);
    reg::close_key(k);
  }

  // Replaces both tables together under the member lock, so nothing from the loaded document or an
  // earlier case is left. The first is keyed by parts of device keys, the second by connect type
  // names such as "usb" or "internal".
  static void tables(std::map<std::string, Set> by_device, std::map<std::string, Set> by_type) {
    Config& config = *Config::instance();
    auto lk = Config::lock_members();
    config.supported_functions_by_device = std::move(by_device);
    config.supported_functions_by_type = std::move(by_type);
  }
  // Creates the endpoint's entry if there is none. An entry holding an empty type isn't the same
  // as no entry: the function rule takes it as decided, while GetDeviceType classifies the
  // endpoint again.
  static void record(const std::string& endpoint, const std::string& connect_type) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    c.device_states[endpoint].connect_type = connect_type;
  }
  static void int_value(const std::string& name, int32_t value) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.values_lock);
    c.int_values[name] = {value, "int"};
  }
  // Attached USB audio devices: (vid, pid, input terminal type) each.
  void usb(const std::vector<std::tuple<uint16_t, uint16_t, uint16_t>>& devices) {
    // Replaces the whole USB part by one hub of eight ports, with the devices on ports 1, 2 and so
    // on in the order given. It ends by writing the file, so pending edits of the machine go out
    // with it.
    json list = json::array();
    uint32_t port = 1;
    for (auto [vid, pid, terminal] : devices)
      list.push_back({{"port", port++}, {"vendor_id", vid}, {"product_id", pid},
                      {"descriptors", usbtest::usb_audio_descriptors(vid, pid, terminal)}});
    machine["usb"] = {{"hubs", json::array({{{"path", "\\\\?\\usb#root_hub30#4&1"},
                                             {"ports", 8}, {"devices", list}}})}};
    write_machine();
  }
  // The argument is the size of dump_ring() taken before the action under test, so that lines of
  // earlier steps can't satisfy or spoil a search. It works only while the ring's text has not
  // become shorter than that mark, as substr throws beyond the end.
  std::string ring_after(size_t from) { return dump_ring().substr(from); }
};

// ---- _GetFunctionsByEndpoint

TEST_F(DeviceQueriesTest, TablesByDeviceKeyAndType) {
  const std::string tree_key = "USB\\VID_1234&PID_ABCD&MI_00\\7&1A2B3C4D&0&0000";
  // An empty key needs its own case because an empty string is contained in every string and would
  // otherwise match all devices. For two matches the map's order decides: "VID_1234" sorts before
  // "VID_1234&PID_ABCD", so the longer key is visited last and its {"downlink"} is the answer.
  struct Case {
    const char* what;
    std::map<std::string, Set> by_device;
    std::map<std::string, Set> by_type;
    Set expected;
  } cases[] = {
      {"the device key holds the table's key, in any case",
       {{"vid_1234&pid_abcd", {"uplink", "downlink"}}}, {{"usb", {"uplink"}}}, {"downlink", "uplink"}},
      {"the table's key holds the device key",
       {{"PCI\\" + tree_key + "\\X", {"distance_aware"}}}, {{"usb", {"uplink"}}}, {"distance_aware"}},
      {"an empty key never matches", {{"", {"downlink"}}}, {{"usb", {"uplink"}}}, {"uplink"}},
      {"the later key of two matches decides",
       {{"VID_1234", {"uplink"}}, {"VID_1234&PID_ABCD", {"downlink"}}}, {}, {"downlink"}},
      {"a matching empty set falls back to the type's",
       {{"VID_1234&PID_ABCD", {}}}, {{"usb", {"uplink", "downlink"}}}, {"downlink", "uplink"}},
      {"no match, no type entry", {{"VID_9999&PID_0000", {"uplink"}}}, {{"bluetooth", {"uplink"}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tables(c.by_device, c.by_type);
    // Gives the endpoint the key to be matched, in place of the VID_0B0E&PID_24C8 identity that
    // the simulated machine has for it.
    RememberDeviceKey(fx::kUsbByTree, tree_key, QORVAK::DEV_TYPE_USB);
    EXPECT_EQ(_GetFunctionsByEndpoint(fx::kUsbByTree), c.expected);
  }
}

TEST_F(DeviceQueriesTest, TablesFromTheInstalledDocument) {
  // One section mixes connect types and device keys, which loading must sort into the two tables.
  // The USB device found by tree gets uplink and downlink from its lower-case vid/pid entry, not
  // the single uplink of "usb".
  install_default(R"({"supported_functions_per_device":{"internal":["uplink","downlink","distance_aware"],)"
                  R"("usb":["uplink"],"bluetooth":["downlink"],"vid_0b0e&pid_24c8":["uplink","downlink"]}})");
  // SetUp has already loaded a configuration; without the reset the document just installed would
  // not be read.
  Config::reset_instance();
  ASSERT_NE(Config::instance(), nullptr);
  const std::pair<std::string, Set> cases[] = {
      {fx::kMicArray, {"distance_aware", "downlink", "uplink"}},
      {fx::kJackHeadset, {"downlink", "uplink"}},  // the built-in 3.5 mm default
      {fx::kBtHeadset, {"downlink"}},
      {fx::kUsbByTree, {"downlink", "uplink"}},
      {fx::kUsbByProperty, {}},  // no driver in its FX store
      {fx::kHdmiOut, {}},
  };
  for (const auto& [endpoint, expected] : cases) EXPECT_EQ(_GetFunctionsByEndpoint(endpoint), expected) << endpoint;
}

TEST_F(DeviceQueriesTest, EmptyIdMeansTheDefaultCaptureEndpoint) {
  // The internal microphone takes its set from the device table, ahead of the type's {"uplink"},
  // and keeps "wearer", which the headset filter may remove only from USB devices.
  tables({{kInternalDeviceId, {"uplink", "wearer"}}}, {{"internal", {"uplink"}}, {"usb", {"downlink"}}});
  EXPECT_EQ(_GetFunctionsByEndpoint(""), (Set{"uplink", "wearer"}));
  endpoint_of(machine, fx::kUsbByTree)["form_factor"] = 4;
  // Only the console default moves to the USB device. The same empty id must then answer
  // {"downlink"}, so the default is looked up at the time of the call and not remembered from the
  // first one.
  machine["defaults"]["capture"]["console"] = fx::kUsbByTree;
  write_machine();
  EXPECT_EQ(_GetFunctionsByEndpoint(""), (Set{"downlink"}));
}

TEST_F(DeviceQueriesTest, TheStoredConnectTypeDecidesEvenWhenEmpty) {
  tables({}, {{"usb", {"uplink", "wearer"}}, {"internal", {"downlink"}}});
  remove_driver(fx::kUsbByTree);
  // Classified as USB without the driver: nothing.
  EXPECT_EQ(_GetFunctionsByEndpoint(fx::kUsbByTree), Set{});
  EXPECT_TRUE(logged("this device " + fx::kUsbByTree + " does not install driver correctly"));
  // An empty stored type: no driver check, no type default, no USB filter;
  // the per-device table still applies.
  record(fx::kUsbByTree, "");
  // Taken after the first query, which did log the driver error, so the searches below cover just
  // the two queries made with an empty stored type.
  const size_t mark = dump_ring().size();
  EXPECT_EQ(_GetFunctionsByEndpoint(fx::kUsbByTree), Set{});
  // "wearer" is the name that makes the USB filter test for a headset, so its staying in the
  // answer, with no filter line in the log, shows that the filter was passed over.
  tables({{"VID_0B0E&PID_24C8", {"wearer"}}}, {{"usb", {"uplink"}}});
  EXPECT_EQ(_GetFunctionsByEndpoint(fx::kUsbByTree), Set{"wearer"});
  const std::string after = ring_after(mark);
  EXPECT_EQ(after.find("does not install driver"), std::string::npos);
  EXPECT_EQ(after.find("usb function filter"), std::string::npos);
  // A stored "internal" takes the internal default.
  record(fx::kUsbByTree, "internal");
  tables({}, {{"usb", {"uplink", "wearer"}}, {"internal", {"downlink"}}});
  EXPECT_EQ(_GetFunctionsByEndpoint(fx::kUsbByTree), Set{"downlink"});
}

TEST_F(DeviceQueriesTest, BluetoothWithAndWithoutTheDriver) {
  tables({}, {{"bluetooth", {"uplink", "downlink"}}});
  EXPECT_EQ(_GetFunctionsByEndpoint(fx::kBtHeadset), (Set{"downlink", "uplink"}));
  // Endpoint and table stay the same, so the driver value alone turns the full set into an empty
  // one.
  remove_driver(fx::kBtHeadset);
  EXPECT_EQ(_GetFunctionsByEndpoint(fx::kBtHeadset), Set{});
  EXPECT_TRUE(logged(" ERROR supported_functions.cpp"));
  EXPECT_TRUE(logged("this device " + fx::kBtHeadset + " does not install driver correctly"));
}

TEST_F(DeviceQueriesTest, UsbHeadsetTable) {
  constexpr uint16_t kVid = 0x0B0E, kPid = 0x24C8;
  const Set all{"downlink", "speaker_extraction", "uplink", "wearer"};
  // Three results of the USB test meet two form factors. With 1 the device is a headset and keeps
  // "wearer". With 0 or -1 the form decides: 5 keeps "wearer", 4 erases it. The exclusion value is
  // looked at only after a result of 1, or of -1 with a headset form: then 1 erases
  // "speaker_extraction". So result 0 with form 5 keeps all four names even with exclusion 1.
  struct Case {
    const char* what;
    int usb;  // 1: this device with a headset terminal, 0: with a microphone, -1: no USB audio
    int form_factor;
    // An absent value keeps "speaker_extraction" as 0 does, but leaves no line about it in the
    // log.
    std::optional<int32_t> exclusion;
    Set expected;
    // Fragments expected in this order. An empty list is a check as well: none of the fragments
    // tested for absence below may then appear.
    std::vector<const char*> lines;
  } cases[] = {
      {"headset, exclusion 1", 1, 4, 1, {"downlink", "uplink", "wearer"},
       {"is_usb_headset ret 1", "excludes voiceid so erase speaker_extraction func"}},
      {"headset, exclusion 0", 1, 4, 0, all,
       {"is_usb_headset ret 1", "no excludes voiceid so keep speaker_extraction func"}},
      {"headset, no exclusion value", 1, 4, std::nullopt, all, {"is_usb_headset ret 1"}},
      {"no headset terminal, headset form", 0, 5, 1, all, {}},
      {"no headset terminal, microphone form", 0, 4, 1, {"downlink", "speaker_extraction", "uplink"},
       {"not a usb headset erase wearer function"}},
      {"no USB audio, headset form, exclusion 1", -1, 5, 1, {"downlink", "uplink", "wearer"},
       {"is_usb_headset ret -1 but is_headset_by_name ret 1", "is a usb headset",
        "excludes voiceid so erase speaker_extraction func"}},
      {"no USB audio, headset form, exclusion 0", -1, 5, 0, all,
       {"is_usb_headset ret -1 but is_headset_by_name ret 1", "is a usb headset",
        "no excludes voiceid so keep speaker_extraction func"}},
      {"no USB audio, microphone form", -1, 4, 1, {"downlink", "speaker_extraction", "uplink"},
       {"is_usb_headset ret -1 and is_headset_by_name ret 0", "not a usb headset"}},
  };
  tables({{"VID_0B0E&PID_24C8", all}}, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    endpoint_of(machine, fx::kUsbByTree)["form_factor"] = c.form_factor;
    // With -1 the USB part is missing altogether. Otherwise a different device with a 0x0201
    // terminal comes first in the list, so the test passes only if the device is picked by its
    // vendor and product ids and not by its position.
    if (c.usb == -1)
      machine.erase("usb");
    else
      usb({{0x046D, 0x0A8F, 0x0201}, {kVid, kPid, c.usb == 1 ? kUsbTerminalHeadset : 0x0201}});
    write_machine();
    {
      ServiceContext& ctx = GetServiceContext();
      std::lock_guard lk(ctx.values_lock);
      // Cleared in each round, or the case without an exclusion value would still find the 0
      // stored by the case before it.
      ctx.int_values.clear();
    }
    if (c.exclusion) int_value("usb::wearer__excludes_voiceid", *c.exclusion);
    const size_t mark = dump_ring().size();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(_GetFunctionsByEndpoint(fx::kUsbByTree), c.expected);
    ::testing::internal::GetCapturedStdout();
    const std::string after = ring_after(mark);
    EXPECT_NE(after.find("usb function filter 1 VID_0B0E&PID_24C8"), std::string::npos);
    // The mixed case is part of the expected text: the vendor id in lower case, the product id in
    // upper case.
    EXPECT_NE(after.find("0b0e:24C8"), std::string::npos);
    size_t at = 0;
    for (const char* line : c.lines) {
      // The search resumes where the last fragment began, so two fragments may share one record.
      // Once one is missing, the position is npos and all later ones fail with it.
      at = after.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << " in order";
    }
    // A fragment must be absent only if no expected line contains it. "excludes voiceid" stands
    // for both outcomes, since "no excludes voiceid so keep" contains it as well.
    for (const char* absent : {"is_usb_headset ret", "erase wearer", "excludes voiceid"}) {
      bool listed = false;
      for (const char* line : c.lines) listed |= std::string(line).find(absent) != std::string::npos;
      if (!listed) {
        EXPECT_EQ(after.find(absent), std::string::npos) << absent;
      }
    }
    if (!c.exclusion) {
      // The word "func" is needed in the search: the closing records list each name of the answer,
      // so "speaker_extraction" alone would be found there.
      EXPECT_EQ(after.find("speaker_extraction func"), std::string::npos);
    }
    // Every answer ends with the set, one record per name.
    EXPECT_NE(after.find(" UNKNOWN supported_functions.cpp"), std::string::npos);
    EXPECT_NE(after.find("_GetFunctionsByEndpoint] GetFunctionsByEndpoint ret:"), std::string::npos);
  }
}

TEST_F(DeviceQueriesTest, NoHeadsetTestWithoutWearerAndOverlongIdsKeepIt) {
  // "VID_" is contained in both of the device keys below, so each finds this set however long its
  // ids are.
  tables({{"VID_", {"uplink", "wearer", "speaker_extraction"}}}, {});
  // With no USB audio and the microphone form, a headset test would erase "wearer", as the last
  // case of UsbHeadsetTable shows. Its survival therefore proves that no test was made.
  machine.erase("usb");
  endpoint_of(machine, fx::kUsbByTree)["form_factor"] = 4;
  write_machine();
  // Ids too long for 32 bits: no device to ask, "wearer" stays.
  for (const std::string key :
       {"USB\\VID_123456789&PID_ABCD&MI_00\\7&1", "USB\\VID_0B0E&PID_FFFFFFFFF&MI_00\\7&1"}) {
    SCOPED_TRACE(key.substr(0, 40));
    {
      ServiceContext& c = GetServiceContext();
      std::lock_guard lk(c.device_keys_lock);
      // Forgets the key of the previous round, so that the one remembered next is the one in use.
      c.device_key_cache.clear();
    }
    RememberDeviceKey(fx::kUsbByTree, key, QORVAK::DEV_TYPE_USB);
    const size_t mark = dump_ring().size();
    Set result;
    // Nine hex digits such as 123456789 need more than 32 bits; the failed conversion must not
    // leave the function as an exception. One key has the long number as vendor id, the other as
    // product id.
    EXPECT_NO_THROW(result = _GetFunctionsByEndpoint(fx::kUsbByTree));
    EXPECT_EQ(result, (Set{"speaker_extraction", "uplink", "wearer"}));
    EXPECT_EQ(ring_after(mark).find("is_usb_headset"), std::string::npos);
  }
  // Without "wearer" no headset test is made.
  tables({{"VID_", {"uplink"}}}, {});
  const size_t mark = dump_ring().size();
  EXPECT_EQ(_GetFunctionsByEndpoint(fx::kUsbByTree), Set{"uplink"});
  const std::string after = ring_after(mark);
  // The filter still logs its record, but without the 1 that follows its name when the set holds
  // "wearer".
  EXPECT_NE(after.find("usb function filter"), std::string::npos);
  EXPECT_EQ(after.find("usb function filter 1"), std::string::npos);
}

// ---- queries

TEST_F(DeviceQueriesTest, DeviceTypeAndHardwareIdOfEachKind) {
  // The answer has names of its own, unlike those stored in the context: an internal microphone is
  // "unknown", Bluetooth is "BT". An id that is no endpoint gives "unknown" and an empty hardware
  // id with status OK, so it isn't an error.
  struct Case {
    std::string endpoint;
    const char* type;
    const char* hid;
  } cases[] = {
      {fx::kMicArray, "unknown", kInternalDeviceId},
      {fx::kJackHeadset, "3.5mm", kJackDeviceId},
      {fx::kBtHeadset, "BT", "VID&0002054C_PID&0D58"},
      {fx::kUsbByTree, "USB", "VID_0B0E&PID_24C8"},
      {fx::kHdmiOut, "hdmi", ""},
      {"not an endpoint", "unknown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const std::string ep = json(c.endpoint).dump();
    EXPECT_EQ(call(R"({"request":"GetDeviceType","endpoint":)" + ep + "}"),
              envelope(json{{"connection_type", c.type}}.dump()));
    EXPECT_EQ(call(R"({"request":"GetHIDFromEndpoint","endpoint":)" + ep + "}"),
              envelope(json{{"hid", c.hid}}.dump()));
  }
  // A missing endpoint is treated differently by the two commands: the type query answers
  // "unknown" with OK, the hardware id query refuses with a null member. A value of the wrong JSON
  // type leaves no content at all.
  EXPECT_EQ(call(R"({"request":"GetDeviceType"})"), envelope(R"({"connection_type":"unknown"})"));
  EXPECT_EQ(call(R"({"request":"GetHIDFromEndpoint"})"), envelope(R"({"hid":null})", "Bad Parameters"));
  EXPECT_EQ(call(R"({"request":"GetDeviceType","endpoint":5})"), envelope("null", "Bad Parameters"));

  // A stored type answers; an empty one classifies anew.
  record(fx::kMicArray, "bluetooth");
  record(fx::kUsbByTree, "");
  // Classification gives "hdmi" for this endpoint in the table above, but the same word stored in
  // the context comes out as "unknown".
  record(fx::kHdmiOut, "hdmi");  // no number of its own: "unknown"
  EXPECT_EQ(call(R"({"request":"GetDeviceType","endpoint":")" + fx::kMicArray + "\"}"),
            envelope(R"({"connection_type":"BT"})"));
  EXPECT_EQ(call(R"({"request":"GetDeviceType","endpoint":")" + fx::kUsbByTree + "\"}"),
            envelope(R"({"connection_type":"USB"})"));
  EXPECT_EQ(call(R"({"request":"GetDeviceType","endpoint":")" + fx::kHdmiOut + "\"}"),
            envelope(R"({"connection_type":"unknown"})"));
}

TEST_F(DeviceQueriesTest, HeadsetStatusIsOneConsistentRecord) {
  ServiceContext& c = GetServiceContext();
  for (auto [type, text] : {std::pair{1, "active"}, {3, "inactive"}, {0, "inactive"}}) {
    {
      std::lock_guard lk(c.headset_lock);
      // The text starts as "junk" to show that it is derived from the connection type: 1 gives
      // "active", 3 and 0 give "inactive". The last field, "spk", has no member in the answer.
      c.headset_status = {"junk", true, false, type, 2, 4, "ep" + std::to_string(type), "spk"};
    }
    EXPECT_EQ(call(R"({"request":"GetHeadSetStatus"})"),
              envelope(json{{"headset", text}, {"headset_is_default_mic", true},
                            {"headset_is_default_spk", false}, {"connection_type", type},
                            {"default_mic_connection_type", 2}, {"default_spk_connection_type", 4},
                            {"endpoint", "ep" + std::to_string(type)}}
                           .dump()));
    // Taken only after the call has returned, since the command itself writes the derived text
    // back into the record.
    std::lock_guard lk(c.headset_lock);
    EXPECT_EQ(c.headset_status.headset, text) << "stored back";
  }
  // A writer flipping whole records: every answer is one of them.
  {
    std::lock_guard lk(c.headset_lock);
    // The loop above left type 0 with endpoint "ep0". A reader that came before the writer's first
    // round would see that record and fail, so the start value must be one of the writer's two.
    c.headset_status = {"inactive", false, false, 3, 3, 3, "b", ""};
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      std::lock_guard lk(c.headset_lock);
      // Within a record the three numbers agree and belong to one endpoint and one text, so a torn
      // copy shows: type 1 together with endpoint "b", for instance, fails the checks below.
      c.headset_status = i % 2 ? HeadsetStatus{"active", true, true, 1, 1, 1, "a", ""}
                               : HeadsetStatus{"inactive", false, false, 3, 3, 3, "b", ""};
    }
  });
  for (int i = 0; i < 300; ++i) {
    const json content = json::parse(call(R"({"request":"GetHeadSetStatus"})"))["Content"];
    const int t = content["connection_type"];
    // These checks must not be fatal ones: returning from the test here would destroy a thread
    // that is still joinable, which ends the process.
    EXPECT_EQ(content["default_mic_connection_type"], t);
    EXPECT_EQ(content["endpoint"], t == 1 ? "a" : "b");
    EXPECT_EQ(content["headset"], t == 1 ? "active" : "inactive");
  }
  stop = true;
  writer.join();
}

TEST_F(DeviceQueriesTest, SupportAndMonitorSpeakers) {
  EXPECT_EQ(call(R"({"request":"CheckTWSSupport"})"), envelope(R"({"is_supported":false})"));
  {
    Config* const config = Config::instance();
    auto lk = Config::lock_members();
    config->tws_supported = true;
  }
  // The same request now answers true, so the flag is read from the configuration at each call.
  EXPECT_EQ(call(R"({"request":"CheckTWSSupport"})"), envelope(R"({"is_supported":true})"));
  EXPECT_EQ(call(R"({"request":"CheckDeviceSupport","endpoint":")" + fx::kMicArray + "\"}"),
            envelope(R"({"is_supported":true})"));
  EXPECT_EQ(call(R"({"request":"CheckDeviceSupport","endpoint":")" + fx::kUsbByTree + "\"}"),
            envelope(R"({"is_supported":false})"));
  EXPECT_EQ(call(R"({"request":"GetMonitorSpeakerNum"})"),
            envelope(R"({"endpoint":"","monitor_speakers_number":255})"));
}

TEST_F(DeviceQueriesTest, SignalProcessingModesByTheCaptureFxStore) {
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.settings_lock);
    // "Raw" stands twice to show that every occurrence goes: without RAW support the answer is
    // "Default", "Speech" in the stored order. The downlink list keeps its "Raw" in either case.
    c.uplink_supported_modes = {"Default", "Raw", "Speech", "Raw"};
    c.downlink_supported_modes = {"Default", "Raw"};
  }
  std::string lower_raw = kRaw;
  for (char& ch : lower_raw) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  // RAW comes second, so looking at the first entry alone would miss it, and in lower case, so an
  // exact comparison would too.
  endpoint_of(machine, fx::kMicArray)["fx_properties"][kModes] = json::array({"{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}", lower_raw});
  endpoint_of(machine, fx::kJackHeadset)["fx_properties"][kModes] = json::array({"{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}"});
  // A render endpoint's own store is never read: the Capture branch is.
  endpoint_of(machine, fx::kHdmiOut)["fx_properties"][kModes] = json::array({kRaw});
  write_machine();
  const std::string with = R"({"downlink_supported_modes":["Default","Raw"],"uplink_supported_modes":["Default","Raw","Speech","Raw"]})";
  const std::string without = R"({"downlink_supported_modes":["Default","Raw"],"uplink_supported_modes":["Default","Speech"]})";
  struct Case {
    const char* what;
    // Holding JSON text keeps two cases apart: an absent member and one that is an empty string.
    // Both answer with the full lists, whereas an id that is given but leads to no RAW entry drops
    // "Raw".
    std::string endpoint;  // the member's JSON text; empty: absent
    const std::string& answer;
  } cases[] = {
      {"RAW in lower case", json(fx::kMicArray).dump(), with},
      {"no RAW entry", json(fx::kJackHeadset).dump(), without},
      {"a render endpoint", json(fx::kHdmiOut).dump(), without},
      {"text after the GUID", json(fx::kMicArray + "x").dump(), without},
      {"no FX key", json("{0.0.1.00000000}.{a1b2c3d4-0099-4000-8000-00000000000a}").dump(), without},
      {"no value", json(fx::kBtHeadset).dump(), without},
      {"no endpoint", "", with},
      {"empty endpoint", R"("")", with},
      {"an overlong id", json("{0.0.1." + std::string(20000, '0') + "}.{a}").dump(), without},
      {"an overlong run of digits", json("{" + std::string(5000, '1') + ".0.1.0}.{a1b2c3d4-0001-4000-8000-00000000000a}").dump(), without},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string member = c.endpoint.empty() ? "" : R"(,"endpoint":)" + c.endpoint;
    EXPECT_EQ(call(R"({"request":"GetAudioSignalProcessingModes")" + member + "}"), envelope(c.answer));
  }
}

TEST_F(DeviceQueriesTest, FunctionsInStoredOrderAndUplinkAlgorithms) {
  EXPECT_EQ(call(R"({"request":"GetFunctions"})"), envelope(R"({"supported_functions":[]})"));
  ServiceContext& c = GetServiceContext();
  {
    std::lock_guard lk(c.settings_lock);
    // Deliberately not in alphabetical order, so a handler that passed the names through a sorted
    // set would fail.
    c.supported_functions = {"wearer", "uplink", "downlink"};
    // Only the exact "dual" is replaced by "single"; "Dual" stays, so the comparison heeds case.
    c.supported_alg = {"Dual", "dual", "beam"};
  }
  EXPECT_EQ(call(R"({"request":"GetFunctions"})"),
            envelope(R"({"supported_functions":["wearer","uplink","downlink"]})"));
  EXPECT_TRUE(logged("GetFunctions ret:"));

  const std::string kept = envelope(R"({"supported_alg":["Dual","dual","beam"]})");
  const std::string single = envelope(R"({"supported_alg":["Dual","single","beam"]})");
  // The steps below show two ways to "single". With the camera flag set and activate at 1 it is
  // chosen at once. Otherwise the hinge flag must be set and a sensor must report more than 150
  // degrees; without a sensor the list stays as stored.
  auto set_config = [](bool cam, int32_t activate, bool hinge) {
    Config* config = Config::instance();
    auto lk = Config::lock_members();
    config->wfc_cam = cam;
    config->wfc_activate = activate;
    config->hinge_invalid_dual = hinge;
  };
  auto hinge_at = [&](int angle) {
    machine["sensors"] = json::array({{{"type", CHingeSensorObj::kHingeTypeFirst}, {"angle", angle}, {"accuracy", 2}}});
    write_machine();
  };
  // A command waits only briefly for the sensor's thread: a new sensor has
  // read its angle once before the command asks (up to ten seconds on a
  // loaded machine).
  auto make_sensor = [] {
    MakeHingeSensor();
    uint32_t angle = 0, accuracy = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // GetHingeState() returns false until there is a reading. The deadline keeps a silent sensor
    // from hanging the test; the comparison that follows then fails instead.
    while (!GetHingeSensor()->GetHingeState(angle, accuracy) && std::chrono::steady_clock::now() < end) {
    }
  };
  hinge_at(170);
  set_config(false, 1, false);
  EXPECT_EQ(call(R"({"request":"GetUplinkAlgs"})"), kept);
  set_config(true, 1, true);
  EXPECT_EQ(call(R"({"request":"GetUplinkAlgs"})"), single);
  set_config(true, 0, true);
  // No sensor yet: never made by this command.
  EXPECT_EQ(call(R"({"request":"GetUplinkAlgs"})"), kept);
  EXPECT_EQ(GetHingeSensor(), nullptr);
  make_sensor();
  EXPECT_EQ(call(R"({"request":"GetUplinkAlgs"})"), single);
  set_config(true, 1, true);
  // The call before this one did ask the hinge, so its record must lie ahead of the mark.
  const size_t mark = dump_ring().size();
  EXPECT_EQ(call(R"({"request":"GetUplinkAlgs"})"), single);
  EXPECT_EQ(ring_after(mark).find("accrossing hinge"), std::string::npos) << "the hinge not asked";
  // The limit lies between these two: 150 still keeps "dual", 151 is the first angle to give
  // "single". The old sensor is released before the file changes, so that a new one reads the new
  // angle.
  for (auto [angle, answer] : {std::pair{150, &kept}, {151, &single}}) {
    ReleaseHingeSensor();
    hinge_at(angle);
    make_sensor();
    set_config(false, 1, true);
    EXPECT_EQ(call(R"({"request":"GetUplinkAlgs"})"), *answer) << angle;
  }
  // The replacement is made in the answer only. Were it written to the context, "dual" would be
  // lost for later calls at a smaller angle.
  std::lock_guard lk(c.settings_lock);
  EXPECT_EQ(c.supported_alg, (std::vector<std::string>{"Dual", "dual", "beam"})) << "unchanged";
}

// ---- sensors

TEST_F(DeviceQueriesTest, HingeSlotFilledOnceByTheFirstCalls) {
  // Accuracy 4 and angle 0 are the values given before any reading, here because the machine has
  // no hinge sensor yet. The release that follows makes the next call create a sensor that finds
  // the one added to the file.
  EXPECT_EQ(call(R"({"request":"GetHinge"})"), envelope(R"({"accuracy":4,"hinge":0})"));
  ReleaseHingeSensor();
  machine["sensors"] = json::array({{{"type", CHingeSensorObj::kHingeTypeFirst}, {"angle", 123}, {"accuracy", 2}}});
  write_machine();
  const std::string reading = envelope(R"({"accuracy":2,"hinge":123})");
  const int before = count_logged("] InitSensor...");
  EXPECT_EQ(call(R"({"request":"GetHinge"})"), reading);
  const auto sensor = GetHingeSensor();
  ASSERT_NE(sensor, nullptr);
  EXPECT_EQ(call(R"({"request":"GetHinge"})"), reading);
  EXPECT_EQ(GetHingeSensor(), sensor) << "reused";
  EXPECT_EQ(count_logged("] InitSensor...") - before, 1);

  // Concurrent first calls: one sensor. A caller whose fresh reading went
  // to another may time out on the values stored before the first reading.
  ReleaseHingeSensor();
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock; the answers are read only after all threads have been joined.
  std::vector<std::string> answers(16);
  for (size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] { answers[i] = call(R"({"request":"GetHinge"})"); });
  for (auto& t : threads) t.join();
  for (const std::string& a : answers)
    EXPECT_TRUE(a == reading || a == envelope(R"({"accuracy":4,"hinge":0})")) << a;
  // Counted from the same start as before: one sensor from the calls in sequence and one for all
  // sixteen threads together.
  EXPECT_EQ(count_logged("] InitSensor...") - before, 2) << "one more sensor made";
  EXPECT_EQ(call(R"({"request":"GetHinge"})"), reading);
}

TEST_F(DeviceQueriesTest, PostureFromTheMotorWords) {
  // Each angle is a signed ten-bit number, in bits 4 to 13 of the first word and bits 0 to 9 of
  // the second. 0x3FF0 shifted right by four is 0x3FF, all ten bits set, hence -1; 0x1FF0 gives
  // 0x1FF, or 511; 0x2000 gives 0x200, or -512, the lowest value.
  struct Case {
    uint32_t first, second;
    double phi, theta;
  } cases[] = {
      {0x3FF0, 0x3FF, -1.0, -1.0},
      {0x1FF0, 0x1FF, 511.0, 511.0},
      {0x2000, 0x200, -512.0, -512.0},
      {0xFFFFC00F | 0x0050, 0xFFFFFC00 | 0x005, 5.0, 5.0},  // other bits ignored
      {0, 0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    // The first word is the low half of the 64-bit argument and the second the high half.
    const ScreenPosture p = DecodeMotorInfo(uint64_t(c.first) | uint64_t(c.second) << 32);
    EXPECT_EQ(p.phi, c.phi) << std::hex << c.first;
    EXPECT_EQ(p.theta, c.theta) << std::hex << c.second;
  }
  // No controller: -1, -1.
  EXPECT_EQ(call(R"({"request":"GetPosture"})"), envelope(R"({"phi_screen":-1.0,"theta_screen":-1.0})"));

  // The controller answering every request with words 0x1FF0 and 0x3FF.
  {
    Config* const config = Config::instance();
    auto lk = Config::lock_members();
    // Set to the vendor id of the device added below, before MakeHidController() looks for its
    // controller.
    config->ec_vendor_id = 0x17EF;
  }
  // In the report the words follow two leading bytes, low byte first: f01f0000 is 0x1FF0 and
  // ff030000 is 0x3FF. Decoded as in the table above, they give 511 and -1.
  machine["hid"] = json::array({{{"path", "\\\\?\\hid#vid_17ef&pid_f010&col02#7&1"},
                                 {"vendor_id", 0x17EF}, {"product_id", "F010"}, {"usage_page", 0xFF},
                                 {"usage", 0}, {"answer", {{"report", "5601f01f0000ff030000"}, {"delay_ms", 0}}}}});
  write_machine();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(MakeHidController());
  // The answer is due at once, but the reader thread may be late on a
  // loaded machine: wait long enough that only a silent controller fails.
  GetHidController()->set_answer_wait_ms(10000);
  const std::string answer = call(R"({"request":"GetPosture"})");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer, envelope(R"({"phi_screen":511.0,"theta_screen":-1.0})"));
}

TEST_F(DeviceQueriesTest, ThroughTheSocketTheContextsEntriesAnswer) {
  // RpcServerStart() holds its thread until the server is stopped, so it needs one of its own.
  std::thread server([] { RpcServerStart(); });
  const auto rpc = [](const std::string& request) {
    std::vector<char16_t> buffer(platform::rpc::kMaxUnits);
    platform::rpc::encode_bytes(request, buffer.data(), buffer.size());
    // A failed call becomes an empty string, which no real answer is. The loop below relies on
    // this to wait for the server, with up to 500 tries and a pause of 2 ms after each.
    if (platform::rpc::call(buffer.data(), buffer.size(), 10000) != platform::rpc::kOk) return std::string();
    return platform::rpc::decode_bytes(buffer.data()).value_or("");
  };
  for (int i = 0; i < 500 && rpc(R"({"request":"GetDeviceType"})").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // The stored types contradict the machine on purpose: an internal microphone as "usb" and a USB
  // device as "3.5mm" can only come from the context. The Bluetooth headset with an empty entry
  // and the jack with none show classification over the same path.
  record(fx::kMicArray, "usb");
  record(fx::kUsbByTree, "3.5mm");
  record(fx::kBtHeadset, "");  // classified anew
  for (auto [endpoint, type] : {std::pair{fx::kMicArray, "USB"}, {fx::kUsbByTree, "3.5mm"},
                                {fx::kBtHeadset, "BT"}, {fx::kJackHeadset, "3.5mm"}})
    EXPECT_EQ(rpc(R"({"request":"GetDeviceType","endpoint":")" + endpoint + "\"}"),
              envelope(json{{"connection_type", type}}.dump()))
        << endpoint;
  EXPECT_EQ(rpc(R"({"request":"GetDeviceType"})"), envelope(R"({"connection_type":"unknown"})"));

  ServiceContext& c = GetServiceContext();
  for (auto [type, text] : {std::pair{1, "active"}, {3, "inactive"}}) {
    {
      std::lock_guard lk(c.headset_lock);
      // The text is left empty, so "active" and "inactive" in the answers must again come from the
      // type, this time on the server's side.
      c.headset_status = {"", false, true, type, 1, 0, fx::kJackHeadset, ""};
    }
    EXPECT_EQ(rpc(R"({"request":"GetHeadSetStatus"})"),
              envelope(json{{"headset", text}, {"headset_is_default_mic", false},
                            {"headset_is_default_spk", true}, {"connection_type", type},
                            {"default_mic_connection_type", 1}, {"default_spk_connection_type", 0},
                            {"endpoint", fx::kJackHeadset}}
                           .dump()));
  }
  // Must come before the join, which would otherwise wait for a server that nobody stops.
  rpc_testing::stop_server();
  server.join();
}

}  // namespace
