#include "voiceid_models.h"

#include <mutex>

#include "Config.h"
#include "ServiceContext.h"

std::string RecordedConnectType(const std::string& endpoint) {
  ServiceContext& c = GetServiceContext();
  std::lock_guard<std::recursive_mutex> lock(c.endpoint_state_lock);
  auto it = c.device_states.find(endpoint);
  return it == c.device_states.end() ? std::string() : it->second.connect_type;
}

std::vector<std::string> VoiceidModelList(const std::string& device_type) {
  Config* config = Config::instance();
  if (!config) return {};
  auto members = Config::lock_members();
  auto it = config->model_files_pre_device_type.find(device_type);
  return it == config->model_files_pre_device_type.end() ? std::vector<std::string>() : it->second;
}
