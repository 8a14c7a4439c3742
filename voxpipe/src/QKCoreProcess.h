// Runs one pipeline frame per step and keeps every pipeline a task has
// been given, keyed by the FNV-1a hash of its document text.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <unordered_map>
#include <vector>

#include "ModuleManager.h"
#include "QKCommAttribute.h"
#include "QKDebug.h"

class QKCoreProcess {
 public:
  using Reader = std::function<int(float* data, size_t unit, size_t count)>;
  using Writer = std::function<int(const float* data, size_t unit, size_t count)>;

  explicit QKCoreProcess(QKCommAttribute* attr);
  ~QKCoreProcess();
  QKCoreProcess(const QKCoreProcess&) = delete;
  QKCoreProcess& operator=(const QKCoreProcess&) = delete;

  void setNearReader(Reader r) { mNearReader = std::move(r); }
  void setFarReader(Reader r) { mFarReader = std::move(r); }
  void setOutputWriter(Writer w) { mOutputWriter = std::move(w); }

  // True when a new pipeline was built (false for a cached text or null).
  bool resetPipeline(const char* pipelineJson);
  void setParameter(const char* text);

  // One step. mayWait: the worker thread may sleep 10 ms when there is
  // nothing to do; the caller's thread of a synchronous task never sleeps.
  // Returns true when near audio was taken from the queue.
  bool step(bool mayWait);
  void markInput() { mHasInput.store(true, std::memory_order_release); }
  bool hasInput() const { return mHasInput.load(std::memory_order_acquire); }
  // False while the current pipeline's frames cannot be served (unbuilt
  // document, frames larger than the frame buffers).
  bool canStep() const;

  static uint64_t hashPipeline(const char* text);
  static void onOutputFrame(const OutputFrame* frame, void* user);

  size_t pipelineCount() const { return mCache.size(); }
  ModuleManager* currentPipeline() const { return mCurrent; }

 private:
  // Frame sizes of one built pipeline, read from its document at reset so
  // that frames never overrun the buffers on either side of the host.
  struct Pipeline {
    ModuleManager* manager = nullptr;
    bool fits = false;          // input node frames fit the frame buffers
    int32_t outputSamples = 0;  // samples per output frame, all channels
  };
  static Pipeline describe(ModuleManager* manager, const char* text);
  bool frameStep(bool mayWait);
  void deliver(const OutputFrame* frame);

  std::vector<float> mNearFrame;
  std::vector<float> mFarFrame;
  std::vector<float> mOutFix;
  QKCommAttribute* mAttr;
  Reader mNearReader;
  Reader mFarReader;
  Writer mOutputWriter;
  FILE* mDumpOut = nullptr;
  FILE* mDumpInNear = nullptr;
  FILE* mDumpInFar = nullptr;
  std::atomic<bool> mHasInput{false};
  ModuleFrameInput mFrameInput{};
  std::unordered_map<uint64_t, Pipeline> mCache;
  ModuleManager* mCurrent = nullptr;
  Pipeline mCurrentInfo;
  bool mShortOutputLogged = false;
  ElapseTimer mTimer;
};
