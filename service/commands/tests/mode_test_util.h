// The mode handlers over the simulated machine of the device layer's
// fixture: the system's APO in the FX stores of the USB and Bluetooth
// capture endpoints, the shared state document open, and the context's
// mode tables emptied after each case.
#pragma once
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "Config.h"
#include "ServiceContext.h"
#include "command_test_util.h"
#include "device_layer_doubles.h"
#include "get_mode.h"
#include "shared_state.h"
#include "machine_fixture.h"
#include "platform/machine.h"
#include "side_devices.h"
#include "usb_descriptors.h"
#include "usb_headset.h"

namespace modetest {

namespace fx = qktest::machine;
using json = nlohmann::json;

// Returns a reference into the document, so an assignment through it edits the machine in place;
// write_machine() must follow before the change counts. An unknown id throws, which fails the test
// instead of quietly adding an endpoint.
inline json& endpoint_of(json& machine, const std::string& id) {
  for (json& e : machine["endpoints"])
    if (e["id"] == id) return e;
  throw std::runtime_error("no endpoint " + id);
}

// Empties the process-wide context, which outlives a single test. Each lock guards its own group
// of members, and the inner blocks release one before the next is taken. Config members are not
// touched here.
inline void clear_mode_state() {
  devtest::clear_device_tables();
  ServiceContext& c = GetServiceContext();
  {
    std::lock_guard lk(c.headset_lock);
    c.headset_status = HeadsetStatus{};
  }
  {
    std::lock_guard lk(c.sessions_lock);
    c.render_sessions.clear();
    c.apo_processes.clear();
    // Clears each counter table in place and keeps the outer container as it is.
    for (auto& s : c.mode_counters) s.clear();
  }
  std::lock_guard lk(c.settings_lock);
  c.app_rules.clear();
  c.uplink_mode.clear();
  c.downlink_mode.clear();
  c.ui_state.clear();
  c.debug = false;
}

// Tests edit the machine member and write it out, prepare the context through the static helpers,
// then send a request and compare the whole answer. The helpers take and release their own locks,
// so a test must not hold the same lock while calling them.
struct ModeTest : cmdtest::CommandTest {
  json machine;

  void SetUp() override {
    CommandTest::SetUp();
    RegisterGetModeCommand();
    machine = json::parse(fx::fixture_json());
    for (const std::string& id : {fx::kUsbByTree, fx::kBtHeadset})
      endpoint_of(machine, id)["fx_properties"]["{0099058B-5D54-4EDF-944D-E8187363997A},100"] = 1;
    // The machine file has to be in place before the device layer is bound to it.
    write_machine();
    devtest::bind_device_layer();
    ASSERT_NE(Config::instance(), nullptr);
    ASSERT_TRUE(InitializeSharedMemory());
    // Runs last, so that anything the binding put into the tables is gone before the test begins.
    clear_mode_state();
  }
  // Undoes the set-up from the top layer down: side devices, device layer, shared memory, context,
  // and the base fixture last.
  void TearDown() override {
    ReleaseSideDevices();
    devtest::unbind_device_layer();
    RemoveSharedMemoryName();
    ReleaseSharedMemory();
    clear_mode_state();
    CommandTest::TearDown();
  }
  void write_machine() {
    qktest::write_file(root.path() + "/machine.json", machine.dump());
    // The result is dropped; the call is made for its effect once the file has changed.
    platform::machine::current();
  }
  // Attached USB audio devices: (vid, pid, input terminal type) each.
  void usb(const std::vector<std::tuple<uint16_t, uint16_t, uint16_t>>& devices) {
    json list = json::array();
    // Ports are numbered from 1 in list order, on a hub that declares 8 of them.
    uint32_t port = 1;
    for (auto [vid, pid, terminal] : devices)
      list.push_back({{"port", port++}, {"vendor_id", vid}, {"product_id", pid},
                      {"descriptors", usbtest::usb_audio_descriptors(vid, pid, terminal)}});
    // Replaces the whole usb member, so devices from an earlier call are gone.
    machine["usb"] = {{"hubs", json::array({{{"path", "\\\\?\\usb#root_hub30#4&1"},
                                             {"ports", 8}, {"devices", list}}})}};
    write_machine();
  }
  // The shared state document's members, merged as the session watcher
  // merges its own.
  static bool share(const json& members) {
    std::u16string text;
    // Widening through uint8_t keeps a byte above 0x7F from being sign-extended: 0xE9 becomes
    // 0x00E9, not 0xFFE9. Bytes are copied one by one, with no UTF-8 decoding.
    for (char ch : members.dump()) text.push_back(char16_t(uint8_t(ch)));
    return WriteToSharedMemory(text.c_str());
  }
  static void record(const std::string& endpoint, const std::string& status,
                     const std::string& connect_type, int32_t enhancement = 1, int32_t flow = 1) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    // Creates the record if there is none; members other than the four below keep their values.
    DeviceState& s = c.device_states[endpoint];
    s.status = status;
    s.connect_type = connect_type;
    s.audio_enhancement = enhancement;
    s.data_flow = flow;
  }
  // Always writes all four settings, so leaving out ui_state and debug resets them to enable and
  // false.
  static void globals(const std::string& uplink, const std::string& downlink,
                      const std::string& ui_state = "enable", bool debug = false) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.settings_lock);
    c.uplink_mode = uplink;
    c.downlink_mode = downlink;
    c.ui_state = ui_state;
    c.debug = debug;
  }
  static void int_value(const std::string& name, int32_t value) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.values_lock);
    c.int_values[name] = {value, "int"};
  }
  // The change runs while the Config lock is held and should only assign members.
  template <typename F>
  static void configure(F change) {
    Config* const config = Config::instance();
    auto lk = Config::lock_members();
    change(*config);
  }
  // Takes the request by value, so the added member does not reach the caller's object.
  static std::string get_mode(json request) {
    request["request"] = "GetMode";
    return cmdtest::call(request.dump());
  }
  // The JSON library sorts object members by name, so the process comes before the mode in the
  // expected bytes.
  static std::string answer(const std::string& mode, const std::string& process = "") {
    return cmdtest::envelope(json{{"mode", mode}, {"apo_associated_process", process}}.dump());
  }
  // The mark must not lie past the current end of the ring, or substr throws.
  std::string ring_after(size_t from) { return dump_ring().substr(from); }
};

}  // namespace modetest
