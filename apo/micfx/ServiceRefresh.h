// Service requests of the engines, off the real-time thread: the audio
// thread hands a small fixed-size query to a worker, which makes the
// service's requests (they build texts and may block for the binding's
// time-out) and leaves the answer in a slot the audio thread reads on a
// later buffer. The slots belong to one side at a time, passed by one
// atomic state, so neither side locks and the audio thread never allocates.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "EngineServices.h"
#include "platform/audio_clock.h"

namespace micfx {

template <class Query, class Reply>
class ServiceWorker {
 public:
  using Ask = std::function<void(const Query&, Reply&)>;

  ServiceWorker() = default;
  ~ServiceWorker() { Stop(); }
  ServiceWorker(const ServiceWorker&) = delete;
  ServiceWorker& operator=(const ServiceWorker&) = delete;

  // Starts the thread; false when none can be started. A worker whose
  // answers nobody reads (reports) frees its slot itself after each request.
  bool Start(Ask ask, bool keepAnswers = true) {
    Stop();
    m_ask = std::move(ask);
    m_keepAnswers = keepAnswers;
    m_state.store(kIdle, std::memory_order_release);
    try {
      m_thread = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  // Ends the thread after its current request; an answer not yet taken is
  // dropped. The worker can be started again.
  void Stop() {
    if (!m_thread.joinable()) return;
    m_state.store(kStopping, std::memory_order_release);
    m_state.notify_all();
    m_thread.join();
    m_state.store(kIdle, std::memory_order_release);
    NotifyIdle();
  }
  bool Running() const { return m_thread.joinable(); }

  // Real-time side. Hands the query over; false (nothing asked) without a
  // thread or while an earlier query is still unanswered or untaken.
  bool Request(const Query& query) {
    if (!m_thread.joinable() || m_state.load(std::memory_order_acquire) != kIdle) return false;
    m_query = query;
    m_state.store(kAsked, std::memory_order_release);
    m_state.notify_one();
    // On the virtual audio clock buffers come far faster than the service
    // answers, so "a later buffer" would be whenever the worker got the
    // processor: the output would depend on the machine's load. There is no
    // period to keep, so the answer is awaited and the next buffer takes
    // it, as a prompt service gives it in real time. The bound is above
    // the binding's time-out.
    if (platform::audio_clock::fast()) WaitIdle(kFastAnswerWait);
    return true;
  }
  // The waiting answer, or null. It stays the caller's until Taken().
  const Reply* Answer() const {
    return m_state.load(std::memory_order_acquire) == kAnswered ? &m_answer : nullptr;
  }
  void Taken() {
    int answered = kAnswered;
    m_state.compare_exchange_strong(answered, kIdle, std::memory_order_acq_rel);
  }

  // Waits, on another thread than the audio thread (or on it on the
  // virtual clock), until no query is
  // being asked; false when the time ran out.
  bool WaitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_idleMu);
    return m_idle.wait_for(lock, timeout,
                           [this] { return m_state.load(std::memory_order_acquire) != kAsked; });
  }

 private:
  enum : int { kIdle, kAsked, kAnswered, kStopping };
  static constexpr std::chrono::milliseconds kFastAnswerWait{5000};

  void Loop() {
    for (;;) {
      const int state = m_state.load(std::memory_order_acquire);
      if (state == kStopping) return;
      if (state != kAsked) {
        m_state.wait(state, std::memory_order_acquire);
        continue;
      }
      const Query query = m_query;
      m_answer = Reply{};
      m_ask(query, m_answer);
      int asked = kAsked;
      // A stop meanwhile keeps its state: the answer is dropped.
      m_state.compare_exchange_strong(asked, m_keepAnswers ? kAnswered : kIdle,
                                      std::memory_order_acq_rel);
      m_state.notify_all();
      NotifyIdle();
    }
  }

  // Wakes WaitIdle after the state left kAsked; never called on the audio
  // thread (it only ever enters kAsked). Taking the lock between the change
  // and the notice keeps a waiter that has just looked from missing it.
  void NotifyIdle() const {
    { std::lock_guard<std::mutex> lock(m_idleMu); }
    m_idle.notify_all();
  }

  std::atomic<int> m_state{kIdle};
  Query m_query;    // the audio thread's while kIdle, the worker's while kAsked
  Reply m_answer;  // the worker's while kAsked, the audio thread's while kAnswered
  Ask m_ask;
  bool m_keepAnswers = true;
  std::thread m_thread;
  mutable std::mutex m_idleMu;  // only for WaitIdle's sleep
  mutable std::condition_variable m_idle;
};

// The audio thread's side of requests made while the worker is still busy
// with an earlier one: they are merged into the waiting query (a later
// value replaces an earlier one: the latest wins), which goes at the next
// Flush that finds the worker free.
template <class Query>
class PendingQuery {
 public:
  // The waiting query, for merging into; marks it as waiting.
  Query& Edit() {
    m_waiting = true;
    return m_query;
  }
  template <class Worker>
  void Flush(Worker& worker) {
    if (m_waiting && worker.Request(m_query)) Clear();
  }
  void Clear() {
    m_query = Query{};
    m_waiting = false;
  }
  bool Waiting() const { return m_waiting; }

 private:
  Query m_query{};
  bool m_waiting = false;
};

// Reports nobody waits an answer for, through a worker of their own.
template <class Query>
class LatestReport {
 public:
  struct None {};
  using Worker = ServiceWorker<Query, None>;

  bool Start(typename Worker::Ask ask) { return m_worker.Start(std::move(ask), false); }
  void Stop() {
    m_worker.Stop();
    m_pending.Clear();
  }
  bool Running() const { return m_worker.Running(); }
  // Real-time side: the report goes now, or once the worker is free unless
  // a later one replaces it.
  void Post(const Query& query) {
    m_pending.Edit() = query;
    m_pending.Flush(m_worker);
  }
  void Flush() { m_pending.Flush(m_worker); }
  bool Waiting() const { return m_pending.Waiting(); }
  bool WaitIdle(std::chrono::milliseconds timeout) const { return m_worker.WaitIdle(timeout); }

 private:
  Worker m_worker;
  PendingQuery<Query> m_pending;
};

// What the default engine's refresh takes from the engine's state when it
// is asked for.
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

using ServiceRefreshWorker = ServiceWorker<ServiceQuery, ServiceAnswer>;

}  // namespace micfx
