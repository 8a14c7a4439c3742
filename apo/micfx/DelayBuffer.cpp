#include "DelayBuffer.h"

#include <cstring>

namespace micfx {

namespace {
// Copies n samples into a ring at pos, wrapping at its end.
void ring_write(float* ring, uint32_t capacity, uint32_t pos, const float* src, uint32_t n) {
  const uint32_t first = n < capacity - pos ? n : capacity - pos;
  std::memcpy(ring + pos, src, size_t(first) * sizeof(float));
  std::memcpy(ring, src + first, size_t(n - first) * sizeof(float));
}
void ring_read(const float* ring, uint32_t capacity, uint32_t pos, float* dst, uint32_t n) {
  const uint32_t first = n < capacity - pos ? n : capacity - pos;
  std::memcpy(dst, ring + pos, size_t(first) * sizeof(float));
  std::memcpy(dst + first, ring, size_t(n - first) * sizeof(float));
}
}  // namespace

CDelayBuffer::CDelayBuffer(uint32_t sampleRate, uint32_t channels, uint32_t capacityMs,
                           uint32_t delayMs) {
  const uint32_t s10 = (sampleRate / 100) * channels;
  m_capacity = (s10 * capacityMs) / 10;
  m_delay = (s10 * delayMs) / 10;
  // The ring holds a call's samples beyond the delay: with only `capacity`
  // samples, a delay near the capacity would have a call overwrite what it
  // is about to read (and the full capacity would delay nothing).
  m_ringSize = 2 * m_capacity;
  m_ring.reset(new float[m_ringSize ? m_ringSize : 1]());
  m_enabled = m_capacity >= m_delay && m_capacity > 0;
  m_readPos = 0;
  m_writePos = m_ringSize ? m_delay % m_ringSize : 0;
}

bool CDelayBuffer::Process(const float* in, float* out, uint32_t count) {
  if (!m_enabled || count > m_capacity) {
    // A disabled line is a plain copy; an oversized call is refused.
    if (in != out) std::memmove(out, in, size_t(count) * sizeof(float));
    return !m_enabled;
  }
  ring_write(m_ring.get(), m_ringSize, m_writePos, in, count);
  m_writePos = uint32_t((uint64_t(m_writePos) + count) % m_ringSize);
  ring_read(m_ring.get(), m_ringSize, m_readPos, out, count);
  m_readPos = uint32_t((uint64_t(m_readPos) + count) % m_ringSize);
  return true;
}

CDataAdapter::CDataAdapter(int32_t sampleRate, int32_t channels)
    : m_block(sampleRate > 0 && channels > 0 ? (sampleRate / 100) * channels : 0) {
  m_inCapacity = 2 * m_block;
  m_in.reset(new float[size_t(m_inCapacity > 0 ? m_inCapacity : 1)]);
  // Room for the largest first buffer: PutInput never takes more than the
  // input store holds.
  m_outStore = 2 * m_inCapacity;
  m_out.reset(new float[size_t(m_outStore > 0 ? m_outStore : 1)]());
}

void CDataAdapter::TakeBlock(float* to) {
  std::memcpy(to, m_in.get(), size_t(m_block) * sizeof(float));
  std::memmove(m_in.get(), m_in.get() + m_block, size_t(m_inFill - m_block) * sizeof(float));
  m_inFill -= m_block;
}

bool CDataAdapter::PutInput(float* buffer, int32_t& count) {
  const int32_t n = count;
  if (m_block <= 0 || n < m_block) return false;
  if (n > m_inCapacity - m_inFill) return false;  // would run past the input store
  if (m_outCapacity == 0) {
    // One APO buffer of silence in front of the first processed audio.
    m_outCapacity = 2 * n;
    m_outFill = n;
  }
  std::memcpy(m_in.get() + m_inFill, buffer, size_t(n) * sizeof(float));
  m_inFill += n;
  TakeBlock(buffer);
  count = m_block;
  if (m_inFill >= m_block) {
    TakeBlock(buffer + m_block);
    count = 2 * m_block;
  }
  return true;
}

bool CDataAdapter::PutOutput(const float* samples, int32_t count) {
  if (m_outCapacity == 0) return false;
  if (m_outFill > m_outCapacity) m_outFill = 0;
  if (count < 0 || count > m_outCapacity - m_outFill) return false;
  std::memcpy(m_out.get() + m_outFill, samples, size_t(count) * sizeof(float));
  m_outFill += count;
  return true;
}

bool CDataAdapter::GetOutput(float* buffer, int32_t count) {
  if (m_outCapacity == 0 || count < 0 || m_outFill < count) return false;
  std::memcpy(buffer, m_out.get(), size_t(count) * sizeof(float));
  std::memmove(m_out.get(), m_out.get() + count, size_t(m_outFill - count) * sizeof(float));
  m_outFill -= count;
  return true;
}

}  // namespace micfx
