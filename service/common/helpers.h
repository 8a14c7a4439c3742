// Small helpers and name tables shared by every part of the service.
// None of them keeps state or throws: failures are an empty text, -1 or
// false.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace QORVAK {

// Connection type of an audio device.
enum DeviceType : int32_t {
  DEV_TYPE_Unknown = 0,  // the internal device
  DEV_TYPE_3Point5mm = 1,
  DEV_TYPE_Bluetooth = 2,
  DEV_TYPE_USB = 3,
  DEV_TYPE_HDMI = 4,
};

// Local application-data folder of the user logged on at the console, as a
// native path (<root>/Users/<user>/AppData/Local; append with '/'), or
// empty when nobody is logged on. Logs how it got there.
std::string GetCurrentUserAppDataPath();

}  // namespace QORVAK

// One application rule: an executable name, its type and whether it rings
// for incoming calls.
struct AppRule {
  std::string app_name;
  std::string type;
  bool has_ring = false;
};

// "internal", "3.5mm", "bluetooth", "usb" ("hdmi" is not one of them).
extern const std::vector<std::string> DeviceTypeNames;

// The application-rule list as the program starts; the configuration
// reader replaces it while the configuration is built.
extern std::vector<AppRule> DefaultCommunicationApps;

// Uplink mode name -> number.
extern const std::map<std::string, int32_t> UplinkModeTable;

// Folder of the configuration and model files (Windows path with a final
// backslash); the configuration replaces it with FindConfigDirectory().
extern std::string CONFIG_DIR;

// UTF-8 -> code page 1252; characters the code page lacks become '?'. The
// result ends at the first NUL.
std::string Utf8ToAnsi(std::string text);

// Text of a device type; empty for a value outside 0..4.
std::string DeviceTypeToString(QORVAK::DeviceType type);
// 0..3 for "internal", "3.5mm", "bluetooth", "usb"; -1 for anything else.
int32_t StringToDeviceType(std::string text);

std::wstring GetServiceVersion();
std::wstring GetBuildTag();

bool SetContains(const std::set<std::string>& set, const std::string& text);

// Name (without folder) of the first entry matching a wildcard pattern
// with folder, in sorted order; empty when nothing matches.
std::string FindFirstMatchingFile(std::string pattern);

// "C:\Windows\System32\<Q*Config>\" of the first matching folder that holds
// a QOR_CG_* entry; empty when there is none.
std::string FindConfigDirectory();

// True when the set holds "uplink", "speaker_extraction", "wearer" or
// "distance_aware".
bool HasVoiceFunction(const std::set<std::string>& functions);

bool IsDeviceTypeName(const std::string& text);

// True when the text begins with a function name and "__".
bool IsFunctionSettingName(const std::string& text);
