/*
 * Runs a caller's function on a worker thread, one query at a time. m_state says who may touch the
 * slots: Request fills the query and enters kAsked, Loop fills the answer and enters kAnswered,
 * and Taken goes back to kIdle, which the next Request needs.
 */
#include "ServiceRefresh.h"

#include <system_error>

namespace micfx {

bool ServiceRefreshWorker::Start(Ask ask) {
  Stop();
  m_ask = std::move(ask);
  m_state.store(kIdle, std::memory_order_release);
  try {
    m_thread = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ServiceRefreshWorker::Stop() {
  if (!m_thread.joinable()) return;
  m_state.store(kStopping, std::memory_order_release);
  m_state.notify_all();
  m_thread.join();
  // Only after the join: set earlier, the worker could miss kStopping and wait on kIdle for good.
  m_state.store(kIdle, std::memory_order_release);
}

void ServiceRefreshWorker::Loop() {
  for (;;) {
    const int state = m_state.load(std::memory_order_acquire);
    if (state == kStopping) return;
    if (state != kAsked) {
      m_state.wait(state, std::memory_order_acquire);
      continue;
    }
    const ServiceQuery query = m_query;
    m_answer = ServiceAnswer{};
    m_ask(query, m_answer);
    int asked = kAsked;
    // A stop meanwhile keeps its state: the answer is dropped.
    m_state.compare_exchange_strong(asked, kAnswered, std::memory_order_acq_rel);
    m_state.notify_all();
  }
}

bool ServiceRefreshWorker::Request(const ServiceQuery& query) {
  if (!m_thread.joinable() || m_state.load(std::memory_order_acquire) != kIdle) return false;
  m_query = query;
  // The release store comes after the copy, so a worker that sees kAsked sees the whole query.
  m_state.store(kAsked, std::memory_order_release);
  m_state.notify_one();
  return true;
}

const ServiceAnswer* ServiceRefreshWorker::Answer() const {
  return m_state.load(std::memory_order_acquire) == kAnswered ? &m_answer : nullptr;
}

void ServiceRefreshWorker::Taken() {
  int answered = kAnswered;
  m_state.compare_exchange_strong(answered, kIdle, std::memory_order_acq_rel);
}

bool ServiceRefreshWorker::WaitIdle(std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Polls every 200 microseconds; an answer not yet taken ends the wait too, as does a stop.
  while (m_state.load(std::memory_order_acquire) == kAsked) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace micfx
