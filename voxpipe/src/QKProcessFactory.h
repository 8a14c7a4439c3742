// Process-wide registry of tasks by key, and the table of live handles that
// every call of the task interface is checked against.
#pragma once
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

class QKProcess;

class QKProcessFactory {
 public:
  // Live tasks at once. Each task holds about 8 MB of queues, so the bound
  // is far beyond any real process; it lets audio threads check handles
  // without taking a lock.
  static constexpr size_t kMaxLiveTasks = 1024;

  static QKProcessFactory& instance();

  // Finds or creates; null when a new task cannot be made.
  QKProcess* getOrCreate(const char* key, bool async);
  QKProcess* find(const char* key);
  // False when the handle is no live task.
  bool destroy(void* handle);
  // The live task behind handle, or null. Never reads through a handle
  // that is not registered; takes no lock.
  QKProcess* live(void* handle) const;

 private:
  bool addLive(const void* task);
  void removeLive(const void* task);

  // Guards the map and the writers of the live table; held while a task
  // is made or destroyed.
  std::mutex mMutex;
  std::unordered_map<std::string, QKProcess*> mTasks;
  // Live handles; readers scan up to the high-water mark without a lock.
  std::atomic<const void*> mLive[kMaxLiveTasks] = {};
  std::atomic<size_t> mLiveEnd{0};
};
