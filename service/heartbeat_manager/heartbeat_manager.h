// Client heartbeats: the time of each client's last request, a checker
// thread that forgets silent clients, and the liveness questions the voice-ID
// self-registration asks.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

struct ClientKey {
  std::string endpoint;  // as the request gave it: letter case counts
  int32_t apoid = 0;
  friend bool operator<(const ClientKey& a, const ClientKey& b) {
    if (a.endpoint != b.endpoint) return a.endpoint < b.endpoint;
    return a.apoid < b.apoid;
  }
};

class HeartbeatManager {
 public:
  // Source of steady-clock time in nanoseconds; tests step their own.
  using ClockFn = int64_t (*)();

  static HeartbeatManager& instance();

  void UpdateHeartbeat(const ClientKey& key);
  // Whether the client's last heartbeat is at most timeout_s whole seconds old.
  bool IsClientAlive(const ClientKey& key, uint32_t timeout_s);
  // Whether the endpoint has a client with a greater apoid.
  bool HasNewerClient(const ClientKey& key);
  // Forgets every client silent for more than timeout_s whole seconds.
  void checkHeartbeats(int32_t timeout_s);

  void Start(int32_t interval_s, int32_t timeout_s);
  void Stop();

  // Null restores the steady clock.
  void set_clock(ClockFn clock);
  size_t client_count();
  // Empties the table (tests).
  void clear();

  HeartbeatManager() = default;
  ~HeartbeatManager();
  HeartbeatManager(const HeartbeatManager&) = delete;
  HeartbeatManager& operator=(const HeartbeatManager&) = delete;

 private:
  int64_t now() const;

  std::map<ClientKey, int64_t> clients_;
  std::mutex mutex_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<ClockFn> clock_{nullptr};
};
