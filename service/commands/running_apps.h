// The command GetRunningApps: the applications the session watcher last
// reported in the shared state document.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "RpcServer.h"

struct RunningApp {
  std::string app_name;
  bool is_ringing_phase = false;
  int32_t apo_handle = 0;
};

// The "audio_sessions" of the shared state document, in order, up to the
// first element that does not read.
std::vector<RunningApp> _GetRuningApps();
// The command: {"running_apps":[{"app_name":..,"is_ringing_phase":..}]}.
RpcResult GetRunningApps(const char16_t* buffer);
// Registers GetRunningApps in the command table.
void RegisterIpcCommands();
