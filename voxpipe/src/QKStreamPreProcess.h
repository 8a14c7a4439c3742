// Stream stages between the task interface and the pipeline. The base owns
// the near, far and output byte queues; the split stage turns interleaved
// queue content into planar frames for the pipeline and back.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "../utils/QKByteQueue.h"
#include "QKCommAttribute.h"

class QKStreamPreProcess {
 public:
  explicit QKStreamPreProcess(QKCommAttribute* attr);
  virtual ~QKStreamPreProcess();
  QKStreamPreProcess(const QKStreamPreProcess&) = delete;
  QKStreamPreProcess& operator=(const QKStreamPreProcess&) = delete;

  // Units are bytes per sample, counts are samples over all channels.
  virtual int writeNearData(const float* src, size_t unit, size_t count);
  virtual int readNearData(float* dst, size_t unit, size_t count);
  virtual int writeFarData(const float* src, size_t unit, size_t count);
  virtual int readFarData(float* dst, size_t unit, size_t count);
  virtual int writeOutData(const float* src, size_t unit, size_t count);
  virtual void cleanQueues();
  virtual void setOption(const char* key, const char* value);
  // Bytes that readNearData(unit, count) takes from the near queue, or 0
  // when that read would be refused. Lets a caller run a step only when it
  // can complete.
  virtual size_t nearBytesPerRead(size_t unit, size_t count) const;

  bool hasNearData(size_t bytes) const;
  // Exactly count samples; when less is queued the front is zeros.
  int readOutData(float* dst, size_t unit, size_t count);
  // What the output queue holds, up to count samples.
  int readAudioWithoutWait(float* dst, size_t unit, size_t count);
  // Waits for count samples; 0 when the queue is released.
  int readOutDataBlocking(float* dst, size_t unit, size_t count);
  void releaseQueues();

  QKByteQueue* nearQueue() const { return mNear.get(); }
  QKByteQueue* farQueue() const { return mFar.get(); }
  QKByteQueue* outQueue() const { return mOut.get(); }

 protected:
  // Queues never make their writer wait: a full queue loses its oldest
  // audio, with one warning per overflow episode.
  int writeDroppingOldest(QKByteQueue& q, const float* src, size_t len, size_t align,
                          std::atomic<bool>& overflowing);
  size_t frameAlign(int channels) const;

  QKCommAttribute* mAttr;
  std::unique_ptr<QKByteQueue> mNear;
  std::unique_ptr<QKByteQueue> mFar;
  std::unique_ptr<QKByteQueue> mOut;
  // Debug bursts after an underrun: the next writes and reads log a line.
  std::atomic<int> mNearWriteCountdown{0};
  std::atomic<int> mFarWriteCountdown{0};
  std::atomic<int> mOutWriteCountdown{0};
  std::atomic<int> mReadCountdown{0};
  const int mCountdownReload = 10;
  std::atomic<bool> mNearOverflow{false};
  std::atomic<bool> mFarOverflow{false};
  std::atomic<bool> mOutOverflow{false};
};

// De-interleaves near and far frames on the way to the pipeline and
// interleaves output frames on the way back.
class QKStreamPreSplitProcess : public QKStreamPreProcess {
 public:
  explicit QKStreamPreSplitProcess(QKCommAttribute* attr);

  int readNearData(float* dst, size_t unit, size_t count) override;
  int readFarData(float* dst, size_t unit, size_t count) override;
  int writeOutData(const float* src, size_t unit, size_t count) override;
  void cleanQueues() override;
  size_t nearBytesPerRead(size_t unit, size_t count) const override;

 private:
  std::vector<float> mScratch;
};
