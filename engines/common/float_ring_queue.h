// Bounded FIFO of float samples between a speech task's caller and its
// processing. Storage is embedded (one slot always stays empty, so it holds
// at most kFloatRingSlots - 1 samples); no operation allocates.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qk::eng {

inline constexpr std::size_t kFloatRingSlots = 144001;
inline constexpr std::size_t kFloatRingMax = kFloatRingSlots - 1;

class FloatRingQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // Results of writeAudio (kFull: the bounded and the non-waiting writes).
  enum WriteResult : int { kFull = -1, kBadArgs = 0, kReleased = 1, kStopped = 2, kWritten = 3 };
  // Results of readAudio.
  enum ReadResult : int { kRead = 0, kLastRead = 1, kReadReleased = 2 };

  FloatRingQueue();
  FloatRingQueue(const FloatRingQueue&) = delete;
  FloatRingQueue& operator=(const FloatRingQueue&) = delete;

  void setName(const char* name);
  const std::string& name() const { return name_; }

  // Empties the queue and clears the stop flag.
  void cleanQueue();
  // Waits for room; see WriteResult. The thread that reads this queue
  // never waits for room only its own reads would make: kFull at once.
  int writeAudio(const float* src, std::size_t count);
  // writeAudio that waits for room until the deadline at most: kFull after
  // it (or at once for the reader's own thread). A stop flag set while it
  // waits ends the wait with kStopped.
  int writeAudioUntil(const float* src, std::size_t count, Clock::time_point deadline);
  // Writes only when the samples fit now: kWritten, or kBadArgs/kReleased/
  // kStopped as writeAudio, or kFull when there is no room.
  int tryWriteAudio(const float* src, std::size_t count);
  // Waits until count samples fit, the deadline passes, or the queue is
  // released or stopped; true when they fit. For a writer that must not
  // hold its own lock while it waits (it writes with tryWriteAudio). The
  // reader's own thread does not wait.
  bool waitForRoom(std::size_t count, Clock::time_point deadline);
  // Writers waiting for room now.
  int waitingWriters() const;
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
  int writeWaiting(const float* src, std::size_t count, const Clock::time_point* deadline);
  void noteReader() { reader_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  bool isReader() const { return reader_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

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
  int waitingWriters_ = 0;
  // The thread that read last: waiting for room would wait for itself. (An
  // id can come back with a new thread: that one then does not wait.)
  std::atomic<std::thread::id> reader_{};
  std::string name_;
  float storage_[kFloatRingSlots] = {};
};

}  // namespace qk::eng
