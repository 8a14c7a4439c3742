// A pipeline task: the object behind a handle of the task interface. It
// holds the caller's stream formats, the near delay line, the stage chain
// that queues, converts and dumps audio, and the core process that runs the
// pipeline frame by frame.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ByteRing.h"
#include "QKCommAttribute.h"
#include "QKCoreProcess.h"
#include "QKStreamDumpProcess.h"

class QKProcess {
 public:
  QKProcess();
  virtual ~QKProcess();
  QKProcess(const QKProcess&) = delete;
  QKProcess& operator=(const QKProcess&) = delete;

  virtual int writeNearData(const float* data, size_t unit, size_t count);
  virtual int writeFarData(const float* data, size_t unit, size_t count);
  virtual int readData(float* out, size_t unit, size_t count);
  virtual int readBuffer(float* out, size_t unit, size_t count, bool pad);
  virtual int process(const float* nearData, size_t unit, size_t count, const float* farData,
                      size_t farUnit, size_t farCount, float* out, size_t outUnit,
                      size_t outCount);
  virtual void updateFrameSize();
  // The near rate was taken from a block's size.
  virtual void nearRateAdapted() {}

  void setNearSampleRate(int rate);
  void setFarSampleRate(int rate);
  void setNearChannel(int channels);
  void setFarChannel(int channels);
  void adaptNearFrameSize(unsigned count);
  void adaptFarFrameSize(unsigned count);
  void setDelayMs(int delay_ms);
  // Mutes the next frames output frames and empties the queues.
  void cleanBuffer(int frames);
  void stop(bool immediately);
  // Resets and parameter texts never wait for a frame: they are posted and
  // applied before the next frame (at once when no frame runs).
  bool resetPipeline(const char* pipelineJson);
  void setParameter(const char* text);
  // The pipeline last asked for could not be built or cannot run.
  bool pipelineFailed() const;
  void setDumpDir(const char* dir);
  void setEnableDump(bool enable);

  uint32_t magic() const { return mMagic; }
  const std::string& key() const { return mKey; }
  void setKey(const char* key) { mKey = key ? key : ""; }

 protected:
  // Near queue bytes one step takes, or 0 while no step can be served.
  // Call with mTaskMutex held (or from the only thread of a sync task).
  size_t stepBytes() const;
  // Runs steps while a whole pipeline frame is queued; stops at the first
  // step that takes nothing so the caller's thread never spins.
  void runReadySteps(bool mayWait);
  int muteWrite(const float* data, size_t unit, size_t count);
  // Applies posted resets and parameters unless a frame runs right now.
  void tryApplyPending();

  // Held around each frame (by the worker of an asynchronous task, by the
  // block step of a synchronous one) and by the control calls that change
  // what a frame reads (formats, queue cleaning), so they never meet a
  // frame half done. Resets and parameters only take it when it is free.
  mutable std::mutex mTaskMutex;
  // Control calls waiting for mTaskMutex; the worker lets them go first.
  std::atomic<int> mControlWaiting{0};
  // Takes mTaskMutex for a control call and applies what was posted, so
  // changes keep the order in which they were asked for.
  class ControlLock {
   public:
    explicit ControlLock(QKProcess& p);
    ~ControlLock();
    ControlLock(const ControlLock&) = delete;
    ControlLock& operator=(const ControlLock&) = delete;

   private:
    QKProcess& mTask;
  };

  std::string mKey;
  std::unique_ptr<QKCoreProcess> mCore;
  std::unique_ptr<QKStreamDumpProcess> mStage;
  QKCommAttribute mAttr;
  ByteRing mDelay{"frame_buffer"};
  uint32_t mMagic = qk::kTaskMagic;
  int32_t mMuteCount = 0;
  float mSilence[qk::kMaxBlockSamples] = {};
  // Blocks pass the delay line through this scratch, in pieces when large.
  std::vector<float> mDelayScratch;
};
