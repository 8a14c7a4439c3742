// Bounded FIFO of float samples between a speech task's caller and its
// processing. Storage is embedded (one slot always stays empty, so it holds
// at most kFloatRingSlots - 1 samples); no operation allocates.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace qk::eng {

inline constexpr std::size_t kFloatRingSlots = 144001;
inline constexpr std::size_t kFloatRingMax = kFloatRingSlots - 1;

class FloatRingQueue {
 public:
  // Results of writeAudio.
  enum WriteResult : int { kBadArgs = 0, kReleased = 1, kStopped = 2, kWritten = 3 };
  // Results of readAudio.
  enum ReadResult : int { kRead = 0, kLastRead = 1, kReadReleased = 2 };

  FloatRingQueue();
  FloatRingQueue(const FloatRingQueue&) = delete;
  FloatRingQueue& operator=(const FloatRingQueue&) = delete;

  void setName(const char* name);
  const std::string& name() const { return name_; }

  // Empties the queue and clears the stop flag.
  void cleanQueue();
  // Waits for room; see WriteResult.
  int writeAudio(const float* src, std::size_t count);
  // Writes only when the samples fit now: kWritten, or kBadArgs/kReleased/
  // kStopped as writeAudio, or -1 when there is no room.
  int tryWriteAudio(const float* src, std::size_t count);
  // Takes up to *len samples without waiting; *len becomes what was taken.
  // True when the stream has ended (stop flag set and everything taken).
  bool readAvailable(float* dst, std::size_t* len);
  // Waits for *len samples, or the end of the stream; see ReadResult.
  int readAudio(float* dst, std::size_t* len);
  void stopWrite();
  void release();
  // Makes a waiting (or the next) readAudio return kRead with nothing
  // taken, so its reader can look at its read size again.
  void wakeReader();

  std::size_t available() const;

 private:
  std::size_t availableLocked() const { return (kFloatRingSlots + write_ - read_) % kFloatRingSlots; }
  std::size_t freeLocked() const { return kFloatRingSlots - availableLocked() - 1; }
  void copyIn(const float* src, std::size_t count);
  void copyOut(float* dst, std::size_t count);
  bool refuseWrite(const float* src, std::size_t count, int* result) const;

  mutable std::mutex lock_;
  std::condition_variable dataAvailable_;
  std::condition_variable spaceAvailable_;
  std::uint64_t read_ = 0;
  std::uint64_t write_ = 0;
  // Read once without the lock for the quick refusals at the top of the
  // write and the blocking read, so they are atomic.
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  bool woken_ = false;
  std::string name_;
  float storage_[kFloatRingSlots] = {};
};

}  // namespace qk::eng
