// Converts each channel between the device rate and the pipeline rate on
// the way to the pipeline (near and far reads) and back (output writes).
// Callers' writes enter the queues unconverted.
#pragma once
#include <memory>
#include <vector>

#include "QKStreamPreProcess.h"
#include "SpeexResamplerAdapter.h"

class QKStreamResampleProcess : public QKStreamPreSplitProcess {
 public:
  explicit QKStreamResampleProcess(QKCommAttribute* attr);
  ~QKStreamResampleProcess() override;

  int readNearData(float* dst, size_t unit, size_t count) override;
  int readFarData(float* dst, size_t unit, size_t count) override;
  int writeOutData(const float* src, size_t unit, size_t count) override;
  void cleanQueues() override;
  size_t nearBytesPerRead(size_t unit, size_t count) const override;

  // For tests: adapters currently built.
  size_t nearSetSize() const { return mNearSet.size(); }
  size_t farSetSize() const { return mFarSet.size(); }
  size_t outSetSize() const { return mOutSet.size(); }

 private:
  using AdapterSet = std::vector<std::unique_ptr<BaseResampleAdapter>>;
  // Rebuilds the near and output sets whenever the stream rate, pipeline
  // rate or channel count differs from the last build; with equal rates
  // no sets are kept and frames pass unconverted.
  void syncNearSets();
  void syncFarSets();
  static void buildSet(AdapterSet& set, int channels, int inRate, int outRate);

  AdapterSet mNearSet;
  AdapterSet mFarSet;
  AdapterSet mOutSet;
  std::vector<float> mInScratch;
  std::vector<float> mOutScratch;
  int mNearSrcRate = 0;
  int mNearTargetRate = 0;
  int mNearChannelsBuilt = 0;
  int mFarSrcRate = 0;
  int mFarTargetRate = 0;
  int mFarChannelsBuilt = 0;
};
