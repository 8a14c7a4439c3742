// Command handlers of the RPC command table, registered before the server
// starts.
#pragma once

// EnableAPONotification, EnableDOADetection, EnableSpeakerDetection,
// SetAECStatus, SetAlgType, SetDeepAECStatus, SetDOADetectionAngle and the
// get commands of the same settings, IsMeetingMode among them.
void RegisterSettingCommands();

// EnableLog, DumpLog and PrintLog.
void RegisterLogCommands();
