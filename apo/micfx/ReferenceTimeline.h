// The echo reference laid out by the audio clock: the loopback capture
// thread writes each packet at the frame position its time stamp gives, and
// the real-time thread reads the frames that play while a microphone block
// was recorded. Which thread runs first, and how many packets one drain
// takes, then no longer changes the reference the canceller gets.
//
// One writer at a time (the capture thread, or the real-time thread taking
// a late packet itself, one after the other under the capture's lock) and
// one reader (the real-time thread); no lock of its own, no allocation
// after construction. Positions are frames of the audio
// clock at the reference's rate and only move forward.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

namespace micfx {

class ReferenceTimeline {
 public:
  // Frames held: 100 ms at 48 kHz, many periods beyond what a reader a
  // block behind its writer needs.
  static constexpr uint32_t kFrames = 4800;

  explicit ReferenceTimeline(uint32_t channels = 2);
  ReferenceTimeline(const ReferenceTimeline&) = delete;
  ReferenceTimeline& operator=(const ReferenceTimeline&) = delete;

  // What one write did to the stream, in frames.
  struct WriteResult {
    uint32_t written = 0;
    uint32_t padded = 0;   // a gap before the packet, filled with silence
    uint32_t dropped = 0;  // behind what was written already, or beyond
                           // what the reader's position leaves room for
  };
  // Writer: `frames` interleaved frames whose first plays at `position`.
  WriteResult Write(const float* samples, uint32_t frames, uint64_t position);

  // Reader: the frames [position, position + frames) into out; false, with
  // out silent, when any of them was not written yet or is gone already.
  // frames must not exceed kFrames.
  bool Read(uint64_t position, float* out, uint32_t frames);
  // Reader: where it would read now, while it takes nothing (a bypassed
  // block), so that the writer keeps the stream's latest frames.
  void Follow(uint64_t position);

  // Writer side: where the next frame goes (0 before the first write).
  uint64_t WrittenEnd() const { return m_end.load(std::memory_order_acquire); }

 private:
  void Put(uint64_t position, const float* samples, uint32_t frames);

  const uint32_t m_channels;
  std::unique_ptr<float[]> m_ring;
  // Frames before m_end are written, the last kFrames of them still held.
  // m_end is published after the samples it covers.
  std::atomic<uint64_t> m_end{0};
  // Writer only: whether anything was written yet.
  bool m_started = false;
  // The first position written; set once, before the first end.
  std::atomic<uint64_t> m_first{0};
  // The position the reader reads from last (or the writer's first while it
  // has not read): the writer never writes a lap past it, so the frames a
  // read copies are never rewritten under it.
  std::atomic<uint64_t> m_readFrom{0};
  std::atomic<bool> m_reading{false};
};

}  // namespace micfx
