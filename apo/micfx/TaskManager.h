// Process-wide pools of qorvak_voxpipe tasks: creating a task is expensive
// and an APO is locked and unlocked many times.
#pragma once
#include <list>
#include <mutex>
#include <string>

namespace micfx {

struct TaskEntry {
  void* task = nullptr;
  bool idle = false;
};

class CTaskManager {
 public:
  explicit CTaskManager(bool async = false) : m_async(async) {}
  CTaskManager(const CTaskManager&) = delete;
  CTaskManager& operator=(const CTaskManager&) = delete;

  // The idle task at the front of the list, else a new one while the pool
  // holds fewer than five; null when full or when creation fails.
  void* GetTask();
  // Takes the task out of the pool; deletes it when asked, else puts it
  // back at the front as idle.
  void DeleteTask(void* task, bool deleteTask = true);

  size_t Size();

  static constexpr size_t kMaxTasks = 5;

 private:
  std::list<TaskEntry> m_tasks;
  std::mutex m_lock;
  bool m_async;
};

// The four pools of the default engine's model sets.
CTaskManager& InterTaskManager();
CTaskManager& UsbTaskManager();
CTaskManager& BtTaskManager();
CTaskManager& Point5TaskManager();

// "MicFx-YYYYMMDD-HHMMSSmmm-N" with the local time and the process-wide
// counter value N (taken and incremented atomically).
std::string MakeTaskKey();

}  // namespace micfx
