/*
 * Decides whether the user should be prompted to enrol again and, if so, launches the toast. The
 * thread function asks the decision function first, which is a chain of early exits: a voiceprint
 * must exist, the registry marker must be absent, a newer model must be on offer, and the file on
 * disk must come from the legacy model. The marker carries over between calls and is written
 * midway, so the order of the tests matters.
 */
#include "voiceid_notice.h"

#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "Config.h"
#include "ProcessHelper.h"
#include "RegistryHelper.h"
#include "ServiceContext.h"
#include "common/helpers.h"
#include "common/launch_token.h"
#include "common/utilities.h"
#include "logging/logging.h"
#include "platform/ipc.h"
#include "rpc_log.h"
#include "voiceprint_file.h"
#include "voiceid_models.h"
#include "voiceprint_folders.h"

namespace {

constexpr const char* kToastKey = "HKEY_CURRENT_USER\\SOFTWARE\\QorvakToast";
constexpr const char* kCountValue = "new_voice_count";
// A voiceprint file carrying this model version was made with the legacy model.
constexpr const char* kLegacyModelVersion = "v1.2";

// A plain file only: a link is not a voiceprint.
bool regular_file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool new_model_available(const std::string& device_type) {
  // Matches anywhere in the name and needs a digit: QOR_EX_EM_V2_M.crypt passes,
  // QOR_EX_EM_V_M.crypt does not.
  static const std::regex kNewModel("QOR_EX_EM_V\\d+_M", std::regex::ECMAScript);
  for (const std::string& name : VoiceidModelList(device_type)) {
    if (std::regex_search(name, kNewModel)) return true;
  }
  // For other types the configured list alone decides; the internal type may also find a model
  // file on disk.
  if (device_type != "internal") return false;
  const std::string dir = Config::config_dir();
  return !dir.empty() && !FindFirstMatchingFile(dir + "QOR_EX_EM_V*_M.crypt").empty();
}

}  // namespace

bool notf_new_voiceid_model(const std::string& endpoint) {
  // Leaves before the marker is written, so a user who enrols later can still be asked.
  if (!has_voiceprint(endpoint)) return false;
  if (RegistryHelper::valueExists(kToastKey, kCountValue)) return false;
  // Written before the remaining tests: the question is settled once,
  // whatever the answer.
  RegistryHelper::createKey(kToastKey);
  RegistryHelper::writeDWORDValue(kToastKey, kCountValue, 1);

  if (!new_model_available(RecordedConnectType(endpoint))) return false;

  const std::string folder =
      endpoint.empty() ? GetVoiceprintRootFolder() : GetVoiceprintFolder(endpoint);
  if (folder.empty()) return false;
  const std::string current = folder + "/qor_ex_em.bin";
  // When present, this file decides alone: an unreadable one gives false even if spe_em.bin lies
  // beside it.
  if (regular_file_exists(current)) {
    MODE_LOG(LS_INFO, "notf_new_voiceid_model", "Found new model voiceprint file: qor_ex_em.bin");
    VoiceprintFile record;
    std::vector<float> values;
    return record.ReadFromFile(current, values) && record.model_version() == kLegacyModelVersion;
  }
  if (regular_file_exists(folder + "/spe_em.bin")) {
    MODE_LOG(LS_INFO, "notf_new_voiceid_model", "Found old model voiceprint file: spe_em.bin");
    return true;
  }
  return false;
}

void NotifyNewVoiceidModelThread(std::string endpoint) {
  if (!notf_new_voiceid_model(endpoint)) return;
  bool showing = false;
  is_named_mutex_exist(L"Global\\QorvakNewVoiceidMutex", showing);
  if (showing) {
    // Close the toast of this kind still showing before the new one starts.
    if (platform::ipc::Event* exit_event = GetServiceContext().exit_new_se_model_event.load()) {
      exit_event->set();
    }
    // Waits even when there was no event to set, and the mutex is not checked again afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  CreateProcessFromService("qorvak_herald.exe", {"new_voiceid_model", NotifierLaunchToken()});
}
