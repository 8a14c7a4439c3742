// The engine of RAW streams: by default the endpoint's microphone gain and
// nothing else, without latency; while the service enables enhancement of
// RAW streams on the endpoint, every call goes to an inner default engine
// made at initialisation. Each near write also tells the APO, through
// callback 2, whether the stream is processed, which decides whether the
// instance stays in the process-wide instance list.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "AudioProcessEngine.h"
#include "EngineServices.h"
#include "ServiceRefresh.h"

namespace micfx {

class RawAudioProcessEngine : public AudioProcessEngine {
 public:
  // Buffers between two service queries of the RAW switch.
  static constexpr int32_t kQueryInterval = 200;

  RawAudioProcessEngine(std::string logTag, std::string captureId);
  ~RawAudioProcessEngine() override;

  int InitEngine(uint32_t inputChannels, uint32_t referChannels, uint32_t sampleRate,
                 uint32_t initRecordSize, uint32_t maxFrameCount, int32_t isAsync) override;
  // The inner engine is released with this one.
  void ReleaseEngine() override {}
  void AsyncWriteNearInput(float* samples, uint32_t* count) override;
  void AsyncWriteFarInput(float* samples, uint32_t* count) override;
  void AsyncReadOutput(float* samples, uint32_t* count) override;
  void SetMouthPhotoPath(uint64_t address) override;
  void SetCameraUseStatus(int32_t status) override;
  void Notify(int32_t type, int32_t* value) override;
  void TakeRole(int32_t type) override;
  void SetApoInfo(uint32_t apoId, int32_t modeIndex) override;

  // Refreshes the RAW switch (the service is asked on the first call and on
  // every 200th after) and reports it through callback 2; the switch.
  bool UpdataMode();
  // Waits, off the audio thread, until the worker has no query out.
  bool WaitServiceIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return m_query.WaitIdle(timeout);
  }

  EngineServices m_services;  // as bound when the engine was made
  std::string m_uiVersion = "Dravon";
  HeadSetStatusReply m_headset{"inactive", false, false, 255};
  bool m_rawEnable = false;
  std::shared_ptr<AudioProcessEngine> m_inner;
  int32_t m_queryCounter = -1;
  uint64_t m_mouthPhotoPath = 0;
  // The last answer of the service: a request that fails leaves it as it
  // was, so one failed query does not end the processing.
  AlgParams m_reply;
  // The last near write was larger than the pass-through buffer: the
  // block is left as the caller has it.
  bool m_passUntouched = false;

 private:
  // The RAW switch as the worker read it.
  struct RawQuery {
    uint32_t unused = 0;
  };
  struct RawAnswer {
    bool enhancementOff = false;  // "uplink__enhansementenabled" read 0
    bool rawEnable = false;
    bool wfcActivate = false;
  };
  void AskService(RawAnswer& answer);
  // Last: stopped before the members its requests use.
  ServiceWorker<RawQuery, RawAnswer> m_query;
};

}  // namespace micfx
