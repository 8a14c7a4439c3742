// The abstract capture engine: the contract between the capture APO shell
// and its engines, and the state the shell and the engines share.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ApoConfig.h"
#include "EngineServices.h"

namespace micfx {

class AudioProcessEngine {
 public:
  using Callback = std::function<int(void*)>;
  static constexpr int kCallbackSlots = 5;
  // Largest buffer any entry point takes, in samples over all channels:
  // 480 frames of 8 channels or 960 of 4.
  static constexpr uint32_t kMaxSamples = 3840;
  static constexpr uint32_t kReferBufferSamples = 7680;

  // Copies the log tag and the endpoint id, starts as "SLAVERY", zeroes the
  // work buffers and takes the APO configuration.
  AudioProcessEngine(std::string logTag, std::string captureId, bool constructFlag = true);
  virtual ~AudioProcessEngine();
  AudioProcessEngine(const AudioProcessEngine&) = delete;
  AudioProcessEngine& operator=(const AudioProcessEngine&) = delete;

  // Counts are samples over all channels.
  virtual int InitEngine(uint32_t inputChannels, uint32_t referChannels, uint32_t sampleRate,
                         uint32_t initRecordSize, uint32_t maxFrameCount, int32_t isAsync) {
    return 0;
  }
  virtual void ReleaseEngine() {}
  virtual void AsyncWriteNearInput(float* samples, uint32_t* count) {}
  virtual void AsyncWriteFarInput(float* samples, uint32_t* count) {}
  // A packet of the engine's own loopback capture, with the audio clock's
  // time of its first frame in 100-ns units; an engine that does not place
  // the reference by time takes it as plain far input.
  virtual void AsyncWriteFarPacket(float* samples, uint32_t* count, uint64_t time) {
    AsyncWriteFarInput(samples, count);
  }
  virtual void AsyncReadOutput(float* samples, uint32_t* count) {}
  // Address of the APO's 49152-byte mouth-image buffer.
  virtual void SetMouthPhotoPath(uint64_t address) {}
  virtual void SetCameraUseStatus(int32_t status) {}
  // Slots 0 to 4; other indices are ignored.
  virtual void SetCallback(int index, Callback callback);
  virtual void Notify(int32_t type, int32_t* value) {}
  // Notify's role change (3 lead, 4 follow) on the engine's own audio
  // thread, where nothing may wait on the service.
  virtual void TakeRole(int32_t type) {
    int32_t unused = 0;
    Notify(type, &unused);
  }
  virtual void SyncWriteInput(float* samples, uint32_t* count) {}
  virtual void SetApoInfo(uint32_t apoId, int32_t modeIndex);

  ApoConfig m_config;
  std::string m_logTag;
  std::string m_role = "SLAVERY";
  std::string m_capture_id;
  std::string m_deviceType;  // connection type, lower-cased

  int32_t m_dumpSwitch = 0;             // written by callback 1
  float m_captureMasterLevelDb = 0.0f;  // written by the shell before each buffer
  float m_renderMasterLevel = 0.0f;     // scalar 0 to 100, likewise
  // The audio clock's time of the next near buffer's first frame, in 100-ns
  // units, when the audio engine stamped it; likewise.
  bool m_nearTimeValid = false;
  uint64_t m_nearTime = 0;

  void* m_task = nullptr;
  int32_t m_isAsync = 0;
  uint32_t m_inputChannels = 2;
  uint32_t m_iInitInputChannels = 2;
  uint32_t m_referChannels = 2;
  uint32_t m_sampleRate = 48000;
  uint32_t m_processRate = 48000;
  uint32_t m_initRecordSize = 0;
  uint32_t m_maxFrameCount = 0;

  std::shared_ptr<LoopbackCapture> m_loopbackCapture;
  std::shared_ptr<LoopbackDeviceCapture> m_deviceCapture;
  std::string m_secondEndpointId;

  std::array<Callback, kCallbackSlots> m_callbacks;
  bool m_referActive = false;
  bool m_wfc_activate = false;
  uint32_t m_apoid = 0;
  int32_t m_modeIndex = 0;
  // The capture APO's "stop algorithm volume" flag and the render level in
  // dB the algorithm set last (set by the shell when it makes the engine).
  bool* m_stopAlgVolume = nullptr;
  float* m_algRenderLevel = nullptr;
  bool m_constructFlag = true;

  // Work buffers (one reference block, near samples, pipeline output).
  std::array<float, kReferBufferSamples> m_referBuffer{};
  std::array<float, kMaxSamples> m_nearBuffer{};
  std::array<float, kMaxSamples> m_outputBuffer{};
  std::array<float, kMaxSamples> m_workBuffer{};
};

}  // namespace micfx
