/*
 * Counts the sets of a named event that a second thread wakes on while an action runs. The caller
 * waits for that thread to publish its id and fall asleep before it runs the action. It then sets
 * the stop event and joins the thread, so the count is final when read.
 */
#include "event_pulses.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/ipc.h"
#include "test_root.h"

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace qktest {

// The kernel writes the number of the call a thread is blocked in first; for a running thread it
// writes a word instead, so the read fails and the result is false.
bool blocked_in_futex(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  f >> nr;
  return nr == SYS_futex || nr == SYS_futex_waitv;
}

int count_event_pulses(const std::string& name, const std::function<void()>& action, int wait_ms) {
  auto event = platform::ipc::Event::open_named(name);
  EXPECT_TRUE(event) << name << " does not exist";
  if (!event) return -1;
  auto stop = platform::ipc::Event::create(true, false);
  std::atomic<pid_t> tid{0};
  std::atomic<int> seen{0};
  std::thread waiter([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    platform::ipc::Event* events[2] = {event.get(), stop.get()};
    while (platform::ipc::wait_any(events, 2, 60000) == platform::ipc::kWaitObject0) {
      ++seen;
      // A set not yet reset would be counted again.
      while (event->wait(0) == platform::ipc::kWaitObject0 && stop->wait(0) != platform::ipc::kWaitObject0)
        std::this_thread::yield();
    }
  });
  EXPECT_TRUE(eventually([&] { return tid != 0 && blocked_in_futex(tid); })) << "the waiter never waited";
  action();
  if (wait_ms > 0 && eventually([&] { return seen > 0; }, wait_ms))
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop->set();
  waiter.join();
  return seen;
}

}  // namespace qktest
