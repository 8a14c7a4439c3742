// CAPOAssistant: the logic of one capture APO instance. The COM class
// embeds one and forwards to it after the framework's own checks.
#pragma once
#include <cstdint>
#include <string>

#include "platform/apo.h"

namespace micfx {

// Endpoint volume and power watching; nothing is opened yet.
class DeviceMonitor {
 public:
  HRESULT Open(IMMDevice*) { return S_OK; }
  void RegisterPower() {}
};

// Process-wide default capture endpoint id, under its own mutex.
void SetDefaultCaptureDeviceId(const std::string& id);
std::string DefaultCaptureDeviceId();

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

  void SetLogTag(const char* tag);
  const char* LogTag() const { return tag_; }
  uint32_t InitBlockSize() const { return init_size_; }
  const GUID& ProcessingMode() const { return mode_; }
  bool EnableSwapMFX() const { return enable_swap_mfx_ != 0; }
  IMMDevice* CaptureDevice() const { return capture_device_; }

  // Held for the COM class's notification registration.
  IMMDeviceEnumerator* device_enumerator_ = nullptr;

 private:
  HRESULT TakeCaptureDevice(IMMDeviceCollection* devices);
  void ReadEnableSwapMFX();
  void ReleaseAll();

  GUID mode_ = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  int32_t enable_swap_mfx_ = 0;
  char tag_[32] = "CAPOAssistant";
  std::string capture_device_id_;
  int32_t level_ = 2;
  IAudioProcessingObjectLoggingService* apo_logger_ = nullptr;
  uint32_t input_channels_ = 0;
  uint32_t output_channels_ = 0;
  uint32_t sample_rate_ = 0;
  uint32_t refer_channels_ = 2;
  uint32_t init_size_ = 0;
  IPropertyStore* fx_store_ = nullptr;
  IMMDevice* capture_device_ = nullptr;
  bool log_on_ = false;
  std::string connection_type_ = "unknown";
  bool zero_output_ = false;
};

}  // namespace micfx
