/*
 * Moves bytes through a fixed ring: writers append at mWrite, readers take from mRead, and both
 * indices wrap at mCapacity. Each transfer checks its arguments, locks mMutex, settles how much
 * fits or is queued, then goes through copyIn or copyOut, which do no checks of their own. Writes
 * signal mDataAvailable and reads signal mSpaceAvailable, so a blocked side rechecks its
 * condition. mReleased is tested before and after waiting, since a release may arrive at either
 * point.
 */
#include "QKByteQueue.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "log.h"

// One slot stays unused so that equal indices can only mean empty: length 10 gives mCapacity 11,
// and capacity() returns 11.
QKByteQueue::QKByteQueue(size_t length) : mStore(length + 1), mCapacity(length + 1) {
  log_debug("[%s]QKByteQueue len = [%d]", mName.c_str(), static_cast<int>(mCapacity));
}

size_t QKByteQueue::availableLength() const {
  size_t r = mRead.load(std::memory_order_relaxed);
  size_t w = mWrite.load(std::memory_order_relaxed);
  // Adding mCapacity first keeps the unsigned difference from going below zero: write 2, read 9,
  // capacity 11 gives 4.
  return (w + mCapacity - r) % mCapacity;
}

size_t QKByteQueue::reserveSize() const { return mCapacity - availableLength() - 1; }

bool QKByteQueue::released() const { return mReleased.load(); }

// Needs the lock and len bytes of free space. With capacity 11, mWrite 8 and len 5, three bytes go
// to 8..10, two to 0..1, and mWrite becomes 2.
void QKByteQueue::copyIn(const uint8_t* src, size_t len) {
  size_t w = mWrite.load(std::memory_order_relaxed);
  size_t first = std::min(len, mCapacity - w);
  std::memcpy(mStore.data() + w, src, first);
  if (len > first) std::memcpy(mStore.data(), src + first, len - first);
  mWrite.store((w + len) % mCapacity, std::memory_order_relaxed);
  mWrittenTotal += len;
}

// A null dst discards the bytes: only mRead advances. The caller holds the lock and has checked
// that len bytes are queued.
void QKByteQueue::copyOut(uint8_t* dst, size_t len) {
  size_t r = mRead.load(std::memory_order_relaxed);
  size_t first = std::min(len, mCapacity - r);
  if (dst) {
    std::memcpy(dst, mStore.data() + r, first);
    if (len > first) std::memcpy(dst + first, mStore.data(), len - first);
  }
  mRead.store((r + len) % mCapacity, std::memory_order_relaxed);
}

// len must not exceed mCapacity - 1, the most the ring can hold; the block goes in whole or not at
// all.
int QKByteQueue::writeAudio(const void* src, size_t len) {
  if (!src || len == 0) {
    log_error("[%s]writeAudio:audioData is null or len is 0!", mName.c_str());
    return kBadArgs;
  }
  if (mReleased) {
    log_debug("[%s]writeAudio:already released!", mName.c_str());
    return kReleased;
  }
  std::unique_lock<std::mutex> lock(mMutex);
  while (mCapacity - queuedLocked() - 1 < len) {
    if (mReleased) return kReleased;
    mSpaceAvailable.wait(lock);
  }
  if (mReleased) return kReleased;
  copyIn(static_cast<const uint8_t*>(src), len);
  mDataAvailable.notify_one();
  return kDone;
}

int QKByteQueue::writeAudioDropOldest(const void* src, size_t len, size_t align,
                                      size_t* dropped) {
  if (dropped) *dropped = 0;
  if (!src || len == 0) {
    log_error("[%s]writeAudio:audioData is null or len is 0!", mName.c_str());
    return kBadArgs;
  }
  if (mReleased) {
    log_debug("[%s]writeAudio:already released!", mName.c_str());
    return kReleased;
  }
  if (align == 0) align = 1;
  const uint8_t* bytes = static_cast<const uint8_t*>(src);
  std::lock_guard<std::mutex> lock(mMutex);
  if (mReleased) return kReleased;
  const size_t room = mCapacity - 1;
  size_t lost = 0;
  if (len > room) {
    // Only the newest part of the block fits; everything queued goes too.
    size_t keep = room - room % align;
    lost = queuedLocked() + (len - keep);
    mRead.store(mWrite.load(std::memory_order_relaxed), std::memory_order_relaxed);
    bytes += len - keep;
    len = keep;
    if (len == 0) {
      if (dropped) *dropped = lost;
      return kDone;
    }
  } else {
    size_t freeBytes = room - queuedLocked();
    if (freeBytes < len) {
      size_t need = len - freeBytes;
      // Rounds up so the reader stays on a unit boundary: 6 bytes short with align 4 drops 8.
      need = (need + align - 1) / align * align;
      need = std::min(need, queuedLocked());
      copyOut(nullptr, need);
      lost = need;
      // Rounding may still leave the block short of room when the queued
      // bytes were not whole units; then drop everything.
      if (room - queuedLocked() < len) {
        lost += queuedLocked();
        mRead.store(mWrite.load(std::memory_order_relaxed), std::memory_order_relaxed);
      }
    }
  }
  copyIn(bytes, len);
  mDataAvailable.notify_one();
  if (dropped) *dropped = lost;
  return kDone;
}

int QKByteQueue::readAudio(void* dst, size_t* len) {
  if (!dst || !len || *len == 0) return kBadArgs;
  if (mReleased) {
    log_debug("[%s]readAudio:already released!", mName.c_str());
    return kReleased;
  }
  log_debug("[%s]availableLen = [%d], readLen = [%d]", mName.c_str(),
            static_cast<int>(availableLength()), static_cast<int>(*len));
  std::unique_lock<std::mutex> lock(mMutex);
  while (queuedLocked() < *len) {
    if (mReleased) return kReleased;
    mDataAvailable.wait(lock);
  }
  if (mReleased) return kReleased;
  copyOut(static_cast<uint8_t*>(dst), *len);
  mSpaceAvailable.notify_one();
  return kDone;
}

// Does not test mReleased, so leftover bytes can still be drained after release.
void QKByteQueue::readAudioWithoutWait(void* dst, size_t* len) {
  if (!dst || !len || *len == 0) return;
  std::lock_guard<std::mutex> lock(mMutex);
  size_t queued = queuedLocked();
  if (queued < *len) *len = queued;
  if (*len == 0) return;
  copyOut(static_cast<uint8_t*>(dst), *len);
  mSpaceAvailable.notify_one();
}

// Consumes nothing; a release yields false even when enough bytes are queued.
bool QKByteQueue::waitAvailable(size_t len, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mMutex);
  return mDataAvailable.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return mReleased.load() || queuedLocked() >= len;
  }) && !mReleased.load();
}

uint64_t QKByteQueue::writtenMark() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mWrittenTotal;
}

void QKByteQueue::dropThrough(uint64_t mark) {
  std::lock_guard<std::mutex> lock(mMutex);
  const size_t queued = queuedLocked();
  // With 100 bytes written and 30 queued, oldest is 70, so mark 80 drops 10; a mark of 70 or less
  // was already consumed.
  const uint64_t oldest = mWrittenTotal - queued;  // position of the first queued byte
  if (mark <= oldest) return;
  copyOut(nullptr, static_cast<size_t>(std::min<uint64_t>(queued, mark - oldest)));
  mSpaceAvailable.notify_one();
}

// mWrittenTotal is kept, so marks taken earlier stay comparable and simply drop nothing from later
// data.
void QKByteQueue::cleanQueue() {
  log_debug("[%s] %s now", mName.c_str(), "QKByteQueue::cleanQueue");
  std::lock_guard<std::mutex> lock(mMutex);
  mRead.store(0, std::memory_order_relaxed);
  mWrite.store(0, std::memory_order_relaxed);
}

void QKByteQueue::release() {
  log_debug("[%s] %s now", mName.c_str(), "QKByteQueue::release");
  std::lock_guard<std::mutex> lock(mMutex);
  // Set under the lock so a waiter cannot test the flag, miss the notification and then sleep.
  mReleased = true;
  mDataAvailable.notify_all();
  mSpaceAvailable.notify_all();
}
