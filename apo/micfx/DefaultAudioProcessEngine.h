// The engine the capture APO makes for DEFAULT and COMMUNICATIONS streams:
// one pipeline task of the endpoint's model set, switched between the
// pipeline documents of the service's modes, with the echo-reference
// queue and delay line, the second-endpoint capture, the render-volume
// control and the hooks through which modules report back.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ApoConfig.h"
#include "AudioProcessEngine.h"
#include "BufferQueue.h"
#include "DelayBuffer.h"
#include "EngineServices.h"
#include "ModelSet.h"
#include "PipelineDescription.h"
#include "PipelineModules.h"
#include "ReferenceTimeline.h"
#include "ServiceRefresh.h"
#include "TaskManager.h"

namespace platform::ipc {
class Event;
}

namespace micfx {

struct PipelineSlot {
  std::string pipelineJson;
  std::string modelSettingText;
  bool isRefer = true;  // the slot's pipeline takes the echo reference
  void* task = nullptr;
  ModelSetting modelSetting;
};

class DefaultAudioProcessEngine : public AudioProcessEngine {
 public:
  static constexpr int kPipelineCount = 25;
  // Size of the APO initialisation record that brings its own echo
  // reference (no loopback capture of our own then).
  static constexpr uint32_t kSysFx3RecordSize = 80;
  static constexpr uint64_t kMouthImageBytes = 49152;

  DefaultAudioProcessEngine(std::string logTag, std::string captureId, bool constructFlag = true);
  ~DefaultAudioProcessEngine() override;

  int InitEngine(uint32_t inputChannels, uint32_t referChannels, uint32_t sampleRate,
                 uint32_t initRecordSize, uint32_t maxFrameCount, int32_t isAsync) override;
  void ReleaseEngine() override;
  void SetMouthPhotoPath(uint64_t address) override;
  void SetCameraUseStatus(int32_t status) override;
  void Notify(int32_t type, int32_t* value) override;
  void TakeRole(int32_t type) override;

  // Per-buffer entry points (counts are samples over all channels).
  void AsyncWriteNearInput(float* samples, uint32_t* count) override;
  void AsyncWriteFarInput(float* samples, uint32_t* count) override;
  // The own loopback's packets: placed on the reference timeline by their
  // clock time (plain far input when there is no timeline).
  void AsyncWriteFarPacket(float* samples, uint32_t* count, uint64_t time) override;
  void AsyncReadOutput(float* samples, uint32_t* count) override;
  void SyncWriteInput(float* samples, uint32_t* count) override;
  // Takes the render master level for the echo canceller; it is sent on
  // the real-time thread before the next process call.
  void SetVolume();
  // Multiplies count samples by 10^((a + b) / 20).
  static void AdjustGain(float* samples, float gainA, float gainB, uint32_t count);
  // Refreshes the state; true when this buffer is bypassed.
  bool UpdataMode();

  // The channel count the current mode's pipeline wants; 0 when it equals
  // m_inputChannels.
  uint32_t WantedChannelCount();
  // Sets the task's near and far channel counts for the current mode.
  void SetupChannels();
  // Takes the task from the pool and makes the queues.
  void CreatePipelineTask();
  // Selects pipeline n on its slot's task; false (empty pipeline selected)
  // when the slot has no document, or n is out of range.
  bool SwitchPipeline(int n);

  // Mode tracking. A refresh asks the service on the first call and every
  // 200th after. Here on the calling thread (not the audio thread): the
  // result of GetAlgParams (0 when none was made).
  int32_t RefreshServiceState();
  // Leading (master) or following: the role, the SDK dump switch, and a
  // refresh asked at once (askNow) or at the next buffer through the worker.
  void ChangeRole(bool master, bool askNow);
  // The audio thread's refresh: applies an answer the worker left, and hands
  // the worker a query when one is due; the result of the answer applied
  // (0 when none was), -1 at a due call without a client.
  int32_t PollServiceState();
  // Steps the refresh counter; true when this call refreshes.
  bool RefreshDue();
  ServiceQuery CurrentQuery() const;
  // The service's requests of one refresh and the mode the answer maps to;
  // reads only what InitEngine fixed, so it runs on the worker.
  void AskService(const ServiceQuery& query, ServiceAnswer& answer);
  // Takes the answer into the engine's state; its GetAlgParams result.
  int32_t ApplyServiceAnswer(const ServiceAnswer& answer);
  void StartServiceRefresh();
  // Waits until the worker has answered what it was asked (tests).
  bool WaitServiceIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Applies a changed m_sevCurrState: pipeline, channels, delay, parameters.
  void SwitchMode();
  // The delay the task puts on the microphone (ms): 0 where the reference
  // comes aligned with its microphone block, as it does on both routes: the
  // auxiliary input carries the period of its own buffer and comes before
  // it, and the timeline holds each buffer until the reference of its time
  // is there. A delay there would only move the echo away from its
  // reference and make the output later. aec_delay_sync where nothing
  // aligns it (no loopback capture of the engine's own).
  uint32_t NearDelayMs() const;
  // Sends the hinge angle's address and the mode's model type.
  void UpdateHingeParam();

  // What the per-buffer path needs of the current mode, worked out when the
  // mode or the slots change so that a buffer looks nothing up.
  void UpdateModeCache();

  // Voice ID, callbacks and camera.
  bool QuerySpkExtration();
  // Reports the module events queued since the last drain to the service.
  void CheckVoiceIdChange();
  void SetVisualAudioState(int32_t value);

  // Module parameter documents.
  std::string BuildAgcParam();
  bool BuildEqParam(std::string& text);
  // Picks the model set and the pool of the connection type.
  virtual std::shared_ptr<CModelSetBase> CreateModelSet();
  std::string BuildAecVolumeParam(int volume);
  void EnableDeepAecFunc();

  // Pipeline documents by mode.
  void ConstructPipeline();
  void InitPipelineNumberMap();
  std::string GeneratePipeline(const std::string& mode, const ModulePtr& extra = nullptr);
  // The number of a mode; a missing name is added with 0.
  int PipelineNumber(const std::string& mode) { return m_mode_mapto_pipeline[mode]; }
  // The slot of the current mode.
  PipelineSlot& CurrentSlot() { return m_pipelineSlots[size_t(PipelineNumber(m_sevCurrState.mode))]; }

  EngineServices m_services;  // the shell's services, as bound when the engine was made

  std::shared_ptr<CDump> m_dump;
  std::shared_ptr<CModelSetBase> m_modelSet;
  CTaskManager* m_pTaskManager = nullptr;
  AlgParams m_sevCurrState;
  AlgParams m_sevPreState;
  std::array<PipelineSlot, kPipelineCount> m_pipelineSlots;
  std::unordered_map<std::string, int> m_mode_mapto_pipeline;
  uint64_t m_ullMouthPhotoPath = 0;
  int64_t m_perfFrequency = 0;
  std::string m_eqDocument;
  std::shared_ptr<BufferQueue> m_sync_referQueue;
  std::shared_ptr<BufferQueue> m_sync_MixInPutQueue;
  std::unique_ptr<platform::ipc::Event> m_referEvent;
  std::string m_taskName;
  uint32_t m_refreshCounter = 0;
  bool m_initialised = false;
  int32_t m_convertStrategy = 1;
  // The near path's time and what the far input goes by, published by each
  // near block: the loopback thread reads these, never the state they come
  // from (bits: kFarAccept, kFarDump, kFarSync).
  std::atomic<int64_t> m_lastNearWrite{0};
  std::atomic<uint32_t> m_farGate{0};
  std::atomic<float> m_farRenderLevel{0.0f};
  static constexpr uint32_t kFarAccept = 1, kFarDump = 2, kFarSync = 4;
  uint32_t FarGateNow() const;
  uint32_t m_referBlockSize = 960;
  // The own loopback's reference by clock position (48 kHz frames), made
  // with the capture when the near stream is taken in whole blocks. Each
  // near block then waits one call for the reference of its own time: the
  // capture thread drains the packets of a period only after that period's
  // near block woke it.
  std::unique_ptr<ReferenceTimeline> m_loopbackTimeline;
  // Where the near block of this call starts, and where the one before it
  // ended when no time stamp came (48 kHz frames).
  uint64_t m_nearPosition = 0;
  uint64_t m_nearCounted = 0;
  // The end of the last near block, for the loopback thread's age rule.
  static constexpr uint64_t kNoNearBlock = UINT64_MAX;
  std::atomic<uint64_t> m_farNearEnd{kNoNearBlock};
  // The samples of the near block waiting for its reference (m_held), as
  // they would go to the task.
  std::array<float, kMaxSamples> m_heldNear{};
  // Reference blocks of the timeline that were not there when wanted
  // (real-time thread), and frames the loopback thread padded or dropped.
  uint64_t m_referMissing = 0;
  uint64_t m_referPadded = 0;
  uint64_t m_referDropped = 0;
  std::shared_ptr<CDataAdapter> m_dataIn_adapter;
  ConvertFormat m_secondFormat;
  int32_t m_iCameraUseStatus = 0;
  uint32_t m_referSampleRate = 48000;

  bool is_support_drc = false;
  std::string m_drcParam;
  int32_t m_drcSwitch = 1;
  bool is_support_eq = false;
  std::string m_eqParam;

  // Their addresses go to the modules ("hinge_addr", "render_vol_addr").
  float m_hingeAngle = 0.0f;
  int32_t m_voice_enable = 0;
  float m_renderVolumeValue = 0.0f;

  std::shared_ptr<RenderEndpointVolume> m_renderVolume;
  float m_renderMinDb = 0.0f;
  float m_renderMaxDb = 0.0f;
  float m_renderStartDb = 0.0f;
  std::shared_ptr<samp_convert> m_secondConverter;
  std::shared_ptr<CSpeakerDetection> m_speakerDetector;
  std::shared_ptr<CSelfLearnningMonitor> m_selfMonitor;
  std::shared_ptr<CDelayBuffer> m_delayBuffer;

  // Nodes and records of the last construction, shared by its chains.
  struct Nodes {
    ModulePtr input, output, aec, cns, gns2, gns4, pfA2, pfH2, separation, agc, drc, tdns, eq;
  } m_nodes;
  common_param m_commonParam2;
  common_param m_commonParam4;
  io_desc m_ioDesc;

 protected:
  // Class id the self-learning monitor knows this engine by.
  uint32_t ClassId() const { return uint32_t(reinterpret_cast<uintptr_t>(this)); }

 private:
  void HandOverAddresses();
  void ReleaseAddresses();
  void InitRenderEndpoint();
  void InitSecondCapture();

  // How the near buffer was laid out for the pipeline.
  enum class NearLayout { Copy, Mapped, Doubled };
  void SendPendingVolume();
  // Fills the reference block for the near block at `position` from the
  // timeline (silence when the mode takes no reference or it is missing).
  void TakeTimelineReference(uint64_t position);
  // Publishes what the loopback thread goes by and wakes it.
  void PublishNearAndWake();
  void RenderLevelFeedback();
  void ClipProtection(float* samples, uint32_t count);
  bool ValidChannelMap() ;

  std::vector<uint64_t> m_heldAddresses;

 public:
  // State of the per-buffer path.
  bool m_bypass = false;
  NearLayout m_nearLayout = NearLayout::Copy;
  uint32_t m_nearMappedChannels = 0;
  // The near block the timeline holds until the next call: it is processed
  // then when that call's block has its shape (a changed layout starts
  // afresh).
  struct HeldBlock {
    bool valid = false;
    uint32_t count = 0;
    uint64_t position = 0;  // where it starts on the clock (48 kHz frames)
    NearLayout layout = NearLayout::Copy;
    uint32_t mappedChannels = 0;
    bool Fits(uint32_t n, NearLayout l, uint32_t mapped) const {
      return valid && count == n && layout == l && mappedChannels == mapped;
    }
  };
  HeldBlock m_held;
  uint32_t m_callCount = 0;
  uint32_t m_clipCount = 0;
  int32_t m_tuningGainDb = 0;
  float m_lastRenderScalar = -1.0f;
  std::atomic<int32_t> m_pendingVolume{-1};
  bool m_channelMapChecked = false;
  bool m_channelMapUsable = false;
  std::string m_drcText;
  int32_t m_drcTextSwitch = -1;
  // The task that took the DRC document last; cleared when a pipeline is
  // reset, so the next switch sends it again.
  void* m_drcSentTask = nullptr;
  // Mode cache.
  int m_curSlot = 0;
  bool m_curKnown = false;
  bool m_curIsSync = false;
  int32_t m_curModelType = 0;
  uint32_t m_curWanted = 0;
  std::array<float, 960> m_mixBuffer{};
  std::array<float, 1920> m_secondBuffer{};
  // Bumped by every refresh made on another thread.
  std::atomic<uint32_t> m_queryGeneration{0};
  // Last, so that it stops before the state its requests read goes.
  ServiceRefreshWorker m_refresher;
};

// A DefaultAudioProcessEngine when qorvak_voxpipe lies in the APO's folder,
// else the reduced engine (TinyDefaultAudioProcessEngine.h).
std::shared_ptr<AudioProcessEngine> MakeDefaultEngine(const std::string& logTag,
                                                      const std::string& captureId,
                                                      bool voxpipePresent);

// Sets the integer member `key` of the merge_params of one post-gain slot
// (6, 10, 11, 14, 15; others are left) unless the slot's section switch
// ("post_bt", "post_3.5", "post_usb") is true.
void SetConfigValue(DefaultAudioProcessEngine& engine, int number, const std::string& key,
                    int value);

}  // namespace micfx
