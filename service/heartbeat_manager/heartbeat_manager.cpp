/*
 * Records when each client was last heard from and drops clients that fall silent. UpdateHeartbeat
 * stamps an entry, the liveness questions read the table, and the thread begun by Start runs
 * checkHeartbeats once per interval. One mutex guards the table; the running flag and the clock
 * are atomics. Stop must come between two calls of Start, because assigning to a std::thread that
 * is still joinable ends the program.
 */
#include "heartbeat_manager.h"

#include <chrono>
#include <system_error>

#include "logging/logging.h"
#include "platform/clock.h"

namespace {
constexpr int64_t kNsPerSecond = 1000000000;
}

HeartbeatManager& HeartbeatManager::instance() {
  static HeartbeatManager manager;
  return manager;
}

HeartbeatManager::~HeartbeatManager() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

int64_t HeartbeatManager::now() const {
  ClockFn clock = clock_.load();
  return clock ? clock() : platform::monotonic_ns();
}

void HeartbeatManager::set_clock(ClockFn clock) { clock_ = clock; }

void HeartbeatManager::UpdateHeartbeat(const ClientKey& key) {
  std::lock_guard lk(mutex_);
  clients_[key] = now();
}

bool HeartbeatManager::IsClientAlive(const ClientKey& key, uint32_t timeout_s) {
  std::lock_guard lk(mutex_);
  auto it = clients_.find(key);
  if (it == clients_.end()) return false;
  const int64_t elapsed = (now() - it->second) / kNsPerSecond;
  SVC_LOGA(LS_INFO, "HeartbeatManager::IsClientAlive", "elapsed %lld", (long long)elapsed);
  return elapsed <= int64_t(timeout_s);
}

bool HeartbeatManager::HasNewerClient(const ClientKey& key) {
  std::lock_guard lk(mutex_);
  // Keys sort by endpoint, then apoid, so the first entry past key is the endpoint's next greater
  // apoid, if it has one. With -5 and 3 stored, asking for 1 finds 3, and asking for 3 finds none.
  for (auto it = clients_.upper_bound(key); it != clients_.end(); ++it) {
    if (it->first.endpoint != key.endpoint) break;
    if (it->first.apoid > key.apoid) return true;
  }
  return false;
}

void HeartbeatManager::checkHeartbeats(int32_t timeout_s) {
  std::lock_guard lk(mutex_);
  // One reading serves the whole pass, so the clients are all judged against the same moment.
  const int64_t t = now();
  for (auto it = clients_.begin(); it != clients_.end();) {
    const int64_t elapsed = (t - it->second) / kNsPerSecond;
    if (elapsed > timeout_s) {
      SVC_LOGA(LS_INFO, "HeartbeatManager::checkHeartbeats",
               "Client %d is considered offline (last heartbeat %lld seconds ago).",
               it->first.apoid, (long long)elapsed);
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void HeartbeatManager::Start(int32_t interval_s, int32_t timeout_s) {
  running_ = true;
  thread_ = std::thread([this, interval_s, timeout_s] {
    while (running_) {
      // The flag is looked at only between rounds, so Stop can wait for the rest of a sleep and
      // one more check.
      std::this_thread::sleep_for(std::chrono::seconds(interval_s));
      checkHeartbeats(timeout_s);
    }
  });
}

void HeartbeatManager::Stop() {
  running_ = false;
  if (!thread_.joinable()) return;
  // Joining from the checker itself throws (resource deadlock would occur).
  thread_.join();
}

size_t HeartbeatManager::client_count() {
  std::lock_guard lk(mutex_);
  return clients_.size();
}

void HeartbeatManager::clear() {
  std::lock_guard lk(mutex_);
  clients_.clear();
}
