// GetSpeakerID, IsVoiceidSetted, IsVoiceidEnabledInHeadset and
// RemoveSpeakerID: what the APOs and the settings app ask about the
// enrolled voice, and its removal.
//
// An answer about an endpoint's voiceprint comes from that endpoint's own
// files (or, while it runs a self-learned voice, from the service's
// record), never from what another endpoint's query left in the shared
// buffer. Without a console user there is no voiceprint folder: the
// voiceprint commands answer "Voice ID Not Found" and touch nothing.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Config.h"
#include "RegistryHelper.h"
#include "RpcServer.h"
#include "ServiceContext.h"
#include "audio_device_utils.h"
#include "common/helpers.h"
#include "default_mode.h"
#include "json_members.h"
#include "rpc_log.h"
#include "voiceid_commands.h"
#include "voiceprint_file.h"
#include "voiceprint_folders.h"

using nlohmann::json;

namespace {

using cmdjson::member;
using cmdjson::text_member;

constexpr int kCapture = 1;
// The enrolment buffer's size; a voiceprint with more values is refused.
constexpr size_t kMaxVoiceprintValues = 512;
// A legacy file this large or larger holds more than 512 values.
constexpr uint64_t kLegacyLimitBytes = 2052;

bool console_user_present() { return !QORVAK::GetCurrentUserAppDataPath().empty(); }

// The request's endpoint, or the default capture endpoint when it names
// none.
std::string endpoint_or_default(std::string endpoint) {
  if (endpoint.empty()) endpoint = audio_device_utils::get_default_dev_endpointid(kCapture);
  return endpoint;
}

// The folder the queries read: the device's, or the voiceprint root for an
// empty endpoint id.
std::string folder_of(const std::string& endpoint) {
  return endpoint.empty() ? GetVoiceprintRootFolder() : GetVoiceprintFolder(endpoint);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Loads the folder's voiceprint: the current file when it reads with 1 to
// 512 values, else the legacy file. False when neither gives a value.
bool load_voiceprint(const std::string& folder, VoiceprintFile& record, std::vector<float>& values) {
  static constexpr const char* kTag = "GetSpeakerID";
  const std::string current = folder + "/" + kVoiceprintFileName;
  if (exists(current)) {
    MODE_LOG(LS_INFO, kTag, "Found new format voiceprint file: qor_ex_em.bin");
    std::vector<float> read;
    if (!record.ReadFromFile(current, read)) {
      MODE_LOG(LS_WARNING, kTag, "Failed to read new format voiceprint file");
    } else if (read.empty() || read.size() > kMaxVoiceprintValues) {
      MODE_LOG(LS_WARNING, kTag, "Invalid voiceprint data size: %zu", read.size());
    } else {
      values = std::move(read);
      MODE_LOG(LS_INFO, kTag, "Loaded new format voiceprint - Algorithm: %s, Model: %s, Version: %d.%d, Count: %d",
               record.algorithm_name().c_str(), record.model_version().c_str(), int(record.version_major()),
               int(record.version_minor()), int(values.size()));
      return true;
    }
  }
  const std::string legacy = folder + "/" + kLegacyVoiceprintFileName;
  if (!exists(legacy)) return false;
  MODE_LOG(LS_INFO, kTag, "Found old format voiceprint file: spe_em.bin");
  std::vector<float> read;
  switch (ReadLegacyVoiceprint(legacy, kLegacyLimitBytes, read)) {
    case LegacyVoiceprintRead::kTooLarge:
      MODE_LOG(LS_WARNING, kTag, "spe_em.bin over size 512, please check");
      return false;
    case LegacyVoiceprintRead::kMissing:
    case LegacyVoiceprintRead::kUnreadable:
      MODE_LOG(LS_WARNING, kTag, "Failed to open old format voiceprint file");
      return false;
    case LegacyVoiceprintRead::kRead:
      break;
  }
  if (read.empty()) return false;
  // The legacy file carries no metadata: nothing of a refused current file
  // (its timestamp among it) may describe it.
  record = VoiceprintFile{};
  record.set_version_major(2);
  record.set_version_minor(0);
  record.set_model_version("v1.2");
  values = std::move(read);
  MODE_LOG(LS_INFO, kTag, "Loaded old format voiceprint - Size: %zu (legacy format v1.2)", values.size());
  return true;
}

// "version" and "metadata" of a voiceprint record.
json describe(const VoiceprintFile& record) {
  return {{"version", {{"major", record.version_major()}, {"minor", record.version_minor()}}},
          {"metadata",
           {{"algorithm", record.algorithm_name()},
            {"model_version", record.model_version()},
            {"data_type", "FLOAT32"},
            {"timestamp", uint64_t(record.timestamp())}}}};
}

RpcResult voiceid_not_found() { return {RPC_STATUS_VOICEID_NOT_FOUND, {{"voiceid", nullptr}}}; }

RpcResult GetSpeakerID(const char16_t* buffer) {
  const json doc = json::parse(RpcRequestText(buffer));
  const std::string requested = text_member(doc, "endpoint");
  if (!console_user_present()) return voiceid_not_found();
  const std::string endpoint = endpoint_or_default(requested);

  ServiceContext& c = GetServiceContext();
  std::string status;
  bool self_learned = false;
  {
    std::lock_guard lk(c.endpoint_state_lock);
    // An endpoint seen for the first time keeps its new record.
    const DeviceState& state = c.query_record(endpoint);
    status = state.status;
    self_learned = state.voiceid_self_learned;
  }
  if (status == "self_learned_voiceid" || (self_learned && status == "private")) {
    std::lock_guard lk(c.voiceprint_lock);
    json voiceid = describe(c.voiceprint);
    voiceid["data"] = c.voiceprint.temp_data();
    return {RPC_STATUS_OK, {{"voiceid", std::move(voiceid)}}};
  }

  const std::string folder = folder_of(endpoint);
  VoiceprintFile record;
  std::vector<float> values;
  if (folder.empty() || !load_voiceprint(folder, record, values)) return voiceid_not_found();
  {
    std::lock_guard lk(c.voiceprint_lock);
    c.voiceprint_data.fill(0.0f);
    std::copy(values.begin(), values.end(), c.voiceprint_data.begin());
    c.voiceprint_loaded = true;
  }
  json voiceid = describe(record);
  if (status == "voiceid") {
    voiceid["metadata"]["data_count"] = values.size();
    voiceid["data"] = values;
  }
  return {RPC_STATUS_OK, {{"voiceid", std::move(voiceid)}}};
}

RpcResult IsVoiceidSetted(const char16_t* buffer) {
  const json doc = json::parse(RpcRequestText(buffer));
  const std::string requested = text_member(doc, "endpoint");
  if (!console_user_present()) return {RPC_STATUS_VOICEID_NOT_FOUND, {{"is_voiceid_setted", false}}};
  return {RPC_STATUS_OK, {{"is_voiceid_setted", has_voiceprint(endpoint_or_default(requested))}}};
}

RpcResult IsVoiceidEnabledInHeadset(const char16_t* buffer) {
  // Only a request that is JSON is answered.
  const json doc = json::parse(RpcRequestText(buffer));
  (void)doc;
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.settings_lock);
  return {RPC_STATUS_OK, {{"is_voiceid_enabled_inheadset", c.is_voiceid_enabled_inheadset}}};
}

// The mode an endpoint takes once its voiceprint is gone: its type's
// default, narrowed to what the device can do.
std::string mode_without_voiceprint(const DeviceState& state) {
  std::string mode = DeviceTypeDefaultMode(kCapture, state.connect_type);
  for (const char* function : {"wearer", "distance_aware"})
    if (mode == function && !state.functions.count(function)) mode = "private";
  if (mode == "private" && !state.functions.count("uplink")) mode = "environmental";
  return mode;
}

RpcResult RemoveSpeakerID(const char16_t* buffer) {
  static constexpr const char* kTag = "RemoveSpeakerID";
  const json doc = json::parse(RpcRequestText(buffer));
  std::string caller;
  if (member(doc, "CALLER")) {
    MODE_LOG(LS_VERBOSE, kTag, "find caller");
    caller = text_member(doc, "CALLER");
  }
  const std::string requested = text_member(doc, "endpoint");
  if (!console_user_present()) return {RPC_STATUS_VOICEID_NOT_FOUND, nullptr};
  const std::string endpoint = endpoint_or_default(requested);

  ServiceContext& c = GetServiceContext();
  {
    std::lock_guard lk(c.endpoint_state_lock);
    auto it = c.device_states.find(endpoint);
    if (it == c.device_states.end()) return {RPC_STATUS_VOICEID_NOT_FOUND, nullptr};
    bool remains = false;
    if (!delete_voiceprint_files(endpoint, &remains)) return {RPC_STATUS_VOICEID_NOT_FOUND, nullptr};
    // A voiceprint still on disk would be found again by the next query or
    // mode change: the endpoint keeps its mode.
    if (remains) {
      MODE_LOG(LS_ERROR, kTag, "voiceprint of %s could not be removed", endpoint.c_str());
      return {RPC_STATUS_INTERNAL_ERROR, nullptr};
    }
    DeviceState& state = it->second;
    state.status = mode_without_voiceprint(state);
    const std::string key = get_device_hwid(endpoint);
    if (Config* config = Config::instance())
      UpdateDeviceStates(config, key + "_capture", state.status, state.prev_status, "", "",
                         GetEndpointDeviceTypeName(endpoint));
  }
  RegistryHelper::SetGlobleEvent(caller);
  return {RPC_STATUS_OK, nullptr};
}

}  // namespace

void RegisterVoiceprintQueryCommands() {
  RegisterRpcHandler("GetSpeakerID", &GetSpeakerID);
  RegisterRpcHandler("IsVoiceidSetted", &IsVoiceidSetted);
  RegisterRpcHandler("IsVoiceidEnabledInHeadset", &IsVoiceidEnabledInHeadset);
  RegisterRpcHandler("RemoveSpeakerID", &RemoveSpeakerID);
}
