// Power notifications and thread scheduling as the APOs call them directly:
// the console display state (machine.json "display": "on", "off",
// "dimmed"; default "on") through the power-setting registration, and the
// execution-state and multimedia-class calls, which succeed and do
// nothing.
#pragma once
#include <cstdint>

#include "platform/api.h"
#include "platform/com.h"

using HANDLE = void*;
using HPOWERNOTIFY = void*;

// The console display state: data 0 off, 1 on, 2 dimmed (one 32-bit value).
inline constexpr GUID GUID_CONSOLE_DISPLAY_STATE = {
    0x6FE69556, 0x704A, 0x47A0, {0x8F, 0x24, 0xC2, 0x8D, 0x93, 0x6F, 0xDA, 0x47}};

inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0;
inline constexpr DWORD DEVICE_NOTIFY_CALLBACK = 2;
inline constexpr ULONG PBT_POWERSETTINGCHANGE = 0x8013;

struct POWERBROADCAST_SETTING {
  GUID PowerSetting;
  DWORD DataLength;
  uint8_t Data[1];
};

using DEVICE_NOTIFY_CALLBACK_ROUTINE = ULONG (*)(void* context, ULONG type, void* setting);
struct DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS {
  DEVICE_NOTIFY_CALLBACK_ROUTINE Callback;
  void* Context;
};

// flags DEVICE_NOTIFY_CALLBACK with a DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS
// recipient (copied), for GUID_CONSOLE_DISPLAY_STATE; anything else
// ERROR_INVALID_PARAMETER. The callback is called on the machine watcher's
// thread with PBT_POWERSETTINGCHANGE and a POWERBROADCAST_SETTING (4 data
// bytes) once per change of "display", never at registration.
QK_PLATFORM_API DWORD PowerSettingRegisterNotification(const GUID* setting, DWORD flags,
                                                       HANDLE recipient, HPOWERNOTIFY* handle);
// After it returns the callback is never called again (a call in progress
// is waited for), so never from inside the callback. ERROR_INVALID_PARAMETER
// for a handle not registered.
QK_PLATFORM_API DWORD PowerSettingUnregisterNotification(HPOWERNOTIFY handle);

using EXECUTION_STATE = DWORD;
inline constexpr EXECUTION_STATE ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr EXECUTION_STATE ES_DISPLAY_REQUIRED = 0x00000002;
inline constexpr EXECUTION_STATE ES_CONTINUOUS = 0x80000000;
// Keeps the thread's state and returns the one before (ES_CONTINUOUS at
// first).
QK_PLATFORM_API EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE state);

// A non-null handle; *task_index is set to 0 when given. The task name is
// UTF-8.
QK_PLATFORM_API HANDLE AvSetMmThreadCharacteristics(const char* task, DWORD* task_index);
QK_PLATFORM_API BOOL AvRevertMmThreadCharacteristics(HANDLE handle);
