// Lines the test stand-ins append to <root>/standins/<program>.log, each
// stamped with the system-wide monotonic clock in milliseconds so tests can
// compare times across processes.
#pragma once
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/paths.h"

namespace standin {

inline long long now_ms() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

inline void log_line(const std::string& program, const std::string& text) {
  const std::string dir = platform::root() + "/standins";
  platform::make_dirs(dir);
  const std::string line =
      std::to_string(now_ms()) + " pid=" + std::to_string(::getpid()) + " " + text + "\n";
  const int fd = ::open((dir + "/" + program + ".log").c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

}  // namespace standin
