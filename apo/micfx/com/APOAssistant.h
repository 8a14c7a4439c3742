// CAPOAssistant: the logic of one capture APO instance. The COM class
// embeds one and forwards to it after the framework's own checks.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/apo.h"

namespace micfx {

// Endpoint volume and power watching; nothing is opened yet.
class DeviceMonitor {
 public:
  HRESULT Open(IMMDevice*) { return S_OK; }
  void RegisterPower() {}
};

class AudioProcessEngine;

// What the shell keeps of the configuration for its own use; taken at each
// lock so the real-time path reads its own copy.
struct ShellConfig {
  bool zero_output = false;  // kept when the connection type has no entry
  bool enable_take_photo = false;
  int32_t photo_interval = 4;
};

// Process-wide default capture endpoint id, under its own mutex.
void SetDefaultCaptureDeviceId(const std::string& id);
std::string DefaultCaptureDeviceId();

// Whether this process holds C:/QorvakTest/HowlingDetect.log open.
bool HowlingDetectLogOpen();

class CAPOAssistant : public DeviceMonitor {
 public:
  CAPOAssistant();
  ~CAPOAssistant();
  CAPOAssistant(const CAPOAssistant&) = delete;
  CAPOAssistant& operator=(const CAPOAssistant&) = delete;

  HRESULT Initialize(uint32_t size, uint8_t* data);
  HRESULT LockForProcess(uint32_t num_inputs, APO_CONNECTION_DESCRIPTOR** inputs, uint32_t num_outputs,
                         APO_CONNECTION_DESCRIPTOR** outputs);
  HRESULT UnlockForProcess();
  void APOProcess(uint32_t num_inputs, APO_CONNECTION_PROPERTY** inputs, uint32_t num_outputs,
                  APO_CONNECTION_PROPERTY** outputs);
  HRESULT GetLatency(HNSTIME* latency);

  int QueryDefaultDevice();
  int DynamicQuaryProcessStatus(int* is_default);
  HRESULT ProprietaryCommunicationWithDriver(const APOInitSystemEffects2* block);
  void InitLog();
  // Engine callbacks: the dump switches; *enabled is left alone when neither
  // switch exists. Always 0.
  int IsUplinkDumpEnabled(void* enabled);
  int IsSpeechDumpEnabled(void* enabled);

  void SetLogTag(const char* tag);
  const char* LogTag() const { return tag_; }
  uint32_t InitBlockSize() const { return init_size_; }
  const GUID& ProcessingMode() const { return mode_; }
  bool EnableSwapMFX() const { return enable_swap_mfx_ != 0; }
  IMMDevice* CaptureDevice() const { return capture_device_; }
  const std::string& CaptureDeviceId() const { return capture_device_id_; }
  const std::string& ConnectionType() const { return connection_type_; }
  bool ZeroOutput() const { return shell_config_.zero_output; }
  int32_t ModeIndex() const { return mode_index_; }
  const std::shared_ptr<AudioProcessEngine>& Engine() const { return engine_; }

  // Held for the COM class's notification registration.
  IMMDeviceEnumerator* device_enumerator_ = nullptr;

 private:
  HRESULT TakeCaptureDevice(IMMDeviceCollection* devices);
  void ReadEnableSwapMFX();
  void ReleaseAll();
  // Makes the stream's engine (none for a mode without one); false when the
  // engine library is missing.
  bool LoadEngine();
  // The instance list of the process.
  void InsertAPO() {}
  void RemoveAPO() {}

  GUID mode_ = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  int32_t enable_swap_mfx_ = 0;
  char tag_[32] = "CAPOAssistant";
  std::string capture_device_id_;
  int32_t level_ = 2;
  std::shared_ptr<AudioProcessEngine> engine_;
  IAudioProcessingObjectLoggingService* apo_logger_ = nullptr;
  uint32_t input_channels_ = 0;
  uint32_t output_channels_ = 0;
  uint32_t sample_rate_ = 0;
  uint32_t refer_channels_ = 2;
  int32_t engine_async_ = 0;
  uint32_t init_size_ = 0;
  IPropertyStore* fx_store_ = nullptr;
  IMMDevice* capture_device_ = nullptr;
  bool log_on_ = false;
  int32_t mode_index_ = 0;
  std::string connection_type_ = "unknown";
  ShellConfig shell_config_;
};

}  // namespace micfx
