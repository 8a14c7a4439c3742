// Synchronous task: all work happens inside the caller's process call.
#pragma once
#include <cstdint>

#include "QKProcess.h"

// Does the whole job of a task on the caller's thread: process() queues a block, steps the
// pipeline and returns the output, while separate writes and blocking reads are refused.
class QKProcessSync : public QKProcess {
 public:
  QKProcessSync();
  int writeNearData(const float* data, size_t unit, size_t count) override;
  int writeFarData(const float* data, size_t unit, size_t count) override;
  int readData(float* out, size_t unit, size_t count) override;
  int process(const float* nearData, size_t unit, size_t count, const float* farData,
              size_t farUnit, size_t farCount, float* out, size_t outUnit,
              size_t outCount) override;
  void updateFrameSize() override;
  void nearRateAdapted() override;

 private:
  // Near samples per 10 ms over all channels; 0 makes process() copy its input through.
  uint64_t mBlockSize = 0;
};
