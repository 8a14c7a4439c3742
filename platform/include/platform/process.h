// Processes: starting programs with an argument vector (as a given user),
// children that are reaped as they end, /proc snapshots and the stand-in
// service records that tell which process runs a service.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/api.h"

namespace platform::proc {

// A started program. A thread of its own reaps it the moment it ends, so an
// ended child never lingers as a zombie; the object may be dropped at any
// time without waiting.
class QK_PLATFORM_API Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const;
  bool ended() const;
  // True once the child has ended, false after timeout_ms (negative waits
  // without a limit).
  bool wait(int timeout_ms) const;
  // The wait status waitpid reported; -1 while it runs.
  int exit_status() const;
  // Ends the child at once (SIGKILL).
  void terminate();
  // Runs fn once on the reaping thread when the child ends, or at once on
  // the calling thread when it has ended already. An empty fn unregisters;
  // a registration replaces the previous one.
  void on_exit(std::function<void()> fn);

  struct State;
  explicit Child(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

struct SpawnOptions {
  // Run as this user; empty runs as the calling process's own account. A
  // process running as root drops to the user's ids; any other process can
  // only run a program as itself, so another user's name is refused.
  std::string user;
  // Supplementary groups given to the child besides the user's own, set
  // while a root caller drops to the user (ignored otherwise).
  std::vector<gid_t> extra_groups;
  // The child's effective and saved group while a root caller drops to the
  // user (ignored otherwise); its real group stays the user's primary group
  // and its supplementary groups the user's own. The kernel then runs the
  // program as it runs a set-group-id one: not dumpable from its exec on,
  // so none of the user's other processes may trace it or read its memory,
  // and in secure mode (the dynamic loader ignores LD_* and $ORIGIN run
  // paths, the C library drops variables such as TMPDIR).
  std::optional<gid_t> effective_group;
  // Extra environment entries ("NAME=value") set over the inherited ones.
  std::vector<std::string> environment;
  // Standard output and standard error go to a pipe whose read end is
  // returned in *capture_fd (the caller closes it); standard input is
  // /dev/null. Without it the child keeps the caller's standard streams.
  bool capture_output = false;
  // Detached from the caller's session and terminal (a background service).
  bool new_session = false;
  // Standard output and error to /dev/null.
  bool quiet = false;
};

// Starts program with argv (argv[0] included) and the caller's environment
// plus options.environment. The program begins with no signal blocked and
// every signal at its default action, whatever the caller blocks or ignores.
// Null on failure with an errno value in *error.
QK_PLATFORM_API std::unique_ptr<Child> spawn(const std::string& program,
                                             const std::vector<std::string>& argv,
                                             const SpawnOptions& options, int* capture_fd,
                                             int* error);

// Base name of a process's executable (/proc/<pid>/exe, else the first word
// of its command line, else its comm); empty when it is gone or unreadable.
QK_PLATFORM_API std::string process_name(pid_t pid);

struct ProcessInfo {
  pid_t pid = 0;
  std::string name;
  uint64_t resident_bytes = 0;  // the resident set
};
// Every process that can be read, by ascending pid.
QK_PLATFORM_API std::vector<ProcessInfo> snapshot();

// True while the process with this pid and start time runs (see
// process_start_ticks); a reused pid does not count.
QK_PLATFORM_API bool is_running(pid_t pid, uint64_t start_ticks);
// Start time of a process in clock ticks since boot; 0 when it is gone.
QK_PLATFORM_API uint64_t process_start_ticks(pid_t pid);

// Service records: HKLM\SYSTEM\CurrentControlSet\Services\<name> in the
// registry stand-in. The process that runs a service keeps its pid and
// start time there.
QK_PLATFORM_API std::string service_key(const std::string& name);
// Writes "ProcessId" and "ProcessStart" of pid into the record, creating the
// key when create is set (else only an existing record is updated). False
// when nothing was written.
QK_PLATFORM_API bool set_service_process(const std::string& name, pid_t pid, bool create);
// Clears the pid when the record still names this process.
QK_PLATFORM_API void clear_service_process(const std::string& name, pid_t pid);
// The pid of the service's process while that process runs; 0 for an
// unknown service, a stopped one, or a record whose process is gone.
QK_PLATFORM_API pid_t service_process_id(const std::string& name);

}  // namespace platform::proc
