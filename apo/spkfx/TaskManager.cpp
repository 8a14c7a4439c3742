/*
 * Lends qorvak_voxpipe tasks to streams and takes them back, with one mutex over the entry list
 * and the tick. A request first drops aged free tasks, then looks for a free task with its key,
 * then for a free one with its flag, and only then creates one. SetTaskKey records which pipeline
 * a borrowed task runs. ReleaseTask leaves that key on the freed entry, which is what lets a later
 * request with the same key find it.
 */
#include "TaskManager.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "DownlinkLog.h"
#include "VoxpipeApi.h"
#include "platform/clock.h"

namespace spkfx {
namespace {

constexpr const char* kPoolSource = "TaskManager.cpp";

using Clock = std::chrono::steady_clock;
double MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Keeps keys made in the same millisecond apart: the first ends in -0, the next in -1.
std::atomic<unsigned long long> g_keyCounter{0};

// "SpkFx-YYYYMMDD-HHMMSSmmm-N": names the task inside the task engine.
std::string MakeEngineKey() {
  const platform::LocalTime t = platform::local_now();
  const unsigned long long n = g_keyCounter.fetch_add(1);
  char key[256];
  std::snprintf(key, sizeof key, "SpkFx-%04d%02d%02d-%02d%02d%02d%03d-%llu", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.millisecond, n);
  return key;
}

}  // namespace

// Reads m_tick, so the caller must hold m_mu, as the four callers in this file do.
uint64_t CTaskManager::Now() {
  if (m_tick) return m_tick();
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

void CTaskManager::SetTickForTesting(Tick tick) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_tick = std::move(tick);
}

void* CTaskManager::GetQKTask(const std::string& key, bool async, bool* sameKey) {
  if (sameKey) *sameKey = false;
  const Clock::time_point t0 = Clock::now();
  // Comes before the lock below because it takes m_mu itself, and a std::mutex must not be locked
  // twice by one thread. It also makes room ahead of the capacity check, but an aged task goes
  // even if its key would have matched.
  CleanupIdleTasks(kIdleMs);
  const Clock::time_point t1 = Clock::now();
  std::unique_lock<std::mutex> lock(m_mu);
  const Clock::time_point t2 = Clock::now();
  const uint64_t now = Now();
  void* task = nullptr;
  bool same = false;
  const char* path = "same_key";
  for (Entry& e : m_entries) {
    if (e.task && e.free && e.key == key) {
      e.free = false;
      e.lastUsed = now;
      task = e.task;
      same = true;
      break;
    }
  }
  const Clock::time_point t3 = Clock::now();
  if (!task) {
    // A task made with the other flag would refuse the calls of this
    // stream's path: only free tasks of the same flag are taken.
    for (Entry& e : m_entries) {
      if (e.task && e.free && e.async == async) {
        e.free = false;
        e.lastUsed = now;
        // The old key no longer tells what the task will run. Left in place, it could give a later
        // request for that key the wrong pipeline.
        e.key.clear();
        task = e.task;
        path = "any_free";
        break;
      }
    }
  }
  // A same-key hit skips the second scan, so any_scan is logged as 0.
  const Clock::time_point t4 = task && same ? t3 : Clock::now();
  if (!task) {
    // Busy and free entries both count: with 8 entries and no match the caller gets null, even if
    // a free task of the other flag is among them.
    if (m_entries.size() >= kCapacity) {
      path = "pool_full";
    } else {
      const std::string engineKey = MakeEngineKey();
      const VoxpipeApi& vp = Voxpipe();
      // The pointer is null until the table is bound; task then stays null and the path reads
      // new_failed. Creation runs under m_mu, so other requests wait for it.
      if (vp.new_qktask) task = vp.new_qktask(engineKey.c_str(), async ? 1 : 0);
      DownlinkLog(kPoolSource, __LINE__, 0, false,
                  "CTaskManager, [qorvak_new_qktask]ThreadID = [%d] key = %s, isAsyc = %d ", platform::thread_id(),
                  engineKey.c_str(), async ? 1 : 0);
      if (task) m_entries.push_back({task, false, async, {}, now});
      path = task ? "new_task" : "new_failed";
    }
  }
  const int poolSize = int(m_entries.size());
  const Clock::time_point t5 = Clock::now();
  lock.unlock();
  if (sameKey) *sameKey = same;
  DownlinkLog(kPoolSource, __LINE__, 0, false,
              "CTaskManager::GetQKTask split cleanup=%f ms, lock_wait=%f ms, same_scan=%f ms, any_scan=%f ms, "
              "tail=%f ms, total=%f ms, path=%s, pool=%d, same=%d",
              MsBetween(t0, t1), MsBetween(t1, t2), MsBetween(t2, t3), MsBetween(t3, t4), MsBetween(t4, t5),
              MsBetween(t0, t5), path, poolSize, same ? 1 : 0);
  return task;
}

void CTaskManager::ReleaseTask(void* task) {
  std::lock_guard<std::mutex> lock(m_mu);
  for (Entry& e : m_entries)
    if (e.task == task) {
      e.free = true;
      e.lastUsed = Now();
      return;
    }
}

void CTaskManager::SetTaskKey(void* task, const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mu);
  for (Entry& e : m_entries)
    if (e.task == task) {
      e.key = key;
      e.lastUsed = Now();
      return;
    }
}

void CTaskManager::CleanupIdleTasks(uint32_t idleMs) {
  const Clock::time_point t0 = Clock::now();
  // Aged entries leave the list under the lock, so no request can pick them. Their tasks are
  // deleted after it is released, so a slow deletion does not hold up the pool.
  std::vector<void*> idle;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    // Read under the lock, so with a monotonic tick no stamp is later and the unsigned difference
    // below cannot wrap. With idleMs 30000, a task freed at 1000 stays at 31000 and goes at 31001.
    const uint64_t now = Now();
    for (auto it = m_entries.begin(); it != m_entries.end();) {
      if (!it->task) {
        it = m_entries.erase(it);
      } else if (it->free && now - it->lastUsed > idleMs) {
        idle.push_back(it->task);
        it = m_entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  const Clock::time_point t1 = Clock::now();
  const VoxpipeApi& vp = Voxpipe();
  for (void* task : idle) {
    DownlinkLog(kPoolSource, __LINE__, 0, false, "CTaskManager, cleanup idle qktask  ThreadID = [%d]",
                platform::thread_id());
    if (vp.delete_qktask) vp.delete_qktask(&task);
  }
  if (idle.empty()) return;
  const Clock::time_point t2 = Clock::now();
  DownlinkLog(kPoolSource, __LINE__, 0, false,
              "CTaskManager::CleanupIdleTasks deleted=%d, collect=%f ms, delete=%f ms, total=%f ms", int(idle.size()),
              MsBetween(t0, t1), MsBetween(t1, t2), MsBetween(t0, t2));
}

size_t CTaskManager::Size() {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_entries.size();
}

void CTaskManager::ClearForTesting() {
  std::lock_guard<std::mutex> lock(m_mu);
  m_entries.clear();
}

CTaskManager& DownlinkTaskPool() {
  static CTaskManager pool;
  return pool;
}

}  // namespace spkfx
