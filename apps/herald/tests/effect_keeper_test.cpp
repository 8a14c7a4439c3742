// The notifier's effect toast as a process: under the running service with
// the real session watcher, and started by hand with the shared document
// and the two stream events written by the test.
#include "platform/files.h"
#include "herald_process_fixture.h"
#include "platform/machine.h"
#include "platform/rpc.h"

namespace {

namespace fx = qktest::machine;

constexpr const char* kEffectAumid = "Qorvak.AudioDriver.EffectNotification";
constexpr const char* kFamily = "Qorvak.AudioSettings_q0rv4k7s1e9fm";
constexpr const char* kEffectMutex = "Global\\QorvakEffectMutex";

const json kShownTexts =
    json::array({"Your Microphone Effects are enabled.\nIt suppresses background noise, cancels out echo.",
                 "You may turn Meeting Enhancements on to improve audio quality during calls."});
const char* kVoiceIdText =
    "You may use Voice ID to isolate your voice and minimize interruptions from others.";
const json kButtons = json::array({{{"arguments", "action=1027"}, {"label", "Open Settings"}},
                                   {{"arguments", "action=1026"}, {"label", "Don't Show Again"}}});

struct EffectProcessTest : HeraldProcessFixture<KeeperCommandTest> {
  json machine;

  void SetUp() override {
    HeraldProcessFixture::SetUp();
    machine = json::parse(fx::fixture_json());
    machine["sessions"] = json::array();
  }
  void with_settings_app() {
    machine["packages"] = json::array({{{"family", kFamily}, {"full_names", {"Full_1"}}}});
  }
  void write_machine() { ASSERT_TRUE(platform::replace_file(root.path() + "/machine.json", machine.dump())); }

  static std::vector<json> effect_records() {
    std::vector<json> out;
    for (json& r : records())
      if (r["aumid"] == kEffectAumid) out.push_back(std::move(r));
    return out;
  }
  static std::vector<json> actions(const json& record) {
    std::vector<json> out;
    for (const json& a : record["actions"])
      out.push_back({{"arguments", a["arguments"]}, {"label", a["label"]}});
    return out;
  }
  std::string machine_journal() { return qktest::read_file(root.path() + "/machine.log"); }
  bool launched() {
    return machine_journal().find(json{{"launch", std::string(kFamily) + "!App"}}.dump()) !=
           std::string::npos;
  }
  size_t logged(const std::string& text) { return qktest::count_of(notifier_log(), text); }
  bool wait_logged(const std::string& text, size_t times = 1, int timeout_ms = 10000) {
    return wait_until([&] { return logged(text) >= times; }, timeout_ms);
  }
};

// Started by hand: the test is the service, writing the document and the
// stream's events.
struct EffectByHandTest : EffectProcessTest {
  std::unique_ptr<platform::ipc::Event> apo_event, session_event, session_end;

  void SetUp() override {
    EffectProcessTest::SetUp();
    stop_signal();
    ASSERT_TRUE(InitializeSharedMemory());
    apo_event = platform::ipc::Event::create_named("Global\\QorvakAPOToastEvent", false, false, true);
    session_event = platform::ipc::Event::create_named("Global\\QorvakAudioSessionEvent", false, false, true);
    session_end =
        platform::ipc::Event::create_named("Global\\QorvakAudioSessionExpEvent", false, false, true);
    ASSERT_TRUE(apo_event && session_event && session_end);
  }
  static void write_doc(const json& members) {
    const std::string text = members.dump();
    ASSERT_TRUE(WriteToSharedMemory(std::u16string(text.begin(), text.end()).c_str()));
  }
  // One stream: the members merged into the document, then both events.
  void stream(const json& members, bool session_first = false) {
    write_doc(members);
    (session_first ? session_event : apo_event)->set();
    (session_first ? apo_event : session_event)->set();
  }
  void session_ended(const json& sessions) {
    write_doc({{"audio_sessions", sessions}});
    session_end->set();
  }
  static json app(const char* name, int state, const json& handle) {
    return {{"apo_handle", handle}, {"app_name", name}, {"session_state", state}};
  }
  std::shared_ptr<platform::proc::Child> effect() {
    auto child = herald({"effect", NotifierLaunchToken()});
    EXPECT_TRUE(wait_logged("InitializeIPC for effect")) << notifier_log();
    return child;
  }
};

TEST_F(EffectByHandTest, OnlyANewStreamWithItsOwnSessionShowsAndEachToastGoesWithItsSession) {
  with_settings_app();
  write_machine();
  set_setup_time_now();
  set_count(0);
  auto child = effect();
  ASSERT_TRUE(child);
  EXPECT_TRUE(mutex_exists(kEffectMutex));
  const int64_t t = 1700000000;
  const std::string mic = fx::kMicArray;

  // The settings hosts within the window and sessions three seconds away.
  stream({{"apoid", t},
          {"endpoint", mic},
          {"audio_sessions",
           {app("systemsettings.exe", 1, t), app("rundll32.exe", 1, t + 1), app("zoom.exe", 1, t + 3),
            app("teams.exe", 1, t - 3)}}});
  ASSERT_TRUE(wait_logged("running app teams.exe")) << notifier_log();
  // "apoid" as text is no stream time: the last one stays, so a session of
  // the text's moment does not match.
  stream({{"apoid", std::to_string(t + 100)}, {"audio_sessions", {app("teams.exe", 1, t + 100)}}}, true);
  ASSERT_TRUE(wait_logged("running app teams.exe", 2)) << notifier_log();
  // Sessions without a readable "apo_handle", a session that is no object,
  // and "audio_sessions" that is no list.
  stream(
      {{"apoid", t + 200},
       {"audio_sessions",
        {{{"app_name", "teams.exe"}, {"session_state", 1}}, app("zoom.exe", 1, std::to_string(t + 200))}}});
  ASSERT_TRUE(wait_logged("apo-event", 3));
  stream({{"apoid", t + 250}, {"audio_sessions", {{"teams.exe", 1, t + 250}}}}, true);
  ASSERT_TRUE(wait_logged("apo-event", 4));
  stream({{"apoid", t + 260}, {"audio_sessions", app("teams.exe", 1, t + 260)}});
  ASSERT_TRUE(wait_logged("apo-event", 5));
  EXPECT_TRUE(effect_records().empty());

  // A stream and its session: shown, counted, and gone when that session
  // ends (an "endpoint" that is no text asks nothing).
  stream({{"apoid", t + 300}, {"endpoint", 5}, {"audio_sessions", {app("teams.exe", 1, t + 301)}}}, true);
  ASSERT_TRUE(wait_until([&] { return effect_records().size() == 1; }, kToastShownMs)) << notifier_log();
  json rec = effect_records()[0];
  EXPECT_EQ(rec["texts"], kShownTexts);
  EXPECT_EQ(actions(rec), kButtons.get<std::vector<json>>());
  // The count is written just after the toast shows.
  EXPECT_TRUE(wait_until([&] { return count() == 1u; }, 10000)) << count().value_or(0);
  // Another application's end leaves it.
  session_ended(json::array({app("teams.exe", 1, t + 301), app("zoom.exe", 0, t + 310)}));
  ASSERT_TRUE(wait_logged("exit app zoom.exe"));
  EXPECT_EQ(effect_records().size(), 1u);
  session_ended(json::array({app("teams.exe", 0, t + 301)}));
  ASSERT_TRUE(wait_until([&] { return effect_records().empty(); }, 10000)) << notifier_log();

  // The same stream again: skipped.
  stream({{"apoid", t + 300}, {"audio_sessions", {app("teams.exe", 1, t + 300)}}});
  ASSERT_TRUE(wait_logged("same apoid ,should wait")) << notifier_log();

  // Past 2^31 seconds: the service's stream time wraps to a negative 32-bit
  // count, the watcher's does not; they still match, and the end still
  // takes the toast away.
  const int64_t late = (int64_t(1) << 31) + 1;
  stream({{"apoid", int32_t(uint32_t(late))}, {"audio_sessions", {app("teams.exe", 1, late - 1)}}});
  ASSERT_TRUE(wait_until([&] { return effect_records().size() == 1; }, kToastShownMs)) << notifier_log();
  session_ended(json::array({app("teams.exe", 0, late - 1)}));
  ASSERT_TRUE(wait_until([&] { return effect_records().empty(); }, 10000)) << notifier_log();
  stream({{"apoid", INT32_MAX}, {"audio_sessions", {app("teams.exe", 1, late)}}}, true);
  ASSERT_TRUE(wait_until([&] { return effect_records().size() == 1; }, kToastShownMs)) << notifier_log();
  // The count is written just after the toast shows.
  EXPECT_TRUE(wait_until([&] { return count() == 3u; }, 10000)) << count().value_or(0);

  // A click on the body ends the notifier without a request (there is no
  // service to take one: the log shows none was tried).
  answer_record(effect_records()[0], "action=dismissed");
  ASSERT_TRUE(child->wait(10000));
  EXPECT_EQ(exit_code(*child), 0);
  EXPECT_EQ(logged("dismissed toast"), 1u);
  EXPECT_FALSE(launched());
  EXPECT_EQ(logged("bad json format"), 0u);
}

// A stand-in service that takes its time over the switch-off: the notifier
// ends only after the request a click sent has been answered.
TEST_F(EffectByHandTest, AClickedRequestIsAnsweredBeforeTheNotifierEnds) {
  with_settings_app();
  write_machine();
  set_setup_time_now();
  std::mutex mu;
  std::vector<std::string> requests;  // guarded by mu
  long long answered_at = 0;          // guarded by mu
  platform::rpc::ServerOptions options;
  options.takes_part = [](const platform::rpc::Caller&) { return true; };
  platform::rpc::Status status = 0;
  auto server = platform::rpc::Server::start(
      platform::rpc::endpoint_path(), platform::rpc::service_interface(),
      [&](char16_t* buffer) {
        const std::string request = platform::rpc::decode_bytes(buffer).value_or("");
        const bool switch_off = request.find("EnableAPONotification") != std::string::npos;
        if (switch_off) std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        platform::rpc::encode_bytes(
            switch_off ? answer("null") : answer(R"({"supported_functions":["speaker_extraction"]})"), buffer,
            platform::rpc::kMaxUnits);
        std::lock_guard lk(mu);
        requests.push_back(request);
        if (switch_off) answered_at = monotonic_ms();
      },
      &status, options);
  ASSERT_TRUE(server) << status;
  auto child = effect();
  ASSERT_TRUE(child);
  const int64_t t = 1750000000;
  stream({{"apoid", t}, {"endpoint", fx::kMicArray}, {"audio_sessions", {app("teams.exe", 1, t)}}});
  ASSERT_TRUE(wait_until([&] { return effect_records().size() == 1; }, kToastShownMs)) << notifier_log();
  EXPECT_EQ(effect_records()[0]["texts"].size(), 3u);
  answer_record(effect_records()[0], "action=1026");
  ASSERT_TRUE(child->wait(20000));
  const long long ended = monotonic_ms();
  server->stop();
  std::lock_guard lk(mu);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], json({{"endpoint", fx::kMicArray}, {"request", "GetFunctionsByEndpoint"}}).dump());
  EXPECT_EQ(requests[1], R"({"enable":false,"request":"EnableAPONotification"})");
  EXPECT_GE(ended, answered_at);
}

TEST_F(EffectByHandTest, WithoutTheSettingsAppEveryMatchedStreamShowsTheInstallTextUncounted) {
  write_machine();
  set_setup_time_now();
  set_count(5);
  auto child = effect();
  ASSERT_TRUE(child);
  const int64_t t = 1800000000;
  for (int i = 0; i < 2; ++i) {
    stream({{"apoid", t + 10 * i}, {"audio_sessions", {app("teams.exe", 1, t + 10 * i)}}}, i == 1);
    ASSERT_TRUE(wait_until([&] { return effect_records().size() == 1; }, kToastShownMs)) << notifier_log();
    const json rec = effect_records()[0];
    EXPECT_EQ(rec["texts"],
              json::array({"Your Microphone Effects are enabled",
                           "Your PC will capture the voice and suppress the environment noises "
                           "such as music.\nIf you want to change the microphone settings, please "
                           "install the Dravon Smart Noise Suppression Settings app first."}));
    EXPECT_TRUE(rec["actions"].empty());
    session_ended(json::array({app("teams.exe", 0, t + 10 * i)}));
    ASSERT_TRUE(wait_until([&] { return effect_records().empty(); }, 10000)) << notifier_log();
  }
  EXPECT_EQ(count(), 5u);
  // The service's stop ends it, from its wait for a stream.
  stop_signal().set();
  ASSERT_TRUE(child->wait(5000));
  EXPECT_EQ(exit_code(*child), 0);
}

TEST_F(EffectByHandTest, WithoutTheTokenTheSettingsAppIsLaunchedOrItsInstallAskedFor) {
  with_settings_app();
  write_machine();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"effect"}, std::vector<std::string>{"effect", "not-the-token"}}) {
    auto child = herald(args);
    ASSERT_TRUE(child && child->wait(10000));
    EXPECT_EQ(exit_code(*child), 0);
  }
  EXPECT_EQ(qktest::count_of(machine_journal(), "\"launch\""), 2u) << machine_journal();
  EXPECT_TRUE(launched());
  EXPECT_TRUE(records().empty());

  machine.erase("packages");
  write_machine();
  const long long at = monotonic_ms();
  auto child = herald({"effect"});
  ASSERT_TRUE(wait_until([&] { return effect_records().size() == 1; }, kToastShownMs)) << notifier_log();
  EXPECT_EQ(effect_records()[0]["texts"],
            json::array({"Please install the Dravon Smart Noise Suppression Settings app first."}));
  EXPECT_TRUE(effect_records()[0]["actions"].empty());
  ASSERT_TRUE(child->wait(20000));
  EXPECT_GE(monotonic_ms() - at, 4500);
  EXPECT_EQ(qktest::count_of(machine_journal(), "\"launch\""), 2u);

  // The installed configuration names another settings app.
  configure(R"({"uwp_pack_family_name":"Other.Settings_abc"})");
  machine["packages"] = json::array({{{"family", "Other.Settings_abc"}, {"full_names", {"Other_1"}}}});
  write_machine();
  auto other = herald({"effect"});
  ASSERT_TRUE(other && other->wait(10000));
  EXPECT_NE(machine_journal().find(R"({"launch":"Other.Settings_abc!App"})"), std::string::npos)
      << machine_journal();
}

// Under the running service, with the real session watcher: the first
// capture report starts the notifier, the watcher names the application,
// and the next report is the stream.
struct EffectChainTest : EffectProcessTest {
  RunningApps apps;
  int instances = 0;

  void SetUp() override {
    EffectProcessTest::SetUp();
    fs::copy_file(qktest::bin_dir() + "/QorvakSessionWatch", bin + "/QorvakSessionWatch",
                  fs::copy_options::overwrite_existing);
    // The microphone with its enhancement on: not environmental.
    for (json& e : machine["endpoints"])
      if (e["id"] == fx::kMicArray) e["fx_properties"] = {{platform::machine::kPkeyDisableSysFx, 0}};
    with_settings_app();
    write_machine();
    set_setup_time_now();
  }
  void TearDown() override {
    apps.stop_all();
    EffectProcessTest::TearDown();
  }
  void start_service(bool speaker_extraction) {
    json functions = json::array({"uplink"});
    if (speaker_extraction) functions.push_back("speaker_extraction");
    configure(json{{"ui_version", "v7"},
                   {"enable_apo_notification", true},
                   {"enable_downlink_monitor", true},
                   {"supported_functions", {{"internal", functions}}}}
                  .dump());
    start_logged_on();
    ASSERT_TRUE(InitializeSharedMemory());
    ASSERT_TRUE(wait_until([&] { return logged_watch("restart successfully"); }, 20000)) << keeper_log();
    ASSERT_TRUE(logged_watch("argv 3"));
  }
  bool logged_watch(const std::string& text) {
    return qktest::read_file(native("C:\\QorvakTest\\QorvakService-AudioManager.log")).find(text) !=
           std::string::npos;
  }
  std::string report(int state) {
    return rpc_within(json{{"request", "APOSessionNotification"},
                           {"state", state},
                           {"apoid", 1},
                           {"endpoint", fx::kMicArray},
                           {"process_mode", 0}}
                          .dump(),
                      15000);
  }
  pid_t app(const std::string& name) { return apps.start(root.path(), name); }
  json capture_sessions() {
    std::string bytes;
    for (char16_t u : ReadFromSharedMemory()) bytes.push_back(char(uint8_t(u)));
    const json doc = json::parse(bytes, nullptr, false);
    return doc.is_object() && doc.contains("audio_sessions") ? doc["audio_sessions"] : json::array();
  }
  // A new recording of the app on the microphone, in machine.json; its
  // instance name.
  std::string record(pid_t pid) {
    const std::string instance = "rec" + std::to_string(++instances);
    machine["sessions"].push_back(
        {{"endpoint", fx::kMicArray}, {"instance", instance}, {"pid", pid}, {"state", 1}});
    write_machine();
    return instance;
  }
  void end_recording(const std::string& instance) {
    json kept = json::array();
    for (const json& s : machine["sessions"])
      if (s["instance"] != instance) kept.push_back(s);
    machine["sessions"] = kept;
    write_machine();
  }
  // A stream the notifier can match: the watcher's record of a new
  // recording, then the service's report of it, at once.
  void stream(pid_t pid, std::string* instance) {
    const std::string before = capture_sessions().dump();
    *instance = record(pid);
    // The watcher's list with the new recording active (an ended one
    // leaves the list after its one report).
    ASSERT_TRUE(wait_until(
        [&] {
          const json now = capture_sessions();
          if (now.dump() == before) return false;
          for (const json& s : now)
            if (s.value("session_state", 0) == 1) return true;
          return false;
        },
        20000))
        << keeper_log();
    EXPECT_EQ(report(1), answer("null"));
  }
  std::string stored_settings() { return qktest::read_file(settings_path()); }
  std::string enable_apo(bool on) {
    return rpc(json{{"request", "EnableAPONotification"}, {"enable", on}}.dump());
  }
  // The notifier the service started (none: -1).
  pid_t notifier_pid() { return child_named("qorvak_herald"); }
};

TEST_F(EffectChainTest, ACaptureStreamOfARunningAppShowsTheToastUntilItsSessionEnds) {
  start_service(true);
  EXPECT_EQ(report(0), answer("null"));
  ASSERT_TRUE(wait_logged("InitializeIPC for effect")) << keeper_log();
  EXPECT_TRUE(mutex_exists(kEffectMutex));

  const pid_t teams = app("teams.exe");
  std::string instance;
  stream(teams, &instance);
  ASSERT_TRUE(wait_until([&] { return effect_records().size() == 1; }, kToastShownMs)) << notifier_log();
  const json rec = effect_records()[0];
  json texts = kShownTexts;
  texts.push_back(kVoiceIdText);
  EXPECT_EQ(rec["texts"], texts);
  EXPECT_EQ(actions(rec), kButtons.get<std::vector<json>>());
  // The count is written just after the toast shows.
  EXPECT_TRUE(wait_until([&] { return count() == 1u; }, 10000)) << count().value_or(0);
  EXPECT_NE(notifier_log().find("running app teams.exe"), std::string::npos);

  end_recording(instance);
  ASSERT_TRUE(wait_until([&] { return effect_records().empty(); }, 15000)) << notifier_log();
  EXPECT_TRUE(wait_logged("exit app teams.exe"));

  // The next stream (a second later: the service's stream time is in
  // seconds), then "Open Settings": the app launched, the notification
  // switched off, the notifier gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  stream(teams, &instance);
  ASSERT_TRUE(wait_until([&] { return effect_records().size() == 1; }, kToastShownMs)) << notifier_log();
  // The count is written just after the toast shows.
  EXPECT_TRUE(wait_until([&] { return count() == 2u; }, 10000)) << count().value_or(0);
  const pid_t notifier = effect_records()[0]["pid"];
  const long long at = monotonic_ms();
  answer_record(effect_records()[0], "action=1027");
  ASSERT_TRUE(wait_until([&] { return ::kill(notifier, 0) != 0; }, 10000));
  // About two seconds (the watch's next time-out, then the pause after
  // clearing); the bound leaves room for a loaded machine.
  EXPECT_LT(monotonic_ms() - at, 5500);
  EXPECT_TRUE(launched()) << machine_journal();
  EXPECT_TRUE(wait_until(
      [&] { return stored_settings().find("\"enable_apo_notification\":false") != std::string::npos; }, 5000))
      << stored_settings();
  EXPECT_EQ(stop(), 0);
}

TEST_F(EffectChainTest, DontShowAgainSwitchesTheToastOffAndABodyClickSendsNothing) {
  start_service(false);
  const pid_t teams = app("teams.exe");
  struct Case {
    const char* answer;
    bool switched_off;
  };
  for (const Case& c : {Case{"action=dismissed", false}, Case{"action=1026", true}}) {
    EXPECT_EQ(report(0), answer("null"));
    ASSERT_TRUE(wait_until([&] { return notifier_pid() > 0; }, 10000)) << keeper_log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::string instance;
    stream(teams, &instance);
    ASSERT_TRUE(wait_until([&] { return effect_records().size() == 1; }, kToastShownMs)) << notifier_log();
    // A device without speaker extraction: two texts.
    EXPECT_EQ(effect_records()[0]["texts"], kShownTexts);
    const pid_t notifier = effect_records()[0]["pid"];
    const long long at = monotonic_ms();
    answer_record(effect_records()[0], c.answer);
    ASSERT_TRUE(wait_until([&] { return ::kill(notifier, 0) != 0; }, 10000)) << c.answer;
    EXPECT_LT(monotonic_ms() - at, 5500) << c.answer;
    EXPECT_EQ(stored_settings().find("\"enable_apo_notification\":false") != std::string::npos,
              c.switched_off)
        << c.answer << " " << stored_settings();
    end_recording(instance);
  }
  EXPECT_EQ(logged("dismissed toast"), 1u);
  EXPECT_FALSE(launched());
  // Switched off, the next report starts no notifier.
  EXPECT_EQ(report(0), answer("null"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(notifier_pid(), -1);
  EXPECT_EQ(logged("InitializeIPC for effect"), 2u);
  EXPECT_EQ(stop(), 0);
}

}  // namespace
