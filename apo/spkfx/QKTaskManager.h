// Where a downlink stream gets its pipeline task and gives it back. For
// each stream the selector picks the processing mode ("enable" for the
// first stream or with multi_instance, else "common"), the module and its
// parameter text from the configuration (Config.h), forms a key of all of
// that, takes a task from the pool (TaskManager.h) and gives it its
// pipeline; a task coming back under the same key keeps its pipeline, and a
// document built once is cached under its key. Process-wide; runs on the
// lock/unlock threads only.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace spkfx {

class QKTaskManager {
 public:
  using Get = std::function<void*(uint32_t channels, int sampleRate, bool async, const std::string& endpoint)>;
  using Release = std::function<void(void* task)>;

  // A task for the stream, or null (the stream passes through). Called
  // from LockForProcess only.
  static void* GetQKTask(uint32_t channels, int sampleRate, bool async, const std::string& endpoint);
  // Gives a task back; the caller does not use it again. Null is ignored.
  static void ReleaseQKTask(void* task);
  // Reads the configuration under the manager's mutex, so two streams
  // locking at once never write its values together.
  static void LoadConfig();

  // Tasks handed out and not yet given back.
  static int InUseCount();

  // Tests: a stand-in source of tasks used instead of the selection while
  // installed (empty functions: the selection again).
  static void SetSource(Get get, Release release);
  // Tests: empties the cache, the pool (tasks not deleted) and the count.
  static void ResetForTesting();
};

}  // namespace spkfx
