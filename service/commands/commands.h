// Command handlers of the RPC command table, registered before the server
// starts.
#pragma once
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process.h"

// EnableAPONotification, EnableDOADetection, EnableSpeakerDetection,
// SetAECStatus, SetAlgType, SetDeepAECStatus, SetDOADetectionAngle and the
// get commands of the same settings, IsMeetingMode among them.
void RegisterSettingCommands();

// EnableLog, DumpLog and PrintLog.
void RegisterLogCommands();

// SetRMS, SetRegInfo and GetRegInfoFromServer.
void RegisterRegistryCommands();

// GetFileList and IsFileExist, on drive paths of this machine only.
void RegisterFileCommands();

// GetProcessesInfo, on the process snapshot.
void RegisterProcessCommands();
// The snapshot it reads; null restores the system's.
using ProcessSnapshot = std::vector<platform::proc::ProcessInfo> (*)();
void SetProcessSnapshot(ProcessSnapshot snapshot);
// Whether a process whose program has this base name runs (letter case
// ignored; a name ending in ".exe" also matches the program without it).
bool is_process_running(const std::string& name);

// GetAlgUsageDuration, answered by the usage tracker's GetUsageDuration
// (days, endpoint) once it is bound; null (nothing recorded) until then.
void RegisterUsageCommands();
using UsageDurationSource = std::function<nlohmann::json(int32_t days, const std::string& endpoint)>;
void SetUsageDurationSource(UsageDurationSource source);

// GetConfigFileContent with its size negotiation.
void RegisterConfigCommands();

// A request number as an unsigned 32-bit value: an integer's low 32 bits, a
// fraction cut toward zero, a boolean 0 or 1; any other type is a JSON type
// error.
uint32_t JsonToUint32(const nlohmann::json& value);
