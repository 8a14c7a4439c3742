/*
 * Passes on what pipeline modules report through one callback. A mouth state goes straight to the
 * service client and a noise level into an atomic, while new embeddings and loudspeaker reports
 * are queued in one process-wide state under a mutex. The queue is collected by polling, and a
 * poll that finds the mutex taken gives up instead of waiting.
 */
#include "EngineHooks.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "EngineServices.h"
#include "LogPrint.h"

namespace micfx {

namespace {
struct Shared {
  std::mutex lock;  // guards the list and the buffer, held only for a copy
  float embedding[kSpkEmbeddingFloats] = {};
  int32_t events[kMaxHookEvents] = {};
  size_t eventCount = 0;
  std::atomic<uint32_t> noiseLevel{0};
};
Shared& shared() {
  static Shared s;
  return s;
}

constexpr const char* kVisualAudioPath = "SOFTWARE\\WOW6432Node\\QorvakStatus\\VisualAudio";
}  // namespace

float* SpkEmbeddingBuffer() { return shared().embedding; }

uint32_t EnvNoiseLevel() { return shared().noiseLevel.load(std::memory_order_relaxed); }

int32_t Apo_Callback_Func(int32_t notifyType, int32_t algoMode, uint64_t value) {
  LogPrint("CALLBACK_LOG", 7, 0, "Apo_Callback_Func Invoke: notify_type = %d, algo_mode = %d",
           notifyType, algoMode);
  Shared& s = shared();
  if (notifyType == 0) {
    if (algoMode == 27) {
      LogPrint("CALLBACK_LOG", 7, 0, "mouth state: %ud", uint32_t(value));
      // Sent without s.lock held: the request may block up to its time-out, and drains would fail
      // for as long as the lock was kept.
      if (auto client = GetServiceClient())
        client->SetRegInfo(kVisualAudioPath, "mouth_state", uint32_t(value));
    } else if (algoMode == 30) {
      // The module owns the 512 floats at value; a null address is not read.
      if (value == 0) return 0;
      const float* from = reinterpret_cast<const float*>(static_cast<uintptr_t>(value));
      std::lock_guard<std::mutex> lock(s.lock);
      std::memcpy(s.embedding, from, kSpkEmbeddingSent * sizeof(float));
      if (s.eventCount < kMaxHookEvents)
        s.events[s.eventCount++] = kEventNewEmbedding;
      else
        LogPrint("CALLBACK_LOG", 4, 0, "event list is full, new embedding dropped");
    }
  } else if (notifyType == 1) {
    if (algoMode == 1) {
      s.noiseLevel.store(uint32_t(value), std::memory_order_relaxed);
    } else {
      std::lock_guard<std::mutex> lock(s.lock);
      const bool queued = std::find(s.events, s.events + s.eventCount, kEventLoudSpeaker) !=
                          s.events + s.eventCount;
      // Held at most once between drains: with events {0, 1} queued, another report finds the 1
      // and the count stays 2. New embeddings are not merged this way.
      if (!queued && s.eventCount < kMaxHookEvents) s.events[s.eventCount++] = kEventLoudSpeaker;
    }
  }
  return 0;
}

// The caller's events must have room for kMaxHookEvents entries and embedding for
// kSpkEmbeddingSent floats, as neither size is passed in.
bool TryDrainHookEvents(int32_t* events, size_t& count, float* embedding) {
  Shared& s = shared();
  std::unique_lock<std::mutex> lock(s.lock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  count = s.eventCount;
  std::copy(s.events, s.events + s.eventCount, events);
  // One copy serves all queued events: two embeddings since the last drain give two events but
  // only the floats last written.
  if (count) std::memcpy(embedding, s.embedding, kSpkEmbeddingSent * sizeof(float));
  s.eventCount = 0;
  return true;
}

void WriteSpkEmbedding(const float* values, size_t count) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.lock);
  std::memcpy(s.embedding, values, std::min(count, kSpkEmbeddingFloats) * sizeof(float));
}

void ClearSpkEmbeddingHead() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.lock);
  s.embedding[0] = 0.0f;
}

void ResetHookState() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.lock);
  s.eventCount = 0;
  s.noiseLevel.store(0);
}

}  // namespace micfx
