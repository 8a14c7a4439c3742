/*
 * Turns a capture endpoint into its voiceprint folder, then tests or deletes the files there.
 * Every public function goes through folder_of, whose empty result means that no file may be
 * touched.
 */
#include "voiceprint_folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "RpcServer.h"
#include "common/helpers.h"
#include "voiceprint_file.h"

namespace {

// The folder for these functions; an empty endpoint id asks the root.
std::string folder_of(const std::string& endpoint, bool device_part) {
  // Asked on each call and not kept here, so the folder follows the current console user.
  const std::string appdata = QORVAK::GetCurrentUserAppDataPath();
  if (appdata.empty()) return {};
  if (!device_part) {
    const std::string base = appdata.back() == '/' ? appdata : appdata + "/";
    const std::string root = base + kVoiceprintRoot;
    return IsPlainFolderBelow(base, root) ? root : std::string();
  }
  const std::string key = get_device_hwid(endpoint);
  // Must be caught here: with the suffix added the name is no longer empty, and all keyless
  // devices would share "dev__capture".
  if (key.empty()) return {};
  return DeviceVoiceprintFolder(appdata, key + "_capture");
}

// Opens the file as the reader would (no link, no pipe), then removes it;
// *remains is set when the removal fails.
bool delete_if_readable(const std::string& path, bool* remains) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  // A file that vanished between open and unlink counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) *remains = true;
  return true;
}

}  // namespace

std::string GetVoiceprintFolder(const std::string& endpoint) { return folder_of(endpoint, true); }

std::string GetVoiceprintRootFolder() { return folder_of({}, false); }

bool has_voiceprint(const std::string& endpoint) {
  const std::string folder = folder_of(endpoint, !endpoint.empty());
  return !folder.empty() && FolderHoldsVoiceprint(folder);
}

bool delete_voiceprint_files(const std::string& endpoint, bool* remains) {
  bool left = false;
  if (remains) *remains = false;
  const std::string folder = folder_of(endpoint, true);
  if (folder.empty()) return false;
  // Two separate statements, because joining the calls with || would skip the second file whenever
  // the first could be opened.
  const bool legacy = delete_if_readable(folder + "/" + kLegacyVoiceprintFileName, &left);
  const bool current = delete_if_readable(folder + "/" + kVoiceprintFileName, &left);
  if (remains) *remains = left;
  return legacy || current;
}
