// Runs one pipeline frame per step and keeps the pipelines a task has been
// given, keyed by the FNV-1a hash of their document text: the current one
// and at most three others, the least recently used released first.
//
// Two sides meet here. The control side (resets and parameter texts, from
// the caller's thread) builds pipelines and posts what changes to a
// mailbox. The frame side (whoever runs the steps, holding the task's frame
// lock) applies the mailbox between frames, in posting order, and never
// allocates or waits while doing so. A control call therefore never waits
// for a frame to finish.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ModuleManager.h"
#include "QKCommAttribute.h"
#include "QKDebug.h"

class QKCoreProcess {
 public:
  using Reader = std::function<int(float* data, size_t unit, size_t count)>;
  using Writer = std::function<int(const float* data, size_t unit, size_t count)>;
  // Queue positions taken when a reset is asked for: audio written up to
  // them belongs to the earlier pipeline.
  struct QueueMarks {
    uint64_t nearMark = 0;
    uint64_t farMark = 0;
  };
  // Called on the frame side when a newly built pipeline becomes current.
  using Cleaner = std::function<void(const QueueMarks& marks)>;

  // Pipelines kept built: the current one and three others.
  static constexpr size_t kCachedPipelines = 4;
  // Highest pipeline sample rate a task runs.
  static constexpr int32_t kMaxSampleRate = 384000;

  enum class State { kNone, kReady, kFailed };

  explicit QKCoreProcess(QKCommAttribute* attr);
  ~QKCoreProcess();
  QKCoreProcess(const QKCoreProcess&) = delete;
  QKCoreProcess& operator=(const QKCoreProcess&) = delete;

  void setNearReader(Reader r) { mNearReader = std::move(r); }
  void setFarReader(Reader r) { mFarReader = std::move(r); }
  void setOutputWriter(Writer w) { mOutputWriter = std::move(w); }
  void setCleaner(Cleaner c) { mCleaner = std::move(c); }

  // --- control side --------------------------------------------------------
  // Finds the document in the cache or builds it, and posts the switch.
  // True when a new pipeline was built (false for a cached text or null).
  bool postReset(const char* pipelineJson, const QueueMarks& marks);
  bool postReset(const char* pipelineJson);
  // Posts a parameter text for every module of the pipeline current when
  // the text is applied.
  void postParameter(const char* text);
  // Whether the pipeline last asked for can run (kNone before any reset).
  State requestedState() const { return mRequestedState.load(); }
  size_t pipelineCount() const;

  // Post and apply at once, for a caller that also runs the steps.
  bool resetPipeline(const char* pipelineJson) {
    const bool built = postReset(pipelineJson);
    applyPending();
    return built;
  }
  void setParameter(const char* text) {
    postParameter(text);
    applyPending();
  }

  // --- frame side ----------------------------------------------------------
  // Applies what was posted, in order.
  void applyPending();
  // One step. mayWait: the worker thread may sleep 10 ms when there is
  // nothing to do; the caller's thread of a synchronous task never sleeps.
  // Returns true when near audio was taken from the queue.
  bool step(bool mayWait);
  void markInput() { mHasInput.store(true, std::memory_order_release); }
  bool hasInput() const { return mHasInput.load(std::memory_order_acquire); }
  // False while the current pipeline's frames cannot be served.
  bool canStep() const;
  // The current pipeline could not be built or cannot run.
  bool currentFailed() const { return mHasCurrent && !mCurrentInfo.usable; }
  ModuleManager* currentPipeline() const { return mCurrent; }

  static uint64_t hashPipeline(const char* text);
  static void onOutputFrame(const OutputFrame* frame, void* user);

 private:
  // One built pipeline and the formats the task needs from it, read from
  // the module host once, when it is built.
  struct Info {
    bool usable = false;
    int32_t sampleRate = 0;
    int32_t frameSize = 0;         // samples per channel per pipeline frame
    int32_t nearFrameSamples = 0;  // all channels
    int32_t farFrameSamples = 0;
    int32_t bytesPerSample = 2;
    int32_t outputSamples = 0;  // samples per output frame, all channels
  };
  struct Pipeline {
    uint64_t hash = 0;
    ModuleManager* manager = nullptr;
    Info info;
    std::string failure;  // why it cannot run
    uint64_t lastUse = 0;
    // A pipeline that could not run is built again when asked for again
    // (a missing library may have been installed meanwhile); the old one
    // goes as soon as nothing uses it.
    bool stale = false;
    // Switches to it posted but not yet applied; it stays built meanwhile.
    std::atomic<int> pending{0};
  };
  // A mailbox entry. Entries are allocated and freed on the control side
  // only; the frame side hands applied ones back for reuse.
  struct Mail {
    enum Kind { kSwitch, kParameter } kind = kParameter;
    Pipeline* pipeline = nullptr;
    bool clean = false;
    QueueMarks marks;
    std::string text;
    std::atomic<Mail*> next{nullptr};
    Mail* freeNext = nullptr;
  };

  Pipeline* build(uint64_t hash, const char* text);
  void inspect(Pipeline& p);
  void trimCache();
  Mail* takeMail();
  void post(Mail* m);
  void apply(Mail& m);
  bool frameStep(bool mayWait);
  void deliver(const OutputFrame* frame);

  std::vector<float> mNearFrame;
  std::vector<float> mFarFrame;
  std::vector<float> mOutFix;
  QKCommAttribute* mAttr;
  Reader mNearReader;
  Reader mFarReader;
  Writer mOutputWriter;
  Cleaner mCleaner;
  FILE* mDumpOut = nullptr;
  FILE* mDumpInNear = nullptr;
  FILE* mDumpInFar = nullptr;
  std::atomic<bool> mHasInput{false};
  ModuleFrameInput mFrameInput{};

  // Control side, under mControlMutex.
  mutable std::mutex mControlMutex;
  std::vector<std::unique_ptr<Pipeline>> mCache;
  Pipeline* mRequested = nullptr;
  uint64_t mUseClock = 0;
  Mail* mTail;               // newest posted entry
  Mail* mSpare = nullptr;    // entries ready for reuse
  std::atomic<State> mRequestedState{State::kNone};
  // Resets to a newly built pipeline posted but not yet applied: a frame of
  // the old pipeline that ends meanwhile must not reach the output, which
  // the reset has already emptied as far as the caller can tell.
  std::atomic<int> mPendingCleans{0};

  // Shared: applied entries handed back by the frame side.
  std::atomic<Mail*> mReturned{nullptr};
  // The pipeline the frame side runs; never released while it is.
  std::atomic<Pipeline*> mActive{nullptr};

  // Frame side.
  Mail* mHead;  // last applied entry (a placeholder at first)
  ModuleManager* mCurrent = nullptr;
  bool mHasCurrent = false;
  Info mCurrentInfo;
  bool mShortOutputLogged = false;
  ElapseTimer mTimer;
};
