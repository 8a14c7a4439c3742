/*
 * Moves blocks of floats from writers to a reader through one ring, with the indices, the wake
 * flag and the writer count guarded by lock_. Writers pass refuseWrite first and check for a
 * release again under the lock, because it may come in between; a block goes in whole or not at
 * all. Each change that could let a waiter go on is made under the lock and followed by a notify.
 * A stop ends one stream and can be cleared, while a release is final.
 */
#include "float_ring_queue.h"

#include <algorithm>
#include <cstring>

#include "engine_log.h"

namespace qk::eng {

FloatRingQueue::FloatRingQueue() = default;

void FloatRingQueue::setName(const char* name) { name_ = name ? name : ""; }

// Only writers are woken, as an emptied queue gives a reader nothing. released_ and woken_ stay as
// they are.
void FloatRingQueue::cleanQueue() {
  std::lock_guard<std::mutex> g(lock_);
  read_ = write_ = 0;
  stop_.store(false);
  spaceAvailable_.notify_all();
}

std::size_t FloatRingQueue::available() const {
  std::lock_guard<std::mutex> g(lock_);
  return availableLocked();
}

// Needs lock_ held and count <= freeLocked(). With write_ = 144000 and count = 3, one sample goes
// to the last slot, two go to slots 0 and 1, and write_ becomes 2.
void FloatRingQueue::copyIn(const float* src, std::size_t count) {
  const std::size_t first = std::min<std::size_t>(count, kFloatRingSlots - write_);
  std::memcpy(storage_ + write_, src, first * sizeof(float));
  if (count > first) std::memcpy(storage_, src + first, (count - first) * sizeof(float));
  write_ = (write_ + count) % kFloatRingSlots;
}

void FloatRingQueue::copyOut(float* dst, std::size_t count) {
  const std::size_t first = std::min<std::size_t>(count, kFloatRingSlots - read_);
  std::memcpy(dst, storage_ + read_, first * sizeof(float));
  if (count > first) std::memcpy(dst + first, storage_, (count - first) * sizeof(float));
  read_ = (read_ + count) % kFloatRingSlots;
}

// Runs before the caller takes the lock, so its log lines do not hold up other threads; *result is
// set only when it returns true.
bool FloatRingQueue::refuseWrite(const float* src, std::size_t count, int* result) const {
  if (!src || count == 0) {
    front_log_print("writeAudio:audioData is null or len is 0!");
    *result = kBadArgs;
    return true;
  }
  if (released_.load()) {
    front_log_print("writeAudio:already released!");
    *result = kReleased;
    return true;
  }
  if (stop_.load()) {
    front_log_print_unless(0, "writeAudio: queue has been written stop flag, cannot be writtten again.");
    front_log_print("writeAudio: queue has been written stop flag, cannot be writtten again.");
    *result = kStopped;
    return true;
  }
  return false;
}

int FloatRingQueue::writeAudio(const float* src, std::size_t count) { return writeWaiting(src, count, nullptr); }

int FloatRingQueue::writeAudioUntil(const float* src, std::size_t count, Clock::time_point deadline) {
  return writeWaiting(src, count, &deadline);
}

// Without a deadline the wait ends only with room or the release; with one
// also at the deadline and at the stop flag (a stopped stream takes no
// more samples).
int FloatRingQueue::writeWaiting(const float* src, std::size_t count, const Clock::time_point* deadline) {
  int result = kWritten;
  if (refuseWrite(src, count, &result)) return result;
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    if (released_.load()) return kReleased;
    if (deadline && stop_.load()) return kStopped;
    // More than 144000 samples can never fit, as one slot stays empty.
    if (freeLocked() >= count) {
      copyIn(src, count);
      dataAvailable_.notify_all();
      return kWritten;
    }
    if (isReader()) return kFull;
    if (deadline && Clock::now() >= *deadline) return kFull;
    ++waitingWriters_;
    if (deadline)
      spaceAvailable_.wait_until(g, *deadline);
    else
      spaceAvailable_.wait(g);
    --waitingWriters_;
  }
}

// True holds only until the lock is dropped on return: another writer may take the room first, so
// tryWriteAudio can still answer kFull.
bool FloatRingQueue::waitForRoom(std::size_t count, Clock::time_point deadline) {
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    if (released_.load() || stop_.load()) return false;
    if (freeLocked() >= count) return true;
    if (isReader() || Clock::now() >= deadline) return false;
    ++waitingWriters_;
    spaceAvailable_.wait_until(g, deadline);
    --waitingWriters_;
  }
}

int FloatRingQueue::waitingWriters() const {
  std::lock_guard<std::mutex> g(lock_);
  return waitingWriters_;
}

int FloatRingQueue::tryWriteAudio(const float* src, std::size_t count) {
  int result = kWritten;
  if (refuseWrite(src, count, &result)) return result;
  std::lock_guard<std::mutex> g(lock_);
  if (released_.load()) return kReleased;
  if (freeLocked() < count) return kFull;
  copyIn(src, count);
  dataAvailable_.notify_all();
  return kWritten;
}

bool FloatRingQueue::readAvailable(float* dst, std::size_t* len) {
  if (!dst || !len || *len == 0) return false;
  noteReader();
  std::lock_guard<std::mutex> g(lock_);
  const std::size_t avail = availableLocked();
  bool ended = false;
  // With 100 samples left after the stop, *len = 160 takes 100 and returns true; *len = 60 takes
  // 60 and returns false. stop_ stays set, so a later call on the empty queue returns true again.
  if (stop_.load() && *len >= avail) {
    *len = avail;
    ended = true;
  }
  if (avail < *len) *len = avail;
  if (*len == 0) return ended;
  copyOut(dst, *len);
  spaceAvailable_.notify_all();
  return ended;
}

int FloatRingQueue::readAudio(float* dst, std::size_t* len) {
  if (!dst || !len || *len == 0) return kRead;
  if (released_.load()) {
    front_log_print("readAudio:already released!");
    return kReadReleased;
  }
  noteReader();
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    if (released_.load()) return kReadReleased;
    // A wake wins over data already there: the reader asked for its block
    // size before the wake, and taking that size would read the stream in
    // the old framing.
    if (woken_) {
      woken_ = false;
      *len = 0;
      return kRead;
    }
    if (stop_.load() || availableLocked() >= *len) break;
    dataAvailable_.wait(g);
  }
  if (released_.load()) return kReadReleased;
  int result = kRead;
  const std::size_t avail = availableLocked();
  // Exactly *len samples left still count as a normal read: with 480 left and *len = 480 this
  // returns kRead, and the next call returns kLastRead with *len = 0.
  if (stop_.load() && avail < *len) {
    front_log_print("the last read...");
    *len = avail;
    // Lets writers in again for the next stream.
    stop_.store(false);
    result = kLastRead;
  }
  if (*len > 0) copyOut(dst, *len);
  spaceAvailable_.notify_all();
  return result;
}

void FloatRingQueue::wakeReader() {
  // Setting the flag under the lock keeps it from falling between the reader's check and its wait,
  // where the notify would be lost.
  std::lock_guard<std::mutex> g(lock_);
  woken_ = true;
  dataAvailable_.notify_all();
}

void FloatRingQueue::stopWrite() {
  std::lock_guard<std::mutex> g(lock_);
  stop_.store(true);
  dataAvailable_.notify_all();
  // A bounded writer gives up at the stop.
  spaceAvailable_.notify_all();
}

// Samples still queued stay in place: readAudio refuses from here on, but readAvailable can still
// take them.
void FloatRingQueue::release() {
  std::lock_guard<std::mutex> g(lock_);
  released_.store(true);
  dataAvailable_.notify_all();
  spaceAvailable_.notify_all();
}

}  // namespace qk::eng
