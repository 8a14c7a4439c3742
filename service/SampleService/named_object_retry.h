// The service's named objects (its events, the shared state block and its
// mutex) are made at its start and at a logon. One that cannot be made
// then (no room left in /dev/shm, a name that cannot be cleared) must not
// leave the service without it for good, nor fill its log: the failure is
// logged once and the object is made again on one background thread,
// after 100 ms and then twice as long each time up to 5 s, until it is
// made or the service stops.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc.h"

class NamedObjectRetry {
 public:
  // Makes the object and keeps it where its users look; kSuccess once it
  // is made, else the reason.
  using Make = std::function<platform::ipc::Status()>;

  struct Backoff {
    std::chrono::milliseconds first{100};
    std::chrono::milliseconds most{5000};
  };

  NamedObjectRetry();
  explicit NamedObjectRetry(Backoff backoff);
  ~NamedObjectRetry();
  NamedObjectRetry(const NamedObjectRetry&) = delete;
  NamedObjectRetry& operator=(const NamedObjectRetry&) = delete;

  // Makes the object now. When that fails, logs it once (what names the
  // object in the line) and keeps trying; a call for an object already
  // being tried takes its place without another line. True when made now.
  bool make(const std::string& what, Make make);
  // Ends the tries and waits for the thread (at the service's stop); a
  // later make starts them again.
  void stop();
  // Objects not made yet.
  size_t waiting() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    std::string what;
    Make make;
    int tries = 1;
    std::chrono::milliseconds delay;
    Clock::time_point due;
  };

  void run(uint64_t generation);
  std::vector<Waiting>::iterator find(const std::string& what);

  const Backoff backoff_;
  // One try at a time: a make called while the thread tries the same
  // object must not make it twice.
  std::mutex try_mu_;
  mutable std::mutex mu_;  // after try_mu_ where both are held
  std::condition_variable wake_;
  std::vector<Waiting> waiting_;  // guarded by mu_
  // Each stop ends the thread of its generation.
  uint64_t generation_ = 0;  // guarded by mu_
  std::thread thread_;       // guarded by mu_
};
