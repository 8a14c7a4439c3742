// A bounded first-in-first-out store of interleaved float samples between
// the real-time thread, the echo-reference path and capture threads.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace micfx {

class BufferQueue {
 public:
  // Frames each queue holds: 40 ms at 48 kHz.
  static constexpr int32_t kFrames = 1920;

  explicit BufferQueue(int32_t channels = 2);
  BufferQueue(const BufferQueue&) = delete;
  BufferQueue& operator=(const BufferQueue&) = delete;

  void SetName(std::string name) { m_name = std::move(name); }
  // Appends all count samples, or none when they would not fit.
  bool Enqueue(const float* samples, int32_t count);
  // Copies up to count samples out; the number copied. A short read empties
  // the queue and leaves the rest of out unwritten.
  int32_t Dequeue(float* out, int32_t count);
  int32_t Size() const { return m_count; }
  int32_t Capacity() const { return m_channels * kFrames; }
  // Empties and zeroes the store; only while no other thread uses the queue.
  void Clear();

 private:
  int32_t m_count = 0;
  int32_t m_channels;
  std::unique_ptr<float[]> m_store;
  std::string m_name;
  std::mutex m_lock;
};

}  // namespace micfx
