/*
 * Starts real child programs through the launch functions and checks what reaches them: arguments,
 * user, group and captured output. The fixture names the console user by writing a file under the
 * test's root, and keeps the log in memory so that tests can search it. A launch polls in 1000 ms
 * steps, so some tests rest on elapsed time and run the launch on a second thread while the body
 * logs a user on or sets the stop event. One test leaves the launch aside and checks the service
 * records and the service context's child list.
 */
#include "ProcessHelper.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServiceContext.h"
#include "log_test_util.h"
#include "platform/ipc.h"

namespace {

using Clock = std::chrono::steady_clock;

// The effective account is used because the tests can start a child as that user without root.
// Empty when the account has no passwd entry.
std::string own_user() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

long ms_since(Clock::time_point t) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

struct LaunchTest : svctest::LoggerTest {
  void SetUp() override {
    LoggerTest::SetUp();
    ASSERT_TRUE(InitLogging(settings(LOG_TO_MEMORY, LS_VERBOSE)));
  }
  void TearDown() override {
    // The stop event is a local of the test body and is destroyed by now. Without this the next
    // launch would test a dead event through the stored pointer.
    SetLaunchStopEvent(nullptr);
    LoggerTest::TearDown();
  }
  // A launch that is already waiting picks this user up at its next poll, so it may be called
  // before or during a launch.
  void log_on(const std::string& user) {
    qktest::write_file(root.path() + "/run/console_user", user + "\n");
  }
  bool logged(const std::string& text) { return dump_ring().find(text) != std::string::npos; }
};

TEST_F(LaunchTest, ALaunchWaitsForAConsoleUserAndPassesItsArgumentsWhole) {
  const std::string record = root.path() + "/args.txt";
  auto start = Clock::now();
  auto launched = std::async(std::launch::async, [&] {
    return CreateProcessFromService("qk_test_child.exe",
                                    {"record", record, "two words", "a;$(b)|c", ""});
  });
  // No user is logged on yet, so the launch must still be polling after two full steps.
  EXPECT_EQ(launched.wait_for(std::chrono::milliseconds(2200)), std::future_status::timeout);
  log_on(own_user());
  ProcessHandle child = launched.get();
  ASSERT_TRUE(child);
  EXPECT_GE(ms_since(start), 2200);
  // The launch reads the user near 0, 1000, 2000 and 3000 ms. The logon at 2200 is first seen at
  // 3000, and one more 1000 ms sleep follows before the start, near 4000.
  EXPECT_LT(ms_since(start), 5000) << "one 1000 ms step after the logon at most";
  ASSERT_TRUE(child->wait(5000));
  // The child writes its arguments from the fourth on, one per line. The shell characters arrive
  // unchanged and the empty last argument shows as a blank line before USER.
  EXPECT_EQ(qktest::read_file(record), "two words\na;$(b)|c\n\nUSER=" + own_user() + "\n");
  EXPECT_TRUE(logged("CreateProcessAsUser = 1"));
}

TEST_F(LaunchTest, TheCapturingFormReturnsTheChildsExactOutputAfterItEnded) {
  log_on(own_user());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {"a line", {"print", "success"}, "before|success\n"},
      {"nothing written", {"sleep", "300"}, "before|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Text already in the string shows that the launch appends to it and does not replace it.
    std::string output = "before|";
    ProcessHandle child = CreateProcessFromService("qk_test_child.exe", c.args, &output);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->ended());
    EXPECT_EQ(output, c.expected);
  }
}

TEST_F(LaunchTest, ACommandLineOver1023CharactersIsRefused) {
  log_on(own_user());
  // folder + "qk_test_child.exe" + " sleep" + " " + padding
  const size_t fixed = ServiceFolder().size() + std::string("qk_test_child.exe").size() + 6 + 1;
  // Keeps the padding at least one character long, so that the subtraction below cannot wrap and
  // pad has a last character to set.
  ASSERT_LT(fixed, kMaxCommandLine);
  struct Case {
    size_t length;
    bool started;
  } cases[] = {{kMaxCommandLine, true}, {kMaxCommandLine + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // "0...01": a number of the right length the child sleeps on for 1 ms.
    std::string pad(c.length - fixed, '0');
    pad.back() = '1';
    auto start = Clock::now();
    ProcessHandle child = CreateProcessFromService("qk_test_child.exe", {"sleep", pad});
    EXPECT_EQ(bool(child), c.started);
    // The length check comes before the polling loop, while an accepted launch sleeps at least
    // 1000 ms even with a user logged on. An answer within 500 ms therefore proves the early
    // refusal.
    if (!c.started) {
      EXPECT_LT(ms_since(start), 500) << "refused before any wait";
    }
  }
  EXPECT_TRUE(logged("command line of 1024 characters is longer than 1023, not started"));
}

TEST_F(LaunchTest, AStopEndsAWaitForAUserAndAnUnknownUserFails) {
  auto stop = platform::ipc::Event::create(true, false);
  SetLaunchStopEvent(stop.get());
  // Declared after the stop event, so on an early return the future is destroyed first and waits
  // for the launch to end while the event still exists.
  auto launched = std::async(std::launch::async,
                             [] { return CreateProcessFromService("qk_test_child.exe", {}); });
  // Lets the launch enter its first 1000 ms sleep. It tests the event when that sleep ends, well
  // within the 3000 ms allowed below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop->set();
  ASSERT_EQ(launched.wait_for(std::chrono::milliseconds(3000)), std::future_status::ready);
  EXPECT_FALSE(launched.get());

  SetLaunchStopEvent(nullptr);
  log_on("qk-nobody-of-this-name");
  EXPECT_FALSE(CreateProcessFromService("qk_test_child.exe", {"print", "x"}));
  // The first number is a constant of the message; the second is the error that spawn reported.
  EXPECT_TRUE(logged("Found the Error : 0 lasterror = 2"));
}

TEST_F(LaunchTest, TheAudioServiceIdFollowsARestartedHostAndEndedChildrenArePruned) {
  ServiceContext& context = GetServiceContext();
  int error = 0;
  std::shared_ptr<platform::proc::Child> first =
      platform::proc::spawn("/bin/sleep", {"sleep", "30"}, {}, nullptr, &error);
  ASSERT_TRUE(first);
  ASSERT_TRUE(platform::proc::set_service_process("Audiosrv", first->pid(), true));
  EXPECT_EQ(GetServiceProcessId("Audiosrv"), first->pid());
  EXPECT_EQ(GetProcessNameById(first->pid()), "sleep");
  AppendChildProcess(context, first);

  first->terminate();
  ASSERT_TRUE(first->wait(5000));
  EXPECT_EQ(GetServiceProcessId("Audiosrv"), 0) << "host gone";
  EXPECT_EQ(GetProcessNameById(first->pid()), "");

  std::shared_ptr<platform::proc::Child> second =
      platform::proc::spawn("/bin/sleep", {"sleep", "30"}, {}, nullptr, &error);
  ASSERT_TRUE(second);
  ASSERT_TRUE(platform::proc::set_service_process("Audiosrv", second->pid(), false));
  EXPECT_EQ(GetServiceProcessId("Audiosrv"), second->pid());
  EXPECT_EQ(GetServiceProcessId("QorvakNoSuchService"), 0);

  // Appending drops the ended child; the running one stays.
  AppendChildProcess(context, second);
  {
    std::lock_guard lk(context.child_processes_lock);
    ASSERT_EQ(context.child_processes.size(), 1u);
    EXPECT_EQ(context.child_processes[0], second);
  }
  // The child is still running here, so it leaves the list by its pointer and not by the pruning
  // of ended children.
  RemoveChildProcess(context, second.get());
  second->terminate();
  second->wait(5000);
  std::lock_guard lk(context.child_processes_lock);
  EXPECT_TRUE(context.child_processes.empty());
}

// The programs started in the user's session open the service's named
// objects: they get the group as their effective and saved group, as a
// set-group-id program would, and keep the user's own as real and
// supplementary groups; the user's other programs do not have it.
TEST_F(LaunchTest, AStartedProgramGetsTheGroupAsItsEffectiveGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
  env.set("QORVAK_GROUP", "daemon");  // group 1, which nobody is not in
  log_on("nobody");
  // The long sleep keeps the process alive while its /proc entries are read below.
  ProcessHandle child = CreateProcessFromService("qk_test_child.exe", {"sleep", "5000"});
  ASSERT_TRUE(child);
  // The launch returns once the program runs: its ids are final.
  const std::string proc = "/proc/" + std::to_string(child->pid());
  const std::string status = qktest::read_file(proc + "/status");
  // Not dumpable from its exec on: its /proc files are root's although it
  // never asked (the test program does not).
  struct stat st {};
  const int stat_rc = ::stat((proc + "/status").c_str(), &st);
  child->terminate();
  // The leading line break makes the name match only at the start of a line. For "Gid" the match
  // is 5 characters long, line break and colon included, and the value runs from there to the
  // line's end.
  const auto field = [&](const std::string& name) {
    const size_t at = status.find("\n" + name + ":");
    if (at == std::string::npos) return std::string();
    const size_t start = at + name.size() + 2;
    return status.substr(start, status.find('\n', start) - start);
  };
  std::istringstream uids(field("Uid")), gids(field("Gid")), groups(field("Groups"));
  uid_t real = 0, effective = 0;
  uids >> real >> effective;
  EXPECT_EQ(real, 65534u);
  EXPECT_EQ(effective, 65534u);
  std::vector<gid_t> ids;  // real, effective, saved, file system
  for (gid_t g; gids >> g;) ids.push_back(g);
  // Only the real id is still the user's own; the file system id follows the effective one.
  EXPECT_EQ(ids, (std::vector<gid_t>{65534, 1, 1, 1}));
  std::set<gid_t> got;
  for (gid_t g; groups >> g;) got.insert(g);
  EXPECT_EQ(got, (std::set<gid_t>{65534}));
  // Checked only after the child was told to end, so a failure here does not leave it sleeping.
  ASSERT_EQ(stat_rc, 0);
  EXPECT_EQ(st.st_uid, 0u) << "the program is dumpable";
}

}  // namespace
