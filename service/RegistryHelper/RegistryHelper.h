// The service's gateway to the registry: static operations that never
// throw; each failure is one log line and the operation's failure result.
//
// Texts are UTF-8. Path texts name a root and a sub key, separated by the
// first backslash: "HKEY_LOCAL_MACHINE\SOFTWARE\...", with the five full
// root names only, compared exactly.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ipc.h"
#include "platform/registry.h"

class RegistryHelper {
 public:
  using Key = platform::reg::Key;

  // Root-and-sub-key operations.
  static void EnsureRegistryKeyExists(Key root, const std::string& sub_key);
  // Writes the default as a 4-byte REG_DWORD unless a value of at most
  // 4 bytes (of any type) is already there.
  static void EnsureRegistryValue(Key root, const std::string& sub_key,
                                  const std::string& value_name, uint32_t default_value);
  static bool SetRegistryValue(Key root, const std::string& sub_key,
                               const std::string& value_name, uint32_t type, const void* data,
                               uint32_t size);

  // Path-text operations.
  // The sub key, with the root in *root; empty (and *root untouched) for a
  // path without a backslash or with an unknown root name.
  static std::string splitKey(const std::string& path, Key* root);
  // An open key for the caller to close with platform::reg::close_key, or
  // the null key.
  static Key openKey(const std::string& path, uint32_t access);
  static bool createKey(const std::string& path);
  // 0 when the key and everything below it are gone, else the status of
  // the first failing step.
  static long deleteKey(const std::string& path);
  static std::vector<std::string> enumSubKeys(const std::string& path);
  static bool keyExists(const std::string& path);
  static bool valueExists(const std::string& path, const std::string& value_name);
  // Text of a REG_SZ, REG_EXPAND_SZ (expanded) or REG_MULTI_SZ value (its
  // inner NULs kept); empty on failure.
  static std::string readValue(const std::string& path, const std::string& value_name);
  // kReadFailed on failure.
  static uint32_t readDWORDValue(const std::string& path, const std::string& value_name);
  static std::vector<std::string> readMultiValue(const std::string& path,
                                                 const std::string& value_name);
  static bool writeValue(const std::string& path, const std::string& value_name,
                         const std::string& value);
  static bool writeDWORDValue(const std::string& path, const std::string& value_name,
                              uint32_t value);

  // The notification event for outside clients, Global\QorvakSDKEvent.
  // A failure is logged, or, with error, left to the caller with its
  // reason (the service logs it once and tries again).
  static bool GetGlobalEvent(platform::ipc::Status* error = nullptr);
  // Pulses the event unless the caller is "SDK".
  static void SetGlobleEvent(const std::string& caller);

  static constexpr uint32_t kReadFailed = 2147483647;
  static constexpr const char* kSdkEventName = "Global\\QorvakSDKEvent";
};

// Where the helper's records go: the service log, unless a sink is bound.
namespace registry_log {

enum Severity { kVerbose = -1, kInfo = 0, kWarning = 1, kError = 2 };

using Sink = void (*)(int severity, const char* file, int line, const char* function,
                      const char* message);

// A null sink restores the service-log one.
void set_sink(Sink sink);

}  // namespace registry_log
