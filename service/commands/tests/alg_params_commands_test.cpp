// GetAlgParams through the dispatcher: the mode decision for each kind of
// endpoint, the echo-cancellation switch, the notice start, the usage report.
#include "alg_params_commands.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HingeSensorObj.h"
#include "RpcServerTesting.h"
#include "command_test_util.h"
#include "heartbeat_manager.h"
#include "shared_state.h"
#include "platform/ipc.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "resident_memory.h"
#include "side_devices.h"
#include "test_root.h"
#include "usb_descriptors.h"
#include "usb_headset.h"

namespace {

namespace fs = std::filesystem;
using namespace usbtest;

const std::string kInternal = "{0.0.1.00000000}.{a1b2c3d4-0101-4000-8000-000000000001}";
const std::string kWearer = "{0.0.1.00000000}.{a1b2c3d4-0102-4000-8000-000000000002}";
const std::string kBluetooth = "{0.0.1.00000000}.{a1b2c3d4-0103-4000-8000-000000000003}";
// Neither the machine file nor a record set by the fixture holds this id, so it reaches the path
// for unknown endpoints.
const std::string kUnknown = "{0.0.1.00000000}.{a1b2c3d4-0104-4000-8000-000000000004}";

// Guards both lists below. The recorders may run on several threads at once, as in the test with
// eight concurrent requests.
std::mutex g_calls_mutex;
std::vector<std::pair<std::string, std::string>> g_usage;  // (endpoint, mode)
std::vector<std::string> g_notices;

void record_usage(const std::string& endpoint, const std::string& mode) {
  std::lock_guard lk(g_calls_mutex);
  g_usage.emplace_back(endpoint, mode);
}
void record_notice(const std::string& endpoint) {
  std::lock_guard lk(g_calls_mutex);
  g_notices.push_back(endpoint);
}

// {"aec_status":..,"alg_type":"AI","debug":false,"mode":..,"raw_enable":..,"wfc_activate":..}
std::string params(const std::string& mode, bool aec, bool raw = false, bool wfc = false) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  // Compared as exact text, so the order of the members counts: nlohmann::json writes them sorted
  // by name.
  return std::string(R"({"apo_associated_process":"","mode":{"aec_status":)") + b(aec) +
         R"(,"alg_type":"AI","debug":false,"mode":")" + mode + R"(","raw_enable":)" + b(raw) +
         R"(,"wfc_activate":)" + b(wfc) + R"(},"process_mode":0})";
}

// Builds the machine file the platform layer reads: three endpoints with kInternal as the default
// for capture, one hinge sensor and one USB hub. The text usb_devices is pasted into the hub's
// device array as it is, so an empty text means that nothing is plugged in.
std::string machine(const std::string& usb_devices, int hinge_angle) {
  auto endpoint = [](const std::string& id, int form, const char* enumerator) {
    return R"({"id":")" + id + R"(","state":1,"name":"Mic","interface_name":"Dev","form_factor":)" +
           std::to_string(form) + R"(,"enumerator":")" + enumerator + R"(","jacks":[]})";
  };
  return R"({"endpoints":[)" + endpoint(kInternal, 4, "HDAUDIO") + "," + endpoint(kWearer, 4, "USB") +
         "," + endpoint(kBluetooth, 5, "BTHHFENUM") +
         R"(],"defaults":{"capture":{"console":")" + kInternal +
         R"("}},"sensors":[{"type":"{0000020B-766D-4333-8262-27E82DD158B1}","angle":)" +
         std::to_string(hinge_angle) +
         R"(,"accuracy":2}],"usb":{"hubs":[{"path":"\\\\?\\usb#root_hub30#4&1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}","ports":4,"devices":[)" +
         usb_devices + "]}]}}";
}

std::string usb_device(bool headset_terminal) {
  // The two variants differ in this terminal type alone, which lets the wearer test show that the
  // descriptor decides and not the mere presence of a device.
  const uint16_t terminal = headset_terminal ? kUsbTerminalHeadset : 0x0201;
  // The ids 1 and 2 appear in the descriptor bytes and again in the JSON below. They must agree
  // with VID_0001&PID_0002 in the key that SetUp remembers for kWearer.
  const Bytes d = sysfs(0x0001, 0x0002, 1,
                        {audio_configuration({input_terminal(1, terminal), output_terminal(2, 0x0101)})});
  return R"({"port":2,"vendor_id":1,"product_id":2,"descriptors":")" + hex(d) + "\"}";
}

// Replaces the usage tracker and the notice starter by recorders and puts the shared service state
// back to a known start before each test. Loading a configuration is left to the test, through
// configure, because the switches under test differ.
struct AlgParamsTest : cmdtest::CommandTest {
  void SetUp() override {
    CommandTest::SetUp();
    RegisterAlgParamsCommands();
    SetAlgUsageSink(&record_usage);
    SetVoiceidNoticeStarter(&record_notice);
    {
      // The lists are globals and would otherwise still hold the calls of the test before.
      std::lock_guard lk(g_calls_mutex);
      g_usage.clear();
      g_notices.clear();
    }
    qktest::write_file(root.path() + "/machine.json", machine("", 120));
    RememberDeviceKey(kInternal, kInternalDeviceId, QORVAK::DEV_TYPE_Unknown);
    RememberDeviceKey(kWearer, "USB\\VID_0001&PID_0002&MI_00", QORVAK::DEV_TYPE_USB);
    RememberDeviceKey(kBluetooth, "BTHENUM\\DEV_VID&0002054c_PID&0d58", QORVAK::DEV_TYPE_Bluetooth);
    ServiceContext& c = GetServiceContext();
    {
      std::lock_guard lk(c.endpoint_state_lock);
      // The context outlives a single test, and a record left here would decide the mode of the
      // next one. Each lock is taken in its own scope, so no two of them are held together.
      c.device_states.clear();
    }
    {
      std::lock_guard lk(c.sessions_lock);
      c.session_process_modes.clear();
    }
    std::lock_guard lk(c.settings_lock);
    // The global mode, which answers when a request names no endpoint.
    c.uplink_mode = "shared";
    c.debug = false;
  }
  void TearDown() override {
    ReleaseSideDevices();
    // Null takes the recorder out. For the notice starter it brings back the service's own notice,
    // which the notice tests rely on.
    SetAlgUsageSink(nullptr);
    SetVoiceidNoticeStarter(nullptr);
    CommandTest::TearDown();
  }

  // extra is spliced in before the closing brace, so it must start with a comma. The ASSERT leaves
  // only this helper: the test itself goes on after a failure.
  void configure(const std::string& extra = "") {
    install_default(R"({"supported_external_devices":{"usb":["all"],"bluetooth":["all"]})" + extra + "}");
    ASSERT_NE(Config::instance(), nullptr);
  }
  // The defaults describe an ordinary record: enhancement on, no learned voice, and a raw value of
  // -1, which is answered as raw_enable false. Fields not named here keep what an existing record
  // holds.
  static void set_record(const std::string& endpoint, const std::string& status, const std::string& type,
                         int enhancement = 1, bool self_learned = false, int raw = -1) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    DeviceState& s = c.device_states[endpoint];
    s.status = status;
    s.connect_type = type;
    s.audio_enhancement = enhancement;
    s.voiceid_self_learned = self_learned;
    s.enable_raw = raw;
  }
  static void set_ui_state(const std::string& state) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.settings_lock);
    c.ui_state = state;
  }
  // The echo-cancellation switch kept in the context, as opposed to the aec_status of a single
  // answer. The two can differ, and several tests check just that.
  static bool context_aec() {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.settings_lock);
    return c.aec_status;
  }
  // more follows the endpoint's closing quote, so it must start with a comma, as in ,"apoid":7101.
  static std::string ask(const std::string& endpoint, const std::string& more = "") {
    return cmdtest::call(R"({"request":"GetAlgParams","endpoint":")" + endpoint + "\"" + more + "}");
  }
  // Returns a copy, so a test can look at it without holding the mutex against the recorders.
  static std::vector<std::pair<std::string, std::string>> usage() {
    std::lock_guard lk(g_calls_mutex);
    return g_usage;
  }
};

TEST_F(AlgParamsTest, ModeDecisionsByRecordSwitchesAndDevice) {
  struct Case {
    const char* name;
    std::string endpoint, status, type;
    int enhancement;
    bool self_learned;
    bool wfc;
    std::string answer;
  };
  // Only the internal microphone keeps a stored private mode: on usb and bluetooth the same record
  // answers shared. A learned voice turns private into voiceid, and enhancement switched off beats
  // the stored mode and is the one case here without echo cancellation.
  const std::vector<Case> cases = {
      {"enhancement off, whatever the stored mode", kInternal, "private", "internal", 0, false, false,
       params("environmental", false)},
      {"internal private", kInternal, "private", "internal", 1, false, false, params("private", true)},
      {"internal private while the camera selects", kInternal, "private", "internal", 1, false, true,
       params("shared", true, false, true)},
      {"usb private", kWearer, "private", "usb", 1, false, false, params("shared", true)},
      {"bluetooth private", kBluetooth, "private", "bluetooth", 1, false, false, params("shared", true)},
      {"self-learned voice id", kInternal, "self_learned_voiceid", "internal", 1, false, false,
       params("voiceid", true)},
      {"private while a learned voice applies", kInternal, "private", "internal", 1, true, false,
       params("voiceid", true)},
      {"another stored mode", kBluetooth, "special", "bluetooth", 1, false, false, params("special", true)},
  };
  configure(R"(,"wfc_cam":true)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_record(c.endpoint, c.status, c.type, c.enhancement, c.self_learned);
    // Sets the camera flag directly, without a monitor. Writing the 0 matters too, since the flag
    // would otherwise stay on for the cases after the camera one.
    ConfigTestAccess::object().wfc_activate = c.wfc ? 1 : 0;
    EXPECT_EQ(ask(c.endpoint), cmdtest::envelope(c.answer));
  }
  // The tracker hears each answered mode.
  const auto heard = usage();
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(heard.size(), cases.size());
  // Index 2 is the camera case: the record says private, the tracker hears shared. Index 5 is
  // stored as self_learned_voiceid and heard as voiceid.
  EXPECT_EQ(heard[2], std::make_pair(kInternal, std::string("shared")));
  EXPECT_EQ(heard[5], std::make_pair(kInternal, std::string("voiceid")));
}

// Goes the whole way from the registry value through the camera monitor to the answer, where the
// table of cases above sets the flag by hand.
TEST_F(AlgParamsTest, TheCamerasMicrophoneSelectionSharesAPrivateInternalMode) {
  namespace reg = platform::reg;
  const std::string camera_key = "S-1-5-19\\Software\\SunplusITCamera\\VID_04F2&PID_B839";
  auto set_stream = [&](uint32_t value) {
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kUsers, camera_key, reg::kAllAccess, &k), reg::kSuccess);
    reg::set_value(k, "Stream", reg::kDword, &value, sizeof value);
    reg::close_key(k);
  };
  auto wait_for = [](int32_t value) {
    // The monitor picks up a change in its own time, so the flag is polled every 10 ms for up to 5
    // s before a request is made.
    return qktest::eventually([&] { return ConfigTestAccess::object().wfc_activate == value; }, 5000, 10);
  };
  configure(R"(,"wfc_cam":true,"wfc_type":0)");
  set_record(kInternal, "private", "internal");
  // The value is written before the monitor is made, so this step covers a camera already
  // selecting at start, and the 19 below covers a change while the monitor runs.
  set_stream(18);
  MakeCameraMonitor();
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(ask(kInternal), cmdtest::envelope(params("shared", true, false, true)));
  set_stream(19);
  ASSERT_TRUE(wait_for(0));
  EXPECT_EQ(ask(kInternal), cmdtest::envelope(params("private", true)));
}

TEST_F(AlgParamsTest, DisabledUiAnswersEnvironmentalAndTellsTheTracker) {
  configure(R"(,"wfc_cam":true)");
  ConfigTestAccess::object().wfc_activate = 1;
  set_record(kInternal, "private", "internal", 1, false, 1);
  set_ui_state("disable");
  // The disabled interface wins over both the stored private mode and the camera: wfc_activate is
  // 1 in the configuration yet is answered as false. raw_enable still follows the record.
  EXPECT_EQ(ask(kInternal), cmdtest::envelope(params("environmental", false, true, false)));
  EXPECT_EQ(usage().back(), std::make_pair(kInternal, std::string("environmental")));
  EXPECT_TRUE(context_aec());  // the switch is not the stored mode's
}

TEST_F(AlgParamsTest, WithoutAnEndpointTheDefaultCaptureEndpointAndTheGlobalModeAnswer) {
  configure();
  // Stored as voiceid on purpose: the expected answer is shared, which shows that the global mode
  // is used and not the record of the default endpoint.
  set_record(kInternal, "voiceid", "internal");
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.sessions_lock);
    // The process mode, unlike the mode, is looked up for the default endpoint.
    c.session_process_modes[kInternal] = 4;
  }
  std::string answer = params("shared", true);
  // The replaced text "process_mode":0 is 16 characters long, counting its quotes, the colon and
  // the digit.
  answer.replace(answer.find(R"("process_mode":0)"), 16, R"("process_mode":4)");
  EXPECT_EQ(cmdtest::call(R"({"request":"GetAlgParams","link":"x"})"), cmdtest::envelope(answer));
  EXPECT_EQ(usage().back().first, kInternal);
}

TEST_F(AlgParamsTest, UplinkEffectOffInTheSharedDocumentAnswersEnvironmentalWithAec) {
  configure(R"(,"enable_uplink_effect_filter":true)");
  ASSERT_TRUE(InitializeSharedMemory());
  set_record(kInternal, "private", "internal");
  // Nothing has been written to the shared document yet. That is logged as empty and leaves the
  // stored mode in force.
  EXPECT_EQ(ask(kInternal), cmdtest::envelope(params("private", true)));
  EXPECT_TRUE(logged("ReadFromSharedMemory empty"));
  ASSERT_TRUE(WriteToSharedMemory(u"{\"uplink_effect\":false}"));
  // Environmental for this reason keeps echo cancellation on, unlike the answer for a disabled
  // interface.
  EXPECT_EQ(ask(kInternal), cmdtest::envelope(params("environmental", true)));
  ASSERT_TRUE(WriteToSharedMemory(u"{\"uplink_effect\":true}"));
  EXPECT_EQ(ask(kInternal), cmdtest::envelope(params("private", true)));
  // A member of the wrong type is not read as off: the whole request is refused.
  ASSERT_TRUE(WriteToSharedMemory(u"{\"uplink_effect\":\"off\"}"));
  EXPECT_EQ(ask(kInternal), cmdtest::envelope("null", "Bad Parameters"));
  // Releases the memory and removes its name, so that a later test does not find this document.
  ReleaseSharedMemory();
  RemoveSharedMemoryName();
}

// Follows two values through a series of requests: aec_status in the answer and the switch in the
// context. The order matters, because each step starts from the switch the step before left
// behind.
TEST_F(AlgParamsTest, InlineAecFollowsTheStoredModeOnly) {
  configure();
  set_record(kInternal, "environmental", "internal");
  EXPECT_EQ(ask(kInternal), cmdtest::envelope(params("environmental", false)));
  EXPECT_FALSE(context_aec());
  // An environmental from elsewhere leaves the switch as it is.
  set_record(kWearer, "shared", "usb", 0);
  // Environmental here comes from the enhancement being off, while the stored mode is shared.
  EXPECT_EQ(ask(kWearer), cmdtest::envelope(params("environmental", false)));
  set_ui_state("disable");
  EXPECT_EQ(ask(kInternal), cmdtest::envelope(params("environmental", false)));
  set_ui_state("");
  EXPECT_FALSE(context_aec());
  // The same check from the other side: a stored shared turns the switch on, and the disabled
  // interface then answers aec_status false without turning it off.
  set_record(kInternal, "shared", "internal");
  EXPECT_EQ(ask(kInternal), cmdtest::envelope(params("shared", true)));
  EXPECT_TRUE(context_aec());
  set_ui_state("disable");
  EXPECT_EQ(ask(kInternal), cmdtest::envelope(params("environmental", false)));
  set_ui_state("");
  EXPECT_TRUE(context_aec());

  // With the canceller on in off mode, or not inline, nothing is forced.
  ConfigTestAccess::reset();
  configure(R"(,"enable_aec_in_offmode":true)");
  set_record(kInternal, "environmental", "internal");
  // The stored mode is the one the test began with, but this setting keeps echo cancellation on in
  // the answer and in the context.
  EXPECT_EQ(ask(kInternal), cmdtest::envelope(params("environmental", true)));
  EXPECT_TRUE(context_aec());
}

TEST_F(AlgParamsTest, AnUnknownEndpointAnswersEnvironmentalOnceWithAec) {
  configure();
  EXPECT_EQ(ask(kUnknown), cmdtest::envelope(params("environmental", true)));
  EXPECT_EQ(count_logged("unkonwn endpoint return off mode"), 1);
  // The first request left an empty record, so the endpoint now counts as known: no second log
  // line, and aec_status is false.
  EXPECT_EQ(ask(kUnknown), cmdtest::envelope(params("environmental", false)));
  EXPECT_EQ(count_logged("unkonwn endpoint return off mode"), 1);
}

TEST_F(AlgParamsTest, EachApoIdStartsTheNoticeOnce) {
  configure();
  set_record(kInternal, "shared", "internal");
  // The second round repeats the requests of the first. In both, an id of 0 and a missing id start
  // nothing, so 7101 accounts for a single notice.
  for (int i = 0; i < 2; ++i) {
    ask(kInternal, R"(,"apoid":7101)");
    ask(kInternal, R"(,"apoid":0)");
    ask(kInternal);
  }
  // Another id starts its own notice. The tests use different ids throughout, so one remembered
  // from an earlier test cannot suppress a notice expected here.
  ask(kWearer, R"(,"apoid":7102)");
  std::lock_guard lk(g_calls_mutex);
  EXPECT_EQ(g_notices, (std::vector<std::string>{kInternal, kWearer}));
}

TEST_F(AlgParamsTest, ConcurrentFirstRequestsOfOneApoIdStartOneNotice) {
  configure();
  set_record(kInternal, "shared", "internal");
  std::vector<std::thread> threads;
  // All eight threads may find the id new at the same moment. One notice results only if looking
  // it up and marking it as seen are a single step.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { ask(kInternal, R"(,"apoid":7201)"); });
  for (auto& t : threads) t.join();
  std::lock_guard lk(g_calls_mutex);
  EXPECT_EQ(g_notices.size(), 1u);
}

TEST_F(AlgParamsTest, BadRequestsAnswerBadParameters) {
  configure();
  // Broken JSON first, then members of the wrong type. A boolean apoid is refused as well and not
  // taken as the number 1.
  for (const char* request :
       {R"({"request":"GetAlgParams","endpoint":)", R"({"request":"GetAlgParams","endpoint":5})",
        R"({"request":"GetAlgParams","link":true})", R"({"request":"GetAlgParams","apoid":"7"})",
        R"({"request":"GetAlgParams","apoid":true})"}) {
    SCOPED_TRACE(request);
    const std::string answer = cmdtest::call(request);
    EXPECT_NE(answer.find(R"("status":"Bad Parameters")"), std::string::npos) << answer;
  }
  // The requests are refused before a mode is decided, so the tracker hears nothing.
  EXPECT_TRUE(usage().empty());
}

TEST_F(AlgParamsTest, AHingeOpenedBeyond150DegreesSharesAPrivateInternalMode) {
  configure(R"(,"hinge_invalid_dual":true)");
  set_record(kInternal, "private", "internal");
  // The values on both sides of the limit: 150 still answers private, 151 answers shared.
  for (int angle : {150, 151}) {
    SCOPED_TRACE(angle);
    // Lets go of the sensor of the round before, so that the new one starts from the rewritten
    // machine file.
    ReleaseSideDevices();
    qktest::write_file(root.path() + "/machine.json", machine("", angle));
    std::shared_ptr<CHingeSensorObj> hinge = MakeHingeSensor();
    ASSERT_TRUE(hinge);
    uint32_t a = 0, acc = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The angle arrives some time after the sensor is made. Asking earlier could find no angle, or
    // an old one, and answer private for 151 as well.
    while (!(hinge->GetHingeState(a, acc) && a == uint32_t(angle)) && std::chrono::steady_clock::now() < end) {
    }
    EXPECT_EQ(ask(kInternal), cmdtest::envelope(params(angle > 150 ? "shared" : "private", true)));
  }
}

TEST_F(AlgParamsTest, WearerNeedsAHeadsetAndYieldsToTheSettingsApp) {
  configure();
  set_record(kWearer, "wearer", "usb");
  // No USB device: not a headset.
  EXPECT_EQ(ask(kWearer), cmdtest::envelope(params("shared", true)));
  EXPECT_TRUE(logged("not a usb headset return shared mode"));
  // The device with the matching ids is now present but has no headset terminal, so the answer
  // stays shared.
  qktest::write_file(root.path() + "/machine.json", machine(usb_device(false), 120));
  EXPECT_EQ(ask(kWearer), cmdtest::envelope(params("shared", true)));
  qktest::write_file(root.path() + "/machine.json", machine(usb_device(true), 120));
  EXPECT_EQ(ask(kWearer), cmdtest::envelope(params("wearer", true)));

  // While the settings app runs the wearer mode is shared.
  const std::string bin = root.path() + "/bin";
  fs::create_directories(bin);
  // The process is recognised by its program name, so the test's helper program is copied under
  // the name of the settings app.
  fs::copy_file(std::string(QK_TEST_CHILD), bin + "/SystemSettings");
  platform::proc::SpawnOptions opt;
  opt.quiet = true;
  int error = 0;
  // Sleeps for 30 s, longer than the checks are meant to need, and is ended below.
  auto child = platform::proc::spawn(bin + "/SystemSettings", {bin + "/SystemSettings", "sleep", "30000"}, opt,
                                     nullptr, &error);
  ASSERT_TRUE(child) << error;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A started process need not be visible at once. The upper-case name with .EXE also shows that
  // neither case nor suffix matters.
  while (!is_process_running("SYSTEMSETTINGS.EXE") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ask(kWearer), cmdtest::envelope(params("shared", true)));
  child->terminate();
  // Waits for the process to be gone, since the next line would otherwise race with its end.
  child->wait(5000);
  EXPECT_FALSE(is_process_running("systemsettings.exe"));
  EXPECT_EQ(ask(kWearer), cmdtest::envelope(params("wearer", true)));
}

// The notice itself: with a legacy voiceprint of the internal device and
// the newer model configured it closes a showing toast of its kind first.
TEST_F(AlgParamsTest, TheNoticeClosesAShowingToastAndWaitsASecondBeforeTheNotifier) {
  // Removes the recorder from SetUp, so the service's own notice runs.
  SetVoiceidNoticeStarter(nullptr);
  configure(R"(,"model_files_pre_device_type":{"internal":{"voiceid":["QOR_EX_EM_V2_M.crypt"]}})");
  log_on();
  // The folder name contains the device id that SetUp remembered for kInternal. The notice looks
  // for the old voiceprint there.
  const std::string folder = user_dir() + "/Qorvak/Service/SpkEM/dev_" + kInternalDeviceId + "_capture";
  platform::make_dirs(folder);
  qktest::write_file(folder + "/spe_em.bin", std::string(2048, '\0'));
  set_record(kInternal, "shared", "internal");
  platform::ipc::Event* exit_event = create_event("Global\\exit_new_se_model_event", false);
  ASSERT_TRUE(exit_event);
  // The context borrows the event through this pointer, which is why it is set back to null at the
  // end of the test.
  GetServiceContext().exit_new_se_model_event = exit_event;
  // Held by the test to play the part of a toast that is showing. The notice must then ask for it
  // to be closed through the event.
  auto showing = platform::ipc::Mutex::create_named("Global\\QorvakNewVoiceidMutex", true);
  ASSERT_TRUE(showing);

  // Taken before the request, so the time measured below covers the whole wait between the request
  // and the start of the notifier.
  const auto t0 = std::chrono::steady_clock::now();
  ask(kInternal, R"(,"apoid":7301)");
  // This wait must also use up the signal, because the last check expects the event to be unset.
  ASSERT_EQ(exit_event->wait(3000), platform::ipc::kWaitObject0);
  const auto end = t0 + std::chrono::seconds(10);
  while (!logged("CreateProcessFromService") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(logged("CreateProcessFromService"));
  EXPECT_GE(started - t0, std::chrono::milliseconds(1000));
  // A second request of the same APO starts nothing more: a notice would
  // set the event again while the mutex is held.
  ask(kInternal, R"(,"apoid":7301)");
  EXPECT_EQ(exit_event->wait(1300), platform::ipc::kWaitTimeout);
  GetServiceContext().exit_new_se_model_event = nullptr;
}

// Endpoint texts and APO ids are client text: the records queries make and
// the ids seen stay at 256, the least recently asked released; a record the
// device layer filled is kept.
TEST_F(AlgParamsTest, RecordsAndApoIdsOfClientsStayAt256) {
  configure();
  // Starts from empty tables, so that the exact counts below do not depend on other tests.
  rpc_testing::reset_client_keyed_tables();
  set_record(kInternal, "shared", "internal");
  // The padding makes each text long, yet short enough to be accepted, unlike the 15 KB texts of
  // the next test.
  auto endpoint = [](int i) { return "{0.0.1.00000000}.{client-" + std::to_string(i) + "}" + std::string(450, 'x'); };
  for (int i = 0; i < 500; ++i) {
    ask(endpoint(i), R"(,"apoid":)" + std::to_string(8000 + i));
    // Fills a record that a request had made, as the device layer would. From then on it no longer
    // counts among the records that may be released.
    if (i == 10) set_record(endpoint(3), "private", "usb");
  }
  const rpc_testing::ClientKeyedSizes sizes = rpc_testing::client_keyed_sizes();
  EXPECT_EQ(sizes.query_records, 256u);
  // 256 records made by requests, plus the two set by the test: kInternal and endpoint 3.
  EXPECT_EQ(sizes.endpoint_records, 256u + 2u);
  EXPECT_EQ(sizes.apoids_seen, 256u);
  {
    std::lock_guard lk(g_calls_mutex);
    // Every id was new when it was asked, so releasing old ids neither loses a notice nor adds
    // one.
    EXPECT_EQ(g_notices.size(), 500u);
  }
  EXPECT_EQ(ask(kInternal), cmdtest::envelope(params("shared", true)));
  // Endpoint 3 was asked among the first, yet its record is still there: private on usb answers
  // shared, where a released one would answer environmental.
  EXPECT_EQ(ask(endpoint(3)), cmdtest::envelope(params("shared", true)));
  EXPECT_EQ(ask(endpoint(499)), cmdtest::envelope(params("environmental", false)));  // its empty record
  EXPECT_EQ(ask(endpoint(0)), cmdtest::envelope(params("environmental", true)));    // unknown again
  rpc_testing::reset_client_keyed_tables();
}

// 2000 requests, each with an endpoint text of 15 KB, leave nothing behind:
// no record, key, APO id or heartbeat, and (measured without a sanitizer)
// no resident memory beyond 5 MB.
TEST_F(AlgParamsTest, HugeEndpointTextsLeaveNoMemoryBehind) {
  configure();
  rpc_testing::reset_client_keyed_tables();
  HeartbeatManager::instance().clear();
  auto huge = [](int i) {
    std::string text = "{0.0.1.00000000}.{" + std::to_string(i) + "}";
    text.resize(15 * 1024, 'x');
    return text;
  };
  const std::string refused = cmdtest::envelope("null", "Bad Parameters");
  for (int i = 0; i < 20; ++i) ask(huge(i));  // buffers and log ring at their working size
  // Taken after the 20 warm-up requests, so that only growth from here on is compared.
  const rpc_testing::ClientKeyedSizes before = rpc_testing::client_keyed_sizes();
  const long resident_before = qktest::resident_kib();
  // Two thousand requests make growth show in the resident memory; under a
  // sanitizer only the tables are checked, and two hundred show that.
  const int requests = qktest::kSanitizedBuild ? 200 : 2000;
  for (int i = 0; i < requests; ++i)
    ASSERT_EQ(ask(huge(i), R"(,"apoid":)" + std::to_string(9000 + i)), refused);
  const rpc_testing::ClientKeyedSizes after = rpc_testing::client_keyed_sizes();
  EXPECT_EQ(after.endpoint_records, before.endpoint_records);
  EXPECT_EQ(after.query_records, before.query_records);
  EXPECT_EQ(after.device_key_cache, before.device_key_cache);
  EXPECT_EQ(after.endpoint_device_keys, before.endpoint_device_keys);
  EXPECT_EQ(after.apoids_seen, before.apoids_seen);
  // The heartbeats were cleared at the start, so any client counted here would come from a refused
  // request.
  EXPECT_EQ(HeartbeatManager::instance().client_count(), 0u);
  EXPECT_TRUE(usage().empty());
  if (qktest::kSanitizedBuild)
    GTEST_SKIP() << "resident memory is not measured under a sanitizer (freed memory waits in its "
                    "quarantine); the table sizes above were checked";
  // Makes sure that the first reading worked, for the difference below would mean nothing without
  // it.
  ASSERT_GT(resident_before, 0);
  // In KiB. Keeping one copy of each text would take 2000 times 15 KiB, about 29 MB, far above
  // this limit of 5 MB.
  EXPECT_LT(qktest::resident_kib() - resident_before, 5 * 1024);
}

namespace gate {
// Guards open alone. The counters are atomic because the test reads them without this mutex while
// a notice changes them.
std::mutex mu;
std::condition_variable cv;
bool open = false;
std::atomic<int> inside{0}, most_inside{0}, passed{0};

// The classifier as the notices reach it (through the voiceprint folder's
// device key): each waits at the gate, counting how many wait at once.
bool classify(const std::string& endpoint, QORVAK::DeviceType&) {
  // Endpoints of other tests pass straight through, neither waiting nor counted.
  if (endpoint.rfind("notice-", 0) != 0) return false;
  const int now = ++inside;
  // Raises the maximum without a lock. When another thread changes it first, the failed exchange
  // loads the new value into most, and the loop ends once that is not below now.
  for (int most = most_inside; now > most && !most_inside.compare_exchange_weak(most, now);) {
  }
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [] { return open; });
  }
  // Lowered before passed is raised, so when passed shows 8, all of those calls have left the
  // gate.
  --inside;
  ++passed;
  return false;
}
// The flag is changed under the mutex so that a waiter cannot check it, miss the change and then
// sleep through the notification.
void set_open(bool value) {
  {
    std::lock_guard lk(mu);
    open = value;
  }
  cv.notify_all();
}
}  // namespace gate

// New APO ids queue their notices for one thread instead of starting a
// thread each: while one notice waits, the others wait for it.
TEST_F(AlgParamsTest, OneThreadRunsTheNoticesOfAllApoIdsInTurn) {
  SetVoiceidNoticeStarter(nullptr);
  configure();
  log_on();
  gate::set_open(false);
  // The counters are globals and are set back here. The count of those inside needs no reset, as
  // the guard below waits for it to reach 0.
  gate::most_inside = 0;
  gate::passed = 0;
  SetDeviceTypeClassifier(&gate::classify);
  // A guard object, so the clean-up also happens when an ASSERT leaves the test early. It opens
  // the gate first, since a notice would otherwise wait for ever, and takes the classifier out
  // once nobody is inside or 10 s have passed.
  struct Release {
    ~Release() {
      gate::set_open(true);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (gate::inside > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      SetDeviceTypeClassifier(nullptr);
    }
  } release;
  // The requests must come back although the gate is shut, which shows that they only queue their
  // notices.
  for (int i = 0; i < 8; ++i) ask("notice-" + std::to_string(i), R"(,"apoid":)" + std::to_string(7400 + i));
  auto wait_for = [](const std::function<bool()>& done) { return qktest::eventually(done, 10000); };
  ASSERT_TRUE(wait_for([] { return gate::inside > 0; }));
  // Time for further notices to arrive at the gate, if each had a thread of its own. Checking at
  // once could pass by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(gate::most_inside, 1);
  gate::set_open(true);
  // Each of the eight notices asks the classifier once, so 8 means that none was dropped from the
  // queue.
  EXPECT_TRUE(wait_for([] { return gate::passed == 8; }));
  // Checked again after the gate was opened, because notices could also have overlapped while the
  // queue emptied.
  EXPECT_EQ(gate::most_inside, 1);
}

TEST(IsProcessRunning, MatchesTheProgramNameWithoutCaseOrExeSuffix) {
  // Uses the test's own process, the one program certain to be running.
  const std::string self = platform::proc::process_name(::getpid());
  ASSERT_FALSE(self.empty());
  std::string upper = self;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(is_process_running(self));
  EXPECT_TRUE(is_process_running(upper + ".exe"));
  // One character short: the whole name must agree, the beginning of one is not enough.
  EXPECT_FALSE(is_process_running(self.substr(0, self.size() - 1)));
  EXPECT_FALSE(is_process_running(""));
}

}  // namespace
