// The toast stand-in: notifications, their activation, the package query
// and app launch, and the user's interface languages.
//
// A shown toast is one JSON record "<AUMID>.<pid>.<n>.json" in
// $QORVAK_ROOT/toasts/ (n counts the toasts of the process), written whole:
//   {"aumid", "pid", "time" (FILETIME), "xml" (the document as loaded),
//    "launch", "texts": [...], "actions": [{"label", "arguments"}]}.
// Clearing the history of an AUMID removes that AUMID's records.
//
// A user's answer is "<record name without .json>.answer.json" beside the
// record, written whole: {"arguments": text, "user_input": {text: text}}.
// After its first toast a process watches the folder; it consumes each
// answer to its own records (the file is removed), reads "CustomActivator"
// of the record's AUMID under HKCU\SOFTWARE\Classes\AppUserModelId\<AUMID>,
// takes the class object this process registered for that class id
// (CoRegisterClassObject), creates the activation callback and calls
// Activate on a new thread per answer. An answer that is not a JSON object
// with a string "arguments" is removed with a line on standard error.
// Answers to records of an ended process are never delivered.
//
// Packages: machine.json member "packages": [{"family", "full_names": []}].
// Launching "<family>!App" of a listed package succeeds and is appended to
// machine.log as {"launch": AUMID}; any other AUMID fails.
//
// Interface languages: the multi-string "PreferredUILanguages" under
// HKCU\Control Panel\Desktop, else the one language of LANG ("fr_CA.UTF-8"
// reads as "fr-CA"; "C" and "POSIX" give none).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api.h"
#include "platform/com.h"

// What Activate receives for each input field of a toast.
struct NOTIFICATION_USER_INPUT_DATA {
  const char16_t* Key;
  const char16_t* Value;
};

struct INotificationActivationCallback : IUnknown {
  static constexpr IID kIid = {0x53E31837, 0x6600, 0x4A81, {0x93, 0x95, 0x75, 0xCF, 0xFE, 0x74, 0x6F, 0x94}};
  using Base = IUnknown;
  virtual HRESULT Activate(const char16_t* app_user_model_id, const char16_t* invoked_args,
                           const NOTIFICATION_USER_INPUT_DATA* data, ULONG count) = 0;

 protected:
  ~INotificationActivationCallback() = default;
};

namespace platform::toast {

// A document that does not load.
inline constexpr HRESULT kXmlLoadFailed = int32_t(0xC00CE584);
// A path that selects no node.
inline constexpr HRESULT kNoNode = int32_t(0x80070490);
// Launching an app that is not installed.
inline constexpr HRESULT kAppNotInstalled = int32_t(0x80270254);

// The toast document (XML through pugixml).
class QK_PLATFORM_API ToastXml {
 public:
  ToastXml();
  ~ToastXml();
  ToastXml(const ToastXml&) = delete;
  ToastXml& operator=(const ToastXml&) = delete;
  // kXmlLoadFailed with the parser's message when the text does not load.
  HRESULT load(std::string_view xml, std::string* message);
  HRESULT set_root_attribute(const std::string& name, const std::string& value);
  // The first node the XPath expression selects.
  HRESULT set_inner_text(const std::string& xpath, const std::string& text);
  HRESULT set_attribute(const std::string& xpath, const std::string& name,
                        const std::string& value);
  std::string text() const;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// $QORVAK_ROOT/toasts.
QK_PLATFORM_API std::string folder();
// Writes the record of a loaded document for the AUMID; starts the answer
// watcher of the process. E_FAIL when the record cannot be written.
QK_PLATFORM_API HRESULT show(const std::string& aumid, const ToastXml& xml);
// Removes every record of the AUMID (and answers to them).
QK_PLATFORM_API HRESULT clear_history(const std::string& aumid);

// The full names of the installed packages of a family (none: not
// installed).
QK_PLATFORM_API std::vector<std::string> package_full_names(const std::string& family);
// S_OK and journaled for "<family>!App" of an installed package, else
// kAppNotInstalled.
QK_PLATFORM_API HRESULT activate_application(const std::string& aumid);

// The user's preferred interface languages, by name ("fr-CA").
QK_PLATFORM_API std::vector<std::string> preferred_ui_languages();
// The locale id of a language name, 0 for an unknown one.
QK_PLATFORM_API uint32_t locale_name_to_lcid(std::string_view name);

}  // namespace platform::toast
