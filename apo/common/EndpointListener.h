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

}  // namespace apocommon
