// DeviceMonitor: the endpoint volumes and the console display state a
// capture APO instance follows. It keeps the capture endpoint's master
// level (dB and scalar) and the default render endpoint's master scalar up
// to date from the endpoint-volume notifications, for the real-time path to
// read without a lock, and feeds the process-wide display flag
// (DisplayState()) from the power-setting notification.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/apo.h"
#include "platform/power.h"

namespace micfx {

class DeviceMonitor {
 public:
  // Makes the device enumerator (left null when that fails, logged).
  DeviceMonitor();
  // Gives up both volume registrations (waiting for a notification in
  // progress) and the display registration, then releases the interfaces.
  virtual ~DeviceMonitor();
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  // What the 88-byte initialisation asks for: the capture volume of device
  // (the default capture endpoint when null), the default render volume,
  // and the change notifications of both. Each step runs whatever the one
  // before gave; the result is the registration's.
  HRESULT Open(IMMDevice* capture);
  HRESULT InitCaptureVolume(IMMDevice* device);
  HRESULT InitRenderVolume();
  // 1 when either volume is not open.
  HRESULT RegisterVolumeNotify();
  // Registers for the console display state, giving up this monitor's
  // earlier registration first. Always 0.
  int RegisterDisplayNotify();

  // The levels as last read; safe from any thread.
  float CaptureMasterLevelDb() const { return capture_level_db_.load(std::memory_order_relaxed); }
  // The render master scalar times 100, within 0..100.
  float RenderMasterLevelScalar() const { return render_level_.load(std::memory_order_relaxed); }
  float CaptureMasterScalar() const { return capture_scalar_.load(std::memory_order_relaxed); }

 protected:
  // The notification's work: re-reads the three values, each keeping its
  // old value when its read fails.
  void OnVolumeNotify();
  // Stores scalar × 100, or 0 when that falls outside 0..100.
  void SetRenderMasterScalar(float scalar);

  std::atomic<float> capture_level_db_{0.0f};
  std::atomic<float> render_level_{0.0f};
  std::atomic<float> capture_scalar_{0.0f};

 private:
  // The object the endpoint volumes call. A member rather than this class
  // itself: its table never changes while the derived class is torn down,
  // so a notification racing destruction still lands here until the
  // registration is given up.
  class VolumeCallback final : public IAudioEndpointVolumeCallback {
   public:
    explicit VolumeCallback(DeviceMonitor* owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    // The count only reports: the object lives as long as its monitor.
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override { return --refs_; }
    HRESULT OnNotify(AUDIO_VOLUME_NOTIFICATION_DATA*) override;

   private:
    DeviceMonitor* owner_;
    std::atomic<ULONG> refs_{1};
  };

  void UnregisterVolumeNotify();
  static ULONG DisplayStateCallback(void* context, ULONG type, void* setting);

  VolumeCallback callback_{this};
  HPOWERNOTIFY display_registration_ = nullptr;
  IMMDeviceEnumerator* enumerator_ = nullptr;
  IMMDevice* capture_endpoint_ = nullptr;
  IMMDevice* render_endpoint_ = nullptr;
  IAudioEndpointVolume* capture_volume_ = nullptr;
  IAudioEndpointVolume* render_volume_ = nullptr;
  bool capture_registered_ = false;
  bool render_registered_ = false;
};

}  // namespace micfx
