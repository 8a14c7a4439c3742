/*
 * Keeps up to five pipeline tasks per pool and hands them out again instead of creating new ones.
 * GetTask marks a task busy and moves it to the back of the list, while DeleteTask destroys it or
 * returns it to the front as idle, so idle entries stand ahead of busy ones. Each pool has its own
 * lock, held through creation and deletion; the key counter is shared by the pools.
 */
#include "TaskManager.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "LogPrint.h"
#include "VoxpipeApi.h"

namespace micfx {

namespace {
std::atomic<unsigned long long> g_keyCounter{0};

int thread_id() { return int(::syscall(SYS_gettid)); }

// Static objects of the library, as the pools live as long as it does.
CTaskManager g_interPool;
CTaskManager g_usbPool;
CTaskManager g_btPool;
CTaskManager g_point5Pool;
}  // namespace

CTaskManager& InterTaskManager() { return g_interPool; }
CTaskManager& UsbTaskManager() { return g_usbPool; }
CTaskManager& BtTaskManager() { return g_btPool; }
CTaskManager& Point5TaskManager() { return g_point5Pool; }

std::string MakeTaskKey() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch())
                         .count() %
                     1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  const unsigned long long n = g_keyCounter.fetch_add(1);
  char key[256];
  std::snprintf(key, sizeof key, "MicFx-%04d%02d%02d-%02d%02d%02d%03d-%llu", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, n);
  return key;
}

void* CTaskManager::GetTask() {
  std::lock_guard<std::mutex> lock(m_lock);
  void* task = nullptr;
  // Testing the front alone is enough, since a busy front means no idle entry follows. A full pool
  // still reuses: with five entries and one idle, that one is handed out.
  if (!m_tasks.empty() && m_tasks.front().idle) {
    task = m_tasks.front().task;
    m_tasks.pop_front();
  } else if (m_tasks.size() >= kMaxTasks) {
    return nullptr;
  } else {
    const std::string key = MakeTaskKey();
    if (Voxpipe().new_qktask) task = Voxpipe().new_qktask(key.c_str(), m_async ? 1 : 0);
    LogPrint("CTaskManager", 9, 0, "[qorvak_new_qktask]ThreadID = [%d] key = %s, isAsyc = %d ",
             thread_id(), key.c_str(), m_async ? 1 : 0);
  }
  // A failed creation adds no entry, so it does not use up one of the five places.
  if (task) m_tasks.push_back({task, false});
  return task;
}

void CTaskManager::DeleteTask(void* task, bool deleteTask) {
  std::lock_guard<std::mutex> lock(m_lock);
  bool found = false;
  for (auto it = m_tasks.begin(); it != m_tasks.end(); ++it) {
    if (it->task == task) {
      m_tasks.erase(it);
      found = true;
      break;
    }
  }
  // A task this pool does not hold is neither deleted nor kept.
  if (found && task && deleteTask) {
    LogPrint("CTaskManager", 9, 0, "qorvak_delete_qktask  ThreadID = [%d]", thread_id());
    if (Voxpipe().delete_qktask) Voxpipe().delete_qktask(&task);
  }
  // The pointer is tested again because the delete entry received its address: a task still
  // non-null here goes back as idle.
  if (found && task) {
    m_tasks.push_front({task, true});
  } else {
    LogPrint("CTaskManager", 9, 0, "delete task...");
  }
}

size_t CTaskManager::Size() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_tasks.size();
}

}  // namespace micfx
