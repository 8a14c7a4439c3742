/*
 * Runs a near block through the pipeline within a single process() call, holding the task lock
 * throughout. The call queues the far and near audio, runs the steps that are ready and collects
 * the output. The separate write and blocking read calls are refused.
 */
#include "QKProcessSync.h"

#include <cstring>

#include "log.h"

QKProcessSync::QKProcessSync() = default;

void QKProcessSync::updateFrameSize() {
  QKProcess::updateFrameSize();
  // Samples in 10 ms over all channels: 48000 Hz stereo gives 960.
  mBlockSize = static_cast<uint32_t>(mAttr.mNearSampleRate) *
               static_cast<uint32_t>(mAttr.mNearChannels) / 100u;
}

// A task whose format was never set keeps refusing blocks until it is.
void QKProcessSync::nearRateAdapted() {
  if (mBlockSize != 0)
    mBlockSize = static_cast<uint32_t>(mAttr.mNearSampleRate) *
                 static_cast<uint32_t>(mAttr.mNearChannels) / 100u;
}

int QKProcessSync::writeNearData(const float*, size_t, size_t) {
  log_warn("you are sync process,can't invoke [%s],should invoke process",
           "QKProcessSync::writeNearData");
  return 0;
}

int QKProcessSync::writeFarData(const float*, size_t, size_t) {
  log_warn("you are sync process,can't invoke [%s],should invoke process",
           "QKProcessSync::writeFarData");
  return 0;
}

int QKProcessSync::readData(float*, size_t, size_t) {
  log_warn("you are sync process,can't invoke [%s],should invoke process", "QKProcessSync::readData");
  return 0;
}

int QKProcessSync::process(const float* nearData, size_t unit, size_t count, const float* farData,
                           size_t farUnit, size_t farCount, float* out, size_t outUnit,
                           size_t outCount) {
  if (!nearData || !out || count == 0) {
    log_error("[%s]near or out buffer is null", "QKProcessSync::process");
    return 0;
  }
  std::lock_guard<std::mutex> lock(mTaskMutex);
  mCore->applyPending();
  if (mCore->currentFailed()) {
    // The caller hears its input unchanged, and the result says that no
    // pipeline processed it.
    std::memmove(out, nearData, unit * count);
    return 0;
  }
  if (mBlockSize == 0) {
    log_error("input near is error!! please set sample rate first[in sample rate = %d,in near channel =%d]",
              mAttr.mNearSampleRate, mAttr.mNearChannels);
    // memmove is used because out may overlap the input. As unit * count bytes are copied, out
    // must have room for the whole near block here, whatever outCount says.
    std::memmove(out, nearData, unit * count);
    return static_cast<int>(count);
  }
  // The division rounds down, so with a block size of 480 a count of 479 gives 0 and 1440 gives 3,
  // both refused, while 480 to 1439 pass.
  const uint64_t blocks = count / mBlockSize;
  if (blocks != 1 && blocks != 2) {
    log_error("[%s]input length =%d,need length =%d,Write too much or too little at once.",
              "QKProcessSync::process", static_cast<int>(count), static_cast<int>(mBlockSize));
    std::memmove(out, nearData, unit * count);
    return static_cast<int>(count);
  }
  // Far audio is queued before any step runs, because a step that finds too little far audio gets
  // silence instead.
  if (farCount != 0 && farData) mStage->writeFarData(farData, farUnit, farCount);
  // The base version is named explicitly, since this class's own override refuses the call.
  QKProcess::writeNearData(nearData, unit, count);
  runReadySteps(false);
  // Never waits: if the steps produced less than outCount, the front of out is silent.
  return mStage->readOutData(out, outUnit, outCount);
}
