/*
 * Runs a callback in a forked child under other ids and turns the child's wait status into one
 * int.
 */
#include "test_accounts.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qktest {

int run_as(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Groups and gid go first: once the uid is unprivileged, neither could be changed.
    if (::setgroups(groups.size(), groups.empty() ? nullptr : groups.data()) != 0 ||
        ::setgid(gid) != 0 || ::setuid(uid) != 0)
      ::_exit(100);
    ::_exit(fn());
  }
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qktest
