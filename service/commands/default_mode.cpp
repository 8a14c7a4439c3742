/*
 * Looks up a fallback mode in the configuration's tables and copies it out while the members' lock
 * is still held.
 */
#include "default_mode.h"

#include "Config.h"

std::string DeviceTypeDefaultMode(int flow, const std::string& connect_type) {
  Config* config = Config::instance();
  if (!config) return {};
  auto lk = Config::lock_members();
  const auto& table = flow == 1 ? config->uplink_default_mode : config->downlink_default_mode;
  auto it = table.find(connect_type);
  return it == table.end() ? std::string() : it->second;
}
