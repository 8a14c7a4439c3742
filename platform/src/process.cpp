/*
 * Starts child programs, follows them to their end and reads /proc to describe running processes.
 * spawn checks the request, builds the argument and environment arrays and launches through
 * posix_spawn or, when root starts a program for a non-root user, through its own fork. adopt then
 * starts a thread that reaps the child; that thread and the Child handle share one State, whose
 * mutex guards the ended flag, the status and the exit callback. A service's process is recorded
 * in the registry as pid plus start time, so a reused pid is not mistaken for the service.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "named_object.h"
#include "platform/paths.h"
#include "platform/registry.h"

extern char** environ;

namespace platform::proc {

// Held through shared_ptr by both the Child and its reaping thread, so it lasts until both let go.
// pid is set before the thread starts and not changed later, which is why it is read without the
// lock.
struct Child::State {
  pid_t pid = 0;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool ended = false;
  // The raw waitpid status, not an exit code: on Linux a child that calls exit(3) leaves 768,
  // which WEXITSTATUS turns into 3. It is -1 until the child ends, and stays so if waitpid fails.
  int status = -1;
  std::function<void()> on_exit;
};

Child::Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
// Dropping the handle does not end the child: the detached thread has its own reference to State,
// still reaps the child and still runs the callback.
Child::~Child() = default;

pid_t Child::pid() const { return state_->pid; }

bool Child::ended() const {
  std::lock_guard lk(state_->mu);
  return state_->ended;
}

// A negative timeout waits without limit and 0 only checks. The predicate is tested before
// sleeping, so a child that ended earlier returns true at once; false means the time ran out.
bool Child::wait(int timeout_ms) const {
  std::unique_lock lk(state_->mu);
  if (timeout_ms < 0) {
    state_->cv.wait(lk, [&] { return state_->ended; });
    return true;
  }
  return state_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                             [&] { return state_->ended; });
}

int Child::exit_status() const {
  std::lock_guard lk(state_->mu);
  return state_->status;
}

// Only sends the signal; call wait to learn that the child is really gone.
void Child::terminate() {
  std::lock_guard lk(state_->mu);
  // Once reaped the pid may belong to another process.
  if (!state_->ended) ::kill(state_->pid, SIGKILL);
}

// There is one callback slot, so a later call replaces an earlier one. The lock decides whether
// the child has already ended: then fn runs here on the caller's thread, otherwise the reaping
// thread runs it.
void Child::on_exit(std::function<void()> fn) {
  std::unique_lock lk(state_->mu);
  if (state_->ended) {
    // Released first because fn may call Child methods, which take this same non-recursive mutex.
    lk.unlock();
    if (fn) fn();
    return;
  }
  state_->on_exit = std::move(fn);
}

namespace {

// Later layers win: the inherited environment, then the user's identity, then the state folders,
// then the caller's own entries.
std::vector<std::string> build_environment(const SpawnOptions& options, const passwd* user) {
  std::vector<std::string> env;
  auto set = [&](const std::string& entry) {
    // The name keeps its '=', so HOME=/x looks for "HOME=" and does not overwrite HOMEPATH=/y.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    for (auto& e : env)
      if (e.compare(0, name.size(), name) == 0) {
        e = entry;
        return;
      }
    env.push_back(entry);
  };
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  if (user) {
    set(std::string("HOME=") + user->pw_dir);
    set(std::string("USER=") + user->pw_name);
    set(std::string("LOGNAME=") + user->pw_name);
    set(std::string("SHELL=") + user->pw_shell);
  }
  // Children meet their parent's named objects and state.
  set("QORVAK_ROOT=" + platform::root());
  if (const std::string runtime = platform::runtime_dir(); !runtime.empty())
    set("QORVAK_RUNTIME_DIR=" + runtime);
  for (const auto& e : options.environment) set(e);
  return env;
}

// The result points into the strings of texts, so texts must stay alive and unchanged until the
// launch. The closing null is the end mark that exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Takes over a started child that nobody has reaped yet. From here on this thread does the
// waitpid; a second waiter elsewhere could take the status away from it.
std::unique_ptr<Child> adopt(pid_t pid) {
  auto state = std::make_shared<Child::State>();
  state->pid = pid;
  std::thread([state] {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(state->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    std::function<void()> fn;
    {
      std::lock_guard lk(state->mu);
      state->ended = true;
      state->status = r == state->pid ? status : -1;
      // Moved out under the lock but run after it, so the callback may use the Child. Waiters are
      // woken first, so wait can return before the callback has finished.
      fn = std::move(state->on_exit);
      state->on_exit = nullptr;
    }
    state->cv.notify_all();
    if (fn) fn();
  }).detach();
  return std::make_unique<Child>(state);
}

// A started program begins with no signal blocked and every signal at its
// default action, whatever its starter blocks or ignores (the service blocks
// SIGINT and SIGTERM to wait for them, and both would stay blocked across
// exec). Called in the child between fork and exec: async-signal-safe only.
void reset_signals_in_child() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // SIGKILL, SIGSTOP and the C library's own signals refuse; they need no reset.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
}

// Another user's ids: fork, drop the ids, exec. Everything the child needs
// is prepared before the fork (only async-signal-safe calls after it).
pid_t fork_as_user(const std::string& program, char* const* argv, char* const* envp,
                   const passwd& user, const SpawnOptions& options, int out_fd, int* error) {
  // If 64 slots are too few, getgrouplist stores the needed count, say 70, in ngroups and the
  // second call gets that much room. If that fails too, the list starts empty.
  int ngroups = 64;
  std::vector<gid_t> groups(static_cast<size_t>(ngroups));
  if (::getgrouplist(user.pw_name, user.pw_gid, groups.data(), &ngroups) < 0) {
    groups.resize(size_t(ngroups));
    if (::getgrouplist(user.pw_name, user.pw_gid, groups.data(), &ngroups) < 0) ngroups = 0;
  }
  groups.resize(size_t(ngroups));
  for (gid_t g : options.extra_groups)
    if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
  ngroups = int(groups.size());
  // Real group the user's, effective and saved group the one asked for: the
  // exec then makes the program not dumpable before any of its code runs
  // (the kernel's test for a set-id program compares the two).
  const gid_t effective = options.effective_group.value_or(user.pw_gid);
  // Tells the parent how the exec went. Success closes the write end through close-on-exec, so the
  // parent reads end of file; failure sends the errno as one int.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *error = errno;
    return -1;
  }
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Every signal stays blocked from the fork until the child has put its
  // dispositions back to the defaults: a handler of the parent must never
  // run in the child.
  sigset_t all, none, before;
  sigfillset(&all);
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid_t pid = ::fork();
  if (pid == 0) {
    reset_signals_in_child();
    int err = 0;
    if (options.new_session) ::setsid();
    // The copies made by dup2 do not inherit close-on-exec, so they survive the exec while the
    // original descriptors close.
    if (out_fd >= 0) {
      ::dup2(devnull, 0);
      ::dup2(out_fd, 1);
      ::dup2(out_fd, 2);
    } else if (options.quiet && devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // The order matters: setting the groups needs root, so the user id is dropped last. For root,
    // setuid changes the real, effective and saved ids together, which leaves no way back.
    if (::setgroups(size_t(ngroups), groups.data()) != 0 ||
        ::setresgid(user.pw_gid, effective, effective) != 0 || ::setuid(user.pw_uid) != 0)
      err = errno;
    if (!err) {
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(program.c_str(), argv, envp);
      err = errno;
      // The parent still waits for the report: nothing may end the child first.
      ::sigprocmask(SIG_SETMASK, &all, nullptr);
    }
    // The process leaves through _exit, so exit handlers and buffered output copied from the
    // parent do not run or get written a second time.
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = fork_error;
  if (devnull >= 0) ::close(devnull);
  ::close(report[1]);
  if (pid < 0) {
    *error = errno;
    ::close(report[0]);
    return -1;
  }
  int child_err = 0;
  ssize_t n;
  do {
    // Blocks until the child execs or reports. The parent's own write end had to be closed before
    // this, or end of file would never arrive.
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A whole int means the program did not start. The child is reaped here because its pid never
  // reaches adopt.
  if (n == sizeof child_err) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *error = child_err;
    return -1;
  }
  return pid;
}

}  // namespace

// Returns null on failure with an errno value in *error. With capture_output set, *capture_fd
// receives the read end of the child's output and the caller must close it; otherwise it is -1.
std::unique_ptr<Child> spawn(const std::string& program, const std::vector<std::string>& argv_in,
                             const SpawnOptions& options, int* capture_fd, int* error) {
  int dummy = 0;
  if (!error) error = &dummy;
  *error = 0;
  if (capture_fd) *capture_fd = -1;
  if (program.empty() || argv_in.empty()) {
    *error = EINVAL;
    return nullptr;
  }
  passwd pw{};
  passwd* user = nullptr;
  // The strings that user points to live in this buffer, so it has to last until the launch is
  // over.
  std::vector<char> pwbuf(16384);
  if (!options.user.empty()) {
    if (::getpwnam_r(options.user.c_str(), &pw, pwbuf.data(), pwbuf.size(), &user) != 0 ||
        !user) {
      *error = ENOENT;
      return nullptr;
    }
    // Without root a caller may name only its own account.
    if (::geteuid() != 0 && user->pw_uid != ::geteuid()) {
      *error = EPERM;
      return nullptr;
    }
  }
  // Copied because exec takes pointers to non-const characters. args and env must outlive argv and
  // envp, which point into them.
  std::vector<std::string> args = argv_in;
  std::vector<std::string> env = build_environment(options, user);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  int pipe_fd[2] = {-1, -1};
  if (options.capture_output) {
    if (::pipe2(pipe_fd, O_CLOEXEC) != 0) {
      *error = errno;
      return nullptr;
    }
  }
  pid_t pid = -1;
  // Ids are switched only here. Root asking for root, or a user naming itself, needs no change and
  // takes the posix_spawn branch.
  if (user && ::geteuid() == 0 && user->pw_uid != 0) {
    // The program's own registry hive lives in the user's profile folder,
    // which only root can make in root's state root.
    platform::make_dirs(platform::root() + "/Users/" + user->pw_name);
    pid = fork_as_user(program, argv.data(), envp.data(), *user, options, pipe_fd[1], error);
  } else {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // The same clean signal state as a child that drops to another user.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    if (options.capture_output) {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&fa, pipe_fd[1], 1);
      posix_spawn_file_actions_adddup2(&fa, pipe_fd[1], 2);
    } else if (options.quiet) {
      // Quiet silences output and errors only; standard input stays inherited.
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    // posix_spawn returns the error number itself, so rc is used and not errno.
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      *error = rc;
      pid = -1;
    }
  }
  // While the parent held a write end, a reader of the output would never see end of file.
  if (pipe_fd[1] >= 0) ::close(pipe_fd[1]);
  if (pid < 0) {
    if (pipe_fd[0] >= 0) ::close(pipe_fd[0]);
    return nullptr;
  }
  if (capture_fd)
    *capture_fd = pipe_fd[0];
  else if (pipe_fd[0] >= 0)
    ::close(pipe_fd[0]);
  return adopt(pid);
}

// Tries three sources in turn: the exe link, the first command line argument, then the kernel's
// short name. Empty means that none could be read.
std::string process_name(pid_t pid) {
  if (pid <= 0) return {};
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/exe", int(pid));
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink(path, buf, sizeof buf - 1);
  if (n > 0) {
    std::string exe(buf, size_t(n));
    // A replaced or deleted program still names the process.
    const std::string deleted = " (deleted)";
    // For example "/opt/a/player (deleted)" becomes "/opt/a/player", and the name returned is
    // "player".
    if (exe.size() > deleted.size() &&
        exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    return std::string(base_name(exe));
  }
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", int(pid));
  if (FILE* f = std::fopen(path, "rb")) {
    size_t got = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[got] = 0;
    // The arguments are separated by zero bytes, so reading buf as a C string yields just the
    // first one.
    if (got > 0 && buf[0]) return std::string(base_name(buf));
  }
  std::snprintf(path, sizeof path, "/proc/%d/comm", int(pid));
  if (FILE* f = std::fopen(path, "rb")) {
    size_t got = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string comm(buf, got);
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
  }
  return {};
}

std::vector<ProcessInfo> snapshot() {
  std::vector<ProcessInfo> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  const long page = ::sysconf(_SC_PAGESIZE);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Keeps only entries that are numbers throughout: "self" parses as 0, and "12ab" stops at the
    // 'a'.
    if (pid <= 0 || !end || *end) continue;
    ProcessInfo info;
    info.pid = pid_t(pid);
    info.name = process_name(info.pid);
    if (info.name.empty()) continue;  // ended meanwhile
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/statm", pid);
    if (FILE* f = std::fopen(path, "r")) {
      unsigned long long size = 0, resident = 0;
      // statm counts in pages and its second number is the resident part: 500 pages of 4096 bytes
      // give 2,048,000 bytes.
      if (std::fscanf(f, "%llu %llu", &size, &resident) == 2)
        info.resident_bytes = resident * uint64_t(page);
      std::fclose(f);
    }
    out.push_back(std::move(info));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return out;
}

uint64_t process_start_ticks(pid_t pid) { return ipc::detail::process_start(pid); }

// The pid alone proves nothing, since the kernel reuses pids; the start time must match too. A
// start time of 0 counts as not running.
bool is_running(pid_t pid, uint64_t start_ticks) {
  if (pid <= 0 || start_ticks == 0) return false;
  // A zombie has ended: it only waits to be reaped.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  if (FILE* f = std::fopen(path, "r")) {
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The command name stands in parentheses and may itself contain ')' or spaces, so the state
    // letter is looked for after the last one: "12 (a) b) Z" gives Z.
    const char* p = std::strrchr(buf, ')');
    if (p && p[1] == ' ' && (p[2] == 'Z' || p[2] == 'X')) return false;
  }
  return process_start_ticks(pid) == start_ticks;
}

std::string service_key(const std::string& name) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + name;
}

// Records the pid with its start time so that is_running can later tell the process from a
// successor with the same pid. A pid of 0 stores 0 for both, which reads back as not running.
// Without create, a missing key makes it fail.
bool set_service_process(const std::string& name, pid_t pid, bool create) {
  reg::Key key = reg::kNullKey;
  const reg::Status st = create ? reg::create_key(reg::kLocalMachine, service_key(name),
                                                  reg::kAllAccess, &key)
                                : reg::open_key(reg::kLocalMachine, service_key(name),
                                                reg::kAllAccess, &key);
  if (st != reg::kSuccess) return false;
  const uint32_t id = uint32_t(pid);
  const uint64_t start = pid > 0 ? process_start_ticks(pid) : 0;
  bool ok = reg::set_value(key, "ProcessId", reg::kDword, &id, sizeof id) == reg::kSuccess &&
            reg::set_value(key, "ProcessStart", reg::kQword, &start, sizeof start) ==
                reg::kSuccess;
  reg::close_key(key);
  return ok;
}

namespace {

// Both values must exist with the expected types; otherwise it returns false and leaves the
// outputs untouched.
bool read_record(const std::string& name, pid_t* pid, uint64_t* start) {
  reg::Key key = reg::kNullKey;
  if (reg::open_key(reg::kLocalMachine, service_key(name), reg::kQueryValue, &key) !=
      reg::kSuccess)
    return false;
  uint32_t id = 0, size = sizeof id, type = 0;
  uint64_t ticks = 0;
  uint32_t size64 = sizeof ticks, type64 = 0;
  bool ok = reg::query_value(key, "ProcessId", &type, &id, &size) == reg::kSuccess &&
            type == reg::kDword &&
            reg::query_value(key, "ProcessStart", &type64, &ticks, &size64) == reg::kSuccess &&
            type64 == reg::kQword;
  reg::close_key(key);
  if (!ok) return false;
  *pid = pid_t(id);
  *start = ticks;
  return true;
}

}  // namespace

void clear_service_process(const std::string& name, pid_t pid) {
  pid_t recorded = 0;
  uint64_t start = 0;
  // Clears the record only while it still names this pid, so the late end of an old process does
  // not wipe the entry of its replacement.
  if (!read_record(name, &recorded, &start) || recorded != pid) return;
  set_service_process(name, 0, false);
}

// Returns 0 when there is no usable record, when the process has ended, or when its pid now
// belongs to another process.
pid_t service_process_id(const std::string& name) {
  pid_t pid = 0;
  uint64_t start = 0;
  if (!read_record(name, &pid, &start)) return 0;
  return is_running(pid, start) ? pid : 0;
}

}  // namespace platform::proc
