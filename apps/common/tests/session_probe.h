// The second process of the support layer's tests (session_probe.cpp).
#pragma once
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace sessiontest {

// Runs the probe to its end: its standard output, none when it did not start.
inline std::optional<std::string> probe(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QK_SESSION_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::proc::SpawnOptions opt;
  opt.capture_output = true;
  int fd = -1, error = 0;
  auto child = platform::proc::spawn(argv[0], argv, opt, &fd, &error);
  if (!child) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  ::close(fd);
  child->wait(-1);
  return text;
}

// A probe that stays until it is ended: "hold" holds the shared mutex,
// "keep <json>" the channel it made.
struct Holder {
  std::unique_ptr<platform::proc::Child> child;
  int fd = -1;
  // Started and holding (its first line read), else false.
  bool start(const std::vector<std::string>& args = {"hold"}, const std::string& line = "held\n") {
    platform::proc::SpawnOptions opt;
    opt.capture_output = true;
    int error = 0;
    std::vector<std::string> argv{QK_SESSION_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    child = platform::proc::spawn(QK_SESSION_PROBE, argv, opt, &fd, &error);
    if (!child) return false;
    std::string text;
    char c;
    while (text.find(line) == std::string::npos && ::read(fd, &c, 1) == 1) text.push_back(c);
    return text.find(line) != std::string::npos;
  }
  ~Holder() {
    if (child) {
      ::kill(child->pid(), SIGCONT);
      child->terminate();
      child->wait(10000);
    }
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace sessiontest
