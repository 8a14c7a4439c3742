#include "Config.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "ApoConfig.h"
#include "DownlinkLog.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace spkfx {
namespace {

constexpr const char* kConfigSource = "Config.cpp";
constexpr const char* kFolder = "C:\\Windows\\System32\\QorvakConfig\\";

std::atomic<bool> g_async{false};
std::mutex g_config_mu;  // two streams locking at once read in turn

}  // namespace

void LoadDownlinkConfig() {
  std::lock_guard<std::mutex> lock(g_config_mu);
  const std::string name = micfx::FindFirstMatchingFile(std::string(kFolder) + "\\QOR_CG_*");
  std::string text;
  int error = 0;
  if (platform::read_whole_file(platform::native_path(std::string(kFolder) + name), false, &text, &error) !=
      platform::ReadResult::kOk) {
    DownlinkLog(kConfigSource, __LINE__, 0, false, "failed to open config file.");
    return;
  }
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    DownlinkLog(kConfigSource, __LINE__, 0, false, "parse config failed with bad format");
    return;
  }
  if (!doc.is_object()) return;
  auto it = doc.find("sync_alg");
  if (it == doc.end()) return;
  // A lone text counts as a list of one; other kinds are ignored.
  const nlohmann::json list = it->is_string() ? nlohmann::json::array({*it}) : *it;
  if (!list.is_array()) return;
  for (const nlohmann::json& e : list)
    if (e.is_string() && e.get_ref<const std::string&>() == "downlink_ns") {
      g_async.store(true, std::memory_order_relaxed);
      break;
    }
}

bool DownlinkAsync() { return g_async.load(std::memory_order_relaxed); }

}  // namespace spkfx
