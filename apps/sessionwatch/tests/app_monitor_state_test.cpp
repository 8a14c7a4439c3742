// The session watcher's decisions with set clocks and a recording service:
// the meeting flag and its registry notice, ringing, the two reports in the
// shared state document, the capture filter, pruning and the configuration.
#include "app_monitor_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc.h"
#include "platform/paths.h"
#include "test_root.h"
#include "user_session.h"

namespace {

using nlohmann::json;
using sessionwatch::AppMonitorState;
using sessionwatch::Environment;
namespace fs = std::filesystem;

// Its first part marks a capture endpoint; the filter test expects this whole id back in the
// GetAlgParams request.
constexpr const char* kMic = "{0.0.1.00000000}.{mic}";

// Runs an AppMonitorState whose service, configuration and clocks are the members below, so a test
// sets each input and reads back the recorded requests, the shared document and the two events.
// Several tests call SetUp and TearDown themselves, once per case, in addition to the framework's
// own calls.
struct StateTest : ::testing::Test {
  qktest::ScopedRoot root;
  std::string log_dir = platform::native_path("C:\\QorvakTest");
  std::vector<json> requests;
  // The service's answer to GetAlgParams: a status and an envelope.
  platform::rpc::Status alg_status = 0;
  json alg_envelope;
  std::optional<json> config;
  uint64_t now = 1000;
  // Milliseconds, apart from now, which counts seconds. The registry notice's interval is tested
  // by moving this clock alone.
  uint64_t tick = 50000;
  std::unique_ptr<platform::ipc::Event> started = platform::ipc::Event::create(false, false);
  std::unique_ptr<platform::ipc::Event> ended = platform::ipc::Event::create(false, false);
  // Declared last, so it is destroyed first: its callbacks read the members above and it was
  // handed raw pointers to both events.
  std::unique_ptr<AppMonitorState> state;

  // Builds a fresh state on each call, so a test that needs another configuration sets config
  // first and then calls this again. The requests and the two events are not renewed here and
  // carry over.
  void SetUp() override {
    fs::create_directories(log_dir);
    helper::UseHelperLog(helper::Program::kSessionWatcher);
    ASSERT_TRUE(InitializeSharedMemory());
    Environment env;
    env.call = [this](const json& request, json* envelope) -> platform::rpc::Status {
      // Recorded before the answer is chosen, so a call that then fails, such as the filter test's
      // status 1722, is still seen in requests.
      requests.push_back(request);
      if (request.at("request") == "GetAlgParams") {
        if (envelope) *envelope = alg_envelope;
        return alg_status;
      }
      return 0;
    };
    env.read_config = [this] { return config; };
    env.now_seconds = [this] { return now; };
    env.tick_ms = [this] { return tick; };
    state = std::make_unique<AppMonitorState>(env);
    state->SetSessionEvents(started.get(), ended.get());
  }
  // The framework calls this once more after a test's own last call, so both releases have to bear
  // being repeated.
  void TearDown() override {
    RemoveSharedMemoryName();
    ReleaseSharedMemory();
  }

  void render(const std::string& id, const std::u16string& name, int st, uint64_t t) {
    state->UpdateDownlinkNSState(id, name, 0, st, t);
  }
  void capture(const std::string& id, const std::u16string& name, int st, uint64_t t,
               bool filter = false) {
    state->UpdateUplinkSessionState(id, name, 1, st, t, kMic, filter);
  }
  // The document is stored one byte per char16_t unit, so the low bytes give back its text. An
  // empty memory reads as an empty object, which lets contains() answer false; text that is not
  // JSON throws.
  json stored() {
    std::string bytes;
    for (char16_t u : ReadFromSharedMemory()) bytes.push_back(char(uint8_t(u)));
    return bytes.empty() ? json::object() : json::parse(bytes);
  }
  std::string stored_text() {
    std::string bytes;
    for (char16_t u : ReadFromSharedMemory()) bytes.push_back(char(uint8_t(u)));
    return bytes;
  }
  // The meeting values sent, in order, and the registry values; both cleared.
  std::vector<bool> meetings() {
    // Leaves requests as it is: a test interested only in later calls clears the vector itself.
    // The value must be a JSON boolean, although the request's type member says "int", or get
    // throws.
    std::vector<bool> out;
    for (const json& r : requests)
      if (r.at("request") == "GeneralSet") out.push_back(r.at("value").get<bool>());
    return out;
  }
  std::vector<std::string> registry() {
    std::vector<std::string> out;
    for (const json& r : requests)
      if (r.at("request") == "SetRegInfo") out.push_back(r.at("value").get<std::string>());
    return out;
  }
  std::string log() { return qktest::read_file(log_dir + "/QorvakService-AudioManager.log"); }
  // A wait of zero polls without blocking. A successful poll also uses up the signal, since the
  // events are made auto-reset, so asking twice after one signal gives true, then false.
  static bool is_set(platform::ipc::Event* e) { return e->wait(0) == platform::ipc::kWaitObject0; }
};

TEST_F(StateTest, AListedAppPlayingAndRecordingIsAMeetingNoticedInTheRegistryAtMostEveryTenSeconds) {
  render("r1", u"Teams.exe", 1, 1000);
  capture("c1", u"Teams.exe", 1, 1002);
  // Each update of a listed app sends the flag: false while only the playback runs, true once the
  // capture joins it.
  EXPECT_EQ(meetings(), (std::vector<bool>{false, true}));
  EXPECT_EQ(registry(), std::vector<std::string>{"1002"});
  // Refers into the vector, so it must not be used after requests grows or is cleared.
  const json& set = requests[1];
  EXPECT_EQ(set.dump(),
            R"({"name":"uplink__meeting_mode","persisted":false,"request":"GeneralSet","type":"int","value":true})");
  EXPECT_EQ(requests[2].dump(),
            R"({"full_path":"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\QorvakStatus\\SelfLernning",)"
            R"("key":"IsMeeting","request":"SetRegInfo","type":"string","value":"1002"})");
  // The playback began at 1000 but is listed with 1002, the capture's time, and "Teams.exe" is
  // listed in lower case.
  EXPECT_EQ(stored_text(),
            R"({"audio_sessions":[{"apo_handle":1002,"app_name":"teams.exe","session_state":1}],)"
            R"("render_sessions":[{"apo_handle":1002,"app_is_ringing":false,"app_name":"teams.exe","session_state":1}]})");
  EXPECT_TRUE(is_set(started.get()));

  // A second capture of the app 9.999 s later: the flag again, no notice.
  requests.clear();
  // The notice went out at tick 50000, so this is 59999, one millisecond short of the interval.
  tick += 9999;
  capture("c2", u"teams.exe", 1, 1012);
  EXPECT_EQ(meetings(), std::vector<bool>{true});
  EXPECT_TRUE(registry().empty());
  EXPECT_NE(log().find("NotifyHasAppWithBothRenderAndCapture: 1, RpcSetReg skipped (interval < 10s)"),
            std::string::npos);
  // 10 s after the notice: the latest capture time of the app.
  requests.clear();
  // Now 60000 - 50000 = 10000, which already counts as ten seconds. The new capture's own time is
  // 1011, but the notice carries 1012, the later time of c2.
  tick += 1;
  capture("c3", u"teams.exe", 1, 1011);
  EXPECT_EQ(registry(), std::vector<std::string>{"1012"});
}

TEST_F(StateTest, TeamsCountsStreamsStartedWithinTenSecondsOtherAppsNeedBothActive) {
  struct Case {
    const char16_t* app;
    uint64_t capture_time;
    bool meeting_after_render_stops;
  } cases[] = {
      {u"teams.exe", 1010, true},
      {u"ms-teams.exe", 995, true},
      {u"teams.exe", 1011, false},
      {u"zoom.exe", 1001, false},
  };
  // With the playback started at 1000, captures at 1010 and 995 are 10 and 5 seconds away and
  // count in either direction; 1011 is 11 away and does not. The stop at 1012 is not the time
  // compared: 1011 would be only 1 away from it.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.app, c.app + std::char_traits<char16_t>::length(c.app)) + " " +
                 std::to_string(c.capture_time));
    SetUp();
    render("r", c.app, 1, 1000);
    capture("c", c.app, 1, c.capture_time);
    render("r", c.app, 0, 1012);
    EXPECT_EQ(meetings().back(), c.meeting_after_render_stops);
    // The recorded calls outlive the state, so without this the next case would start with this
    // one's.
    requests.clear();
    TearDown();
  }
}

TEST_F(StateTest, ARingingAppIsListedUntilItRecords) {
  // The order matters: config is never set back, so the case without one has to come first.
  for (const bool aio : {false, true}) {
    SCOPED_TRACE(aio ? "AIO" : "dravon");
    if (aio) config = json{{"ui_version", "AIO"}};
    SetUp();
    render("r", u"wechat.exe", 1, 1000);
    EXPECT_EQ(stored()["render_sessions"].dump(),
              R"([{"apo_handle":1000,"app_is_ringing":true,"app_name":"wechat.exe","session_state":1}])");
    capture("c", u"wechat.exe", 1, 1005);
    // Once the app records, its playback takes the capture's time, 1005, except under the "AIO"
    // interface, where it keeps its own start, 1000.
    EXPECT_EQ(stored()["render_sessions"].dump(),
              std::string(R"([{"apo_handle":)") + (aio ? "1000" : "1005") +
                  R"(,"app_is_ringing":false,"app_name":"wechat.exe","session_state":1}])");
    // The playback ending takes it off the report.
    render("r", u"wechat.exe", 0, 1010);
    EXPECT_EQ(stored()["render_sessions"].dump(), "[]");
    TearDown();
  }
}

TEST_F(StateTest, AnUnlistedAppOnlyRewritesTheRenderReport) {
  render("r", u"wechat.exe", 1, 1000);
  // Drops the false flag sent for the listed app, so that an empty vector below speaks for the
  // unlisted one alone.
  requests.clear();
  // Planted: a render report the unlisted app's update must rewrite.
  ASSERT_TRUE(WriteToSharedMemory(u"{\"render_sessions\":5}"));
  render("x", u"player.exe", 1, 1001);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(stored()["render_sessions"].size(), 1u);
  // Only the listed app's playback is kept as a record; the unlisted session adds none.
  EXPECT_EQ(state->renders().size(), 1u);
}

TEST_F(StateTest, AnEndedCaptureIsReportedOnceWithStateZero) {
  capture("c1", u"rec.exe", 1, 1000);
  EXPECT_TRUE(is_set(started.get()));
  // The ended entry keeps its start time, 1000, not the 1003 of its end, and the next capture
  // update drops it from the report.
  capture("c1", u"rec.exe", 0, 1003);
  EXPECT_EQ(stored()["audio_sessions"].dump(),
            R"([{"apo_handle":1000,"app_name":"rec.exe","session_state":0}])");
  EXPECT_TRUE(is_set(ended.get()));
  EXPECT_FALSE(is_set(started.get()));
  capture("c2", u"rec.exe", 1, 1004);
  EXPECT_EQ(stored()["audio_sessions"].dump(),
            R"([{"apo_handle":1004,"app_name":"rec.exe","session_state":1}])");
  EXPECT_TRUE(is_set(started.get()));
}

TEST_F(StateTest, TheFilterAsksTheServiceAndStaysSilentForTheEnvironmentalMode) {
  // The inner "mode" object holds the mode text and the raw switch, while process_mode lies beside
  // that object, directly under Content.
  auto envelope = [](const std::string& mode, bool raw, int process_mode) {
    return json{{"Content",
                 {{"mode",
                   {{"mode", mode}, {"aec_status", true}, {"raw_enable", raw}, {"alg_type", "x"},
                    {"debug", false}, {"wfc_activate", false}}},
                  {"process_mode", process_mode}}}};
  };
  // Both malformed replies start from normal, no raw, process mode 1, which is silent when well
  // formed. Their being reported shows that a reply that cannot be read does not suppress the
  // report.
  json no_mode = envelope("normal", false, 1);
  no_mode["Content"].erase("mode");
  json mode_number = envelope("normal", false, 1);
  mode_number["Content"]["mode"]["mode"] = 3;
  // The environmental case has raw on and process mode 0, so its silence comes from the mode text
  // alone.
  struct Case {
    const char* what;
    platform::rpc::Status status;
    json reply;
    bool reported;
  } cases[] = {
      {"environmental", 0, envelope("environmental", true, 0), false},
      {"mode 1 without raw", 0, envelope("normal", false, 1), false},
      {"mode 1 with raw", 0, envelope("normal", true, 1), true},
      {"reply without mode", 0, no_mode, true},
      {"mode text of another type", 0, mode_number, true},
      {"service down", 1722, json(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    alg_status = c.status;
    alg_envelope = c.reply;
    render("r", u"zoom.exe", 1, 1000);
    capture("c", u"zoom.exe", 1, 1001, true);
    EXPECT_EQ(stored().contains("audio_sessions"), c.reported);
    EXPECT_EQ(is_set(started.get()), c.reported);
    // The filter holds back only the capture report and its event; the meeting flag is sent
    // regardless.
    EXPECT_EQ(meetings().back(), true);
    EXPECT_EQ(requests.back().dump(), R"({"endpoint":"{0.0.1.00000000}.{mic}","link":"apo_uplink","request":"GetAlgParams"})")
        << "asked last, after the meeting calls";
    requests.clear();
    TearDown();
  }
}

// At 160, session a of time 100 is exactly 60 seconds old and goes, while b, at 101 and then 160,
// is inside the bound either way. The entry o is 110 seconds old but stays, because another app's
// session ended.
TEST_F(StateTest, AnEndedSessionPrunesItsAppsEntriesOfSixtySecondsAndMore) {
  capture("a", u"rec.exe", 1, 100);
  capture("b", u"rec.exe", 1, 101);
  capture("o", u"other.exe", 1, 50);
  now = 160;
  capture("b", u"rec.exe", 0, 160);
  std::vector<std::string> left;
  for (const auto& r : state->captures()) left.push_back(r.instance + " " + std::to_string(r.active));
  EXPECT_EQ(left, (std::vector<std::string>{"b 0", "o 1"}));
}

TEST_F(StateTest, TheConfigurationReplacesTheListOrIsSkippedWhole) {
  struct Case {
    const char* what;
    json doc;
    std::vector<std::string> apps;
    std::string ui;
  } cases[] = {
      {"list replaced", json::parse(R"({"app_monitor":[{"app_name":"a.exe","type":"t","has_ring":false}],"ui_version":"AIO"})"),
       {"a.exe"}, "AIO"},
      {"empty list", json::parse(R"({"app_monitor":[]})"), {}, "dravon"},
      {"member of another type", json::parse(R"({"app_monitor":[{"app_name":"a.exe","type":"t","has_ring":1}],"ui_version":7})"),
       {"default"}, "dravon"},
      {"not an array", json::parse(R"({"app_monitor":{"app_name":"a.exe"}})"), {"default"}, "dravon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config = c.doc;
    SetUp();
    std::vector<std::string> names;
    for (const auto& a : state->apps()) names.push_back(a.app_name);
    // The word "default" is a marker in the case table, not an app name: it stands for the
    // built-in list being left untouched.
    if (c.apps == std::vector<std::string>{"default"})
      EXPECT_EQ(state->apps(), sessionwatch::DefaultApps());
    else
      EXPECT_EQ(names, c.apps);
    EXPECT_EQ(state->ui_version(), c.ui);
    TearDown();
  }
  // Nothing listed: a call app's streams make no meeting call.
  config = json::parse(R"({"app_monitor":[]})");
  SetUp();
  render("r", u"teams.exe", 1, 1000);
  capture("c", u"teams.exe", 1, 1000);
  // This single false is the capture's, as an unlisted playback sends nothing. Requests was not
  // cleared after the cases above, so it also shows that building a state sends no flag.
  EXPECT_EQ(meetings(), std::vector<bool>{false});
}

// The report must stay valid UTF-8 whatever the name, so the lone byte 0xE9 becomes EF BF BD, the
// replacement character. In the second name U+0142 keeps only 0x42, "B", and ends as "b".
TEST_F(StateTest, ANameThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  // é keeps its low byte 0xE9: not UTF-8 on its own.
  capture("c", u"caf\u00e9.exe", 1, 1000);
  EXPECT_EQ(stored()["audio_sessions"][0]["app_name"], "caf\xEF\xBF\xBD.exe");
  // Only the low byte counts, and it is lower-cased as a byte.
  EXPECT_EQ(sessionwatch::AppName(u"A\u0142Z"), "abz");
}

}  // namespace
