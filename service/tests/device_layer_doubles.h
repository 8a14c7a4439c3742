// The device layer's classifier and hardware-id lookup as service tests bind
// them, and the context's device tables emptied when a case unbinds them.
#pragma once
#include <mutex>
#include <string>

#include "ServiceContext.h"
#include "audio_device_utils.h"

namespace devtest {

// The device layer's own answers over the simulated machine.
inline bool machine_classify(const std::string& endpoint, QORVAK::DeviceType& type) {
  uint32_t value = uint32_t(type);
  const bool ran = audio_device_utils::get_device_type(endpoint, value);
  type = static_cast<QORVAK::DeviceType>(value);
  return ran;
}
inline std::wstring machine_hardware_id(const std::string& endpoint) {
  return audio_device_utils::get_hid_from_endpoint(endpoint);
}

inline void bind_device_layer(DeviceTypeClassifier classify = &machine_classify,
                              HardwareIdLookup hardware_id = &machine_hardware_id) {
  SetDeviceTypeClassifier(classify);
  SetHardwareIdLookup(hardware_id);
}

// Forgets the device keys and endpoint states, so the next case classifies
// afresh.
inline void clear_device_tables() {
  ServiceContext& c = GetServiceContext();
  {
    std::lock_guard lk(c.device_keys_lock);
    c.device_key_cache.clear();
    c.endpoint_device_keys.clear();
  }
  std::lock_guard lk(c.endpoint_state_lock);
  c.device_states.clear();
}

inline void unbind_device_layer() {
  SetDeviceTypeClassifier(nullptr);
  SetHardwareIdLookup(nullptr);
  clear_device_tables();
}

}  // namespace devtest
