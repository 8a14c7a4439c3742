#include "voiceprint_folders.h"

#include <fcntl.h>
#include <unistd.h>

#include "RpcServer.h"
#include "common/helpers.h"
#include "voiceprint_file.h"

namespace {

// The folder for these functions; an empty endpoint id asks the root.
std::string folder_of(const std::string& endpoint, bool device_part) {
  const std::string appdata = QORVAK::GetCurrentUserAppDataPath();
  if (appdata.empty()) return {};
  if (!device_part) {
    const std::string base = appdata.back() == '/' ? appdata : appdata + "/";
    const std::string root = base + kVoiceprintRoot;
    return IsPlainFolderBelow(base, root) ? root : std::string();
  }
  const std::string key = get_device_hwid(endpoint);
  if (key.empty()) return {};
  return DeviceVoiceprintFolder(appdata, key + "_capture");
}

// Opens the file as the reader would (no link, no pipe), then removes it.
bool delete_if_readable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(path.c_str());
  return true;
}

}  // namespace

std::string GetVoiceprintFolder(const std::string& endpoint) { return folder_of(endpoint, true); }

std::string GetVoiceprintRootFolder() { return folder_of({}, false); }

bool has_voiceprint(const std::string& endpoint) {
  const std::string folder = folder_of(endpoint, !endpoint.empty());
  return !folder.empty() && FolderHoldsVoiceprint(folder);
}

bool delete_voiceprint_files(const std::string& endpoint) {
  const std::string folder = folder_of(endpoint, true);
  if (folder.empty()) return false;
  const bool legacy = delete_if_readable(folder + "/" + kLegacyVoiceprintFileName);
  const bool current = delete_if_readable(folder + "/" + kVoiceprintFileName);
  return legacy || current;
}
