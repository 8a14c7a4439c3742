// Bounded byte ring shared by one writing and one reading thread. A writer
// may wait for space and a reader for data; release() wakes every waiter
// for good (the owning task is going away).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class QKByteQueue {
 public:
  // Results of writeAudio/readAudio.
  static constexpr int kBadArgs = 0;
  static constexpr int kReleased = 1;
  static constexpr int kDone = 3;

  explicit QKByteQueue(size_t length);
  QKByteQueue(const QKByteQueue&) = delete;
  QKByteQueue& operator=(const QKByteQueue&) = delete;

  void setName(const std::string& name) { mName = name; }
  const std::string& name() const { return mName; }

  // Queued and free bytes; read without the lock (a snapshot).
  size_t availableLength() const;
  size_t reserveSize() const;
  size_t capacity() const { return mCapacity; }

  // Waits for space; 3 when written, 1 when released, 0 on bad arguments.
  int writeAudio(const void* src, size_t len);
  // Never waits: when the free space is short, the oldest queued bytes are
  // dropped (in whole multiples of align) to make room. A write larger than
  // the queue keeps only its newest part. *dropped receives the bytes lost.
  int writeAudioDropOldest(const void* src, size_t len, size_t align, size_t* dropped);
  // Waits for *len bytes; 3 when read, 1 when released, 0 on bad arguments.
  int readAudio(void* dst, size_t* len);
  // Reads at most *len bytes; *len becomes the count read.
  void readAudioWithoutWait(void* dst, size_t* len);
  // Waits up to timeout_ms until at least len bytes are queued. False on
  // time-out or release.
  bool waitAvailable(size_t len, int timeout_ms);

  // Position of the newest byte ever written, for dropThrough.
  uint64_t writtenMark() const;
  // Drops the queued bytes written up to mark; bytes written later stay.
  void dropThrough(uint64_t mark);

  void cleanQueue();
  void release();
  bool released() const;

 private:
  size_t queuedLocked() const { return (mWrite + mCapacity - mRead) % mCapacity; }
  void copyIn(const uint8_t* src, size_t len);
  void copyOut(uint8_t* dst, size_t len);

  mutable std::mutex mMutex;
  std::condition_variable mDataAvailable;
  std::condition_variable mSpaceAvailable;
  std::vector<uint8_t> mStore;
  size_t mCapacity;
  // Indices are written under the lock; the lock-free size queries read them.
  std::atomic<size_t> mRead{0};
  std::atomic<size_t> mWrite{0};
  uint64_t mWrittenTotal = 0;  // under the lock
  std::string mName;
  std::atomic<bool> mReleased{false};
};
