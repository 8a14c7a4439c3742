/*
 * Creates tasks by key, hands out their addresses as handles and destroys them again. The map and
 * all changes to the live table are guarded by one mutex, while live() scans the table without it,
 * relying on release stores paired with acquire loads.
 */
#include "QKProcessFactory.h"

#include <exception>

#include "QKProcessAsync.h"
#include "QKProcessSync.h"
#include "log.h"

QKProcessFactory& QKProcessFactory::instance() {
  static QKProcessFactory factory;
  return factory;
}

// Call with mMutex held. The release store lets a reader that finds the pointer also see the
// constructed task. Freed slots are used first: with slots 0 to 2 taken and 1 freed, the next task
// gets slot 1 and mLiveEnd stays 3.
bool QKProcessFactory::addLive(const void* task) {
  for (size_t i = 0; i < kMaxLiveTasks; ++i) {
    if (mLive[i].load(std::memory_order_relaxed) == nullptr) {
      mLive[i].store(task, std::memory_order_release);
      if (mLiveEnd.load(std::memory_order_relaxed) < i + 1)
        mLiveEnd.store(i + 1, std::memory_order_release);
      return true;
    }
  }
  return false;
}

void QKProcessFactory::removeLive(const void* task) {
  const size_t end = mLiveEnd.load(std::memory_order_relaxed);
  for (size_t i = 0; i < end; ++i)
    if (mLive[i].load(std::memory_order_relaxed) == task)
      mLive[i].store(nullptr, std::memory_order_release);
}

// Compares addresses and casts only after a match. The table is filled from QKProcess pointers, so
// the cast gives back the same pointer.
QKProcess* QKProcessFactory::live(void* handle) const {
  if (!handle) return nullptr;
  const size_t end = mLiveEnd.load(std::memory_order_acquire);
  for (size_t i = 0; i < end; ++i)
    if (mLive[i].load(std::memory_order_acquire) == handle) return static_cast<QKProcess*>(handle);
  return nullptr;
}

QKProcess* QKProcessFactory::getOrCreate(const char* key, bool async) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mTasks.find(key);
  // An existing task is returned whatever its kind; async matters only when a new one is made.
  if (it != mTasks.end()) return it->second;
  QKProcess* task = nullptr;
  try {
    if (async)
      task = new QKProcessAsync();
    else
      task = new QKProcessSync();
  } catch (const std::exception& e) {
    log_error("create task [%s] failed: %s", key, e.what());
    return nullptr;
  }
  if (!addLive(task)) {
    log_error("create task [%s] failed: %d tasks are alive already", key,
              static_cast<int>(kMaxLiveTasks));
    delete task;
    return nullptr;
  }
  task->setKey(key);
  mTasks.emplace(key, task);
  return task;
}

QKProcess* QKProcessFactory::find(const char* key) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mTasks.find(key);
  return it == mTasks.end() ? nullptr : it->second;
}

bool QKProcessFactory::destroy(void* handle) {
  log_debug("find qktask %p ...", handle);
  std::lock_guard<std::mutex> lock(mMutex);
  for (auto it = mTasks.begin(); it != mTasks.end(); ++it) {
    if (it->second != handle) continue;
    log_debug("find qktask and delete it...");
    // The handle leaves the table before the object is deleted, so later lookups no longer find
    // it.
    removeLive(handle);
    delete it->second;
    mTasks.erase(it);
    return true;
  }
  return false;
}
