// Asynchronous task: callers only queue and collect; a worker thread runs
// the pipeline steps.
#pragma once
#include <atomic>
#include <thread>

#include "QKProcess.h"

class QKProcessAsync : public QKProcess {
 public:
  // Throws std::system_error when the worker cannot be started.
  QKProcessAsync();
  ~QKProcessAsync() override;
  int process(const float* nearData, size_t unit, size_t count, const float* farData,
              size_t farUnit, size_t farCount, float* out, size_t outUnit,
              size_t outCount) override;

  // Worker threads started and not yet joined, over all tasks.
  static int runningWorkers() { return sRunning.load(); }

 private:
  void workerThread();

  std::atomic<bool> mAlive{false};
  std::thread mWorker;
  static std::atomic<int> sRunning;
};
