/*
 * Opens a capture endpoint and the default render endpoint through COM, reads their master volumes
 * into atomics, and reads them again when either endpoint reports a change. Open sets the order:
 * both volumes first, then the registration, because each Init method gives up the registrations
 * before it swaps pointers. callback_ is registered with both endpoints and passes their
 * notifications to OnVolumeNotify. The display side stands apart: its static callback writes the
 * process-wide DisplayState() flag and uses nothing of the monitor.
 */
#include "DeviceMonitor.h"

#include "EngineServices.h"
#include "LogPrint.h"

namespace micfx {
namespace {

constexpr const char* kTag = "default";
constexpr int kFailLevel = 4;

// Gives up the reference p holds, if any.
void Drop(IUnknown* p) {
  if (p) p->Release();
}

}  // namespace

HRESULT DeviceMonitor::VolumeCallback::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IAudioEndpointVolumeCallback::kIid) {
    *ppv = static_cast<IAudioEndpointVolumeCallback*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT DeviceMonitor::VolumeCallback::OnNotify(AUDIO_VOLUME_NOTIFICATION_DATA*) {
  // Both endpoints share this callback and the data argument is ignored, so the owner re-reads
  // both sides instead of working out which one changed.
  owner_->OnVolumeNotify();
  // The audio service ignores the answer.
  return E_NOTIMPL;
}

DeviceMonitor::DeviceMonitor() {
  const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(co)) LogPrint(kTag, kFailLevel, 0, "Unable to initialize COM in thread: %08xd", co);
  if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::kIid,
                              reinterpret_cast<void**>(&enumerator_)))) {
    // A null enumerator leaves part of the monitor working: InitCaptureVolume can still open a
    // device passed to it, while the look-ups of default endpoints give E_POINTER.
    enumerator_ = nullptr;
    LogPrint(kTag, kFailLevel, 0, "CoCreateInstance failed");
  }
  // Pairs only with a successful CoInitializeEx, S_FALSE included; after a failed one this would
  // undo an initialisation made by someone else on the thread.
  if (SUCCEEDED(co)) CoUninitialize();
}

DeviceMonitor::~DeviceMonitor() {
  // Comes first because OnVolumeNotify uses the volume pointers released just below.
  UnregisterVolumeNotify();
  Drop(capture_volume_);
  Drop(render_volume_);
  Drop(capture_endpoint_);
  Drop(render_endpoint_);
  Drop(enumerator_);
  if (display_registration_) PowerSettingUnregisterNotification(display_registration_);
}

HRESULT DeviceMonitor::Open(IMMDevice* capture) {
  InitCaptureVolume(capture);
  InitRenderVolume();
  return RegisterVolumeNotify();
}

void DeviceMonitor::UnregisterVolumeNotify() {
  // Waits for a notification in progress, so the volumes can be swapped or
  // released afterwards.
  if (capture_registered_) capture_volume_->UnregisterControlChangeNotify(&callback_);
  if (render_registered_) render_volume_->UnregisterControlChangeNotify(&callback_);
  capture_registered_ = render_registered_ = false;
}

HRESULT DeviceMonitor::InitCaptureVolume(IMMDevice* device) {
  // Stops the notifications of both endpoints, not only this one, before a pointer changes under
  // OnVolumeNotify. They stay off until RegisterVolumeNotify runs again, even when this method
  // returns early.
  UnregisterVolumeNotify();
  IMMDevice* endpoint = device;
  HRESULT hr = S_OK;
  if (endpoint) {
    // The look-up in the other branch hands over a reference, so a caller's device needs one too:
    // capture_endpoint_ owns what it holds, and Drop releases it later.
    endpoint->AddRef();
  } else {
    hr = enumerator_ ? enumerator_->GetDefaultAudioEndpoint(eCapture, eConsole, &endpoint) : E_POINTER;
    if (FAILED(hr)) {
      LogPrint(kTag, kFailLevel, 0, "Failed to get default capture endpoint: %08xd", hr);
      return hr;
    }
  }
  // Replaced only once the new endpoint is in hand; a failed look-up above leaves the earlier
  // endpoint and volume in place.
  Drop(capture_endpoint_);
  capture_endpoint_ = endpoint;
  Drop(capture_volume_);
  capture_volume_ = nullptr;
  hr = capture_endpoint_->Activate(IAudioEndpointVolume::kIid, CLSCTX_INPROC_SERVER, nullptr,
                                   reinterpret_cast<void**>(&capture_volume_));
  if (FAILED(hr)) {
    capture_volume_ = nullptr;
    LogPrint(kTag, kFailLevel, 0, "IMMDevice::Activate(IAudioClient) failed: hr = %08xd", hr);
    return hr;
  }
  // These are the starting values, since a notification comes only with a change. A failed read
  // returns its error but leaves capture_volume_ open, so registration can still follow.
  float value = 0.0f;
  hr = capture_volume_->GetMasterVolumeLevel(&value);
  if (FAILED(hr)) {
    LogPrint(kTag, kFailLevel, 0, "Failed to get capture Master Volume Level: %08xd", hr);
    return hr;
  }
  capture_level_db_.store(value, std::memory_order_relaxed);
  hr = capture_volume_->GetMasterVolumeLevelScalar(&value);
  if (FAILED(hr)) {
    LogPrint(kTag, kFailLevel, 0, "Failed to get capture Master Volume Level scalar: %08xd", hr);
    return hr;
  }
  capture_scalar_.store(value, std::memory_order_relaxed);
  return S_OK;
}

HRESULT DeviceMonitor::InitRenderVolume() {
  UnregisterVolumeNotify();
  IMMDevice* endpoint = nullptr;
  HRESULT hr = enumerator_ ? enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &endpoint) : E_POINTER;
  if (FAILED(hr)) {
    LogPrint(kTag, kFailLevel, 0, "Failed to get default render endpoint: %08xd", hr);
    return hr;
  }
  Drop(render_endpoint_);
  render_endpoint_ = endpoint;
  Drop(render_volume_);
  render_volume_ = nullptr;
  hr = render_endpoint_->Activate(IAudioEndpointVolume::kIid, CLSCTX_INPROC_SERVER, nullptr,
                                  reinterpret_cast<void**>(&render_volume_));
  if (FAILED(hr)) {
    render_volume_ = nullptr;
    LogPrint(kTag, kFailLevel, 0, "Failed to get the render endpoint volume");
    return hr;
  }
  float scalar = 0.0f;
  hr = render_volume_->GetMasterVolumeLevelScalar(&scalar);
  if (FAILED(hr)) {
    LogPrint(kTag, kFailLevel, 0, "Failed to get render Scalar Volume Level: %08xd", hr);
    return hr;
  }
  SetRenderMasterScalar(scalar);
  return S_OK;
}

HRESULT DeviceMonitor::RegisterVolumeNotify() {
  if (!capture_volume_ || !render_volume_) {
    LogPrint(kTag, kFailLevel, 0, "capture or render is not initialized.");
    // Positive, so FAILED() does not catch it: a caller has to compare with S_OK.
    return 1;
  }
  // Keeps a repeated call from registering callback_ twice with the same endpoint.
  UnregisterVolumeNotify();
  HRESULT hr = capture_volume_->RegisterControlChangeNotify(&callback_);
  if (FAILED(hr)) {
    LogPrint(kTag, kFailLevel, 0, "Failed to register capture volume change: %08xd", hr);
    return hr;
  }
  // Set at once, so that when the render registration below fails, UnregisterVolumeNotify still
  // undoes this one.
  capture_registered_ = true;
  hr = render_volume_->RegisterControlChangeNotify(&callback_);
  if (FAILED(hr)) {
    LogPrint(kTag, kFailLevel, 0, "Failed to register render volume change: %08xd", hr);
    return hr;
  }
  render_registered_ = true;
  return S_OK;
}

void DeviceMonitor::SetRenderMasterScalar(float scalar) {
  const float level = scalar * 100.0f;
  // A value out of range becomes 0 and is not clamped: 0.5 is stored as 50, but 1.5 gives 150 and
  // is stored as 0. NaN fails both comparisons and ends as 0 too.
  render_level_.store(level >= 0.0f && level <= 100.0f ? level : 0.0f, std::memory_order_relaxed);
}

// The three reads share one local, but it is stored only after a successful read. The stores are
// separate, so a reader on another thread may briefly see a new dB level beside the old scalar.
void DeviceMonitor::OnVolumeNotify() {
  float value = 0.0f;
  HRESULT hr = capture_volume_ ? capture_volume_->GetMasterVolumeLevel(&value) : E_POINTER;
  if (SUCCEEDED(hr))
    capture_level_db_.store(value, std::memory_order_relaxed);
  else
    LogPrint(kTag, kFailLevel, 0, "Failed to get Master Volume Level: %08xd", hr);
  hr = render_volume_ ? render_volume_->GetMasterVolumeLevelScalar(&value) : E_POINTER;
  if (SUCCEEDED(hr))
    SetRenderMasterScalar(value);
  else
    LogPrint(kTag, kFailLevel, 0, "Failed to get render Scalar Volume Level: %08xd", hr);
  hr = capture_volume_ ? capture_volume_->GetMasterVolumeLevelScalar(&value) : E_POINTER;
  if (SUCCEEDED(hr))
    capture_scalar_.store(value, std::memory_order_relaxed);
  else
    LogPrint(kTag, kFailLevel, 0, "Failed to get Master Volume Level: %08xd", hr);
  LogPrint(kTag, 7, 0, "OnNotify: captureMasterLevelDB = %f, renderMasterLevelScalar = %f,capture_master_scalar = %f",
           double(CaptureMasterLevelDb()), double(RenderMasterLevelScalar()), double(CaptureMasterScalar()));
}

int DeviceMonitor::RegisterDisplayNotify() {
  // Registration is per call: an earlier one of this monitor (a previous
  // stream) is given up rather than left to report twice.
  if (display_registration_) {
    PowerSettingUnregisterNotification(display_registration_);
    display_registration_ = nullptr;
  }
  DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS params{DisplayStateCallback, nullptr};
  HPOWERNOTIFY handle = nullptr;
  // The handle goes to a local first: after a failure display_registration_ stays null and the
  // destructor has nothing to unregister.
  if (PowerSettingRegisterNotification(&GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_CALLBACK, &params, &handle) !=
      ERROR_SUCCESS) {
    LogPrint(kTag, kFailLevel, 0, "PowerSettingRegisterNotification failed");
    return 0;
  }
  display_registration_ = handle;
  // Clears any earlier requirement of this thread that the display stay on.
  if (SetThreadExecutionState(ES_CONTINUOUS) == 0) LogPrint(kTag, kFailLevel, 0, "SetThreadExecutionState failed");
  return 0;
}

ULONG DeviceMonitor::DisplayStateCallback(void*, ULONG type, void* setting) {
  if (type != PBT_POWERSETTINGCHANGE || !setting) return 0;
  const auto* s = static_cast<const POWERBROADCAST_SETTING*>(setting);
  // Past this check Data holds at least the one byte that the switch reads.
  if (!(s->PowerSetting == GUID_CONSOLE_DISPLAY_STATE) || s->DataLength < 1) return 0;
  switch (s->Data[0]) {
    case 0:
      LogPrint(kTag, 7, 0, "Windows Sleep. The display is off");
      DisplayState().store(0, std::memory_order_relaxed);
      break;
    case 1:
      LogPrint(kTag, 7, 0, "Windows Resume. The display is on");
      DisplayState().store(1, std::memory_order_relaxed);
      break;
    default:  // dimmed: the display still shows
      break;
  }
  return 0;
}

}  // namespace micfx
