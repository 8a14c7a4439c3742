/*
 * Keeps the queued samples in one flat array with the oldest at index 0. Enqueue appends at
 * m_count; Dequeue copies from the front and moves the remainder down, so nothing wraps around and
 * a read also costs a move of what is left. Counts are in samples, the logged sizes in frames.
 */
#include "BufferQueue.h"

#include <algorithm>
#include <cstring>

#include "LogPrint.h"

namespace micfx {

// m_channels is declared before m_store, so the allocation uses the corrected channel count.
BufferQueue::BufferQueue(int32_t channels)
    : m_channels(channels > 0 ? channels : 1),
      m_store(new float[size_t(m_channels) * kFrames]()) {}

bool BufferQueue::Enqueue(const float* samples, int32_t count) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Comparing with the free space avoids overflow in a sum. Two channels hold 3840 samples: with
  // 3000 queued, 840 more fit and 841 are refused whole.
  if (count < 0 || !samples || count > Capacity() - m_count) {
    LogPrint(m_name.c_str(), 9, 0, "BufferQueue is full");
    return false;
  }
  std::memcpy(m_store.get() + m_count, samples, size_t(count) * sizeof(float));
  m_count += count;
  LogPrint(m_name.c_str(), 9, 0, "enter queue rear index[%d]", m_count / m_channels);
  return true;
}

int32_t BufferQueue::Dequeue(float* out, int32_t count) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_count == 0) {
    LogPrint(m_name.c_str(), 9, 0, "BufferQueue is empty");
    return 0;
  }
  if (count <= 0 || !out) return 0;
  if (count > m_count) {
    LogPrint(m_name.c_str(), 9, 0, "QBuffer data size %d < request size %d", m_count / m_channels,
             count / m_channels);
    count = m_count;
  }
  std::memcpy(out, m_store.get(), size_t(count) * sizeof(float));
  // Source and target may overlap, which memmove allows and memcpy does not.
  std::memmove(m_store.get(), m_store.get() + count, size_t(m_count - count) * sizeof(float));
  m_count -= count;
  return count;
}

void BufferQueue::Clear() {
  m_count = 0;
  std::fill_n(m_store.get(), size_t(Capacity()), 0.0f);
}

}  // namespace micfx
