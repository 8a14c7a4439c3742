// What an APO registers with a device enumerator: the enumerator keeps a
// reference to its client, so the APO registers this forwarder rather than
// itself, or the two would keep each other alive. The APO unregisters it
// before it goes away.
#pragma once
#include "platform/com.h"
#include "platform/coreaudio.h"

namespace apocommon {

class EndpointListener final : public platform::com::Unknown<EndpointListener, IMMNotificationClient> {
 public:
  explicit EndpointListener(IMMNotificationClient* to) : to_(to) {}
  HRESULT OnDeviceStateChanged(const char* id, DWORD state) override { return to_->OnDeviceStateChanged(id, state); }
  HRESULT OnDeviceAdded(const char* id) override { return to_->OnDeviceAdded(id); }
  HRESULT OnDeviceRemoved(const char* id) override { return to_->OnDeviceRemoved(id); }
  HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, const char* id) override {
    return to_->OnDefaultDeviceChanged(flow, role, id);
  }
  HRESULT OnPropertyValueChanged(const char* id, const PROPERTYKEY key) override {
    return to_->OnPropertyValueChanged(id, key);
  }

 private:
  IMMNotificationClient* to_;
};

// Takes a new device enumerator in place of the one held and registers
// the owner's forwarder with it (made at the first call); the old
// registration is withdrawn first.
inline HRESULT RegisterWithNewEnumerator(IMMNotificationClient* owner, IMMDeviceEnumerator*& enumerator,
                                         IMMNotificationClient*& listener, bool& registered) {
  IMMDeviceEnumerator* e = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::kIid,
                                reinterpret_cast<void**>(&e));
  if (FAILED(hr)) return hr;
  if (registered && enumerator) {
    enumerator->UnregisterEndpointNotificationCallback(listener);
    registered = false;
  }
  if (enumerator) enumerator->Release();
  enumerator = e;
  if (!listener) {
    void* l = nullptr;
    hr = EndpointListener::create(nullptr, IMMNotificationClient::kIid, &l, owner);
    if (FAILED(hr)) return hr;
    listener = static_cast<IMMNotificationClient*>(l);
  }
  hr = enumerator->RegisterEndpointNotificationCallback(listener);
  if (FAILED(hr)) return hr;
  registered = true;
  return S_OK;
}

}  // namespace apocommon
