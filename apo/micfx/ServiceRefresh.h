// The service refresh of the default engine, off the real-time thread: the
// audio thread hands a small query to a worker of the engine, which makes
// the service's requests (they build texts and may block for the binding's
// time-out) and leaves the answer in a slot the audio thread reads on a
// later buffer. The slot belongs to one side at a time, passed by one
// atomic state, so neither side locks and the audio thread never allocates.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "EngineServices.h"

namespace micfx {

// What a refresh takes from the engine's state when it is asked for.
struct ServiceQuery {
  uint32_t noiseLevel = 0;    // sent when not 0
  bool master = false;        // "MASTER", or every instance its own master
  int32_t cameraStatus = 0;
  bool aecBefore = false;     // the current state's aec_status
  int32_t voiceEnable = 0;    // kept when the request fails
  float hingeAngle = 0.0f;    // sent as the default of the hinge request
  uint32_t generation = 0;    // answers of an older generation are dropped
};

// The service's answer, mapped to the engine's own mode.
struct ServiceAnswer {
  int32_t result = -1;  // of GetAlgParams; nothing else is set below 0
  uint32_t generation = 0;
  bool wfcActivate = false;
  AlgParams state;      // the whole state for a master, else only its mode
  bool wholeState = false;
  bool voiceAsked = false;
  int32_t voiceEnable = 0;
  bool hingeAsked = false;
  int32_t hingeAngle = 0;
  int32_t hingeAccuracy = 4;
  bool drcAsked = false;
  int32_t drcSwitch = 1;
};

class ServiceRefreshWorker {
 public:
  using Ask = std::function<void(const ServiceQuery&, ServiceAnswer&)>;

  ServiceRefreshWorker() = default;
  ~ServiceRefreshWorker() { Stop(); }
  ServiceRefreshWorker(const ServiceRefreshWorker&) = delete;
  ServiceRefreshWorker& operator=(const ServiceRefreshWorker&) = delete;

  // Starts the thread; false when none can be started.
  bool Start(Ask ask);
  // Ends the thread after its current request; an answer not yet taken is
  // dropped. The worker can be started again.
  void Stop();
  bool Running() const { return m_thread.joinable(); }

  // Real-time side. Hands the query over; false (nothing asked) without a
  // thread or while an earlier query is still unanswered or untaken.
  bool Request(const ServiceQuery& query);
  // The waiting answer, or null. It stays the caller's until Taken().
  const ServiceAnswer* Answer() const;
  void Taken();

  // Waits, on another thread than the audio thread, until no query is
  // being asked; false when the time ran out.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  enum : int { kIdle, kAsked, kAnswered, kStopping };
  void Loop();

  std::atomic<int> m_state{kIdle};
  ServiceQuery m_query;    // the audio thread's while kIdle, the worker's while kAsked
  ServiceAnswer m_answer;  // the worker's while kAsked, the audio thread's while kAnswered
  Ask m_ask;
  std::thread m_thread;
};

}  // namespace micfx
