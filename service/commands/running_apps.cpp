/*
 * Turns the shared state document into a list of running applications and serves it as the command
 * GetRunningApps. _GetRuningApps reads and parses the document anew on each call, and the handler
 * copies the name and ringing flag into the answer, leaving out apo_handle.
 */
#include "running_apps.h"

#include <nlohmann/json.hpp>

#include "shared_state.h"
#include "logging/logging.h"

using nlohmann::json;

std::vector<RunningApp> _GetRuningApps() {
  static constexpr const char* kTag = "_GetRuningApps";
  std::vector<RunningApp> apps;
  const std::string bytes = ReadSharedDocument();
  if (bytes.empty()) {
    SVC_LOGA(LS_VERBOSE, kTag, "ReadFromSharedMemory empty");
    return apps;
  }
  SVC_LOGA(LS_VERBOSE, kTag, "read from mem %s", bytes.c_str());
  try {
    const json doc = json::parse(bytes);
    if (!doc.contains("audio_sessions")) return apps;
    for (const json& e : doc.at("audio_sessions")) {
      RunningApp app;
      app.app_name = e.at("app_name").get<std::string>();
      app.apo_handle = e.at("apo_handle").get<int32_t>();
      // The session watcher reports capture sessions without the ringing
      // flag (only its render report carries one): absent, not ringing.
      const auto ringing = e.find("app_is_ringing");
      app.is_ringing_phase = ringing != e.end() && ringing->get<bool>();
      SVC_LOGA(LS_VERBOSE, kTag, "running app %s", app.app_name.c_str());
      // Added only after its fields have been read, so an element that throws leaves no
      // half-filled entry, and the ones before it are still returned.
      apps.push_back(std::move(app));
    }
  } catch (const std::exception&) {
    SVC_LOGA(LS_ERROR, kTag, "bad json format");
  }
  return apps;
}

RpcResult GetRunningApps(const char16_t*) {
  // Made an array explicitly, so that no applications gives [] and not null.
  json list = json::array();
  for (const RunningApp& app : _GetRuningApps())
    list.push_back({{"app_name", app.app_name}, {"is_ringing_phase", app.is_ringing_phase}});
  return {RPC_STATUS_OK, json{{"running_apps", std::move(list)}}};
}

void RegisterIpcCommands() { RegisterRpcHandler("GetRunningApps", &GetRunningApps); }
