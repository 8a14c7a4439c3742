/*
 * Reads the JSON config file found by its name pattern in the config folder and keeps one string
 * from it, the settings app's family name, for the whole process. Until ParseConfig() finds that
 * string, SettingsAppFamilyName() returns the built-in default.
 */
#include <mutex>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "user_session.h"

namespace helper {
namespace {

std::mutex g_family_mu;
std::string g_family = kDefaultSettingsAppFamilyName;  // guarded by g_family_mu

}  // namespace

std::optional<nlohmann::json> ReadDefaultConfig() {
  const std::vector<std::string> found =
      platform::find_files(std::string(kConfigFolder) + "\\QOR_CG_*");
  const std::string name = found.empty() ? std::string() : std::string(platform::base_name(found[0]));
  const std::string path = std::string(kConfigFolder) + "\\" + name;
  HELPER_LOG("config file path %s", path.c_str());
  std::string text;
  int error = 0;
  // Without a match the path is the folder itself, which does not read.
  if (platform::read_whole_file(platform::native_path(path), true, &text, &error) !=
      platform::ReadResult::kOk) {
    HELPER_LOG("failed to open config file.");
    return std::nullopt;
  }
  // With exceptions turned off, malformed text gives a discarded value, which is tested next,
  // instead of a throw.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    HELPER_LOG("ParseConfig Fail with bad format");
    return std::nullopt;
  }
  return doc;
}

bool ParseConfig() {
  const std::optional<nlohmann::json> doc = ReadDefaultConfig();
  if (!doc) return false;
  if (doc->is_object()) {
    const auto it = doc->find("uwp_pack_family_name");
    if (it != doc->end() && it->is_string()) {
      std::lock_guard lk(g_family_mu);
      g_family = it->get<std::string>();
    }
  }
  // True means the file was read and parsed; a missing or non-string key still counts as success
  // and leaves the earlier name in place.
  return true;
}

std::string SettingsAppFamilyName() {
  std::lock_guard lk(g_family_mu);
  return g_family;
}

}  // namespace helper
