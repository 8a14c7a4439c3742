// The capture APO's registry access: static operations on full path texts
// ("HKEY_LOCAL_MACHINE\SOFTWARE\..."), split at the first backslash into one
// of the five full root names (compared exactly) and a sub key, opened in the
// 64-bit view with just the right each operation needs.
//
// A malformed path, an unknown root, a value of another type than the read
// asks for and a failed GUID conversion throw RegistryException; callers read
// a value only after valueExists said it is there. Texts are UTF-8.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/com.h"
#include "platform/registry.h"

namespace micfx {

// Thrown by value; deliberately not derived from std::exception so that a
// generic handler elsewhere does not swallow it by accident.
class RegistryException {
 public:
  explicit RegistryException(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class RegistryHelper {
 public:
  using Key = platform::reg::Key;

  // The root and the sub key (which may be empty: the root itself).
  static std::pair<Key, std::string> splitKey(std::string path);
  // An open key for the caller to close with platform::reg::close_key, or
  // the null key when it does not open.
  static Key openKey(std::string path, uint32_t access);
  static bool keyExists(std::string path);
  static bool valueExists(std::string path, std::string value_name);
  // A REG_DWORD of at least 4 bytes; 0 when the value cannot be read.
  static uint32_t readDWORDValue(std::string path, std::string value_name);
  // A switch: whether the DWORD is 1; nothing when it is absent or stored
  // as another type (it then decides nothing). Never throws.
  static std::optional<bool> readSwitch(std::string path, std::string value_name);
  // A REG_SZ without its one final NUL; "" when the value cannot be read.
  static std::string readValue(std::string path, std::string value_name);
  // Sub-key names in the registry's index order, up to the first that does
  // not fit 256 units.
  static std::vector<std::string> enumSubKeys(std::string path);
  // True when the key has neither sub keys nor values, and for a key that
  // does not open (nothing is in it).
  static bool keyIsEmpty(std::string path);
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
  static std::string guidToString(const GUID& guid);
  // Writes through the 8-bit interface; failures are "REG" log lines at
  // level 9 and false, never exceptions.
  static bool SetRegistryValue(Key root, std::string sub_key, std::string value_name,
                               uint32_t type, const void* data, uint32_t size);
};

}  // namespace micfx
