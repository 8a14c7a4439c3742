// The audio device monitor and its device-change tasks over the simulated
// machine: events are played by editing machine.json (the watcher turns
// them into notifications) or by calling the notification directly.
#include "audio_device_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "RegistryHelper.h"
#include "ServiceContext.h"
#include "audio_device_utils.h"
#include "config_fixture.h"
#include "shared_state.h"
#include "machine_fixture.h"
#include "platform/machine.h"
#include "pnputil_script.h"

namespace {

namespace fx = qktest::machine;
namespace pm = platform::machine;
using json = nlohmann::json;

// Value name under a microphone's effect-property key. The Bluetooth tests expect 0 here for a
// supported microphone and 1 for an unsupported one.
constexpr const char* kSysFx = "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5";
// Value name that is written as 1 along with the first treatment of a supported Bluetooth
// microphone; a later plug-in then writes nothing.
constexpr const char* kMarker = "{1D8891A5-8B7D-4C04-96E1-BC56B321E76F}";
// An endpoint the classifier can never take (its id is no endpoint id).
const std::string kBadId = "{0.0.1.00000000}.{not-a-guid}";

// Bridges the enum of the service and the plain number of the utility. The number starts as the
// caller's type, so a lookup that writes nothing hands the same type back.
bool classify_seam(const std::string& endpoint, QORVAK::DeviceType& type) {
  uint32_t value = uint32_t(type);
  const bool ran = audio_device_utils::get_device_type(endpoint, value);
  type = static_cast<QORVAK::DeviceType>(value);
  return ran;
}

// Base of all tests here. doc is the simulated machine in memory and takes effect only once
// written to machine.json. The monitor's callbacks and program hooks run on task threads, so the
// recording vectors are touched only under mu.
struct MonitorTest : cfgtest::ConfigTest {
  json doc;
  std::mutex mu;
  std::vector<std::tuple<std::string, int, int>> callbacks;
  std::vector<std::string> toasts;
  std::vector<std::string> hive_writes;  // "key|name|value"
  std::unique_ptr<AudioDeviceMonitor> monitor;

  void SetUp() override {
    ConfigTest::SetUp();
    doc = json::parse(fx::fixture_json());
    write();
    SetDeviceTypeClassifier(&classify_seam);
    SetHardwareIdLookup(
        [](const std::string& e) { return audio_device_utils::get_hid_from_endpoint(e); });
    // The service context outlives a single test, so records left by an earlier one are cleared,
    // each under the lock that guards it, before a new monitor can use them.
    ServiceContext& ctx = GetServiceContext();
    {
      std::lock_guard g(ctx.endpoint_state_lock);
      ctx.device_states.clear();
    }
    {
      std::lock_guard g(ctx.device_keys_lock);
      ctx.device_key_cache.clear();
      ctx.endpoint_device_keys.clear();
    }
    {
      std::lock_guard g(ctx.headset_lock);
      ctx.headset_status = HeadsetStatus{};
    }
    make_monitor();
  }
  void TearDown() override {
    // The monitor goes first: its destructor waits for running tasks, and their hooks still use mu
    // and the vectors of this fixture.
    monitor.reset();
    ConfigTest::TearDown();
  }

  // Builds a monitor whose programs are replaced by recorders, so no real toast or hivetool
  // process is started.
  void make_monitor() {
    DeviceLayerPrograms programs;
    programs.show_toast = [this](const std::string& kind) {
      std::lock_guard g(mu);
      toasts.push_back(kind);
    };
    // Stands in for the hivetool: it records the call, then really writes the DWORD, so that a
    // later task can read the value back from the registry. The inner block releases mu before the
    // registry work.
    programs.write_dword = [this](const std::string& key, const std::string& name, uint32_t value) {
      {
        std::lock_guard g(mu);
        hive_writes.push_back(key + "|" + name + "|" + std::to_string(value));
      }
      platform::reg::Key root = platform::reg::kNullKey;
      const std::string sub = RegistryHelper::splitKey(key, &root);
      platform::reg::Key k = platform::reg::kNullKey;
      platform::reg::create_key(root, sub, platform::reg::kAllAccess, &k);
      platform::reg::set_value(k, name, platform::reg::kDword, &value, 4);
      platform::reg::close_key(k);
      return std::string("success\r\n");
    };
    ServiceContext& ctx = GetServiceContext();
    // The monitor gets the context's own record and lock, which is why headset() below can read
    // its results under the same mutex.
    monitor = std::make_unique<AudioDeviceMonitor>(
        &ctx.headset_status, &ctx.headset_lock,
        [this](std::string id, int flow, QORVAK::DeviceType type) {
          std::lock_guard g(mu);
          callbacks.emplace_back(id, flow, int(type));
        },
        programs);
  }

  // Returns a reference into doc, so tests edit the entry in place and then call write or play.
  // Adding an element to the endpoints array can invalidate the reference, so look it up again
  // afterwards.
  json& endpoint(const std::string& id) {
    for (json& e : doc["endpoints"])
      if (e["id"] == id) return e;
    throw std::runtime_error("no endpoint " + id);
  }
  void write() { qktest::write_file(root.path() + "/machine.json", doc.dump()); }
  // Writes the machine, waits until the watcher has delivered the change
  // (the monitor starts a notification's task before returning from it),
  // then for the tasks to end.
  void play() {
    write();
    // Waiting for idle alone could succeed before the watcher has started any task, so delivery is
    // awaited first.
    ASSERT_TRUE(pm::wait_delivered(20000));
    ASSERT_TRUE(monitor->WaitIdle(20000));
  }
  void idle() { ASSERT_TRUE(monitor->WaitIdle(20000)); }

  // Returns a copy taken under the lock, so the fields a test compares belong to one moment.
  HeadsetStatus headset() {
    ServiceContext& ctx = GetServiceContext();
    std::lock_guard g(ctx.headset_lock);
    return ctx.headset_status;
  }
  std::vector<std::tuple<std::string, int, int>> take_callbacks() {
    std::lock_guard g(mu);
    // Hands out the records and empties the list, so each check sees only what came since the
    // previous take.
    return std::exchange(callbacks, {});
  }
  std::vector<std::string> take_toasts() {
    std::lock_guard g(mu);
    return std::exchange(toasts, {});
  }
  std::vector<std::string> take_hive_writes() {
    std::lock_guard g(mu);
    return std::exchange(hive_writes, {});
  }
  void set_mode(const std::string& id, const std::string& mode) {
    ServiceContext& ctx = GetServiceContext();
    std::lock_guard g(ctx.endpoint_state_lock);
    // Creates the endpoint's entry when there is none.
    ctx.device_states[id].status = mode;
  }
};

TEST_F(MonitorTest, StartReportsCaptureThenRenderAndMarksAnExternalDefaultMicrophone) {
  // Tuples of id, flow and device type: the five capture endpoints (flow 1) come before the three
  // render endpoints (flow 0). The endpoint that cannot be classified is still reported, with type
  // 255.
  const std::vector<std::tuple<std::string, int, int>> expected = {
      {fx::kMicArray, 1, 0},        {fx::kJackHeadset, 1, 1},     {fx::kBtHeadset, 1, 2},
      {fx::kUsbByProperty, 1, 3},   {fx::kUsbByTree, 1, 3},       {fx::kHdmiOut, 0, 4},
      {fx::kNoJackInterface, 0, 255}, {fx::kNamedLikeBoth, 0, 3},
  };
  // The internal default microphone leaves the record; the HDMI default
  // render endpoint is external.
  EXPECT_EQ(monitor->Start(), 0);
  EXPECT_EQ(take_callbacks(), expected);
  HeadsetStatus s = headset();
  EXPECT_FALSE(s.headset_is_default_mic);
  EXPECT_EQ(s.default_mic_connection_type, 0);
  EXPECT_TRUE(s.headset_is_default_spk);
  EXPECT_EQ(s.default_spk_connection_type, 4);

  // A 3.5 mm headset as the default microphone: both types, "active".
  doc["defaults"]["capture"]["console"] = fx::kJackHeadset;
  // An endpoint of unknown type as the default speaker: it is treated as external and stored with
  // type 255.
  doc["defaults"]["render"]["console"] = fx::kNoJackInterface;
  play();  // the default-change tasks end before the record is cleared
  {
    ServiceContext& ctx = GetServiceContext();
    std::lock_guard g(ctx.headset_lock);
    // Emptied so that the values checked below can only come from the second Start, not from the
    // default-change tasks of play().
    ctx.headset_status = HeadsetStatus{};
  }
  EXPECT_EQ(monitor->Start(), 0);
  // The microphone and speaker steps share connection_type but have their own default types. The
  // microphone stored 1 in both of its fields, then the speaker replaced the shared one with 255,
  // so default_mic_connection_type is still 1.
  s = headset();
  EXPECT_TRUE(s.headset_is_default_mic);
  EXPECT_EQ(s.connection_type, 255);  // the unclassified default speaker came last
  EXPECT_EQ(s.default_mic_connection_type, 1);
  EXPECT_EQ(s.headset, "active");
  EXPECT_TRUE(s.headset_is_default_spk);
  EXPECT_EQ(s.default_spk_connection_type, 255);
  idle();
}

TEST_F(MonitorTest, UnplugAndPlugKeepThePlugTableAndTheHeadsetText) {
  // State 8 is unplugged and state 1 is active.
  endpoint(fx::kJackHeadset)["state"] = 8;
  play();
  EXPECT_TRUE(logged("Audio Jack Plug-out"));
  EXPECT_EQ(monitor->PlugState(fx::kJackHeadset), "inactive");
  EXPECT_EQ(headset().headset, "inactive");
  // Unplugging changes the plug table and the headset text but reports nothing to the service
  // object; only the plug-in below produces a callback.
  EXPECT_TRUE(take_callbacks().empty());

  endpoint(fx::kJackHeadset)["state"] = 1;
  play();
  EXPECT_EQ(monitor->PlugState(fx::kJackHeadset), "active");
  EXPECT_EQ(headset().headset, "active");
  EXPECT_EQ(take_callbacks(), (std::vector<std::tuple<std::string, int, int>>{
                                  {fx::kJackHeadset, 1, 1}}));
  EXPECT_TRUE(logged("Audio Jack Plug-in"));
  EXPECT_TRUE(take_toasts().empty());  // no mode, no toast
}

// Sends the same unplug notification under seven configurations and checks both outputs of
// publishing, the shared-memory text and the event. The last case shows that "wearer" listed under
// "bluetooth" does not count, while it does under "usb" or a device's own VID and PID.
TEST_F(MonitorTest, AStateChangeIsPublishedOnlyWhenOneSwitchAsksForIt) {
  ASSERT_TRUE(InitializeSharedMemory());
  ServiceContext& ctx = GetServiceContext();
  ctx.device_change_event = create_event("Global\\QorvakDeviceChgEvent", false);
  ASSERT_TRUE(ctx.device_change_event.load());
  struct Case {
    const char* what;
    const char* config;
    bool published;
  } cases[] = {
      {"none", R"({"enable_apo_notification": false})", false},
      {"downlink monitor", R"({"enable_downlink_monitor": true})", true},
      {"APO notification", R"({"enable_apo_notification": true})", true},
      {"internal auto extraction",
       R"({"supported_functions": {"internal": ["auto_speaker_extraction"]}})", true},
      {"usb wearer", R"({"supported_functions": {"usb": ["wearer"]}})", true},
      {"a device's wearer", R"({"supported_functions": {"VID_046D&PID_0A8F": ["wearer"]}})", true},
      {"other functions only", R"({"supported_functions": {"usb": ["denoise"], "bluetooth": ["wearer"]}})",
       false},
  };
  for (const Case& c : cases) {
    // The configuration is rebuilt for each case so that a switch from the previous one does not
    // carry over.
    ConfigTestAccess::reset();
    install_default(c.config);
    // Puts a neutral text into the shared memory and clears the event. Otherwise the result of an
    // earlier published case would pass for a new one.
    WriteToSharedMemory(u"{\"deviceid\":\"\",\"state\":0}");
    ctx.device_change_event.load()->reset();
    // Called directly because the machine file cannot repeat the event: writing state 8 a second
    // time would be no change.
    monitor->OnDeviceStateChanged(fx::kJackHeadset.c_str(), 8);
    idle();
    const std::u16string stored = ReadFromSharedMemory();
    // Narrowing each 16-bit unit is lossless here, as the expected JSON is plain ASCII.
    const std::string text(stored.begin(), stored.end());
    const std::string change = R"({"deviceid":")" + fx::kJackHeadset + R"(","state":8})";
    EXPECT_EQ(text.find(R"("deviceid":")" + fx::kJackHeadset + R"(","state":8)") != std::string::npos,
              c.published)
        << c.what << ": " << text;
    // A wait of 0 ms only polls, so an unpublished case costs no time.
    EXPECT_EQ(ctx.device_change_event.load()->wait(0) == platform::ipc::kWaitObject0, c.published)
        << c.what;
    if (c.published) {
      EXPECT_TRUE(logged("ws_context " + change)) << c.what;
    }
  }
  // The task ran every time all the same.
  EXPECT_EQ(count_logged("New device state is DEVICE_STATE_UNPLUGGED (0x00000008)"), 7);
  EXPECT_EQ(count_logged("service stops this thread"), 7);
  ReleaseSharedMemory();
  RemoveSharedMemoryName();
}

// The mode has to be exactly "wearer": "Wearer", another mode or no entry at all gives no toast.
// The mode is set before the events because the task looks it up when the headset is plugged in.
TEST_F(MonitorTest, AJackHeadsetInWearerModeStartsTheToastOnce) {
  struct Case {
    const char* mode;  // null: no entry
    size_t toasts;
  } cases[] = {{"wearer", 1}, {"Wearer", 0}, {"default", 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    {
      ServiceContext& ctx = GetServiceContext();
      std::lock_guard g(ctx.endpoint_state_lock);
      ctx.device_states.clear();
    }
    if (c.mode) set_mode(fx::kJackHeadset, c.mode);
    // Each round passes through 8 first, since writing 1 over the 1 left by the previous round
    // would be no change and start no task. The unplugging itself adds no toast, as the wearer
    // case expects one in total.
    endpoint(fx::kJackHeadset)["state"] = 8;
    play();
    endpoint(fx::kJackHeadset)["state"] = 1;
    play();
    const auto toasts = take_toasts();
    EXPECT_EQ(toasts.size(), c.toasts) << (c.mode ? c.mode : "none");
    for (const std::string& t : toasts) EXPECT_EQ(t, "3p5headset");
  }
}

// All steps work on one headset record without clearing it, so each expectation builds on the
// steps before. Moving or removing a step changes what the later ones find.
TEST_F(MonitorTest, DefaultChangesFollowTheRole) {
  // Multimedia role: only the endpoint text, the callback twice.
  doc["defaults"]["capture"]["multimedia"] = fx::kUsbByTree;
  play();
  EXPECT_EQ(take_callbacks(), (std::vector<std::tuple<std::string, int, int>>{
                                  {fx::kUsbByTree, 1, 3}, {fx::kUsbByTree, 1, 3}}));
  HeadsetStatus s = headset();
  EXPECT_EQ(s.endpoint, fx::kUsbByTree);
  EXPECT_FALSE(s.headset_is_default_mic);
  EXPECT_EQ(s.connection_type, 0);

  // Console role: the default-microphone fields; back to the internal one
  // clears them and keeps the endpoint text.
  doc["defaults"]["capture"]["console"] = fx::kBtHeadset;
  play();
  s = headset();
  EXPECT_TRUE(s.headset_is_default_mic);
  EXPECT_EQ(s.connection_type, 2);
  EXPECT_EQ(s.default_mic_connection_type, 2);
  EXPECT_EQ(s.endpoint, fx::kBtHeadset);
  // Going back to the internal microphone resets the flag and the type, but the record still names
  // the Bluetooth endpoint, and the last check of this test relies on that.
  doc["defaults"]["capture"]["console"] = fx::kMicArray;
  play();
  s = headset();
  EXPECT_FALSE(s.headset_is_default_mic);
  EXPECT_EQ(s.connection_type, 0);
  EXPECT_EQ(s.endpoint, fx::kBtHeadset);
  // Drops the callbacks of the console changes, which are not under test, so that the empty check
  // at the end covers only the removed default.
  take_callbacks();

  // A render default in the console role.
  doc["defaults"]["render"]["console"] = fx::kNamedLikeBoth;
  play();
  s = headset();
  EXPECT_TRUE(s.headset_is_default_spk);
  EXPECT_EQ(s.default_spk_connection_type, 3);
  EXPECT_EQ(s.spk_endpoint, fx::kNamedLikeBoth);
  take_callbacks();

  // A default that goes away only logs.
  doc["defaults"]["capture"].erase("multimedia");
  play();
  // One line comes from the first multimedia change and one from the removal, so a lost default is
  // logged but goes no further.
  EXPECT_EQ(count_logged("capture device change role to multimedia"), 2);
  EXPECT_TRUE(take_callbacks().empty());
  EXPECT_EQ(headset().endpoint, fx::kBtHeadset);
}

TEST_F(MonitorTest, AnEnhancementChangeIsStoredAndOtherPropertiesAreIgnored) {
  // The same property set as kSysFx with number 6 in place of 5. The count of zero below shows
  // that no task is even started for it.
  monitor->OnPropertyValueChanged(fx::kMicArray.c_str(), "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},6");
  idle();
  EXPECT_EQ(count_logged("process_device_changed"), 0);
  endpoint(fx::kJackHeadset)["fx_properties"][kSysFx] = 1;
  play();
  ServiceContext& ctx = GetServiceContext();
  std::lock_guard g(ctx.endpoint_state_lock);
  ASSERT_EQ(ctx.device_states.count(fx::kJackHeadset), 1u);
  // Ruling out -1 first keeps the comparison below from passing on two equal -1 results.
  EXPECT_NE(ctx.device_states[fx::kJackHeadset].audio_enhancement, -1);
  EXPECT_EQ(ctx.device_states[fx::kJackHeadset].audio_enhancement,
            audio_device_utils::get_audio_enhancement(fx::kJackHeadset));
  // Only the jack headset has an entry, so the ignored property of the microphone array left
  // nothing behind.
  EXPECT_EQ(ctx.device_states.size(), 1u);
  EXPECT_TRUE(take_callbacks().empty());
}

TEST_F(MonitorTest, AnEndpointThatNeverClassifiesEndsItsTaskAfterTenTries) {
  // The endpoint must exist in the machine, so that the task finds the device and fails at
  // classification instead of at the lookup tested below.
  doc["endpoints"].push_back({{"id", kBadId}, {"state", 1}});
  play();
  const auto start = std::chrono::steady_clock::now();
  monitor->OnDeviceStateChanged(kBadId.c_str(), 1);
  idle();
  // The limit covers all ten tries with the pauses between them, so longer pauses in the task have
  // to stay within it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(count_logged("GetDeviceType failed 1"), 10);
  EXPECT_TRUE(logged("classification of " + kBadId + " failed 10 times, task ended"));
  EXPECT_TRUE(take_callbacks().empty());
}

TEST_F(MonitorTest, AVanishedDeviceIsTriedTenTimes) {
  // No endpoint of the machine has this id, so the task fails at the device lookup and does not
  // get as far as classifying.
  monitor->OnDeviceStateChanged("{0.0.1.00000000}.{a1b2c3d4-0099-4000-8000-000000000099}", 1);
  idle();
  EXPECT_EQ(count_logged("continue GetDevice"), 10);
  EXPECT_TRUE(logged("GetDevice failed"));
  // A null id starts nothing.
  monitor->OnDeviceStateChanged(nullptr, 1);
  monitor->OnDefaultDeviceChanged(1, 0, nullptr);
  idle();
  // The single line belongs to the vanished device above; the two calls with a null id added none.
  EXPECT_EQ(count_logged("service stops this thread"), 1);
}

// ---- the Bluetooth microphone: driver packages and enhancement values

struct BluetoothTest : MonitorTest {
  devtest::PnputilScript pnputil;
  std::string fxpack, btext;
  // Has to be the key of the Bluetooth headset's capture endpoint, because the expected registry
  // writes are built from it.
  std::string bt_key = FxPropertiesKey("{a1b2c3d4-0003-4000-8000-00000000000c}");

  void SetUp() override {
    MonitorTest::SetUp();
    pnputil.install(root.path(), env);
    // Both lines hold a '1', which is what install_driver needs to report success.
    pnputil.set_add_output("Published Name: oem1.inf\nAdded driver packages:  1\n");
    pnputil.add_to_store();
    fxpack = root.path() + "/drivers/QorvakBtFxPack.inf";
    btext = root.path() + "/drivers/BTExt/QorvakBtExt.inf";
    // The two package files have to exist because is_inf_path_valid checks every configured entry
    // with stat. Their content does not matter to it.
    qktest::write_file(fxpack, "x");
    qktest::write_file(btext, "x");
    // The headset's capture and render endpoints share one container.
    endpoint(fx::kBtHeadset)["container"] = "{11111111-2222-3333-4444-555555555555}";
    endpoint(fx::kBtHeadset)["ks_filters"] = {"bth#capture"};
    // A render endpoint with its own filter, so the tests can see that a disconnect reaches both
    // sides of the headset and not just the microphone that triggered it.
    doc["endpoints"].push_back({{"id", "{0.0.0.00000000}.{a1b2c3d4-0013-4000-8000-00000000001c}"},
                                {"state", 1},
                                {"interface_name", "WH-1000XM4 Hands-Free AG Audio"},
                                {"enumerator", "BTHHFENUM"},
                                {"container", "{11111111-2222-3333-4444-555555555555}"},
                                {"ks_filters", {"bth#render"}}});
    doc["containers"] = {{{"id", "{11111111-2222-3333-4444-555555555555}"}, {"name", "WH-1000XM4"}}};
    // Every test begins with the headset unplugged, which makes the first plug_in a real state
    // change.
    endpoint(fx::kBtHeadset)["state"] = 8;
    play();
  }
  // Always lists both packages, the effect pack before the extension, and a single supported
  // Bluetooth id. The id alone decides whether the headset of the fixture counts as supported.
  void configure(const std::string& bluetooth_list) {
    ConfigTestAccess::reset();
    install_default(json{{"inf2install", {fxpack, btext}},
                         {"supported_external_devices", {{"bluetooth", {bluetooth_list}}}}}
                        .dump());
  }
  void plug_in() {
    endpoint(fx::kBtHeadset)["state"] = 1;
    play();
  }
  void plug_out() {
    endpoint(fx::kBtHeadset)["state"] = 8;
    play();
  }
  // The kernel-streaming requests: "filter:id".
  std::vector<std::string> ks_requests() {
    std::vector<std::string> out;
    std::istringstream in(qktest::read_file(pm::journal_path()));
    std::string line;
    while (std::getline(in, line)) {
      const json r = json::parse(line);
      if (r["op"] == "ks_property")
        out.push_back(r["filter"].get<std::string>() + ":" + std::to_string(r["id"].get<int>()));
    }
    return out;
  }
};

TEST_F(BluetoothTest, ASupportedMicrophoneGetsItsPackagesOncePerRun) {
  configure("VID&0002054c_PID&0d58");
  plug_in();
  EXPECT_EQ(pnputil.adds(), (std::vector<std::string>{fxpack, btext}));
  // One disconnect before the Bluetooth extension, then the reconnect to
  // the whole container.
  EXPECT_EQ(ks_requests(), (std::vector<std::string>{"bth#capture:1", "bth#render:1",
                                                     "bth#capture:0", "bth#render:0"}));
  EXPECT_EQ(take_toasts(), std::vector<std::string>{"reboot"});
  EXPECT_EQ(take_hive_writes(), (std::vector<std::string>{bt_key + "|" + kMarker + "|1",
                                                          bt_key + "|" + kSysFx + "|0"}));

  // The second plug-in installs nothing and finds the endpoint checked.
  plug_out();
  plug_in();
  // Installs and requests are totals for the whole test: still 2 and 4, the numbers of the first
  // plug-in. Toasts and registry writes were taken above, so those lists must be empty.
  EXPECT_EQ(pnputil.adds().size(), 2u);
  EXPECT_EQ(ks_requests().size(), 4u);
  EXPECT_TRUE(take_toasts().empty());
  EXPECT_TRUE(take_hive_writes().empty());
  EXPECT_EQ(count_logged("already checked"), 1);
}

TEST_F(BluetoothTest, PackagesInTheStoreAndAnExtensionInPlaceAreSkipped) {
  configure("VID&0002054c_PID&0d58");
  // The upper-case spelling checks that the store lookup ignores case. Only the effect pack is
  // listed, so the extension must be skipped for another reason, namely the component and effect
  // value set up below.
  pnputil.set_store("Original Name:      QORVAKBTFXPACK.inf\n");
  // The extension is in place: its component and the effect list.
  doc["devices"].push_back({{"instance_id", "SWD\\DRIVERENUM\\QORVAK"},
                            {"hardware_ids", {"SWC\\VEN_QORVAK&AID_0004"}}});
  endpoint(fx::kBtHeadset)["fx_properties"]["{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},6"] = "x";
  // Written ahead of the plug-in, so that the component and the effect value are already there
  // when its task looks for them.
  write();
  pm::current();
  plug_in();
  EXPECT_TRUE(pnputil.adds().empty());
  EXPECT_TRUE(ks_requests().empty());
  EXPECT_TRUE(take_toasts().empty());
}

TEST_F(BluetoothTest, OnlyAMissingExtensionPackageDisconnectsTheHeadset) {
  configure("VID&0002054c_PID&0d58");
  doc["devices"].push_back({{"instance_id", "SWD\\DRIVERENUM\\QORVAK"},
                            {"hardware_ids", {"SWC\\VEN_QORVAK&AID_0002"}}});
  // The counterpart of the previous test: another component id, and value 14 in place of 6.
  // is_apo_interface_added accepts either value, so the extension again counts as present and only
  // the effect pack is installed.
  endpoint(fx::kBtHeadset)["fx_properties"]["{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14"] = {"x"};
  write();
  pm::current();
  plug_in();
  EXPECT_EQ(pnputil.adds(), std::vector<std::string>{fxpack});
  // Installing the effect pack alone leaves the headset connected, yet it still asks for a
  // restart.
  EXPECT_TRUE(ks_requests().empty());
  EXPECT_EQ(take_toasts(), std::vector<std::string>{"reboot"});
}

TEST_F(BluetoothTest, AnUnsupportedMicrophoneIsSwitchedOffAtEveryEvent) {
  configure("VID&9999_PID&9999");
  plug_in();
  // Not even the driver list is queried for a headset that is not supported.
  EXPECT_TRUE(pnputil.calls().empty());
  EXPECT_EQ(take_hive_writes(), std::vector<std::string>{bt_key + "|" + kSysFx + "|1"});
  plug_out();
  EXPECT_TRUE(take_hive_writes().empty());
  plug_in();
  // The value is written again although it is already 1: unlike a supported microphone, this one
  // gets no marker that would end the treatment.
  EXPECT_EQ(take_hive_writes(), std::vector<std::string>{bt_key + "|" + kSysFx + "|1"});
}

TEST_F(BluetoothTest, AFailedInstallShowsNoRestartToast) {
  configure("VID&0002054c_PID&0d58");
  // The text holds no '1', so install_driver counts 0 lines and reports failure each time.
  pnputil.set_add_output("Adding the driver package failed: Access is denied.\n");
  std::remove((pnputil.dir + "/add_to_store").c_str());
  plug_in();
  // Five passes per package, a single disconnect.
  EXPECT_EQ(pnputil.adds().size(), 10u);
  EXPECT_EQ(ks_requests(), (std::vector<std::string>{"bth#capture:1", "bth#render:1",
                                                     "bth#capture:0", "bth#render:0"}));
  EXPECT_TRUE(take_toasts().empty());
}

}  // namespace
