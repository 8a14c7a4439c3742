#include "platform/process.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/paths.h"
#include "test_root.h"

namespace {

using namespace platform::proc;

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

std::string own_user() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

TEST(Spawn, ArgumentsStayWholeAndOutputIsCapturedExactly) {
  qktest::ScopedRoot root;
  // Words a shell would split or expand reach the program unchanged.
  int fd = -1, error = 0;
  SpawnOptions opt;
  opt.capture_output = true;
  auto child = spawn("/usr/bin/printf", {"printf", "%s|%s\\n", "a b;$(x)", "\"q\""}, opt, &fd,
                     &error);
  ASSERT_TRUE(child) << error;
  EXPECT_EQ(read_all(fd), "a b;$(x)|\"q\"\n");
  EXPECT_TRUE(child->wait(5000));
  EXPECT_TRUE(WIFEXITED(child->exit_status()));
  EXPECT_EQ(WEXITSTATUS(child->exit_status()), 0);
}

TEST(Spawn, TheChildSeesTheRootsAndTheUsersEnvironment) {
  qktest::ScopedRoot root;
  ::setenv("QORVAK_RUNTIME_DIR", (root.path() + "/run").c_str(), 1);
  int fd = -1, error = 0;
  SpawnOptions opt;
  opt.capture_output = true;
  opt.user = own_user();
  opt.environment = {"QK_EXTRA=1"};
  auto child = spawn("/usr/bin/env", {"env"}, opt, &fd, &error);
  ASSERT_TRUE(child) << error;
  const std::string env = read_all(fd);
  child->wait(5000);
  EXPECT_NE(env.find("QORVAK_ROOT=" + root.path() + "\n"), std::string::npos);
  EXPECT_NE(env.find("QORVAK_RUNTIME_DIR=" + root.path() + "/run\n"), std::string::npos);
  EXPECT_NE(env.find("USER=" + own_user() + "\n"), std::string::npos);
  EXPECT_NE(env.find("QK_EXTRA=1\n"), std::string::npos);
  ::unsetenv("QORVAK_RUNTIME_DIR");
}

TEST(Spawn, FailuresGiveTheReason) {
  qktest::ScopedRoot root;
  struct Case {
    const char* what;
    std::string program;
    std::string user;
    int error;
  } cases[] = {
      {"missing program", root.path() + "/nothing", "", ENOENT},
      {"unknown user", "/bin/true", "qk-no-such-user-here", ENOENT},
      {"no argument vector", "/bin/true", "", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SpawnOptions opt;
    opt.user = c.user;
    int error = 0;
    std::vector<std::string> argv;
    if (std::string(c.what) != "no argument vector") argv = {"x"};
    EXPECT_FALSE(spawn(c.program, argv, opt, nullptr, &error));
    EXPECT_EQ(error, c.error);
  }
}

// A mask line of /proc/<pid>/status ("SigBlk:\t0000000000004002") as bits.
uint64_t status_mask(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  ADD_FAILURE() << "no " << field << " for " << pid;
  return ~uint64_t(0);
}

// The service blocks SIGINT and SIGTERM (it waits for them) and a caller may
// ignore some: a started program has none of that, and SIGTERM ends it.
TEST(Spawn, TheChildStartsWithNoSignalBlockedOrIgnored) {
  qktest::ScopedRoot root;
  struct Case {
    const char* what;
    const char* user;  // the other-account start needs root
  } cases[] = {{"as the caller", ""}, {"dropping to another account", "nobody"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.user[0] && ::geteuid() != 0) {
      std::printf("skipped %s: needs root\n", c.what);
      continue;
    }
    sigset_t blocked, before;
    sigemptyset(&blocked);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&blocked, sig);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    struct sigaction ignore {}, old_term {}, old_hup {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &old_term);
    ::sigaction(SIGHUP, &ignore, &old_hup);
    SpawnOptions opt;
    opt.user = c.user;
    int error = 0;
    auto child = spawn("/bin/sleep", {"sleep", "30"}, opt, nullptr, &error);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(child) << error;
    // spawn returns once the program runs (exec done). The C library's own
    // signals between the standard and the real-time ones are left aside:
    // posix_spawn leaves them ignored, and the program's C library sets
    // them up itself when it needs them.
    uint64_t libc_own = 0;
    for (int sig = 32; sig < SIGRTMIN; ++sig) libc_own |= uint64_t(1) << (sig - 1);
    EXPECT_EQ(status_mask(child->pid(), "SigBlk"), 0u);
    EXPECT_EQ(status_mask(child->pid(), "SigIgn") & ~libc_own, 0u);
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    const bool ended = child->wait(10000);
    if (!ended) {
      child->terminate();
      child->wait(10000);
    }
    EXPECT_TRUE(ended) << "SIGTERM did not end it";
    EXPECT_TRUE(WIFSIGNALED(child->exit_status()) && WTERMSIG(child->exit_status()) == SIGTERM)
        << "wait status " << child->exit_status();
  }
}

TEST(Child, EndedChildrenAreReapedAndTheExitCallbackRunsOnce) {
  qktest::ScopedRoot root;
  int error = 0;
  auto child = spawn("/bin/sleep", {"sleep", "30"}, {}, nullptr, &error);
  ASSERT_TRUE(child) << error;
  const pid_t pid = child->pid();
  EXPECT_EQ(process_name(pid), "sleep");
  std::atomic<int> calls{0};
  child->on_exit([&] { ++calls; });
  EXPECT_FALSE(child->wait(50));
  child->terminate();
  ASSERT_TRUE(child->wait(5000));
  EXPECT_TRUE(WIFSIGNALED(child->exit_status()));
  // The exit callback runs on the reaper thread: up to 10 s on a loaded machine.
  for (int i = 0; i < 1000 && calls == 0; ++i) ::usleep(10000);
  EXPECT_EQ(calls.load(), 1);
  // Reaped: no zombie left behind under that pid.
  EXPECT_NE(::kill(pid, 0), 0);
  // A callback registered after the end runs at once.
  child->on_exit([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Snapshot, ListsThisProcessWithItsNameAndResidentSet) {
  const auto list = snapshot();
  bool found = false;
  for (const auto& p : list)
    if (p.pid == ::getpid()) {
      found = true;
      EXPECT_EQ(p.name, process_name(::getpid()));
      EXPECT_GT(p.resident_bytes, 0u);
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(process_name(::getpid()), "platform_process_tests");
  EXPECT_EQ(process_name(0), "");
}

TEST(ServiceRecord, ThePidCountsOnlyWhileThatVeryProcessRuns) {
  qktest::ScopedRoot root;
  EXPECT_EQ(service_process_id("Audiosrv"), 0) << "unknown service";
  EXPECT_FALSE(set_service_process("Audiosrv", ::getpid(), false)) << "no record to update";
  ASSERT_TRUE(set_service_process("Audiosrv", ::getpid(), true));
  EXPECT_EQ(service_process_id("Audiosrv"), ::getpid());

  // A second host replaces the first; the record follows it, and once it
  // has ended the record names no process.
  int error = 0;
  auto host = spawn("/bin/sleep", {"sleep", "30"}, {}, nullptr, &error);
  ASSERT_TRUE(host);
  ASSERT_TRUE(set_service_process("Audiosrv", host->pid(), false));
  EXPECT_EQ(service_process_id("Audiosrv"), host->pid());
  clear_service_process("Audiosrv", ::getpid());  // not the recorded one: stays
  EXPECT_EQ(service_process_id("Audiosrv"), host->pid());
  host->terminate();
  host->wait(5000);
  EXPECT_EQ(service_process_id("Audiosrv"), 0);

  // A record whose start time is not the process's (a reused pid) is stale.
  ASSERT_TRUE(set_service_process("Audiosrv", ::getpid(), false));
  EXPECT_FALSE(is_running(::getpid(), process_start_ticks(::getpid()) + 1));
  clear_service_process("Audiosrv", ::getpid());
  EXPECT_EQ(service_process_id("Audiosrv"), 0);
}

}  // namespace
