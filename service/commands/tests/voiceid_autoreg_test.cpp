// The automatic registration of a learned voice in this process: the start
// and its refusals, both flows driven as the notifier drives them (answers
// in the context's general values), the APO's heartbeats on a stepped
// clock, modes through SetMode on the endpoint's record, and the saved
// voiceprint file.
#include "voiceid_autoreg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "RpcServer.h"
#include "ServiceContext.h"
#include "command_test_util.h"
#include "common/launch_token.h"
#include "device_layer_doubles.h"
#include "heartbeat_manager.h"
#include "machine_fixture.h"
#include "test_root.h"
#include "platform/ipc.h"
#include "platform/machine.h"
#include "voiceid_autoreg_testing.h"
#include "voiceprint_file.h"
#include "voiceprint_folders.h"

namespace {

namespace fx = qktest::machine;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

const std::string kEndpoint = fx::kMicArray;
// Serves both as the folder key given to the registration and as part of the path where the tests
// look for the saved file, so the two cannot drift apart.
const std::string kFolderKey = std::string(kInternalDeviceId) + "_capture";
constexpr int32_t kApoid = 41;

constexpr int64_t kSecond = 1000000000;
// Time for the heartbeat manager, in nanoseconds. It moves only when silence() adds four seconds
// and is not set back between tests. It is atomic because the registration thread may read it
// while a test steps it.
std::atomic<int64_t> g_now{1000 * kSecond};
int64_t fake_now() { return g_now.load(); }

// Guards the two records below, which are written from hooks that may run on the registration
// thread and are read by the test.
std::mutex g_mu;
std::vector<Args> g_notifiers;
int g_thread_starts = 0;

void record_notifier(const Args& args) {
  std::lock_guard lk(g_mu);
  g_notifiers.push_back(args);
}
std::vector<Args> notifiers() {
  std::lock_guard lk(g_mu);
  return g_notifiers;
}
// Counts the starts and runs the registration at once (its general values
// make it end at once).
void count_start(AutoRegRequest* request) {
  {
    // The lock ends with this block, before the registration runs on the same thread.
    // record_notifier takes the same mutex, which is not recursive, so holding it across the call
    // could deadlock.
    std::lock_guard lk(g_mu);
    ++g_thread_starts;
  }
  SetSpeakerIDWorkerThread(request);
}
// Throws what std::thread throws when the system cannot create another thread, so that path can be
// tested without using up resources.
void fail_start(AutoRegRequest*) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// The bound of every wait for a step of the registration thread: generous,
// a loaded machine under the thread checker may take seconds for one step.
constexpr int kStepMs = 10000;

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  return qktest::eventually(done, timeout_ms, 10);
}

// Makes n different, rising values: index 0 is 0.5 and index 191 is about 0.691. A voice that was
// shifted, cut at the wrong end or reordered would therefore fail the comparisons.
json voice(size_t n) {
  json v = json::array();
  for (size_t i = 0; i < n; ++i) v.push_back(0.5 + 0.001 * double(i));
  return v;
}

// Owns the stop event and both named events, while the shared context only borrows the stop event
// as a raw pointer. The context outlives each test, so SetUp resets what an earlier test may have
// left in it and TearDown ends any running registration first.
struct AutoRegTest : cmdtest::CommandTest {
  std::unique_ptr<platform::ipc::Event> stop;
  std::unique_ptr<platform::ipc::Event> autoreg_event, meeting_end_event;

  void SetUp() override {
    CommandTest::SetUp();
    qktest::write_file(root.path() + "/machine.json", fx::fixture_json());
    platform::machine::current();
    devtest::bind_device_layer();
    log_on();
    // Written before the instance is reset, so that the configuration built next contains it.
    install_default(R"({"auto_reg_toast":true,"uplink_default_mode":{"internal":"private"}})");
    Config::reset_instance();
    ASSERT_NE(Config::instance(), nullptr);
    // The folder key is built from the internal device id, so the tests make sense only if the
    // endpoint resolves to that id.
    ASSERT_EQ(get_device_hwid(kEndpoint), kInternalDeviceId);

    HeartbeatManager::instance().clear();
    HeartbeatManager::instance().set_clock(&fake_now);
    {
      std::lock_guard lk(g_mu);
      g_notifiers.clear();
      g_thread_starts = 0;
    }
    autoreg_testing::set_notifier_start(&record_notifier);
    stop = platform::ipc::Event::create(true, false);
    ServiceContext& c = GetServiceContext();
    c.service_stop_event = stop.get();
    // Opened first, as the notifier holds them: the signals wait here.
    autoreg_event = platform::ipc::Event::create_named("Global\\voiceid_autoreg_event", false, false, true);
    meeting_end_event = platform::ipc::Event::create_named("Global\\meeting_end_event", false, false, true);
    ASSERT_TRUE(autoreg_event && meeting_end_event);
    {
      std::lock_guard lk(c.endpoint_state_lock);
      DeviceState& s = c.device_states[kEndpoint];
      s.data_flow = 1;
      s.connect_type = "internal";
      s.functions = {"uplink", "auto_speaker_extraction"};
      s.status = s.prev_status = "private";
    }
    // A voiceprint left by an earlier test would make voiceid_valid() true from the start and hide
    // a registration that failed to load its own.
    std::lock_guard lk(c.voiceprint_lock);
    c.voiceprint = VoiceprintFile{};
    c.voiceprint_loaded = false;
    c.voiceprint_data.fill(0.0f);
  }
  void TearDown() override {
    // A registration still running ends on the stop (the automatic flow
    // once its APO is gone).
    HeartbeatManager::instance().clear();
    stop->set();
    // Has to come before the lines below: a registration that is still running may use the stop
    // event, the clock and the notifier hook, which are taken away next.
    EXPECT_TRUE(wait_until([] { return !AutoSpeakerRegistrationRunning(); }, kStepMs));
    ServiceContext& c = GetServiceContext();
    c.service_stop_event = nullptr;
    HeartbeatManager::instance().set_clock(nullptr);
    autoreg_testing::set_notifier_start(nullptr);
    autoreg_testing::set_thread_start(nullptr);
    devtest::unbind_device_layer();
    CommandTest::TearDown();
  }

  // Builds the key of a general value from the connect type and the function: "applied" becomes
  // "internal::auto_speaker_extraction__applied". The prefix must match the connect type that
  // start() passes.
  static std::string name(const char* base) { return std::string("internal::auto_speaker_extraction__") + base; }
  static void set_value(const char* base, int32_t v) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.values_lock);
    c.int_values[name(base)] = {v, "int"};
  }
  // Keeps a missing value apart from 0, which the tests depend on: a save_voiceid of 0 is the
  // answer no, while an empty result means there is no answer or it was already consumed.
  static std::optional<int32_t> value(const char* base) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.values_lock);
    auto it = c.int_values.find(name(base));
    if (it == c.int_values.end()) return std::nullopt;
    return it->second.value;
  }
  static DeviceState state() {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    return c.device_states[kEndpoint];
  }
  static void set_status(const std::string& status) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    c.device_states[kEndpoint].status = status;
  }
  static bool voiceid_valid() {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.voiceprint_lock);
    return c.voiceprint_loaded;
  }
  static std::vector<float> temp_data() {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.voiceprint_lock);
    return c.voiceprint.temp_data();
  }
  // The clock stands still between steps, so a single heartbeat keeps an APO alive until silence()
  // is called, however long the test really takes.
  static void heartbeat(int32_t apoid = kApoid) { HeartbeatManager::instance().UpdateHeartbeat({kEndpoint, apoid}); }
  // The APO's requests stop: four seconds pass.
  static void silence() { g_now += 4 * kSecond; }

  static json request(const json& voiceid) {
    return json{{"request", "SetSpeakerID"}, {"endpoint", kEndpoint}, {"apoid", kApoid}, {"voiceid", voiceid}};
  }
  static int32_t start(const json& req, const std::string& endpoint = kEndpoint) {
    return StartAutoSpeakerRegistration(req, kFolderKey, endpoint, "internal");
  }
  static bool ends(int timeout_ms) {
    return wait_until([] { return !AutoSpeakerRegistrationRunning(); }, timeout_ms);
  }
  static bool status_is(const std::string& mode, int timeout_ms = kStepMs) {
    return wait_until([&] { return state().status == mode; }, timeout_ms);
  }

  std::string voiceprint_path() const {
    return user_dir() + "/Qorvak/Service/SpkEM/dev_" + kFolderKey + "/" + kVoiceprintFileName;
  }
  // A zero timeout looks at the event without blocking. The tests count on a successful look also
  // consuming the signal: once it has been seen, a second look is true only if the event was set
  // again.
  static bool signalled(platform::ipc::Event& e) { return e.wait(0) == platform::ipc::kWaitObject0; }
  // The command line expected for the notifier. The trailing only_save appears in the automatic
  // flow, where the voice is already in use and only saving it is left to ask.
  static Args notifier_args(bool only_save) {
    Args a{"voiceid", NotifierLaunchToken(), kEndpoint};
    if (only_save) a.push_back("only_save");
    return a;
  }
};

// Requests that start no registration, and how they are answered.
TEST_F(AutoRegTest, StartsOnlyWhenEnabledWithAValidEndpointAndANumericVoice) {
  autoreg_testing::set_thread_start(&count_start);
  // With the value 2 a registration ends at once, which lets count_start run it inside the call to
  // start() without blocking the test.
  set_value("without_notf", 2);
  struct Case {
    const char* what;
    std::optional<int32_t> enable;
    json voiceid;
    std::string endpoint;
    int32_t status;
    int starts;
  };
  // A real endpoint id followed by a quote and something that reads as a further option. The
  // endpoint becomes a notifier argument, so an id of any other form has to be refused.
  const std::string bad_endpoint = kEndpoint + "\" --x";
  // The table also fixes the order of the checks. A bad voice or endpoint gives bad parameters
  // even when the feature is not enabled, while a valid request then gets OK and starts nothing.
  // Any tried value other than 0 enables it, including -1.
  const Case cases[] = {
      {"not enabled", std::nullopt, voice(4), kEndpoint, RPC_STATUS_OK, 0},
      {"enable 0", 0, voice(4), kEndpoint, RPC_STATUS_OK, 0},
      {"texts", 1, json::array({"0.5", "0.6"}), kEndpoint, RPC_STATUS_BAD_PARAMETERS, 0},
      {"a text among numbers", 1, json::array({0.5, "x"}), kEndpoint, RPC_STATUS_BAD_PARAMETERS, 0},
      {"an object", 1, json{{"a", 1}}, kEndpoint, RPC_STATUS_BAD_PARAMETERS, 0},
      {"a number", 1, 0.5, kEndpoint, RPC_STATUS_BAD_PARAMETERS, 0},
      {"endpoint of another form", 1, voice(4), bad_endpoint, RPC_STATUS_BAD_PARAMETERS, 0},
      {"texts, not enabled", std::nullopt, json::array({"0.5"}), kEndpoint, RPC_STATUS_BAD_PARAMETERS, 0},
      {"endpoint of another form, not enabled", std::nullopt, voice(4), bad_endpoint, RPC_STATUS_BAD_PARAMETERS, 0},
      {"no voiceid", 1, nullptr, kEndpoint, RPC_STATUS_BAD_PARAMETERS, 0},
      {"enable 1", 1, voice(4), kEndpoint, RPC_STATUS_OK, 1},
      {"enable -1", -1, voice(4), kEndpoint, RPC_STATUS_OK, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    {
      ServiceContext& c = GetServiceContext();
      std::lock_guard lk(c.values_lock);
      // Removes what the previous case set, so a case without an enable value really runs with the
      // value missing and not with an old 1.
      c.int_values.erase(name("enable"));
    }
    if (k.enable) set_value("enable", *k.enable);
    {
      std::lock_guard lk(g_mu);
      g_thread_starts = 0;
    }
    json req = request(k.voiceid);
    req["endpoint"] = k.endpoint;
    // A null voice stands for a request without the field, so the key is removed and not sent as
    // null.
    if (k.voiceid.is_null()) req.erase("voiceid");
    EXPECT_EQ(start(req, k.endpoint), k.status);
    std::lock_guard lk(g_mu);
    EXPECT_EQ(g_thread_starts, k.starts);
  }
  EXPECT_FALSE(AutoSpeakerRegistrationRunning());
}

TEST_F(AutoRegTest, ThreadThatCannotStartLeavesNoRunningFlag) {
  set_value("enable", 1);
  set_value("without_notf", 2);
  autoreg_testing::set_thread_start(&fail_start);
  // The exception must not leave start(): the caller gets bad parameters instead, although nothing
  // is wrong with the request itself.
  EXPECT_EQ(start(request(voice(4))), RPC_STATUS_BAD_PARAMETERS);
  EXPECT_FALSE(AutoSpeakerRegistrationRunning());
  EXPECT_TRUE(logged("registration thread not started"));
  // The next registration neither waits for ever nor is refused.
  autoreg_testing::set_thread_start(nullptr);
  EXPECT_EQ(start(request(voice(4))), RPC_STATUS_OK);
  EXPECT_TRUE(ends(kStepMs));
}

TEST_F(AutoRegTest, WithoutNotfOtherThanZeroOrOneEndsAtOnce) {
  set_value("enable", 1);
  set_value("without_notf", 2);
  // Preset to 1, so that the 0 checked at the end shows that the registration reset it and that it
  // was not merely missing.
  set_value("meeting_end", 1);
  heartbeat();
  const auto t0 = Clock::now();
  ASSERT_EQ(start(request(voice(4))), RPC_STATUS_OK);
  ASSERT_TRUE(ends(kStepMs));
  // Far below the flow's ten-second step.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(4000));
  EXPECT_EQ(value("meeting_end"), 0);
  EXPECT_TRUE(notifiers().empty());
  EXPECT_FALSE(signalled(*autoreg_event));
  EXPECT_EQ(state().status, "private");
  EXPECT_TRUE(temp_data().empty());
}

TEST_F(AutoRegTest, DeniedAnswerSetsPrivateAndEndsWhileTheApoRuns) {
  set_value("enable", 1);
  // A mode other than the expected one, so "private" at the end can only come from the denial.
  set_status("shared");
  heartbeat();
  ASSERT_EQ(start(request(voice(4))), RPC_STATUS_OK);
  EXPECT_TRUE(wait_until([] { return notifiers() == std::vector<Args>{notifier_args(false)}; }, kStepMs));
  EXPECT_TRUE(wait_until([&] { return signalled(*autoreg_event); }, kStepMs));
  // The answer 2 is the denial. The APO is never silenced here, so the registration must end
  // because of this answer and not because the meeting ended, which the unset meeting_end_event
  // confirms.
  set_value("applied", 2);
  ASSERT_TRUE(ends(kStepMs));
  EXPECT_EQ(state().status, "private");
  EXPECT_FALSE(value("applied"));
  EXPECT_FALSE(signalled(*meeting_end_event));
  EXPECT_TRUE(logged("temp voiceid denied"));
  EXPECT_TRUE(temp_data().empty());
}

// The notified flow's main road: the voice is used while the APO runs, an
// answer given during the meeting is dropped at its end, the answer after
// it saves the voice (its first 512 values) as a new voiceprint.
TEST_F(AutoRegTest, AppliedVoiceIsUsedThenSavedAfterTheMeeting) {
  // The service record carries an old stamp from an earlier voiceprint.
  {
    const std::string old = root.path() + "/old.bin";
    VoiceprintFile earlier;
    const float one = 1.0f;
    ASSERT_TRUE(earlier.WriteToFile(old, &one, 1));
    std::string bytes = qktest::read_file(old);
    const int64_t stamp = 1000;
    // Overwrites the eight bytes from offset 36 with 1000 in the machine's own byte order. Reading
    // the file back as 1000 confirms that the stamp is there. The later check on the saved file
    // then fails if this old stamp is carried over to the new voiceprint.
    bytes.replace(36, 8, reinterpret_cast<const char*>(&stamp), 8);
    qktest::write_file(old, bytes);
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.voiceprint_lock);
    std::vector<float> ignored;
    ASSERT_TRUE(c.voiceprint.ReadFromFile(old, ignored));
    ASSERT_EQ(c.voiceprint.timestamp(), 1000);
  }
  set_value("enable", 1);
  heartbeat();
  // 600 values are more than the 512 that are kept, so the checks below cover both the size limit
  // and that the surplus is dropped from the end.
  const json learned = voice(600);
  ASSERT_EQ(start(request(learned)), RPC_STATUS_OK);
  set_value("applied", 1);
  ASSERT_TRUE(status_is("self_learned_voiceid"));
  EXPECT_TRUE(wait_until([] { return state().voiceid_self_learned; }, kStepMs));
  EXPECT_TRUE(voiceid_valid());
  const std::vector<float> held = temp_data();
  ASSERT_EQ(held.size(), 512u);
  for (size_t i = 0; i < held.size(); ++i) ASSERT_EQ(held[i], learned[i].get<float>()) << i;

  set_value("save_voiceid", 1);  // before the meeting ended
  silence();
  ASSERT_TRUE(wait_until([] { return value("meeting_end") == 1; }, kStepMs));
  EXPECT_TRUE(wait_until([&] { return signalled(*meeting_end_event); }, kStepMs));
  EXPECT_FALSE(value("save_voiceid")) << "the early answer is dropped";
  EXPECT_FALSE(state().voiceid_self_learned);
  // That nothing happens cannot be waited for, so the thread gets time to act on the early answer,
  // had it survived. It must still be running and have written no file.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(AutoSpeakerRegistrationRunning());
  EXPECT_FALSE(fs::exists(voiceprint_path()));
  EXPECT_FALSE(signalled(*meeting_end_event)) << "set once";

  // Taken before the answer is given, so a stamp made during the save cannot be smaller, even
  // though both are in whole seconds.
  const int64_t before = int64_t(std::time(nullptr));
  set_value("save_voiceid", 1);
  ASSERT_TRUE(ends(kStepMs));
  EXPECT_TRUE(logged("temp voiceid saved"));
  EXPECT_EQ(state().status, "voiceid");
  EXPECT_TRUE(voiceid_valid());
  EXPECT_FALSE(value("save_voiceid"));
  VoiceprintFile file;
  std::vector<float> values;
  ASSERT_TRUE(file.ReadFromFile(voiceprint_path(), values));
  EXPECT_EQ(values, held);
  EXPECT_GE(file.timestamp(), before);
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.voiceprint_lock);
  EXPECT_TRUE(std::equal(held.begin(), held.end(), c.voiceprint_data.begin()));
}

TEST_F(AutoRegTest, SavedShortVoiceIsPaddedInTheBufferAndDiscardedAnswerKeepsNoFile) {
  set_value("enable", 1);
  set_value("applied", 1);
  heartbeat();
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.voiceprint_lock);
    // Filled with a value that is not 0, so the zeros found from index 192 to 511 must have been
    // written by the save. With 192 values the last learned one is at index 191, about 0.691.
    c.voiceprint_data.fill(9.0f);
  }
  ASSERT_EQ(start(request(voice(192))), RPC_STATUS_OK);
  ASSERT_TRUE(status_is("self_learned_voiceid"));
  silence();
  ASSERT_TRUE(wait_until([] { return value("meeting_end") == 1; }, kStepMs));
  set_value("save_voiceid", 1);
  ASSERT_TRUE(ends(kStepMs));
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.voiceprint_lock);
    EXPECT_FLOAT_EQ(c.voiceprint_data[191], 0.5f + 0.191f);
    EXPECT_EQ(c.voiceprint_data[192], 0.0f);
    EXPECT_EQ(c.voiceprint_data[511], 0.0f);
  }
  // Shows that the first half did save a file, and clears the way for the second half, whose check
  // that no file exists would otherwise find this one.
  ASSERT_TRUE(fs::remove(voiceprint_path()));

  // A "no" after the meeting: back to private, nothing written.
  set_status("private");
  set_value("applied", 1);
  heartbeat();
  ASSERT_EQ(start(request(voice(192))), RPC_STATUS_OK);
  ASSERT_TRUE(status_is("self_learned_voiceid"));
  silence();
  ASSERT_TRUE(wait_until([] { return value("meeting_end") == 1; }, kStepMs));
  set_value("save_voiceid", 0);
  ASSERT_TRUE(ends(kStepMs));
  EXPECT_TRUE(logged("temp voiceid discarded"));
  EXPECT_EQ(state().status, "private");
  EXPECT_FALSE(voiceid_valid());
  EXPECT_FALSE(fs::exists(voiceprint_path()));
}

TEST_F(AutoRegTest, NewerApoDropsTheVoiceOnceAndTheFirstApoStillEndsTheMeeting) {
  set_value("enable", 1);
  set_value("applied", 1);
  heartbeat();
  ASSERT_EQ(start(request(voice(8))), RPC_STATUS_OK);
  ASSERT_TRUE(status_is("self_learned_voiceid"));
  // A second APO, number 42, reports on the same endpoint while 41 is still alive. This counts as
  // a new session: the learned voice is dropped and the mode goes back to private, but the
  // registration stays bound to 41.
  heartbeat(kApoid + 1);
  ASSERT_TRUE(status_is("private"));
  ASSERT_TRUE(wait_until([] { return !value("applied"); }, kStepMs));
  EXPECT_FALSE(voiceid_valid());
  // A repeated yes is not taken again; the wait goes on.
  set_value("applied", 1);
  // Gives the loop time to take the repeated yes, if it were going to. The log count of 1 and the
  // unchanged mode show that the drop happened once and was final.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(count_logged("coming new apo session"), 1);
  EXPECT_EQ(state().status, "private");
  EXPECT_TRUE(AutoSpeakerRegistrationRunning());
  EXPECT_FALSE(value("meeting_end") == 1);

  silence();
  ASSERT_TRUE(wait_until([] { return value("meeting_end") == 1; }, kStepMs));
  set_value("save_voiceid", 2);
  ASSERT_TRUE(ends(kStepMs));
  EXPECT_EQ(state().status, "private");
}

TEST_F(AutoRegTest, ServiceStopEndsTheNotifiedFlowWithinASecond) {
  set_value("enable", 1);
  set_value("applied", 1);
  heartbeat();
  ASSERT_EQ(start(request(voice(8))), RPC_STATUS_OK);
  ASSERT_TRUE(status_is("self_learned_voiceid"));
  // A yes to saving that is still unread when the stop arrives. The stop must win: the answer is
  // erased, no file is written and the mode returns to private.
  set_value("save_voiceid", 1);
  const auto t0 = Clock::now();
  stop->set();
  ASSERT_TRUE(ends(kStepMs));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(state().status, "private");
  EXPECT_FALSE(state().voiceid_self_learned);
  EXPECT_FALSE(voiceid_valid());
  EXPECT_FALSE(value("applied"));
  EXPECT_FALSE(value("save_voiceid"));
  EXPECT_FALSE(fs::exists(voiceprint_path()));
}

TEST_F(AutoRegTest, AutomaticFlowActsOnASaveDuringTheMeetingThenAsksOnlyToSave) {
  set_value("enable", 1);
  set_value("without_notf", 1);
  set_value("save_voiceid", 1);  // an old answer, erased at the start
  heartbeat();
  ASSERT_EQ(start(request(voice(16))), RPC_STATUS_OK);
  ASSERT_TRUE(status_is("self_learned_voiceid"));
  EXPECT_TRUE(logged("temp voiceid applied automatically"));
  EXPECT_TRUE(notifiers().empty()) << "no toast while the meeting runs";
  // The notified flow sets this flag once the user has agreed. The automatic flow leaves it off
  // although the same mode is active.
  EXPECT_FALSE(state().voiceid_self_learned);
  // Time in which the old answer set before the start would have caused a save, had it not been
  // erased.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(voiceprint_path()));

  set_value("save_voiceid", 1);
  ASSERT_TRUE(wait_until([&] { return fs::exists(voiceprint_path()); }, kStepMs));
  ASSERT_TRUE(status_is("voiceid"));
  // Consuming the answer matters here because the registration goes on after the save: a leftover
  // yes could be taken for the reply to the question asked after the meeting.
  EXPECT_TRUE(wait_until([] { return !value("save_voiceid"); }, kStepMs)) << "read once";
  EXPECT_TRUE(AutoSpeakerRegistrationRunning());
  EXPECT_FALSE(signalled(*meeting_end_event));

  silence();
  ASSERT_TRUE(wait_until([] { return value("meeting_end") == 1; }, kStepMs));
  EXPECT_TRUE(signalled(*meeting_end_event));
  EXPECT_TRUE(wait_until([] { return notifiers() == std::vector<Args>{notifier_args(true)}; }, kStepMs));
  EXPECT_EQ(state().status, "voiceid");
  // A no at this point only ends the registration. The voice was already saved during the meeting,
  // so the file and the "voiceid" mode must both stay.
  set_value("save_voiceid", 0);
  ASSERT_TRUE(ends(kStepMs));
  EXPECT_EQ(state().status, "voiceid");
  EXPECT_TRUE(fs::exists(voiceprint_path()));
}

TEST_F(AutoRegTest, SaveWithoutConsoleUserWritesNothing) {
  set_value("enable", 1);
  set_value("without_notf", 1);
  heartbeat();
  ASSERT_EQ(start(request(voice(16))), RPC_STATUS_OK);
  ASSERT_TRUE(status_is("self_learned_voiceid"));
  // Without this file there is no console user in whose folder the voiceprint could be stored. It
  // is removed only after the voice is in use, so just the save is affected.
  fs::remove(run_dir() + "/console_user");
  set_value("save_voiceid", 1);
  ASSERT_TRUE(wait_until([&] { return logged("no console user, auto-learned voiceprint not saved"); }, kStepMs));
  // Looks at the top folder and not only at the file, so that empty folders left by an abandoned
  // save would be noticed too.
  EXPECT_FALSE(fs::exists(user_dir() + "/Qorvak"));
  silence();
  ASSERT_TRUE(wait_until([] { return value("meeting_end") == 1; }, kStepMs));
  set_value("save_voiceid", 0);
  ASSERT_TRUE(ends(kStepMs));
  EXPECT_FALSE(fs::exists(user_dir() + "/Qorvak"));
}

TEST_F(AutoRegTest, SecondRegistrationWaitsForTheFirstToEnd) {
  set_value("enable", 1);
  set_value("applied", 1);
  heartbeat();
  ASSERT_EQ(start(request(voice(8))), RPC_STATUS_OK);
  ASSERT_TRUE(status_is("self_learned_voiceid"));
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.values_lock);
    // The first registration has already acted on this yes. Left in place, it could be taken by
    // the second one as the answer to its own question.
    c.int_values.erase(name("applied"));
  }
  // The second starts only after the first has put its voice away.
  ASSERT_EQ(start(request(voice(8))), RPC_STATUS_OK);
  // Checked without waiting, because start() is expected to return only after the first
  // registration has ended and restored the mode. The running flag seen below therefore belongs to
  // the second one.
  EXPECT_EQ(state().status, "private");
  EXPECT_FALSE(state().voiceid_self_learned);
  EXPECT_TRUE(AutoSpeakerRegistrationRunning());
  // One notifier for each registration: the second asks for itself and does not rely on the first
  // one's question.
  EXPECT_TRUE(wait_until([] { return notifiers().size() == 2; }, kStepMs));
}

}  // namespace
