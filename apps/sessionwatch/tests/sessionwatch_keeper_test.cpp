// The service runs the real session watcher from its own folder, with the
// mask its configuration gives: copies of a small test program play the
// applications on the fixture machine, and the service answers the
// watcher's meeting calls.
#include "platform/files.h"
#include "keeper_fixture.h"
#include "platform/machine.h"

namespace {

using nlohmann::json;
namespace fx = qktest::machine;

std::string pm_disable_sysfx() { return platform::machine::kPkeyDisableSysFx; }
constexpr const char* kStatus = "SOFTWARE\\WOW6432Node\\QorvakStatus";

struct SessionWatchKeeperTest : KeeperCommandTest {
  json machine;
  RunningApps apps;

  void SetUp() override {
    KeeperCommandTest::SetUp();
    fs::copy_file(qktest::bin_dir() + "/QorvakSessionWatch", bin + "/QorvakSessionWatch",
                  fs::copy_options::overwrite_existing);
    fs::create_directories(native("C:\\QorvakTest"));
    machine = json::parse(fx::fixture_json());
    machine["sessions"] = json::array();
  }
  void TearDown() override {
    apps.stop_all();
    KeeperCommandTest::TearDown();
  }
  // A copy of the test program under the app's name, running until the end.
  pid_t app(const std::string& name) { return apps.start(root.path(), name); }
  void add_session(const std::string& endpoint, const std::string& instance, pid_t pid, int state) {
    machine["sessions"].push_back(
        {{"endpoint", endpoint}, {"instance", instance}, {"pid", pid}, {"state", state}});
  }
  void write_machine() { ASSERT_TRUE(platform::replace_file(root.path() + "/machine.json", machine.dump())); }
  json stored() {
    std::string bytes;
    for (char16_t u : ReadFromSharedMemory()) bytes.push_back(char(uint8_t(u)));
    json doc = json::parse(bytes, nullptr, false);
    return doc.is_discarded() ? json::object() : doc;
  }
  std::string watch_log() { return qktest::read_file(native("C:\\QorvakTest\\QorvakService-AudioManager.log")); }
  bool watch_logged(const std::string& text, int timeout_ms = 20000) {
    return wait_until([&] { return watch_log().find(text) != std::string::npos; }, timeout_ms);
  }
  void start_watching() {
    configure(json{{"ui_version", "v7"},
                   {"supported_functions", {{"internal", {"auto_speaker_extraction", "uplink"}}}}}
                  .dump());
    start_logged_on();
    ASSERT_TRUE(InitializeSharedMemory());
    ASSERT_TRUE(watch_logged("restart successfully")) << keeper_log();
  }
};

TEST_F(SessionWatchKeeperTest, AListedAppPlayingAndRecordingIsAMeetingTheServiceKnows) {
  // The internal microphone with its enhancement on: not environmental.
  for (json& e : machine["endpoints"])
    if (e["id"] == fx::kMicArray) e["fx_properties"] = {{pm_disable_sysfx(), 0}};
  write_machine();
  start_watching();
  ASSERT_TRUE(watch_logged("argv 3"));
  EXPECT_EQ(rpc(R"({"request":"IsMeetingMode"})"), answer(R"({"is_meeting_mode":false})"));

  const pid_t teams = app("teams.exe");
  add_session(fx::kNoJackInterface, "t-play", teams, 1);
  add_session(fx::kMicArray, "t-rec", teams, 1);
  write_machine();
  // The watcher may see the playing session first and report it ringing
  // until the recording reaches it a moment later: the settled document is
  // awaited (a ringing flag that stayed would fail here).
  ASSERT_TRUE(wait_until(
      [&] {
        const json d = stored();
        return d.contains("audio_sessions") && d.contains("render_sessions") && d["render_sessions"].is_array() &&
               !d["render_sessions"].empty() && d["render_sessions"][0].is_object() &&
               d["render_sessions"][0].value("app_is_ringing", true) == false;
      },
      20000))
      << rpc(json{{"request", "GetAlgParams"}, {"link", "apo_uplink"}, {"endpoint", fx::kMicArray}}.dump());
  const json doc = stored();
  ASSERT_EQ(doc["audio_sessions"].size(), 1u) << doc.dump();
  const json& rec = doc["audio_sessions"][0];
  EXPECT_EQ(rec.dump(), json({{"apo_handle", rec["apo_handle"]}, {"app_name", "teams.exe"}, {"session_state", 1}}).dump());
  const json& play = doc["render_sessions"][0];
  EXPECT_EQ(play.dump(), json({{"apo_handle", play["apo_handle"]},
                               {"app_is_ringing", false},
                               {"app_name", "teams.exe"},
                               {"session_state", 1}})
                             .dump());
  ASSERT_TRUE(wait_until([&] { return rpc(R"({"request":"IsMeetingMode"})") == answer(R"({"is_meeting_mode":true})"); },
                         20000));
  EXPECT_EQ(rpc(R"({"request":"GetRunningApps"})"),
            answer(R"({"running_apps":[{"app_name":"teams.exe","is_ringing_phase":false}]})"));
  ASSERT_TRUE(wait_until([&] { return value(std::string(kStatus) + "\\SelfLernning", "IsMeeting").has_value(); },
                         20000));
  const auto meeting = value(std::string(kStatus) + "\\SelfLernning", "IsMeeting");
  ASSERT_TRUE(meeting);
  std::string text;
  for (size_t i = 0; i + 1 < meeting->second.size(); i += 2)
    if (meeting->second[i]) text.push_back(char(meeting->second[i]));
  EXPECT_EQ(text, std::to_string(rec["apo_handle"].get<uint64_t>()));

  // A second recording of the app at once: the flag again, no notice.
  add_session(fx::kMicArray, "t-rec2", teams, 1);
  write_machine();
  EXPECT_TRUE(watch_logged("RpcSetReg skipped (interval < 10s)")) << watch_log();

  // The microphone leaves through the service: its sessions go unheard.
  for (json& e : machine["endpoints"])
    if (e["id"] == fx::kMicArray) e["state"] = 4;
  write_machine();
  ASSERT_TRUE(watch_logged("\"state\":4")) << keeper_log();
  // The change is logged before its manager goes; the watcher takes one
  // message at a time, so the next message's line means it has gone.
  const int messages = qktest::count_of(watch_log(), "message {");
  ASSERT_TRUE(WriteToSharedMemory(u"{\"note\":1}"));
  create_event("Global\\QorvakDeviceChgEvent", false)->set();
  ASSERT_TRUE(wait_until([&] { return qktest::count_of(watch_log(), "message {") > messages; }, 20000))
      << watch_log();
  const size_t reports = qktest::count_of(watch_log(), "uplink session state");
  add_session(fx::kMicArray, "t-rec3", teams, 1);
  write_machine();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(qktest::count_of(watch_log(), "uplink session state"), reports);

  // Killed, the watcher is started again by the service.
  const int starts = qktest::count_of(watch_log(), "argv 3");
  const pid_t watcher = child_named("QorvakSessionWatch");
  ASSERT_GT(watcher, 0);
  ::kill(watcher, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return qktest::count_of(watch_log(), "argv 3") > starts; }, 20000))
      << keeper_log();

  // The service's stop ends it.
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(watch_logged("MessageHandleThread return", 5000));
}

// The fixture's internal microphone has its enhancement off: the service
// answers "environmental", so recordings on it are not reported, while the
// meeting flag and the render report still follow them.
TEST_F(SessionWatchKeeperTest, AnEnvironmentalMicrophoneIsNotReportedButStillMakesAMeeting) {
  write_machine();
  start_watching();
  platform::ipc::Event* session = create_event("Global\\QorvakAudioSessionEvent", false);
  ASSERT_TRUE(session);
  const pid_t wechat = app("wechat.exe");
  add_session(fx::kNoJackInterface, "w-play", wechat, 1);
  write_machine();
  ASSERT_TRUE(wait_until([&] { return stored().contains("render_sessions"); }, 20000)) << watch_log();
  EXPECT_EQ(stored()["render_sessions"][0]["app_is_ringing"], true);
  EXPECT_EQ(rpc(R"({"request":"GetRunningApps"})"), answer(R"({"running_apps":[]})"));

  session->reset();
  add_session(fx::kMicArray, "w-rec", wechat, 1);
  write_machine();
  ASSERT_TRUE(wait_until([&] { return rpc(R"({"request":"IsMeetingMode"})") == answer(R"({"is_meeting_mode":true})"); },
                         20000))
      << watch_log();
  EXPECT_TRUE(wait_until([&] { return stored()["render_sessions"][0]["app_is_ringing"] == false; }, 20000));
  EXPECT_FALSE(stored().contains("audio_sessions"));
  EXPECT_NE(session->wait(1000), platform::ipc::kWaitObject0);

  // A stored document without the members: the event does nothing.
  const size_t managers = qktest::count_of(watch_log(), "construct AudioSessionManager");
  ASSERT_TRUE(WriteToSharedMemory(u"{\"note\":1}"));
  create_event("Global\\QorvakDeviceChgEvent", false)->set();
  ASSERT_TRUE(watch_logged("message {"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(qktest::count_of(watch_log(), "construct AudioSessionManager"), managers);

  // Gone and back through the service: enumerated again with the filter.
  for (const int state : {4, 1}) {
    for (json& e : machine["endpoints"])
      if (e["id"] == fx::kMicArray) e["state"] = state;
    write_machine();
    ASSERT_TRUE(watch_logged("\"state\":" + std::to_string(state))) << keeper_log();
  }
  EXPECT_TRUE(watch_logged("construct AudioSessionManager in " + fx::kMicArray + ",enable filter 1"));
  EXPECT_TRUE(wait_until([&] { return qktest::count_of(watch_log(), fx::kMicArray + " SessionCount = 1") == 1; },
                         20000));
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(watch_logged("MessageHandleThread return", 5000));
}

// Zoom needs both streams active; Teams stays in a meeting when one of two
// streams started within 10 s ends. An ended recording is reported once
// with state 0 and the ending event.
TEST_F(SessionWatchKeeperTest, MeetingWindowsAndAnEndedRecordingThroughTheService) {
  for (json& e : machine["endpoints"])
    if (e["id"] == fx::kMicArray) e["fx_properties"] = {{pm_disable_sysfx(), 0}};
  write_machine();
  start_watching();
  platform::ipc::Event* ended = create_event("Global\\QorvakAudioSessionExpEvent", false);
  ASSERT_TRUE(ended);
  const std::string yes = answer(R"({"is_meeting_mode":true})"), no = answer(R"({"is_meeting_mode":false})");
  auto meeting_is = [&](const std::string& want) {
    return wait_until([&] { return rpc(R"({"request":"IsMeetingMode"})") == want; }, 20000);
  };
  auto set_state = [&](const std::string& instance, int state) {
    for (json& x : machine["sessions"])
      if (x["instance"] == instance) x["state"] = state;
    write_machine();
  };

  const pid_t zoom = app("zoom.exe");
  add_session(fx::kNoJackInterface, "z-play", zoom, 1);
  add_session(fx::kMicArray, "z-rec", zoom, 1);
  write_machine();
  ASSERT_TRUE(meeting_is(yes)) << watch_log();
  set_state("z-play", 0);
  ASSERT_TRUE(meeting_is(no)) << watch_log();

  const pid_t teams = app("teams.exe");
  add_session(fx::kNoJackInterface, "t-play", teams, 1);
  add_session(fx::kMicArray, "t-rec", teams, 1);
  write_machine();
  ASSERT_TRUE(meeting_is(yes)) << watch_log();
  ended->reset();
  set_state("t-rec", 0);
  ASSERT_EQ(ended->wait(20000), platform::ipc::kWaitObject0);
  std::vector<std::string> listed;
  const json doc = stored();
  for (const json& e : doc["audio_sessions"])
    listed.push_back(e["app_name"].get<std::string>() + " " + std::to_string(e["session_state"].get<int>()));
  EXPECT_EQ(listed, (std::vector<std::string>{"zoom.exe 1", "teams.exe 0"}));
  EXPECT_EQ(rpc(R"({"request":"IsMeetingMode"})"), yes);

  // The next report leaves it out.
  add_session(fx::kMicArray, "z-rec2", zoom, 1);
  write_machine();
  ASSERT_TRUE(wait_until([&] { return stored()["audio_sessions"].size() == 2 &&
                                      stored()["audio_sessions"][1]["app_name"] == "zoom.exe"; },
                         20000))
      << stored().dump();
  EXPECT_EQ(stop(), 0);
}

}  // namespace
