#include "QKTaskManager.h"

#include <mutex>

namespace spkfx {
namespace {

struct Source {
  std::mutex mu;
  QKTaskManager::Get get;
  QKTaskManager::Release release;
};
Source& TheSource() {
  static Source s;
  return s;
}

}  // namespace

void* QKTaskManager::GetQKTask(uint32_t channels, int sampleRate, bool async, const std::string& endpoint) {
  Source& s = TheSource();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.get ? s.get(channels, sampleRate, async, endpoint) : nullptr;
}

void QKTaskManager::ReleaseQKTask(void* task) {
  if (!task) return;
  Source& s = TheSource();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.release) s.release(task);
}

void QKTaskManager::SetSource(Get get, Release release) {
  Source& s = TheSource();
  std::lock_guard<std::mutex> lock(s.mu);
  s.get = std::move(get);
  s.release = std::move(release);
}

}  // namespace spkfx
