// The engine of SPEECH streams: one pipeline of a speech front end (two or
// four microphones) between the input and output nodes, on a task of the
// engine's own pool. Near and reference samples are queued and processed in
// 10 ms blocks; with the direction-of-arrival option the engine feeds the
// device posture to the four-microphone module through a shared record and
// reports the angle the module estimates back to the service.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "AudioProcessEngine.h"
#include "BufferQueue.h"
#include "ServiceRefresh.h"
#include "DoaRecord.h"
#include "EngineServices.h"
#include "ModelSet.h"
#include "TaskManager.h"

namespace platform::ipc {
class Event;
}

namespace micfx {

class CDoaRegMonitor;
class CameraStreamReader;

class SpeechAudioProcessEngine : public AudioProcessEngine {
 public:
  // Near writes between two posture requests, counted over all speech
  // engines of the process.
  static constexpr uint32_t kPosturePeriod = 10;
  // Smallest change of the angle, in degrees, that is reported again.
  static constexpr float kAngleStep = 5.0f;
  static constexpr uint32_t kBlockFrames = 480;

  SpeechAudioProcessEngine(std::string logTag, std::string captureId, bool constructFlag = true);
  ~SpeechAudioProcessEngine() override;

  int InitEngine(uint32_t inputChannels, uint32_t referChannels, uint32_t sampleRate,
                 uint32_t initRecordSize, uint32_t maxFrameCount, int32_t isAsync) override;
  void ReleaseEngine() override;
  void AsyncWriteNearInput(float* samples, uint32_t* count) override;
  void AsyncWriteFarInput(float* samples, uint32_t* count) override;
  void AsyncReadOutput(float* samples, uint32_t* count) override;
  void Notify(int32_t type, int32_t* value) override;

  // The posture counter shared by the speech engines of the process.
  static std::atomic<uint32_t>& PostureCounter();

  // Inspection for the tests.
  const std::string& PipelineDocument() const { return m_document; }
  uint32_t PipelineMics() const { return m_mics; }
  uint32_t PipelineRate() const { return m_pipelineRate; }
  uint32_t BlockFrames() const { return m_blockFrames; }
  int32_t ConvertStrategy() const { return m_convertStrategy; }
  const DoaStru* DoaRecord() const { return m_doa.get(); }
  float LastReportedAngle() const { return m_lastAngle; }
  const BufferQueue* ResultQueue() const { return m_resultQueue.get(); }
  // Waits, off the audio thread, until the worker has no query out.
  bool WaitServiceIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return m_service.WaitIdle(timeout);
  }

 private:
  // How the near write laid the caller's samples out in the near block.
  enum class Layout { Copy, Doubled, Converted };

  // The posture request and the angle report, as the worker makes them.
  struct SpeechQuery {
    bool posture = false;
    bool angle = false;
    bool rtt = false;  // "RTTheta", else "Theta"
    float theta = 0.0f;
  };
  struct SpeechAnswer {
    bool posture = false;
    float phi = -1.0f, theta = -1.0f;
  };
  void AskService(const SpeechQuery& query, SpeechAnswer& answer);
  void TakeServiceAnswer();
  void Posture();
  void ReportAngle();
  bool Oversized(uint32_t count) const;
  std::string SpeechParam(const std::string& moduleName);

  EngineServices m_services;
  std::unique_ptr<BufferQueue> m_nearQueue;
  std::unique_ptr<BufferQueue> m_referQueue;
  std::unique_ptr<BufferQueue> m_resultQueue;
  std::shared_ptr<CDump> m_dump;
  std::unique_ptr<platform::ipc::Event> m_referEvent;
  std::unique_ptr<DoaStru> m_doa;
  bool m_doaHeld = false;
  std::shared_ptr<CDoaRegMonitor> m_doaMonitor;
  CTaskManager m_taskManager;
  std::unique_ptr<CModelSetSpeech> m_modelSet;
  std::unique_ptr<CameraStreamReader> m_cameraReader;
  // Written by the camera watcher's thread.
  std::atomic<int32_t> m_cameraActive{0};
  int32_t m_convertStrategy = 1;
  float m_lastAngle = -1.0f;
  HeadSetStatusReply m_headset{"inactive", false, false, 255};

  uint32_t m_mics = 2;  // pipeline microphone channels
  // Frames of one processed block: 10 ms of the pipeline (160 in a 16000 Hz
  // pipeline, else 480).
  uint32_t m_blockFrames = kBlockFrames;
  uint32_t m_pipelineRate = 48000;
  Layout m_layout = Layout::Copy;
  std::string m_document;
  PendingQuery<SpeechQuery> m_pending;
  // Last: stopped before the members its requests use.
  ServiceWorker<SpeechQuery, SpeechAnswer> m_service;
};

}  // namespace micfx
