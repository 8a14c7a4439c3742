#include "voiceid_models.h"

#include <mutex>

#include "Config.h"
#include "ServiceContext.h"
#include "common/helpers.h"

std::string RecordedConnectType(const std::string& endpoint) {
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard<std::recursive_mutex> lock(c.endpoint_state_lock);
    auto it = c.device_states.find(endpoint);
    if (it == c.device_states.end()) return std::string();
    if (!it->second.connect_type.empty()) return it->second.connect_type;
  }
  // A query can make the record before the device monitor has seen the
  // endpoint; until then the device layer answers what the monitor will
  // record (an empty type would pick another device's model).
  auto type = static_cast<QORVAK::DeviceType>(255);
  ClassifyDeviceType(endpoint, type);
  return DeviceTypeToString(type);
}

std::vector<std::string> VoiceidModelList(const std::string& device_type) {
  Config* config = Config::instance();
  if (!config) return {};
  auto members = Config::lock_members();
  auto it = config->model_files_pre_device_type.find(device_type);
  return it == config->model_files_pre_device_type.end() ? std::vector<std::string>() : it->second;
}
