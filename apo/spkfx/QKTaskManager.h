// Where a downlink stream gets its pipeline task and gives it back. The
// process-wide pool that chooses the pipeline comes later; until then the
// tasks come from a source that whoever sets up the process installs (the
// tests), and without one no stream gets a task and every stream passes
// through.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace spkfx {

class QKTaskManager {
 public:
  using Get = std::function<void*(uint32_t channels, int sampleRate, bool async, const std::string& endpoint)>;
  using Release = std::function<void(void* task)>;

  // A task for the stream, or null. Called from LockForProcess only.
  static void* GetQKTask(uint32_t channels, int sampleRate, bool async, const std::string& endpoint);
  // Gives a task back; the caller does not use it again.
  static void ReleaseQKTask(void* task);

  // Installs the source (empty functions: none).
  static void SetSource(Get get, Release release);
};

}  // namespace spkfx
