// The downlink's process-wide pool of qorvak_voxpipe tasks: a task a stream
// gives back stays, free, for the next stream, and is deleted once it has
// been free for longer than the idle time at some later request. At most 8
// tasks, busy and free together. Runs on the lock/unlock threads only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

namespace spkfx {

class CTaskManager {
 public:
  static constexpr size_t kCapacity = 8;
  static constexpr uint32_t kIdleMs = 30000;

  // Milliseconds of a monotonic tick; the pool stamps and ages its tasks
  // with it.
  using Tick = std::function<uint64_t()>;

  CTaskManager() = default;
  CTaskManager(const CTaskManager&) = delete;
  CTaskManager& operator=(const CTaskManager&) = delete;

  // A free task last set up under key, else any free task made with the
  // same async flag (its key emptied), else a new one while there is room;
  // null when the pool is full or creation fails. *sameKey (optional) says
  // whether the first case applied.
  void* GetQKTask(const std::string& key, bool async, bool* sameKey = nullptr);
  // Marks the task free; a task not in the pool is ignored.
  void ReleaseTask(void* task);
  // The key of the pipeline the task now runs.
  void SetTaskKey(void* task, const std::string& key);
  // Deletes tasks free for strictly longer than idleMs.
  void CleanupIdleTasks(uint32_t idleMs);

  size_t Size();
  void SetTickForTesting(Tick tick);
  // Forgets every entry without deleting its task (tests).
  void ClearForTesting();

 private:
  struct Entry {
    void* task = nullptr;
    bool free = false;
    bool async = false;  // the flag the task was made with
    std::string key;
    uint64_t lastUsed = 0;
  };
  uint64_t Now();

  std::mutex m_mu;
  std::list<Entry> m_entries;
  Tick m_tick;
};

// The library's one pool.
CTaskManager& DownlinkTaskPool();

}  // namespace spkfx
