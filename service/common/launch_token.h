// The notifier's launch token: the text the service passes to qorvak_herald
// and the notifier expects before it shows anything. One setting shared by
// both programs (the string value "NotifierLaunchToken" under
// HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Qorvak), with a fixed default. It
// tells the notifier that the service started it; it is no access check.
#pragma once
#include <string>

constexpr const char* kDefaultNotifierLaunchToken = "6F1C2B9E-47D3-4A58-9E0B-3C8D7A125F64";

// The setting's text when it is a non-empty string value, else the default.
std::string NotifierLaunchToken();
