// The session watcher's texts and its device look-up, then the program
// itself on a simulated machine without a service: copies of a small
// program play the applications, the test plays the service's events.
#include "session_watch.h"
#include "platform/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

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
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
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

TEST_F(WatcherRun, WithoutAUsableMaskItLogsAndEndsWithZero) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"abc"}, {"99999999999"}}) {
    start(args);
    EXPECT_EQ(qktest::wait_program(watcher), 0);
    watcher = -1;
  }
  const std::string text = log();
  EXPECT_NE(text.find("expect argv"), std::string::npos);
  EXPECT_NE(text.find("argv abc"), std::string::npos);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
  // The start's report comes before the watcher listens for the session's
  // changes and before it holds the session events: a change made now may
  // be missed. Its main loop, which answers a device-change event, runs
  // once both are done.
  ASSERT_TRUE(started());
  EXPECT_NE(session->wait(0), platform::ipc::kWaitObject0) << "the start's report set an event";
  set_state("long", 0);
  write_machine();
  ASSERT_TRUE(session_exp->wait(20000) == platform::ipc::kWaitObject0) << log();
  EXPECT_NE(log().find("process name = " + name.substr(0, 127) + ", state = 0"), std::string::npos);
  EXPECT_EQ(stopped_within_a_second(), 0);
}

}  // namespace
