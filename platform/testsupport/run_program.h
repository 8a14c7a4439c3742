// Runs a program of the build with its standard output and standard error
// in files of their own, for the tests of programs' command lines.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include <string>
#include <vector>

extern char** environ;

namespace qktest {

// Starts prog with args, its standard output written to out_path and its
// standard error to err_path (either left to the test's own when empty).
// The child's pid, or -1 when it did not start.
inline pid_t spawn_program(const std::string& prog, const std::vector<std::string>& args,
                           const std::string& out_path, const std::string& err_path) {
  std::vector<char*> argv{const_cast<char*>(prog.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!out_path.empty()) posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!err_path.empty()) posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const bool started = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  return started ? pid : -1;
}

// Waits for a child of spawn_program: its exit code, 128 + the signal when
// it was killed.
inline int wait_program(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// spawn_program to its end: the exit code, -1 when it did not start.
inline int run_program(const std::string& prog, const std::vector<std::string>& args,
                       const std::string& out_path, const std::string& err_path) {
  const pid_t pid = spawn_program(prog, args, out_path, err_path);
  return pid < 0 ? -1 : wait_program(pid);
}

}  // namespace qktest
