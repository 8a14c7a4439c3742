// Outermost stage of a task: dumps what passes, then resamples and queues.
#pragma once
#include <memory>

#include "QKDumpManager.h"
#include "QKStreamResampleProcess.h"

// Overrides the three write calls to hand each float block to the dump manager before the base
// class gets it; setOption sets the dump folder and switch.
class QKStreamDumpProcess : public QKStreamResampleProcess {
 public:
  explicit QKStreamDumpProcess(QKCommAttribute* attr);
  ~QKStreamDumpProcess() override;

  int writeNearData(const float* src, size_t unit, size_t count) override;
  int writeFarData(const float* src, size_t unit, size_t count) override;
  int writeOutData(const float* src, size_t unit, size_t count) override;
  void setOption(const char* key, const char* value) override;

  const QKDumpManager& dumpManager() const { return *mDump; }

 private:
  // Created with the stage and owned by it, so dumpManager() can dereference it without a check.
  std::unique_ptr<QKDumpManager> mDump;
};
