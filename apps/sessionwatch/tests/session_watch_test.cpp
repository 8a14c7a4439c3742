// The session watcher's texts and its device look-up, then the program
// itself on a simulated machine without a service: copies of a small
// program play the applications, the test plays the service's events.
#include "session_watch.h"
#include "app_monitor_state.h"
#include "platform/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/ipc.h"
#include "platform/paths.h"
#include "run_program.h"
#include "test_env.h"
#include "test_root.h"
#include "user_session.h"

namespace {

using nlohmann::json;
using sessionwatch::AudioSessionManager;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSpk = "{0.0.0.00000000}.{a0000000-0000-4000-8000-000000000001}";
constexpr const char* kMic = "{0.0.1.00000000}.{a0000000-0000-4000-8000-000000000002}";

TEST(SessionWatchTexts, LinkMaskEndpointLinkAndDeviceChange) {
  struct Mask {
    const char* text;
    std::optional<int> mask;
  } masks[] = {{"3", 3},        {"3abc", 3},    {"  +2", 2},  {"-1", -1},
               {"abc", {}},     {"", {}},       {"2147483648", {}}, {"-99999999999", {}}};
  for (const Mask& m : masks) EXPECT_EQ(sessionwatch::ParseLinkMask(m.text), m.mask) << m.text;

  EXPECT_EQ(sessionwatch::LinkOf(kSpk), 0);
  EXPECT_EQ(sessionwatch::LinkOf(kMic), 1);
  EXPECT_EQ(sessionwatch::LinkOf("{0.0.2.00000000}.{x}"), 2);

  struct Change {
    const char* text;
    bool parsed;
    int state;
  } changes[] = {
      {R"({"deviceid":"x","state":4})", true, 4},
      {R"({"deviceid":"x","state":true,"other":1})", true, 1},
      {R"({"deviceid":"x"})", false, 0},
      {R"({"state":1})", false, 0},
      {R"({"deviceid":5,"state":1})", false, 0},
      {R"({"deviceid":"x","state":"1"})", false, 0},
      {R"({"deviceid":"x","state":1e300})", false, 0},
      {"not json", false, 0},
      {"[1]", false, 0},
  };
  for (const Change& c : changes) {
    const auto got = sessionwatch::ParseDeviceChange(c.text);
    EXPECT_EQ(got.has_value(), c.parsed) << c.text;
    if (got && c.parsed) {
      EXPECT_EQ(got->id, "x");
      EXPECT_EQ(got->state, c.state) << c.text;
    }
  }
}

// A device enumerator whose look-up fails; on its third failure the
// service's stop event is set.
class FailingEnumerator final : public platform::com::Unknown<FailingEnumerator, IMMDeviceEnumerator> {
 public:
  FailingEnumerator(HRESULT answer, platform::ipc::Event* stop, int* calls)
      : answer_(answer), stop_(stop), calls_(calls) {}
  HRESULT EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection**) override { return E_NOTIMPL; }
  HRESULT GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice**) override { return E_NOTIMPL; }
  HRESULT GetDevice(const char*, IMMDevice** device) override {
    *device = nullptr;
    if (++*calls_ == 3) stop_->set();
    return answer_;
  }
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient*) override { return E_NOTIMPL; }
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient*) override { return E_NOTIMPL; }

 private:
  HRESULT answer_;
  platform::ipc::Event* stop_;
  int* calls_;
};

TEST(SessionWatchLookUp, AFailingLookUpIsRetriedUntilTheStopEventUnlessTheEndpointIsGone) {
  qktest::ScopedRoot root;
  struct Case {
    HRESULT answer;
    int calls;
  } cases[] = {{E_FAIL, 3}, {E_NOTFOUND, 1}};
  for (const Case& c : cases) {
    auto stop = platform::ipc::Event::create(true, false);
    int calls = 0;
    AudioSessionManager m(kMic, true, stop.get(), [&](IMMDeviceEnumerator** out) {
      return FailingEnumerator::create(nullptr, IMMDeviceEnumerator::kIid,
                                       reinterpret_cast<void**>(out), c.answer, stop.get(), &calls);
    });
    const auto start = Clock::now();
    EXPECT_EQ(m.StartMonitor(), c.answer);
    EXPECT_EQ(calls, c.calls);
    // Two pauses of a second between the three attempts, none after the stop.
    if (c.calls == 3) {
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    }
  }
}

// A session control whose state the test sets.
class ScriptedControl final : public platform::com::Unknown<ScriptedControl, IAudioSessionControl2> {
 public:
  explicit ScriptedControl(const AudioSessionState* state) : state_(state) {}
  HRESULT GetState(AudioSessionState* state) override {
    *state = *state_;
    return S_OK;
  }
  HRESULT GetDisplayName(char** name) override {
    *name = nullptr;
    return E_NOTIMPL;
  }
  HRESULT RegisterAudioSessionNotification(IAudioSessionEvents*) override { return S_OK; }
  HRESULT UnregisterAudioSessionNotification(IAudioSessionEvents*) override { return S_OK; }
  HRESULT GetSessionInstanceIdentifier(char** id) override {
    *id = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetProcessId(DWORD* pid) override {
    *pid = 0;
    return S_OK;
  }

 private:
  const AudioSessionState* state_;
};

// A session's state is read once after its listener is registered: a change
// made between its first report and the registration reaches the capture
// report, and the notification of a change already handed over does not
// list the session twice.
TEST(SessionWatchEvents, TheStateReadAfterRegistrationIsHandedOverOnce) {
  qktest::ScopedRoot root;
  qktest::ScopedEnv env;
  env.set("QORVAK_RUNTIME_DIR", root.path() + "/run");  // no service
  auto listed = [](const std::string& instance) {
    int n = 0;
    for (const auto& r : sessionwatch::State().capture_reports()) n += r.instance == instance;
    return n;
  };
  AudioSessionState now = AudioSessionStateActive;
  IAudioSessionControl2* control = nullptr;
  ASSERT_EQ(ScriptedControl::create(nullptr, IAudioSessionControl2::kIid, reinterpret_cast<void**>(&control), &now),
            S_OK);

  // Reported inactive, active by the time its listener is registered.
  sessionwatch::UpdateSession("late-start", u"rec.exe", 1, AudioSessionStateInactive, 1, kMic, false);
  auto* events = new sessionwatch::AudioSessionEvents("late-start", u"rec.exe", 1, kMic, false,
                                                      AudioSessionStateInactive);
  events->CatchUp(control);
  EXPECT_EQ(listed("late-start"), 1) << "the change is handed over";
  events->OnStateChanged(AudioSessionStateActive);  // its notification, arriving after the read
  events->CatchUp(control);
  EXPECT_EQ(listed("late-start"), 1) << "a state already handed over is not listed again";
  events->OnStateChanged(AudioSessionStateInactive);
  EXPECT_EQ(listed("late-start"), 0) << "a later change still arrives";
  events->Release();

  // Unchanged since its report: the read hands nothing over.
  sessionwatch::UpdateSession("steady", u"rec.exe", 1, AudioSessionStateActive, 1, kMic, false);
  events = new sessionwatch::AudioSessionEvents("steady", u"rec.exe", 1, kMic, false, AudioSessionStateActive);
  events->CatchUp(control);
  EXPECT_EQ(listed("steady"), 1);
  events->OnSessionDisconnected(DisconnectReasonDeviceRemoval);
  EXPECT_EQ(listed("steady"), 0);
  events->Release();
  control->Release();
}

// Run as an account that may make no named object under a state root it
// does not own, the watcher gets no stop event, so nothing could end it: it
// ends at once.
TEST(SessionWatchEvents, WithoutTheStopEventTheWatcherEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the watcher runs as nobody";
  qktest::ScopedRoot root;
  const std::string log_dir = platform::native_path("C:\\QorvakTest");
  fs::create_directories(log_dir);
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(log_dir, fs::perms::all);
  qktest::ScopedEnv env;
  env.set("QORVAK_RUNTIME_DIR", root.path() + "/run");
  // The leak check cannot trace a program that is not dumpable as another account.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.set("ASAN_OPTIONS", (asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
  const pid_t pid = qktest::spawn_program(
      "/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", QK_SESSION_WATCH, "3"}, "", "");
  ASSERT_GT(pid, 0);
  // Before, it waited for ever; a generous bound ends it.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  int status = 0;
  pid_t r = 0;
  while ((r = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (r == 0) {
    ::kill(pid, SIGKILL);
    qktest::wait_program(pid);
    FAIL() << "the watcher did not end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = qktest::read_file(log_dir + "/QorvakService-AudioManager.log");
  EXPECT_NE(log.find("the service's stop event did not open"), std::string::npos) << log;
  EXPECT_NE(log.find("MessageHandleThread return"), std::string::npos) << log;
}

// ---- The program on a simulated machine ----

struct WatcherRun : ::testing::Test {
  qktest::ScopedRoot root;
  std::string log_dir = platform::native_path("C:\\QorvakTest");
  std::string bin = root.path() + "/apps";
  json machine;
  std::vector<pid_t> apps;
  pid_t watcher = -1;
  platform::ipc::Event* stop = nullptr;
  platform::ipc::Event* device_change = nullptr;
  platform::ipc::Event* session = nullptr;
  platform::ipc::Event* session_exp = nullptr;

  void SetUp() override {
    fs::create_directories(log_dir);
    fs::create_directories(bin);
    helper::UseHelperLog(helper::Program::kSessionWatcher);
    ASSERT_TRUE(InitializeSharedMemory());
    stop = helper::OpenNamedEvent(helper::NamedEvent::kServiceStop);
    device_change = helper::OpenNamedEvent(helper::NamedEvent::kDeviceChange);
    session = helper::OpenNamedEvent(helper::NamedEvent::kAudioSession);
    session_exp = helper::OpenNamedEvent(helper::NamedEvent::kAudioSessionExp);
    ASSERT_TRUE(stop && device_change && session && session_exp);
    stop->reset();
    machine = {{"endpoints",
                {{{"id", kSpk}, {"state", 1}, {"name", "Speakers"}},
                 {{"id", kMic}, {"state", 1}, {"name", "Microphone"}}}},
               {"sessions", json::array()}};
  }
  void TearDown() override {
    if (watcher > 0) {
      ::kill(watcher, SIGKILL);
      qktest::wait_program(watcher);
    }
    for (pid_t p : apps) {
      ::kill(p, SIGKILL);
      qktest::wait_program(p);
    }
    RemoveSharedMemoryName();
    ReleaseSharedMemory();
  }

  // A copy of the test program under the app's name, running until killed.
  pid_t app(const std::string& name) {
    const std::string path = bin + "/" + name;
    if (!fs::exists(path)) fs::copy_file(QK_TEST_CHILD, path);
    const pid_t pid = qktest::spawn_program(path, {"sleep", "600000"}, "", "");
    apps.push_back(pid);
    return pid;
  }
  void write_machine() { ASSERT_TRUE(platform::replace_file(root.path() + "/machine.json", machine.dump())); }
  void add_session(const std::string& endpoint, const std::string& instance, pid_t pid, int state) {
    machine["sessions"].push_back(
        {{"endpoint", endpoint}, {"instance", instance}, {"pid", pid}, {"state", state}});
  }
  void set_state(const std::string& instance, int state) {
    for (json& s : machine["sessions"])
      if (s["instance"] == instance) s["state"] = state;
  }
  void start(const std::vector<std::string>& args) {
    watcher = qktest::spawn_program(QK_SESSION_WATCH, args, root.path() + "/watch.out", "");
    ASSERT_GT(watcher, 0);
  }
  json stored() {
    std::string bytes;
    for (char16_t u : ReadFromSharedMemory()) bytes.push_back(char(uint8_t(u)));
    json doc = json::parse(bytes, nullptr, false);
    return doc.is_discarded() ? json::object() : doc;
  }
  std::string log() { return qktest::read_file(log_dir + "/QorvakService-AudioManager.log"); }
  static bool wait_until(const std::function<bool()>& done, int seconds = 20) {
    return qktest::eventually(done, seconds * 1000, 20);
  }
  bool logged(const std::string& text, int seconds = 20) {
    return wait_until([&] { return log().find(text) != std::string::npos; }, seconds);
  }
  // The app names and states of a report.
  std::vector<std::string> report(const char* member) {
    std::vector<std::string> out;
    const json doc = stored();
    if (!doc.contains(member)) return {"absent"};
    for (const json& e : doc[member])
      out.push_back(e["app_name"].get<std::string>() + " " + std::to_string(e["session_state"].get<int>()));
    return out;
  }
  void device(const json& message) {
    ASSERT_TRUE(WriteToSharedMemory(units(message.dump()).c_str()));
    device_change->set();
  }
  static std::u16string units(const std::string& text) {
    std::u16string out;
    for (char c : text) out.push_back(char16_t(int16_t(int8_t(c))));
    return out;
  }
  // Waits until the watcher runs its main loop: a device-change event
  // without a device in the document is only logged there.
  bool started() {
    device_change->set();
    return logged("message {");
  }
  int stopped_within_a_second() {
    const auto t0 = Clock::now();
    stop->set();
    const int code = qktest::wait_program(watcher);
    watcher = -1;
    // Within a second; the bound allows for a loaded machine (seen: 1.8 s).
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    return code;
  }
};

// A command line without a usable mask is a bad command line: logged, and
// the end at once with exit code 2, nothing watched.
TEST_F(WatcherRun, WithoutAUsableMaskItLogsAndEndsWithTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"abc"}, {"99999999999"}, {"--verbose"}}) {
    start(args);
    EXPECT_EQ(qktest::wait_program(watcher), 2);
    watcher = -1;
  }
  const std::string text = log();
  EXPECT_NE(text.find("expect argv"), std::string::npos);
  EXPECT_NE(text.find("bad link mask abc"), std::string::npos);
  EXPECT_NE(text.find("bad link mask 99999999999"), std::string::npos);
  EXPECT_NE(text.find("bad link mask --verbose"), std::string::npos);
  EXPECT_EQ(text.find("StartMonitor"), std::string::npos);
}

TEST_F(WatcherRun, SessionsFoundAtStartAndLaterAreReportedUntilTheirEndpointGoes) {
  const pid_t teams = app("teams.exe");
  add_session(kSpk, "t-play", teams, 1);
  add_session(kMic, "sys-start", 0, 1);  // the system's own: skipped at start
  add_session(kMic, "t-rec", teams, 1);
  write_machine();
  start({"3abc"});
  ASSERT_TRUE(logged("restart successfully"));
  ASSERT_TRUE(wait_until([&] { return report("audio_sessions") == std::vector<std::string>{"teams.exe 1"}; }))
      << stored().dump();
  EXPECT_EQ(report("render_sessions"), std::vector<std::string>{"teams.exe 1"});
  EXPECT_EQ(stored()["render_sessions"][0].size(), 4u);
  ASSERT_TRUE(logged("SessionCount = 2"));

  // Created later, a system session is reported (its name is empty).
  session->reset();
  add_session(kMic, "sys-later", 0, 1);
  write_machine();
  ASSERT_TRUE(session->wait(20000) == platform::ipc::kWaitObject0);
  EXPECT_EQ(report("audio_sessions"), (std::vector<std::string>{"teams.exe 1", " 1"}));

  // The recording ends: reported once with state 0, then gone.
  set_state("t-rec", 0);
  write_machine();
  ASSERT_TRUE(session_exp->wait(20000) == platform::ipc::kWaitObject0);
  EXPECT_EQ(report("audio_sessions"), (std::vector<std::string>{"teams.exe 0", " 1"}));
  const pid_t rec = app("rec.exe");
  add_session(kMic, "r1", rec, 1);
  write_machine();
  ASSERT_TRUE(session->wait(20000) == platform::ipc::kWaitObject0);
  EXPECT_EQ(report("audio_sessions"), (std::vector<std::string>{" 1", "rec.exe 1"}));

  // A message without the members does nothing.
  ASSERT_TRUE(WriteToSharedMemory(u"{\"note\":1}"));
  device_change->set();
  ASSERT_TRUE(logged("message {"));
  // The microphone goes: its sessions are no longer heard.
  device({{"deviceid", kMic}, {"state", 4}});
  ASSERT_TRUE(wait_until([&] { return log().find("\"state\":4") != std::string::npos; }));
  // The change is logged before its manager goes; the loop takes one
  // message at a time, so the next message's line means it has gone.
  const int messages = qktest::count_of(log(), "message {");
  ASSERT_TRUE(WriteToSharedMemory(u"{\"note\":1}"));
  device_change->set();
  ASSERT_TRUE(wait_until([&] { return qktest::count_of(log(), "message {") > messages; })) << log();
  add_session(kMic, "r2", rec, 1);
  write_machine();
  EXPECT_NE(session->wait(1500), platform::ipc::kWaitObject0);
  // Back: its sessions are enumerated again, with the filter of the mask.
  device({{"deviceid", kMic}, {"state", 1}});
  ASSERT_TRUE(session->wait(20000) == platform::ipc::kWaitObject0);
  ASSERT_TRUE(logged("construct AudioSessionManager in " + std::string(kMic) + ",enable filter 1"));

  EXPECT_EQ(stopped_within_a_second(), 0);
  EXPECT_NE(log().find("MessageHandleThread return"), std::string::npos);
}

TEST_F(WatcherRun, MaskOneWatchesRenderEndpointsUntilAChangeActivatesACaptureEndpoint) {
  const pid_t teams = app("teams.exe");
  add_session(kSpk, "t-play", teams, 1);
  add_session(kMic, "t-rec", teams, 1);
  write_machine();
  start({"1"});
  ASSERT_TRUE(wait_until([&] { return report("render_sessions") == std::vector<std::string>{"teams.exe 1"}; }));
  EXPECT_EQ(report("audio_sessions"), std::vector<std::string>{"absent"});
  device({{"deviceid", kMic}, {"state", 1}});
  ASSERT_TRUE(wait_until([&] { return report("audio_sessions") == std::vector<std::string>{"teams.exe 1"}; }));
  EXPECT_TRUE(logged("construct AudioSessionManager in " + std::string(kMic) + ",enable filter 0"));
  EXPECT_EQ(stopped_within_a_second(), 0);
}

TEST_F(WatcherRun, ALongProcessNameIsCutToTheSessionEventsField) {
  const std::string name = std::string(196, 'l') + ".exe";
  const pid_t p = app(name);
  add_session(kMic, "long", p, 1);
  write_machine();
  start({"2"});
  ASSERT_TRUE(wait_until([&] { return report("audio_sessions") == std::vector<std::string>{name + " 1"}; }));
  // The start's report comes before the watcher holds the session events;
  // its main loop, which answers a device-change event, runs once it does.
  ASSERT_TRUE(started());
  EXPECT_NE(session->wait(0), platform::ipc::kWaitObject0) << "the start's report set an event";
  set_state("long", 0);
  write_machine();
  ASSERT_TRUE(session_exp->wait(20000) == platform::ipc::kWaitObject0) << log();
  EXPECT_NE(log().find("process name = " + name.substr(0, 127) + ", state = 0"), std::string::npos);
  EXPECT_EQ(stopped_within_a_second(), 0);
}

}  // namespace
