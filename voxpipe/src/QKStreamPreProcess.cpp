/*
 * Holds the near, far and output byte queues between the caller and the pipeline, and converts
 * between interleaved samples in the queues and channel-by-channel samples in the pipeline. Writes
 * make room by dropping the oldest audio. Short far reads are filled with silence at the end,
 * padded output reads at the front. The split stage uses one scratch buffer for near reads, far
 * reads and output writes, so these must not overlap; a task runs them inside a frame, under its
 * lock.
 */
#include "QKStreamPreProcess.h"

#include <cstring>

#include "log.h"

namespace {
constexpr size_t kQueueBytes(const QKCommAttribute* a) {
  return static_cast<size_t>(a->mInBufferSizeOneFrame) * a->mBytesPerSample * qk::kQueueBlocks;
}

// Decrements a debug countdown; true when a line is due.
bool countdownDue(std::atomic<int>& c, int* shown) {
  // Load and store are separate steps, so two threads may show the same number. The counters serve
  // debug lines only.
  int v = c.load(std::memory_order_relaxed);
  if (v <= 0) return false;
  *shown = v;
  c.store(v - 1, std::memory_order_relaxed);
  return true;
}
}  // namespace

QKStreamPreProcess::QKStreamPreProcess(QKCommAttribute* attr) : mAttr(attr) {
  // Without attributes the queues stay null, which is why the methods below test them before use.
  if (!attr) {
    log_error("QKCommAttribute is nullptr!!!!");
    return;
  }
  log_debug("mInBufferSizeOneFrame = [%d],mBytesPerSample = [%d]", attr->mInBufferSizeOneFrame,
            attr->mBytesPerSample);
  const size_t bytes = kQueueBytes(attr);
  mNear = std::make_unique<QKByteQueue>(bytes);
  mNear->setName("inputPreNear");
  mFar = std::make_unique<QKByteQueue>(bytes);
  mFar->setName("inputPreFar");
  mOut = std::make_unique<QKByteQueue>(bytes);
  mOut->setName("output");
}

QKStreamPreProcess::~QKStreamPreProcess() { releaseQueues(); }

size_t QKStreamPreProcess::frameAlign(int channels) const {
  // Drops are made in whole frames so the channels do not swap places: with 4-byte samples, stereo
  // aligns to 8 bytes.
  return channels > 0 ? qk::kFloatUnit * static_cast<size_t>(channels) : qk::kFloatUnit;
}

int QKStreamPreProcess::writeDroppingOldest(QKByteQueue& q, const float* src, size_t len,
                                            size_t align, std::atomic<bool>& overflowing) {
  size_t dropped = 0;
  int r = q.writeAudioDropOldest(src, len, align, &dropped);
  if (dropped == 0) {
    // The first write that drops nothing ends the overflow, so a long one is reported once and a
    // new one is reported again.
    overflowing.store(false, std::memory_order_relaxed);
  } else if (!overflowing.exchange(true)) {
    log_warn("[%s] queue is full, dropped the oldest %d bytes", q.name().c_str(),
             static_cast<int>(dropped));
  }
  return r;
}

int QKStreamPreProcess::writeNearData(const float* src, size_t unit, size_t count) {
  if (!mNear) return 0;
  const size_t len = unit * count;
  // Bytes in 100 ms of near audio: 48000 Hz mono at 4 bytes per sample gives 19200. A larger block
  // is only reported and still gets written.
  const uint32_t big = static_cast<uint32_t>(mAttr->mNearSampleRate) *
                       static_cast<uint32_t>(mAttr->mNearChannels) *
                       static_cast<uint32_t>(mAttr->mBytesPerSample) * 10u / 100u;
  if (len >= big)
    log_warn("write near data with big data! [size=%d][nmemb=%d]", static_cast<int>(unit),
             static_cast<int>(count));
  const size_t reserve = mNear->reserveSize();
  if (reserve < len && !mNearOverflow.load(std::memory_order_relaxed))
    log_warn("write near data len is too large length=%d,reserve size= %d",
             static_cast<int>(len), static_cast<int>(reserve));
  int shown;
  if (countdownDue(mNearWriteCountdown, &shown))
    log_debug("[%p] !!!! write near data [%d],write length = %d", static_cast<void*>(this),
              shown, static_cast<int>(count));
  return writeDroppingOldest(*mNear, src, len, frameAlign(mAttr->mNearChannels), mNearOverflow);
}

int QKStreamPreProcess::readNearData(float* dst, size_t unit, size_t count) {
  if (!mNear) return 0;
  size_t len = unit * count;
  // len goes in as the bytes wanted and comes back as the bytes read, so the result counts real
  // samples.
  int r = mNear->readAudio(dst, &len);
  if (r != QKByteQueue::kDone || unit == 0) return 0;
  return static_cast<int>(len / unit);
}

int QKStreamPreProcess::writeFarData(const float* src, size_t unit, size_t count) {
  if (!mFar) return 0;
  const size_t len = unit * count;
  const size_t reserve = mFar->reserveSize();
  if (reserve < len) {
    log_warn("write far data len is too large length=%d,reserve size= %d", static_cast<int>(len),
             static_cast<int>(reserve));
    // Unlike the near queue, a far queue without room is emptied completely, leaving just the new
    // block.
    mFar->cleanQueue();
  }
  int shown;
  if (countdownDue(mFarWriteCountdown, &shown))
    log_debug("[%p]!!!! write far data [%d],write length = %d", static_cast<void*>(this), shown,
              static_cast<int>(count));
  return writeDroppingOldest(*mFar, src, len, frameAlign(mAttr->mFarChannels), mFarOverflow);
}

int QKStreamPreProcess::readFarData(float* dst, size_t unit, size_t count) {
  if (!mFar || !dst) return 0;
  const size_t need = unit * count;
  size_t len = need;
  mFar->readAudioWithoutWait(dst, &len);
  // The caller always gets a full block, so a task without far audio can still run. If 1920 bytes
  // are wanted and 800 are queued, the last 1120 become zero.
  if (len < need) std::memset(reinterpret_cast<uint8_t*>(dst) + len, 0, need - len);
  return static_cast<int>(count);
}

int QKStreamPreProcess::writeOutData(const float* src, size_t unit, size_t count) {
  if (!mOut) return 0;
  const size_t len = unit * count;
  const size_t reserve = mOut->reserveSize();
  if (reserve < len && !mOutOverflow.load(std::memory_order_relaxed))
    log_warn("output queue cant write length=%d,may wait,available length=%d",
             static_cast<int>(len), static_cast<int>(mOut->availableLength()));
  int shown;
  if (countdownDue(mOutWriteCountdown, &shown))
    log_debug("[%p]!!!! write output data [%d],write length = %d", static_cast<void*>(this),
              shown, static_cast<int>(count));
  // Output has as many channels as the near stream, so it is aligned by the near channel count.
  return writeDroppingOldest(*mOut, src, len, frameAlign(mAttr->mNearChannels), mOutOverflow);
}

void QKStreamPreProcess::cleanQueues() {
  if (mNear) mNear->cleanQueue();
  if (mFar) mFar->cleanQueue();
  if (mOut) mOut->cleanQueue();
}

// This stage has no options; derived stages override the call.
void QKStreamPreProcess::setOption(const char*, const char*) {}

// Tells how many bytes the near queue must hold before a read of count samples can be served. Here
// the read takes them one to one; derived stages may need another amount, or return 0 to refuse.
size_t QKStreamPreProcess::nearBytesPerRead(size_t unit, size_t count) const {
  return unit * count;
}

bool QKStreamPreProcess::hasNearData(size_t bytes) const {
  return mNear && mNear->availableLength() >= bytes;
}

// Returns count even when part of the block is padding, so the result does not show how much audio
// was real.
int QKStreamPreProcess::readOutData(float* dst, size_t unit, size_t count) {
  if (!mOut || !dst || unit == 0) return 0;
  const size_t need = unit * count;
  const size_t queued = mOut->availableLength();
  if (queued < need) {
    std::memset(dst, 0, need);
    if (queued % unit != 0)
      log_warn("Warning:output available length = %d,out size =%d", static_cast<int>(queued),
               static_cast<int>(unit));
    // Running short restarts the countdowns, so the next reads and writes are logged in detail.
    mNearWriteCountdown = mCountdownReload;
    mFarWriteCountdown = mCountdownReload;
    mOutWriteCountdown = mCountdownReload;
    mReadCountdown = mCountdownReload;
    log_debug("padding zero size=%d,need length= %d,input buffer size = %d,input far size =%d",
              static_cast<int>(need - queued), static_cast<int>(need),
              static_cast<int>(mNear->availableLength()), static_cast<int>(mFar->availableLength()));
    // Rounded down to whole samples: 802 queued bytes at 4 per sample give 800, and the rest stays
    // queued.
    size_t len = queued / unit * unit;
    // The audio goes at the end of the block, after the silence, so the next read joins it without
    // a gap. With 1920 bytes wanted and 800 read, it starts at byte 1120.
    mOut->readAudioWithoutWait(reinterpret_cast<uint8_t*>(dst) + (need - len), &len);
  } else {
    size_t len = need;
    mOut->readAudioWithoutWait(dst, &len);
  }
  int shown;
  if (countdownDue(mReadCountdown, &shown))
    log_debug("[%p] !!!! read data [%d],read length = %d", static_cast<void*>(this), shown,
              static_cast<int>(count));
  return static_cast<int>(count);
}

int QKStreamPreProcess::readAudioWithoutWait(float* dst, size_t unit, size_t count) {
  if (!mOut || unit == 0) return 0;
  size_t len = unit * count;
  // Takes what is there and adds no padding; len comes back as the bytes really read.
  mOut->readAudioWithoutWait(dst, &len);
  if (len % unit != 0)
    log_warn("may error!![%s]req_len=%d,single size= %d", "QKStreamPreProcess::readAudioWithoutWait",
             static_cast<int>(len), static_cast<int>(unit));
  return static_cast<int>(len / unit);
}

int QKStreamPreProcess::readOutDataBlocking(float* dst, size_t unit, size_t count) {
  if (!mOut || unit == 0) return 0;
  size_t len = unit * count;
  if (mOut->readAudio(dst, &len) != QKByteQueue::kDone) return 0;
  return static_cast<int>(count);
}

void QKStreamPreProcess::releaseQueues() {
  if (mNear) mNear->release();
  if (mFar) mFar->release();
  if (mOut) mOut->release();
}

// ---------------------------------------------------------------------------

QKStreamPreSplitProcess::QKStreamPreSplitProcess(QKCommAttribute* attr)
    : QKStreamPreProcess(attr),
      mScratch(attr ? static_cast<size_t>(attr->mInBufferSizeOneFrame) : 0, 0.0f) {}

size_t QKStreamPreSplitProcess::nearBytesPerRead(size_t unit, size_t count) const {
  if (unit != qk::kFloatUnit || count == 0) return 0;
  // The same limits as in readNearData, so a read that would fail is never waited for. Four times
  // the count may not exceed one second of samples, which at 48000 Hz mono allows 12000, and the
  // block must fit the scratch buffer.
  if (count * 4 > static_cast<size_t>(mAttr->mNearChannels) * mAttr->mNearSampleRate ||
      count > mScratch.size())
    return 0;
  return unit * count;
}

int QKStreamPreSplitProcess::readNearData(float* dst, size_t unit, size_t count) {
  if (unit != qk::kFloatUnit) {
    log_fatal("error can't support unit = %d", static_cast<int>(unit));
    return 0;
  }
  if (count * 4 > static_cast<size_t>(mAttr->mNearChannels) * mAttr->mNearSampleRate ||
      count > mScratch.size()) {
    log_error("size is too large!!!");
    return 0;
  }
  // Read into the scratch buffer first, because reordering within dst would overwrite samples
  // still needed.
  int got = QKStreamPreProcess::readNearData(mScratch.data(), 4, count);
  const int C = mAttr->mNearChannels;
  if (got <= 0 || C <= 0) return got;
  const int F = got / C;
  // Sorts the samples by channel. With stereo and 160 frames, L0 R0 L1 R1 becomes 160 left samples
  // from dst[0] and 160 right samples from dst[160].
  for (int c = 0; c < C; ++c)
    for (int i = 0; i < F; ++i) dst[c * F + i] = mScratch[static_cast<size_t>(i) * C + c];
  return got;
}

int QKStreamPreSplitProcess::readFarData(float* dst, size_t unit, size_t count) {
  if (unit != qk::kFloatUnit) {
    log_fatal("error can't support unit = %d", static_cast<int>(unit));
    return 0;
  }
  if (count * unit > static_cast<size_t>(mAttr->mFarChannels) * mAttr->mNearSampleRate ||
      count > mScratch.size()) {
    log_error("size is too large!!!");
    return 0;
  }
  // The base call fills missing audio with silence, so got equals count even when the far queue is
  // empty.
  int got = QKStreamPreProcess::readFarData(mScratch.data(), 4, count);
  const int C = mAttr->mFarChannels;
  if (got <= 0 || C <= 0) return got;
  const int F = got / C;
  for (int c = 0; c < C; ++c)
    for (int i = 0; i < F; ++i) dst[c * F + i] = mScratch[static_cast<size_t>(i) * C + c];
  return got;
}

int QKStreamPreSplitProcess::writeOutData(const float* src, size_t unit, size_t count) {
  if (unit != qk::kFloatUnit) {
    log_fatal("error can't support unit = %d", static_cast<int>(unit));
    return 0;
  }
  const int C = mAttr->mNearChannels;
  if (C <= 0 || count > mScratch.size()) {
    log_error("size is too large!!!");
    return 0;
  }
  // Samples beyond a whole number of frames are left out: 321 stereo samples give 160 frames, and
  // 320 samples are written.
  const size_t N = count / C;
  // The reverse of the read: with two channels of 160 frames, src[160], the first sample of the
  // second channel, lands at index 1.
  for (int c = 0; c < C; ++c)
    for (size_t j = 0; j < N; ++j) mScratch[j * C + c] = src[c * N + j];
  return QKStreamPreProcess::writeOutData(mScratch.data(), unit, N * C);
}

void QKStreamPreSplitProcess::cleanQueues() {
  // The scratch buffer is in use during a frame, so this call needs the task lock, which
  // cleanBuffer and stop hold.
  std::fill(mScratch.begin(), mScratch.end(), 0.0f);
  QKStreamPreProcess::cleanQueues();
}
