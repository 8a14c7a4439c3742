// The programs the service starts in the console user's session mark
// themselves not dumpable as they start. Seen from outside, whatever account
// a process runs as, the files of its /proc/<pid> folder belong to root
// while it is not dumpable and to that account otherwise. Each program runs as nobody under
// this test's trace: stopped at its exec, where every program is still
// dumpable, and at its exit, where it must no longer be.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_accounts.h"
#include "test_root.h"

extern char** environ;

namespace {

constexpr uid_t kUnknown = uid_t(-1);

uid_t proc_files_owner(pid_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st) != 0) return kUnknown;
  return st.st_uid;
}

struct Traced {
  uid_t owner_at_exec = kUnknown;
  uid_t owner_at_exit = kUnknown;
  int wait_status = -1;
};

// Runs program (no arguments) as nobody, traced from before its exec to its
// exit.
Traced trace_as_nobody(const std::string& program, const std::string& root) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("QORVAK_ROOT=", 0) != 0 && entry.rfind("QORVAK_RUNTIME_DIR=", 0) != 0 &&
        entry.rfind("ASAN_OPTIONS=", 0) != 0)
      env_text.push_back(entry);
  }
  env_text.push_back("QORVAK_ROOT=" + root);
  env_text.push_back("QORVAK_RUNTIME_DIR=" + root + "/run");
  // The leak check at exit would trace the program itself, which this test
  // already does.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env_text.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};

  Traced t;
  const pid_t pid = ::fork();
  if (pid < 0) return t;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::setgroups(0, nullptr) != 0 || ::setgid(qktest::kNogroup) != 0 || ::setuid(qktest::kNobody) != 0)
      ::_exit(100);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(101);
    ::raise(SIGSTOP);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    t.wait_status = status;
    return t;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  // The programs end at once without arguments; a generous bound ends one
  // that does not.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) {
      if (std::chrono::steady_clock::now() > deadline) ::kill(pid, SIGKILL);
      ::usleep(1000);
      continue;
    }
    if (r != pid) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      t.wait_status = status;
      break;
    }
    int pass = 0;
    switch (status >> 16) {
      case PTRACE_EVENT_EXEC:
        t.owner_at_exec = proc_files_owner(pid);
        break;
      case PTRACE_EVENT_EXIT:
        t.owner_at_exit = proc_files_owner(pid);
        break;
      default:
        pass = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);  // the program's own signals go on
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(intptr_t(pass)));
  }
  return t;
}

TEST(SessionPrograms, AreNotDumpableOnceStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the programs run as another account";
  qktest::ScopedRoot root;
  for (const char* name : {"qorvak_herald", "QorvakSessionWatch", "qorvak_hivetool"}) {
    SCOPED_TRACE(name);
    const Traced t = trace_as_nobody(qktest::bin_dir() + "/" + name, root.path());
    ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
    // Without arguments each says its usage and ends as a bad command line.
    EXPECT_EQ(WEXITSTATUS(t.wait_status), 2);
    EXPECT_EQ(t.owner_at_exec, qktest::kNobody) << "dumpable when it starts, so the check can tell";
    EXPECT_EQ(t.owner_at_exit, 0u) << "still dumpable at its end";
  }
}

}  // namespace
