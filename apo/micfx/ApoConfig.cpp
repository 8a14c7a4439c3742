#include "ApoConfig.h"

#include "platform/paths.h"

namespace micfx {

ApoConfig& GlobalApoConfig() {
  static ApoConfig config = [] {
    ApoConfig c;
    c.config_dir = platform::native_path("C:\\Windows\\System32\\QorvakConfig");
    if (!c.config_dir.empty() && c.config_dir.back() != '/') c.config_dir += '/';
    return c;
  }();
  return config;
}

std::string FindFirstMatchingFile(const std::string& pattern) {
  const std::vector<std::string> found = platform::find_files(pattern);
  if (found.empty()) return {};
  return std::string(platform::base_name(found.front()));
}

}  // namespace micfx
