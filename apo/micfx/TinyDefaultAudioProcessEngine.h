// The reduced engine of DEFAULT and COMMUNICATIONS streams, made when the
// pipeline task library has gone from the APO's folder after an earlier
// lock bound it. It drives an in-process runtime in 10 ms frames instead of
// pipeline tasks: the endpoint's gain, the near and far queues, the delay
// lines, the internal array's model choices, the runtime state the service
// gives and the runtime's configuration and update texts. The runtime here
// is never created, so the engine returns the near audio, after gain, in
// whole 10 ms frames.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BufferQueue.h"
#include "DefaultAudioProcessEngine.h"
#include "DelayBuffer.h"
#include "ModelSet.h"

namespace micfx {

// The runtime's handle, released with the holder.
struct TinyRuntimeHolder {
  uint64_t handle = 0;
  ~TinyRuntimeHolder();
};

// The runtime's four operations.
bool TinyRuntimeCreate(TinyRuntimeHolder& holder, const std::string& config);
void TinyRuntimeProcess(TinyRuntimeHolder& holder, const float* in, uint32_t frames, uint32_t inCh,
                        const float* ref, uint32_t refCh, float* out, uint32_t outCh);
bool TinyRuntimeUpdate(TinyRuntimeHolder& holder, const std::string& update);
void TinyRuntimeRelease(TinyRuntimeHolder& holder);

// The DRC settings of a connection type.
struct TinyDrc {
  bool has = false;
  DrcParam param;
};

class TinyDefaultAudioProcessEngine : public DefaultAudioProcessEngine {
 public:
  // Milliseconds between two service queries of the output step.
  static constexpr uint64_t kSyncIntervalMs = 2000;

  using DefaultAudioProcessEngine::DefaultAudioProcessEngine;
  ~TinyDefaultAudioProcessEngine() override;

  // Only the first three arguments are used.
  int InitEngine(uint32_t inputChannels, uint32_t referChannels, uint32_t sampleRate,
                 uint32_t initRecordSize, uint32_t maxFrameCount, int32_t isAsync) override;
  void ReleaseEngine() override;
  void AsyncWriteNearInput(float* samples, uint32_t* count) override;
  void AsyncWriteFarInput(float* samples, uint32_t* count) override;
  void AsyncReadOutput(float* samples, uint32_t* count) override;
  void Notify(int32_t type, int32_t* value) override;
  // Another stream's lead or follow, on this stream's audio thread: the
  // role and the dump switch only. This engine's state comes from its own
  // worker, so the service is not asked here.
  void TakeRole(int32_t type) override;

  bool LoadTinyModelSelectionsFromModelSet();
  void InitRuntimeStateFromRpc();
  void SyncRuntimeStateFromRpc();
  // Applies the state to the runtime; false without one or when it refuses.
  bool ApplyRuntimeUpdate(int32_t modelType, bool aec, bool ns);
  // The update text for the runtime of that handle (JSON: made off the
  // stream's thread), and its hand-over, which records the state applied.
  std::string RuntimeUpdateText(int32_t modelType, bool aec, bool ns, uint64_t handle) const;
  bool ApplyRuntimeText(const std::string& update, int32_t modelType, bool aec, bool ns);
  TinyDrc LookUpDrc() const;
  std::string BuildConfigText() const;
  std::string BuildUpdateText(int32_t modelType, bool aec, bool ns) const;
  // The system's millisecond tick.
  uint64_t TickMs() const;

  std::unique_ptr<TinyRuntimeHolder> m_runtime = std::make_unique<TinyRuntimeHolder>();
  std::shared_ptr<CDump> m_tinyDump;
  std::unique_ptr<BufferQueue> m_nearQueue = std::make_unique<BufferQueue>(2);
  std::unique_ptr<BufferQueue> m_farQueue = std::make_unique<BufferQueue>(2);
  std::shared_ptr<CDelayBuffer> m_nearDelay;
  // Replaced by Notify 6 while the real-time thread may use it.
  std::atomic<std::shared_ptr<CDelayBuffer>> m_farDelay;
  uint32_t in_ch = 2, ref_ch = 2, out_ch = 2;
  uint32_t frame_size = 480;
  uint32_t scratch_capacity = 480;
  uint32_t tiny_samplerate_ = 48000;
  uint32_t ref_samplerate = 48000;
  std::shared_ptr<CModelSetInter> tiny_model_set_;
  int32_t m_sharedAlgo = 0;
  std::string m_sharedPath;
  int32_t m_privateAlgo = 0;
  std::string m_privatePath;
  std::vector<float> m_nearFrame, m_farFrame;
  std::vector<float> m_runtimeIn, m_runtimeRef, m_runtimeOut;
  int32_t model_type = 303;
  bool aec = true, ns = true, off = false;
  uint64_t m_lastSync = 0;
  bool m_synced = false;  // the first output call always asks
  bool tiny_init_ok = false;
  bool m_bypassLogged = false, m_activeLogged = false;

  // Waits, off the audio thread, until the worker has no query out.
  bool WaitSyncIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return m_sync.WaitIdle(timeout);
  }

 private:
  // The runtime state an answer gives.
  struct State {
    int32_t modelType = 303;
    bool aec = true, ns = true, off = false;
    bool operator==(const State&) const = default;
  };
  // The state when the query left (for the change line) and what the
  // service's answer gives.
  struct SyncQuery {
    State current;
    uint64_t handle = 0;  // the runtime's, 0 without one
  };
  struct SyncAnswer {
    bool changed = false;
    State state;
    std::string update;  // the runtime's update text, made for a runtime
  };
  void AskSync(const SyncQuery& query, SyncAnswer& answer);
  void StartSync();
  State StateFrom(const AlgParams& answer) const;
  bool Dumping() const;
  void MakeFarDelay();

  // Last: stopped before the members its requests use.
  ServiceWorker<SyncQuery, SyncAnswer> m_sync;
};

}  // namespace micfx
