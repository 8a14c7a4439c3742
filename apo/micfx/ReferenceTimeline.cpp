#include "ReferenceTimeline.h"

#include <algorithm>
#include <cstring>

namespace micfx {

ReferenceTimeline::ReferenceTimeline(uint32_t channels)
    : m_channels(channels ? channels : 1), m_ring(new float[size_t(kFrames) * (channels ? channels : 1)]()) {}

void ReferenceTimeline::Put(uint64_t position, const float* samples, uint32_t frames) {
  // Up to the ring's end, then from its start.
  const uint32_t at = uint32_t(position % kFrames);
  const uint32_t first = std::min(frames, kFrames - at);
  float* ring = m_ring.get();
  const size_t ch = m_channels;
  if (samples) {
    std::memcpy(ring + at * ch, samples, first * ch * sizeof(float));
    std::memcpy(ring, samples + first * ch, (frames - first) * ch * sizeof(float));
  } else {
    std::memset(ring + at * ch, 0, first * ch * sizeof(float));
    std::memset(ring, 0, (frames - first) * ch * sizeof(float));
  }
}

ReferenceTimeline::WriteResult ReferenceTimeline::Write(const float* samples, uint32_t frames,
                                                        uint64_t position) {
  WriteResult r;
  if (frames == 0) return r;
  uint64_t end = m_end.load(std::memory_order_relaxed);
  if (!m_started) {
    m_started = true;
    end = position;
    m_first.store(position, std::memory_order_relaxed);
    m_end.store(end, std::memory_order_release);
  }
  // Frames already written (a packet behind the stream) are not written
  // again: the reader may be copying them.
  if (position < end) {
    const uint64_t behind = std::min<uint64_t>(end - position, frames);
    r.dropped += uint32_t(behind);
    samples += behind * m_channels;
    frames -= uint32_t(behind);
    position += behind;
    if (frames == 0) return r;
  }
  // Nothing may land a whole ring past where the reader reads.
  const uint64_t from = m_reading.load(std::memory_order_acquire)
                            ? m_readFrom.load(std::memory_order_acquire)
                            : m_first.load(std::memory_order_relaxed);
  const uint64_t limit = from + kFrames;
  // A gap (the render side stopped, or packets were lost) reads as silence;
  // only its last ring's worth is kept.
  if (position > end) {
    const uint64_t gapFrom = std::max(end, position > kFrames ? position - kFrames : 0);
    const uint64_t gapTo = std::min(position, limit);
    if (gapTo > gapFrom) {
      for (uint64_t p = gapFrom; p < gapTo;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(gapTo - p, kFrames));
        Put(p, nullptr, n);
        p += n;
      }
      r.padded = uint32_t(std::min<uint64_t>(position - end, UINT32_MAX));
      end = gapTo;
    }
    if (end < position) {
      // The reader is too far behind to keep the packet.
      r.dropped += frames;
      m_end.store(end, std::memory_order_release);
      return r;
    }
  }
  const uint32_t fit = uint32_t(std::min<uint64_t>(frames, limit > position ? limit - position : 0));
  if (fit) Put(position, samples, fit);
  r.written = fit;
  r.dropped += frames - fit;
  m_end.store(position + fit, std::memory_order_release);
  return r;
}

void ReferenceTimeline::Follow(uint64_t position) {
  m_readFrom.store(position, std::memory_order_release);
  m_reading.store(true, std::memory_order_release);
}

bool ReferenceTimeline::Read(uint64_t position, float* out, uint32_t frames) {
  frames = std::min(frames, kFrames);
  if (frames == 0) return true;
  // Announced before anything is looked at: from here on the writer keeps
  // a lap clear of it.
  m_readFrom.store(position, std::memory_order_release);
  m_reading.store(true, std::memory_order_release);
  const uint64_t end = m_end.load(std::memory_order_acquire);
  const size_t ch = m_channels;
  // Not written yet, written over already, or before the stream began (the
  // first position is published with the first end, so it is read only
  // after an end that covers the frames).
  if (position + frames > end || position + kFrames < end ||
      position < m_first.load(std::memory_order_relaxed)) {
    std::memset(out, 0, frames * ch * sizeof(float));
    return false;
  }
  const uint32_t at = uint32_t(position % kFrames);
  const uint32_t first = std::min(frames, kFrames - at);
  const float* ring = m_ring.get();
  std::memcpy(out, ring + at * ch, first * ch * sizeof(float));
  std::memcpy(out + first * ch, ring, (frames - first) * ch * sizeof(float));
  return true;
}

}  // namespace micfx
