/*
 * Connects a caller's audio streams to the core that processes them frame by frame. Near blocks
 * pass the delay line when it holds audio, then enter the stage's near queue; far blocks go
 * straight to the stage. The core is given callbacks that read both inputs from the stage and hand
 * output to muteWrite, which queues it for the read calls. Format and cleaning calls hold the task
 * lock so they fall between frames, while resets and parameter texts are posted and applied when
 * the lock is free or before the next frame.
 */
#include "QKProcess.h"

#include <algorithm>
#include <cstring>

#include "log.h"

namespace {
// Largest piece of a near block that passes the delay line at once: the
// biggest block a synchronous call accepts (just under three 10 ms blocks
// of the largest format).
constexpr size_t kDelayChunkSamples = 3 * qk::kMaxBlockSamples;
constexpr int kMaxDelayMs = 100;
}  // namespace

// Core and stage keep a pointer to mAttr, and the callbacks hold a raw pointer to the stage, so
// both must be gone before what they point to. The destructor body sees to that order.
QKProcess::QKProcess() : mDelayScratch(kDelayChunkSamples, 0.0f) {
  mCore = std::make_unique<QKCoreProcess>(&mAttr);
  mStage = std::make_unique<QKStreamDumpProcess>(&mAttr);
  QKStreamPreProcess* stage = mStage.get();
  mCore->setNearReader(
      [stage](float* d, size_t unit, size_t count) { return stage->readNearData(d, unit, count); });
  mCore->setFarReader(
      [stage](float* d, size_t unit, size_t count) { return stage->readFarData(d, unit, count); });
  mCore->setOutputWriter(
      [this](const float* d, size_t unit, size_t count) { return muteWrite(d, unit, count); });
  // A newly built pipeline starts from empty queues; audio written after the
  // reset was asked for belongs to it and stays.
  mCore->setCleaner([stage](const QKCoreProcess::QueueMarks& marks) {
    stage->nearQueue()->dropThrough(marks.nearMark);
    stage->farQueue()->dropThrough(marks.farMark);
    // The output queue has no mark and is emptied whole, since callers only read from it.
    stage->outQueue()->cleanQueue();
  });
}

QKProcess::ControlLock::ControlLock(QKProcess& p) : mTask(p) {
  // The count goes up before the wait, so the worker sees it after its current frame and yields
  // instead of taking the lock again. It goes down once the lock is held.
  mTask.mControlWaiting.fetch_add(1);
  mTask.mTaskMutex.lock();
  mTask.mControlWaiting.fetch_sub(1);
  mTask.mCore->applyPending();
}

QKProcess::ControlLock::~ControlLock() { mTask.mTaskMutex.unlock(); }

// By the time this body runs, the destructor of an asynchronous task has joined its worker, so no
// frame is running. The core goes before the stage its callbacks point to, and both go here
// because mAttr, declared after them, would otherwise be destroyed first.
QKProcess::~QKProcess() {
  log_debug("~QKProcess");
  mMagic = 0;
  if (mStage) mStage->releaseQueues();
  mCore.reset();
  mStage.reset();
}

// --- formats ---------------------------------------------------------------

void QKProcess::updateFrameSize() {
  // Frames in 10 ms: 48000 Hz gives 480. The division drops a remainder, so 22050 Hz gives 220.
  mAttr.mInNearFrameSize = mAttr.mNearSampleRate / 100;
  mAttr.mInFarFrameSize = mAttr.mFarSampleRate / 100;
}

void QKProcess::setNearSampleRate(int rate) {
  log_debug("%s = %d", "QKProcess::setNearSampleRate", rate);
  ControlLock lock(*this);
  mAttr.mNearSampleRate = rate;
  // This call is virtual: a synchronous task also renews the block size it accepts.
  updateFrameSize();
}

void QKProcess::setFarSampleRate(int rate) {
  log_debug("%s = %d", "QKProcess::setFarSampleRate", rate);
  ControlLock lock(*this);
  mAttr.mFarSampleRate = rate;
  updateFrameSize();
}

void QKProcess::setNearChannel(int channels) {
  log_debug("%s = %d", "QKProcess::setNearChannel", channels);
  ControlLock lock(*this);
  mAttr.mNearChannels = channels;
  updateFrameSize();
  // Counted at the target rate, not the caller's: two channels with a target frame of 160 give
  // 320. stepBytes asks the stage for this many samples.
  mAttr.mNearFrameSamples = channels * mAttr.mTargetFrameSize;
}

void QKProcess::setFarChannel(int channels) {
  log_debug("%s = %d", "QKProcess::setFarChannel", channels);
  ControlLock lock(*this);
  mAttr.mFarChannels = channels;
  updateFrameSize();
  mAttr.mFarFrameSamples = channels * mAttr.mTargetFrameSize;
}

// The count of each block is taken as the caller's 10 ms size, and so sets
// the stream rate, with one exception: twice the 10 ms size is a 20 ms
// block, which the block step accepts, not a doubled rate. (A doubled rate
// at 10 ms blocks looks the same; callers announce it with the format
// calls.) Counts that are no whole number of frames, or larger than the
// stages take, leave the format alone and are refused where they are used.
namespace {
// Returns true only when the count points to a new 10 ms size. With mono and a frame size of 480,
// counts of 480 and 960 change nothing, while 160 gives a new size of 160. For stereo, 441 is
// refused because it leaves half a frame.
bool adaptedSize(unsigned count, int32_t channels, int32_t frameSize, int32_t* newFrameSize) {
  if (channels <= 0 || count == 0) return false;
  // A negative frame size is raised to 0 first, as the unsigned conversion would turn it into a
  // huge number.
  const uint64_t block = uint64_t(std::max(frameSize, 0)) * uint64_t(channels);
  if (count == block || count == 2 * block) return false;
  if (count % unsigned(channels) != 0 || count > unsigned(qk::kMaxBlockSamples)) return false;
  *newFrameSize = static_cast<int32_t>(count / unsigned(channels));
  return true;
}
}  // namespace

void QKProcess::adaptNearFrameSize(unsigned count) {
  int32_t size = 0;
  if (!adaptedSize(count, mAttr.mNearChannels, mAttr.mInNearFrameSize, &size)) return;
  ControlLock lock(*this);
  // The first test spares ordinary blocks the lock. It is repeated here because another call may
  // have changed the format while this one waited.
  if (!adaptedSize(count, mAttr.mNearChannels, mAttr.mInNearFrameSize, &size)) return;
  log_debug("updata mInNearFrameSize: updata before = %d, after updata = %d", mAttr.mInNearFrameSize,
            size);
  // A stereo block of 320 samples has 160 frames in 10 ms, hence 16000 Hz.
  mAttr.mNearSampleRate = 100 * size;
  mAttr.mInNearFrameSize = size;
  // A synchronous task's block size follows, or every later block would be
  // refused.
  nearRateAdapted();
}

void QKProcess::adaptFarFrameSize(unsigned count) {
  int32_t size = 0;
  if (!adaptedSize(count, mAttr.mFarChannels, mAttr.mInFarFrameSize, &size)) return;
  ControlLock lock(*this);
  if (!adaptedSize(count, mAttr.mFarChannels, mAttr.mInFarFrameSize, &size)) return;
  log_debug("updata mInFarFrameSize: updata before = %d, after updata = %d", mAttr.mInFarFrameSize,
            size);
  // No hook is called for the far side, because a synchronous task's block size depends on the
  // near format alone.
  mAttr.mFarSampleRate = 100 * size;
  mAttr.mInFarFrameSize = size;
}

// --- delay line ------------------------------------------------------------

void QKProcess::setDelayMs(int delay_ms) {
  log_debug("set delay samples %dms ", delay_ms);
  // The unsigned casts let one comparison refuse negative values as well as those above the limit.
  if (static_cast<unsigned>(delay_ms) > static_cast<unsigned>(kMaxDelayMs)) {
    log_debug("delay_ms = %d ，is too large! reset to zero", delay_ms);
    return;
  }
  if (delay_ms == 0) return;
  ControlLock lock(*this);
  // Dividing before multiplying by the channels keeps the delay a whole number of frames: 15 ms at
  // 44100 Hz is 661 frames, or 1322 stereo samples. The length follows the format at this moment
  // and is not rescaled later, so the near format has to be set first.
  const int64_t samples = static_cast<int64_t>(delay_ms) * mAttr.mNearSampleRate / 1000 *
                          mAttr.mNearChannels;
  const int64_t bytes = samples * mAttr.mBytesPerSample;
  const int64_t block = static_cast<int64_t>(mAttr.mNearSampleRate) / 100 * mAttr.mNearChannels *
                        mAttr.mBytesPerSample;
  // The line must hold the delay plus one block; otherwise unread audio
  // would be overwritten.
  if (samples < 0 || bytes + block > static_cast<int64_t>(ByteRing::kCapacity - 1)) {
    log_error("delay %d ms needs %lld bytes with a block of %lld, the delay line holds %d; delay kept",
              delay_ms, static_cast<long long>(bytes), static_cast<long long>(block),
              static_cast<int>(ByteRing::kCapacity - 1));
    return;
  }
  mDelay.clear();
  log_debug("delaySize =  %d, bytesPerSample = %d ", static_cast<int>(samples), mAttr.mBytesPerSample);
  // Silence placed ahead of the audio is the delay. Since writeNearData takes out as much as it
  // puts in, the amount held stays the same.
  if (bytes > 0) mDelay.writeZeros(static_cast<size_t>(bytes));
}

// Returns what the stage returned for the last piece, not a sample count, and 0 when nothing was
// passed on.
int QKProcess::writeNearData(const float* data, size_t unit, size_t count) {
  if (!data || count == 0 || unit != qk::kFloatUnit) {
    log_error("write near data: no data or unsupported unit [%d]", static_cast<int>(unit));
    return 0;
  }
  mCore->markInput();
  if (mDelay.queued() == 0) return mStage->writeNearData(data, unit, count);
  // Pass the block through the delay line piece by piece; every piece
  // fits beside the delay the line holds.
  const size_t C = static_cast<size_t>(std::max(mAttr.mNearChannels, 1));
  size_t done = 0;
  int result = 0;
  while (done < count) {
    size_t piece = std::min({count - done, mDelayScratch.size(), mDelay.freeBytes() / unit});
    // Pieces end on a whole frame so channels stay in step: with stereo, 5 samples are cut to 4. A
    // piece smaller than one frame goes through as it is.
    if (piece > C) piece -= piece % C;
    if (piece == 0) break;
    // Writing comes before reading, so the line never runs dry. If it holds 480 zeros and 480
    // samples go in, the zeros come out and the new samples wait for the next block.
    if (!mDelay.writeIn(data + done, piece * unit)) break;
    size_t len = piece * unit;
    mDelay.readOut(mDelayScratch.data(), &len);
    result = mStage->writeNearData(mDelayScratch.data(), unit, len / unit);
    done += piece;
  }
  return result;
}

int QKProcess::writeFarData(const float* data, size_t unit, size_t count) {
  if (!data || count == 0) return 0;
  return mStage->writeFarData(data, unit, count);
}

int QKProcess::readData(float* out, size_t unit, size_t count) {
  return mStage->readOutDataBlocking(out, unit, count);
}

// With pad, the result is always count and missing audio becomes leading silence. Without it, the
// result is the number of samples that were really queued.
int QKProcess::readBuffer(float* out, size_t unit, size_t count, bool pad) {
  if (!out || count == 0) return 0;
  if (pad) return mStage->readOutData(out, unit, count);
  return mStage->readAudioWithoutWait(out, unit, count);
}

int QKProcess::process(const float*, size_t, size_t, const float*, size_t, size_t, float*, size_t,
                       size_t) {
  return 0;
}

// --- control ---------------------------------------------------------------

void QKProcess::cleanBuffer(int frames) {
  ControlLock lock(*this);
  // Set under the task lock because muteWrite counts it down inside a frame. Zero or less mutes
  // nothing.
  mMuteCount = frames;
  mStage->cleanQueues();
}

void QKProcess::stop(bool immediately) {
  if (!immediately) return;
  ControlLock lock(*this);
  mStage->cleanQueues();
}

bool QKProcess::resetPipeline(const char* pipelineJson) {
  // The marks are taken before the reset is posted, so audio that another thread queues while the
  // new pipeline is being built lies beyond them and is kept.
  QKCoreProcess::QueueMarks marks;
  marks.nearMark = mStage->nearQueue()->writtenMark();
  marks.farMark = mStage->farQueue()->writtenMark();
  const bool built = mCore->postReset(pipelineJson, marks);
  tryApplyPending();
  return built;
}

void QKProcess::setParameter(const char* text) {
  mCore->postParameter(text);
  tryApplyPending();
}

bool QKProcess::pipelineFailed() const {
  return mCore->requestedState() == QKCoreProcess::State::kFailed;
}

// Giving up when the lock is taken loses nothing: the worker and the synchronous process call both
// apply what is pending before they run a frame.
void QKProcess::tryApplyPending() {
  std::unique_lock<std::mutex> lock(mTaskMutex, std::try_to_lock);
  if (lock.owns_lock()) mCore->applyPending();
}

void QKProcess::setDumpDir(const char* dir) {
  log_debug("%s = %s", "QKProcess::setDumpDir", dir ? dir : "");
  ControlLock lock(*this);
  // Output is dumped inside a frame, so the lock keeps the directory from changing during that
  // write. The key must match the one QKStreamDumpProcess::setOption compares with.
  mStage->setOption("DUMP_KEY_DEBUG_DIR", dir ? dir : "");
}

void QKProcess::setEnableDump(bool enable) {
  log_debug("%s = %d", "QKProcess::setEnableDump", enable ? 1 : 0);
  ControlLock lock(*this);
  mStage->setOption("DUMP_KEY_DEBUG_OPTION", enable ? "true" : "false");
}

// --- steps -----------------------------------------------------------------

size_t QKProcess::stepBytes() const {
  // A result of 0 also comes from the stage, when it cannot serve a read of this size.
  if (!mCore->canStep()) return 0;
  return mStage->nearBytesPerRead(static_cast<size_t>(mAttr.mTargetBytesPerSample),
                                  static_cast<size_t>(mAttr.mNearFrameSamples));
}

void QKProcess::runReadySteps(bool mayWait) {
  for (;;) {
    const size_t need = stepBytes();
    if (need == 0 || !mStage->hasNearData(need)) return;
    const size_t before = mStage->nearQueue()->availableLength();
    if (!mCore->step(mayWait)) return;
    // In a synchronous task nothing else fills the near queue while the lock is held, so a level
    // that has not fallen means the step took no audio and another turn would not help.
    if (mStage->nearQueue()->availableLength() >= before) return;
  }
}

int QKProcess::muteWrite(const float* data, size_t unit, size_t count) {
  if (!mStage) return 0;
  if (mMuteCount <= 0) {
    mStage->writeOutData(data, unit, count);
    return static_cast<int>(count);
  }
  // One write counts as one muted frame, whatever its size.
  --mMuteCount;
  // mSilence holds kMaxBlockSamples floats, and a larger write would read past its end. The core
  // is still told that the block was taken.
  if (count > static_cast<size_t>(qk::kMaxBlockSamples)) {
    log_error("mute data can't finished! size=%d,nmemb=%d", static_cast<int>(unit),
              static_cast<int>(count));
    return static_cast<int>(count);
  }
  // Silence is queued in place of the audio, so the output stream keeps its length and timing.
  mStage->writeOutData(mSilence, unit, count);
  return static_cast<int>(count);
}
