// APOSessionNotification in this process: the session-watch wake-up, the
// first mode per endpoint, the gates of the effect toast, the published
// session record and the notifier stand-in started from this program's
// folder.
#include "apo_session_commands.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SampleService.h"
#include "command_test_util.h"
#include "common/launch_token.h"
#include "shared_state.h"
#include "test_root.h"
#include "platform/ipc.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// It mixes digits with lower-case hex letters, so upper-casing it gives a different string; the
// letter-case test depends on that.
constexpr const char* kEndpoint = "{0.0.1.00000000}.{5a1b0c2d-0000-4000-8000-00000000abcd}";

// The published apoid comes from this value, so a test moves it to get a new id and leaves it
// alone to get the same one. SetUp puts it back because it outlives each fixture.
int64_t g_seconds = 1700000000;
int64_t fake_clock() { return g_seconds; }

// For effects that another process produces, such as the notifier's log lines, which may appear
// some time after the call has returned.
bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  return qktest::eventually(done, timeout_ms, 20);
}

struct ApoSessionTest : cmdtest::CommandTest {
  // Holding one of these makes the service take that toast as already on screen. A test that wants
  // a real notifier resets the matching one before its first report; the other kind stays blocked.
  std::unique_ptr<platform::ipc::Mutex> loudness_mutex, effect_mutex;

  void SetUp() override {
    CommandTest::SetUp();
    RegisterApoSessionCommands();
    SetApoSessionClock(&fake_clock);
    g_seconds = 1700000000;
    configure(true);
    // The context and the flags and events below belong to the process, not to the fixture, so
    // whatever an earlier test left would leak in here. Each container is cleared under its own
    // lock, one lock at a time, so no lock order arises.
    ServiceContext& c = GetServiceContext();
    {
      std::lock_guard lk(c.sessions_lock);
      c.session_process_modes.clear();
    }
    {
      std::lock_guard lk(c.endpoint_state_lock);
      c.device_states.clear();
    }
    {
      std::lock_guard lk(c.child_processes_lock);
      c.child_processes.clear();
    }
    session_monitor_running = false;
    session_watch_running = false;
    start_monitor_event().reset();
    apo_session_event().reset();
    ASSERT_TRUE(InitializeSharedMemory());
    // A successful wait consumes this event's signal. One report therefore satisfies one check,
    // and the next check in a loop starts clear.
    c.apo_toast_event = create_event("Global\\QorvakAPOToastEvent", false);
    c.exit_loudness_event = create_event("Global\\exit_loudness_event", false);
    ASSERT_TRUE(c.apo_toast_event.load() && c.exit_loudness_event.load());
    // Both toasts "showing" unless a test lets a notifier start.
    loudness_mutex = platform::ipc::Mutex::create_named("Global\\QorvakLoudnessMutex", true);
    effect_mutex = platform::ipc::Mutex::create_named("Global\\QorvakEffectMutex", true);
  }
  void TearDown() override {
    ServiceContext& c = GetServiceContext();
    {
      // The lock stays held through terminate and wait, so the list cannot change during the loop.
      // Notifiers are stopped first, while the events and the shared memory they work with still
      // exist.
      std::lock_guard lk(c.child_processes_lock);
      for (const auto& child : c.child_processes) {
        child->terminate();
        child->wait(5000);
      }
      c.child_processes.clear();
    }
    c.apo_toast_event = nullptr;
    c.exit_loudness_event = nullptr;
    session_monitor_running = false;
    session_watch_running = false;
    // Takes the fake clock out again, so that tests of other fixtures in this program do not run
    // on a frozen time.
    SetApoSessionClock(nullptr);
    RemoveSharedMemoryName();
    ReleaseSharedMemory();
    CommandTest::TearDown();
  }

  // The order matters: the new default is installed first, then the loaded instance is dropped,
  // and the call to instance() loads the new text. It can be called again in the middle of a test
  // to change the setting.
  void configure(bool enable_apo_notification) {
    install_default(json{{"enable_apo_notification", enable_apo_notification}}.dump());
    Config::reset_instance();
    ASSERT_TRUE(Config::instance());
  }
  // The console user is this test's own account, so notifiers can start.
  void log_on_as_self() {
    // Looks the account up by effective user id, so the result does not depend on environment
    // variables.
    passwd* pw = ::getpwuid(::geteuid());
    ASSERT_TRUE(pw);
    qktest::write_file(run_dir() + "/console_user", std::string(pw->pw_name) + "\n");
  }

  // The apoid sent is always 7, unlike any id the clock yields, so a test that finds 1700000000
  // published knows it was not copied from the request. Without notify_type the request is an
  // ordinary session report.
  static std::string report(int state, const std::string& endpoint, int mode,
                            const char* notify_type = nullptr) {
    json doc = {{"request", "APOSessionNotification"}, {"state", state}, {"apoid", 7},
                {"endpoint", endpoint}, {"process_mode", mode}};
    if (notify_type) doc["notify_type"] = notify_type;
    return doc.dump();
  }
  static std::string ok() { return cmdtest::envelope("null"); }
  static std::string bad() { return cmdtest::envelope("null", "Bad Parameters"); }

  static std::string shared_text() {
    std::string bytes;
    // Keeps only the low eight bits of each UTF-16 unit. That is exact for the ASCII used here,
    // but U+0141 would come out as "A" (0x41), so don't compare text beyond U+00FF this way.
    for (char16_t u : ReadFromSharedMemory()) bytes.push_back(char(uint8_t(u)));
    return bytes;
  }
  // Whether the event was set since the last look (it is consumed).
  static bool toast_signalled() {
    return GetServiceContext().apo_toast_event.load()->wait(0) == platform::ipc::kWaitObject0;
  }
  // Returns a copy, so a test can inspect it without holding the lock. The copy keeps the
  // DeviceKeyLess ordering, so lookups in it match keys just as the service's own map does.
  static std::map<std::string, int32_t, DeviceKeyLess> modes() {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.sessions_lock);
    return c.session_process_modes;
  }
  static void set_device(const std::string& endpoint, const std::string& status, int32_t raw) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    // Indexing creates the entry if it is absent. An endpoint never passed here has no device
    // state at all, which the gate test treats as a case of its own.
    c.device_states[endpoint].status = status;
    c.device_states[endpoint].enable_raw = raw;
  }
  static std::vector<std::shared_ptr<platform::proc::Child>> children() {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.child_processes_lock);
    // The copied shared pointers keep each Child alive even after the service drops it from its
    // list, so a test can still wait on it or compare it.
    return c.child_processes;
  }
  std::vector<std::string> herald_lines(const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(qktest::read_file(root.path() + "/standins/qorvak_herald.log"));
    std::string line;
    while (std::getline(in, line)) {
      // Finds the space that ends the pid field; the text after it is what gets matched and
      // returned. In "x pid=42 toast a" the field starts at 2, the space is at 8 and the result is
      // "toast a". The +1 steps over the space before "pid=", which would otherwise be found
      // again.
      const size_t at = line.find(' ', line.find(" pid=") + 1);
      if (at != std::string::npos && line.compare(at + 1, prefix.size(), prefix) == 0)
        out.push_back(line.substr(at + 1));
    }
    return out;
  }
};

// The session event follows the monitor flag alone; the start event also needs the watch to be
// down. The malformed row proves the order: it is answered with Bad Parameters, yet both events
// are set.
TEST_F(ApoSessionTest, EveryCallWakesTheSessionWatchBeforeTheRequestIsRead) {
  struct Case {
    const char* what;
    bool monitor_running;
    bool watch_running;
    std::string request;
    bool apo_session_set;
    bool start_monitor_set;
    bool well_formed;
  } cases[] = {
      {"no session watch", false, false, report(1, kEndpoint, 0), false, false, true},
      {"watcher running", true, true, report(1, kEndpoint, 0), true, false, true},
      {"watcher not running", true, false, report(1, kEndpoint, 0), true, true, true},
      {"malformed, watcher not running", true, false,
       R"({"request":"APOSessionNotification","state":"x"})", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session_monitor_running = c.monitor_running;
    session_watch_running = c.watch_running;
    apo_session_event().reset();
    start_monitor_event().reset();
    EXPECT_EQ(cmdtest::call(c.request), c.well_formed ? ok() : bad());
    EXPECT_EQ(apo_session_event().wait(0) == platform::ipc::kWaitObject0, c.apo_session_set);
    EXPECT_EQ(start_monitor_event().wait(0) == platform::ipc::kWaitObject0, c.start_monitor_set);
  }
  // Two rows, the third and the fourth, expect the start event; the log must show one line for
  // each.
  EXPECT_EQ(count_logged("APOSessionNotification set start_monitor_event"), 2);
}

TEST_F(ApoSessionTest, AMemberOfTheWrongTypeIsBadParametersAndChangesNothing) {
  // The last row pairs a valid state of 1 with a bad apoid: a started session must not be half
  // handled because its first member was good.
  for (const char* members :
       {R"("state":"x")", R"("apoid":"x")", R"("apoid":[1])", R"("endpoint":1)",
        R"("process_mode":"1")", R"("notify_type":5)", R"("state":1,"apoid":"x")"}) {
    SCOPED_TRACE(members);
    // The members come last, so a repeated one replaces the endpoint.
    const std::string request = std::string(R"({"request":"APOSessionNotification","endpoint":")") +
                                kEndpoint + "\"," + members + "}";
    EXPECT_EQ(cmdtest::call(request), bad());
  }
  // Checked once after the loop, so a trace left by any of the rows fails here.
  EXPECT_TRUE(modes().empty());
  EXPECT_FALSE(toast_signalled());
  EXPECT_EQ(shared_text().find("apoid"), std::string::npos);
  // Every member absent: a well-formed request with its defaults, which
  // records the empty endpoint.
  EXPECT_EQ(cmdtest::call(R"({"request":"APOSessionNotification"})"), ok());
  EXPECT_EQ(modes(), (std::map<std::string, int32_t, DeviceKeyLess>{{"", 0}}));
  EXPECT_FALSE(toast_signalled()) << "state defaults to -1";
}

TEST_F(ApoSessionTest, TheFirstReportsModeStaysForItsEndpointWhateverTheLetterCase) {
  std::string upper = kEndpoint;
  // The cast is needed because toupper is undefined for negative values, which a plain char can
  // hold. Braces, dots, digits and dashes come through unchanged.
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(cmdtest::call(report(1, kEndpoint, 2)), ok());
  EXPECT_EQ(cmdtest::call(report(1, upper, 1)), ok());
  EXPECT_EQ(cmdtest::call(report(0, kEndpoint, 0)), ok());
  EXPECT_EQ(cmdtest::call(report(1, "other", 1)), ok());
  const auto m = modes();
  // Four reports leave two entries. The upper-case one falls on the first key, and neither its
  // mode 1 nor the later mode 0 replaces the recorded 2.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(kEndpoint), 2);
  EXPECT_EQ(m.at(upper), 2);
  EXPECT_EQ(m.at("other"), 1);
}

// Mode 1 asks for raw and passes only when enable_raw is 1; undecided (-1) blocks just as off (0)
// does. With no device state nothing blocks, even for mode 1. In each row the mode is still
// recorded.
TEST_F(ApoSessionTest, AnEnvironmentalEndpointOrARawMismatchOnlyRecordsTheMode) {
  struct Case {
    const char* what;
    const char* status;  // null: no device state
    int32_t enable_raw;
    int mode;
    bool published;
  } cases[] = {
      {"no device state", nullptr, -1, 1, true},
      {"environmental", "environmental", 1, 0, false},
      {"raw mode asked, raw off", "normal", 0, 1, false},
      {"raw mode asked, raw undecided", "normal", -1, 1, false},
      {"raw mode asked, raw on", "normal", 1, 1, true},
      {"default mode, raw off", "normal", 0, 0, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs its own endpoint: the first mode sticks to an endpoint, and a name left in
    // shared memory by an earlier row would otherwise pass for this row's publication.
    const std::string endpoint = std::string(kEndpoint) + std::to_string(n++);
    if (c.status) set_device(endpoint, c.status, c.enable_raw);
    ++g_seconds;
    EXPECT_EQ(cmdtest::call(report(1, endpoint, c.mode)), ok());
    EXPECT_EQ(modes().at(endpoint), c.mode);
    EXPECT_EQ(toast_signalled(), c.published);
    EXPECT_EQ(shared_text().find(endpoint) != std::string::npos, c.published);
  }
}

TEST_F(ApoSessionTest, AStartedSessionIsPublishedBesideTheDocumentsMembersAndSignalled) {
  // The ws_context line is checked in the log file below, so file logging at verbose level must be
  // on before the call.
  ASSERT_TRUE(InitLogging(settings(LOG_TO_FILE, LS_VERBOSE)));
  const std::u16string earlier = uR"({"audio_sessions":[],"zeta":1})";
  ASSERT_TRUE(WriteToSharedMemory(earlier.c_str()));
  EXPECT_EQ(cmdtest::call(report(1, kEndpoint, 0)), ok());
  EXPECT_TRUE(toast_signalled());
  // The whole text can be compared because nlohmann's default object writes its keys sorted: apoid
  // and endpoint land among the members that were already there, and those keep their values.
  const std::string first = std::string(R"({"apoid":1700000000,"audio_sessions":[],"endpoint":")") +
                            kEndpoint + R"(","zeta":1})";
  EXPECT_EQ(shared_text(), first);
  EXPECT_NE(qktest::read_file(log_file(native("C:\\QorvakTest")))
                .find(std::string(R"(ws_context {"apoid":1700000000,"endpoint":")") + kEndpoint + "\"}"),
            std::string::npos);

  // The same second: the same id, so the notifier sees one report.
  EXPECT_EQ(cmdtest::call(report(1, "second", 0)), ok());
  EXPECT_TRUE(toast_signalled());
  EXPECT_EQ(json::parse(shared_text())["apoid"], 1700000000);
  EXPECT_EQ(json::parse(shared_text())["endpoint"], "second");

  // A started session only: state 0 publishes nothing and signals nothing.
  const std::string before = shared_text();
  // Moves the clock so that a wrongly published record would also carry a different id and fail
  // the comparison.
  g_seconds += 5;
  EXPECT_EQ(cmdtest::call(report(0, "third", 0)), ok());
  EXPECT_FALSE(toast_signalled());
  EXPECT_EQ(shared_text(), before);

  // Seconds beyond 32 bits wrap to the signed 32-bit number.
  g_seconds = (int64_t(1) << 32) + (int64_t(1) << 31) + 9;
  EXPECT_EQ(cmdtest::call(report(1, "fourth", 0)), ok());
  EXPECT_EQ(json::parse(shared_text())["apoid"], -2147483639);
  EXPECT_TRUE(toast_signalled());
}

// The row order matters. The first row runs before any switch request and shows that the toast is
// allowed by default; a null row sends nothing and takes the switch as it finds it.
TEST_F(ApoSessionTest, TheEffectToastNeedsBothTheConfigurationAndTheUsersSwitch) {
  struct Case {
    bool configured;
    const char* enable;  // EnableAPONotification's "enable", null: not sent
    bool published;
  } cases[] = {
      {true, nullptr, true},
      {true, "false", false},
      {true, "true", true},
      {false, "true", false},
      {false, nullptr, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.configured << " " << (c.enable ? c.enable : "-"));
    configure(c.configured);
    if (c.enable) {
      EXPECT_EQ(cmdtest::call(std::string(R"({"request":"EnableAPONotification","enable":)") + c.enable + "}"),
                ok());
    }
    // The number keeps the search below honest: "endpoint0" cannot match the JSON key "endpoint",
    // nor an earlier row's value.
    const std::string endpoint = "endpoint" + std::to_string(n++);
    EXPECT_EQ(cmdtest::call(report(1, endpoint, 0)), ok());
    EXPECT_EQ(toast_signalled(), c.published);
    EXPECT_EQ(shared_text().find(endpoint) != std::string::npos, c.published);
  }
}

TEST_F(ApoSessionTest, ALoudnessRequestWithItsToastShowingOnlySetsItsEventAtOnce) {
  const auto start = Clock::now();
  EXPECT_EQ(cmdtest::call(report(1, kEndpoint, 0, "loudness")), ok());
  // Far below the second a notifier start costs.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  // A zero wait, so the event must already be set when the call returns.
  EXPECT_EQ(GetServiceContext().exit_loudness_event.load()->wait(0), platform::ipc::kWaitObject0);
  EXPECT_TRUE(children().empty());
  // The loudness request is no session report.
  EXPECT_TRUE(modes().empty());
  EXPECT_FALSE(toast_signalled());
}

TEST_F(ApoSessionTest, ALoudnessRequestStartsTheNotifierWhichEndsOnItsEvent) {
  log_on_as_self();
  // With the mutex gone the service no longer sees a loudness toast, so it has to start a notifier
  // before setting the event.
  loudness_mutex.reset();
  const auto start = Clock::now();
  EXPECT_EQ(cmdtest::call(report(1, kEndpoint, 0, "loudness")), ok());
  // The call itself blocks while the notifier starts. The test above allows less than 1500 ms, so
  // the two bounds tell the two paths apart.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
  ASSERT_TRUE(wait_until([&] { return !herald_lines("args=").empty(); }, 3000));
  EXPECT_EQ(herald_lines("args="),
            std::vector<std::string>{"args=loudness " + NotifierLaunchToken()});
  const auto started = children();
  ASSERT_EQ(started.size(), 1u);
  // The event was set after the notifier had its second to wait on it.
  EXPECT_TRUE(started[0]->wait(5000));
  EXPECT_EQ(herald_lines("ended"), std::vector<std::string>{"ended"});
}

TEST_F(ApoSessionTest, AKilledEffectNotifierIsReplacedAndOnlyLiveOnesStayListed) {
  log_on_as_self();
  effect_mutex.reset();
  EXPECT_EQ(cmdtest::call(report(1, kEndpoint, 0)), ok());
  ASSERT_EQ(children().size(), 1u);
  const auto first = children()[0];
  // Wait for the first toast to be logged before reporting again: shared memory holds one endpoint
  // at a time, so a second report sent too early could overwrite the first before the notifier
  // reads it.
  ASSERT_TRUE(wait_until([&] { return herald_lines("toast ").size() == 1; }, 3000));
  // While it shows, a second report starts none and reaches the same one.
  EXPECT_EQ(cmdtest::call(report(1, "second", 0)), ok());
  ASSERT_TRUE(wait_until([&] { return herald_lines("toast ").size() == 2; }, 3000));
  EXPECT_EQ(children().size(), 1u);
  EXPECT_EQ(herald_lines("toast "),
            (std::vector<std::string>{"toast apoid=1700000000 endpoint=" + std::string(kEndpoint),
                                      "toast apoid=1700000000 endpoint=second"}));

  // Killed while it holds its mutex: the mutex counts as gone.
  ::kill(first->pid(), SIGKILL);
  ASSERT_TRUE(first->wait(5000));
  ++g_seconds;
  EXPECT_EQ(cmdtest::call(report(1, "third", 0)), ok());
  const auto now = children();
  ASSERT_EQ(now.size(), 1u) << "the dead one is dropped";
  // The pointer in first still owns the dead child, so a new child cannot have the same address
  // and the comparison is reliable.
  EXPECT_NE(now[0], first);
  EXPECT_FALSE(now[0]->ended());
  ASSERT_TRUE(wait_until([&] { return herald_lines("toast ").size() == 3; }, 3000));
  EXPECT_EQ(herald_lines("toast ").back(), "toast apoid=1700000001 endpoint=third");
  // Three toasts but two starts: the second report reused the running notifier, and only the kill
  // made a new one necessary.
  EXPECT_EQ(herald_lines("args=").size(), 2u);
}

}  // namespace
