// Registration of the notifier's toast kinds, their activation, building
// and showing toasts, and the settings app's package and launch.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/com.h"

namespace herald {

// A failure of a platform call: its HRESULT and message.
class HResultError : public std::runtime_error {
 public:
  HResultError(HRESULT hr, const std::string& message) : std::runtime_error(message), hr_(hr) {}
  HRESULT code() const { return hr_; }

 private:
  HRESULT hr_;
};

struct ActivatedEventArgs {
  std::string argument;
  std::map<std::string, std::string> user_input;
};
using ActivationHandler = std::function<void(const ActivatedEventArgs&)>;

struct ToastButton {
  std::string label;
  std::string argument;  // without the "action=" prefix
};

// Writes the HKCU entries of the kind (LocalServer32, DisplayName, IconUri
// or its removal for an empty path, IconBackgroundColor, CustomActivator)
// and registers the activator's class object. Throws HResultError.
void RegisterToastActivator(const std::string& aumid, const std::string& display_name,
                            const std::string& icon_path);
// Throws std::runtime_error("Must call Register first.") before a
// registration.
void EnsureRegistered();
void OnActivated(ActivationHandler handler);
// Removes the kind's toasts. Throws HResultError.
void ClearToastHistory();
// Builds, logs and shows one toast; failures are logged, never thrown.
void BuildAndShowToast(std::vector<std::string> texts, std::vector<ToastButton> buttons);
// The toast XML before its texts and arguments are set.
std::string ToastXmlText(size_t text_count, const std::vector<ToastButton>& buttons);

// The class id text of an AUMID: its 64-bit FNV-1a hash over UTF-16LE in
// decimal digits laid out as 8-4-4-4-12, padded with "0".
std::string GenerateClsidText(const std::string& name);
uint64_t Fnv1a64(const uint8_t* data, size_t size);

bool IsPackageInstalled(const std::string& family);
HRESULT LaunchApp(const std::string& aumid);

inline constexpr const char* kIconBackgroundColor = "FFDDDDDD";

}  // namespace herald
