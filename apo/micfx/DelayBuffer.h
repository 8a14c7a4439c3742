// A fixed delay line for an interleaved float stream (the echo reference)
// and the adapter that re-blocks APO buffers into whole 10 ms blocks.
#pragma once
#include <cstdint>
#include <memory>

namespace micfx {

class CDelayBuffer {
 public:
  // Milliseconds are taken in tens: (rate / 100 x channels) samples each.
  CDelayBuffer(uint32_t sampleRate, uint32_t channels, uint32_t capacityMs, uint32_t delayMs);
  CDelayBuffer(const CDelayBuffer&) = delete;
  CDelayBuffer& operator=(const CDelayBuffer&) = delete;

  // Writes count samples of in, delayed, to out (in == out allowed). A call
  // of more than the capacity is refused: out gets in unchanged, false.
  // A line belongs to the one thread that runs its stream's step (it takes
  // no lock: a real-time step never waits on another thread).
  bool Process(const float* in, float* out, uint32_t count);

  uint32_t Capacity() const { return m_capacity; }
  uint32_t Delay() const { return m_delay; }
  bool Enabled() const { return m_enabled; }

 private:
  std::unique_ptr<float[]> m_ring;
  uint32_t m_capacity;  // the longest delay and the largest call
  uint32_t m_ringSize;  // twice the capacity: a whole call beyond the delay
  uint32_t m_delay;
  uint32_t m_readPos = 0;
  uint32_t m_writePos = 0;
  bool m_enabled;
};

class CDataAdapter {
 public:
  // Both stores are made here, off the real-time thread.
  CDataAdapter(int32_t sampleRate, int32_t channels);
  CDataAdapter(const CDataAdapter&) = delete;
  CDataAdapter& operator=(const CDataAdapter&) = delete;

  // Appends count samples and moves one whole block (two when two are held)
  // to the front of buffer, which must hold 2 x block; count becomes the
  // samples moved. False (nothing changed) below one block, or when the
  // samples would overfill the input store.
  bool PutInput(float* buffer, int32_t& count);
  // Appends processed samples; false before the first PutInput or when they
  // would overfill the output store.
  bool PutOutput(const float* samples, int32_t count);
  // Takes count samples from the front; false while fewer are held.
  bool GetOutput(float* buffer, int32_t count);

  int32_t Block() const { return m_block; }
  int32_t InputFill() const { return m_inFill; }
  int32_t OutputFill() const { return m_outFill; }
  bool HasOutputStore() const { return m_outCapacity > 0; }

 private:
  void TakeBlock(float* to);

  std::unique_ptr<float[]> m_in;
  std::unique_ptr<float[]> m_out;
  int32_t m_inFill = 0;
  int32_t m_outFill = 0;
  int32_t m_inCapacity;
  int32_t m_outCapacity = 0;  // 0 until the first PutInput
  int32_t m_outStore = 0;     // samples allocated
  int32_t m_block;
};

}  // namespace micfx
