#include <strings.h>
#include <sys/stat.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "RpcServer.h"
#include "commands.h"
#include "logging/logging.h"
#include "platform/paths.h"

using nlohmann::json;

namespace {

json request_of(const char16_t* buffer) { return json::parse(RpcRequestText(buffer)); }

RpcResult EnableLog(const char16_t* buffer) {
  const json doc = request_of(buffer);
  bool enable = false;
  if (doc.is_object() && doc.contains("enable")) enable = doc["enable"].get<bool>();
  base::shutdown_logging();
  SetUpServiceLogging(enable);
  return {};
}

// UTF-16 units as UTF-8; nothing when a unit does not convert (a lone
// surrogate).
std::optional<std::string> utf16_strict(const std::u16string& units) {
  std::wstring points;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    points += wchar_t(c);
  }
  // Every point is valid here, so the log's encoder changes none of them.
  return base::wide_to_utf8(points);
}

// Folders whose mere existence turns on debug output elsewhere: the module
// and engine logs, timing and audio dumps, the demo recordings. A client's
// dump must never make one of them (or a marker folder inside one), or any
// local caller could switch on recordings of the user's voice.
constexpr const char* kDebugSwitchFolders[] = {
    "C:\\QorvakTest", "C:\\QorvakDemo", "C:\\QorvakVPU", "C:\\tmp\\test", "D:\\tmp\\test",
    "D:\\code\\project\\C\\Qorvak\\ISModule\\unmixer\\testData\\test",
};

// Whether path is folder or lies below it, letters compared without case
// (the mapping keeps the case a client wrote for folders not made yet).
bool at_or_below(const std::string& path, const std::string& folder) {
  return path.size() >= folder.size() && ::strncasecmp(path.c_str(), folder.c_str(), folder.size()) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// True when dumping into native would make a folder that switches debug
// output on; a folder that exists already is made by nobody.
bool makes_debug_switch(std::string native) {
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  struct stat st {};
  if (::lstat(native.c_str(), &st) == 0) return false;
  for (const char* folder : kDebugSwitchFolders)
    if (at_or_below(native, platform::native_path(folder))) return true;
  return false;
}

// One code unit of the "encode" form: the number's low 16 bits.
char16_t code_unit(const json& e) { return char16_t(JsonToUint32(e) & 0xFFFF); }

RpcResult DumpLog(const char16_t* buffer) {
  constexpr const char* kTag = "DumpLog";
  const json doc = request_of(buffer);
  if (!doc.is_object() || !doc.contains("file")) return {};
  const json& file = doc["file"];
  std::optional<std::string> folder;
  if (doc.contains("encode")) {
    if (!file.is_array())
      throw json::type_error::create(302, std::string("type must be array, but is ") + file.type_name(), &file);
    std::u16string units;
    for (const json& e : file) units += code_unit(e);
    folder = utf16_strict(units);
  } else {
    // Each byte of the text is one character of the folder.
    const std::string bytes = file.get<std::string>();
    std::wstring wide;
    for (unsigned char b : bytes) wide += wchar_t(b);
    folder = base::wide_to_utf8(wide);
  }
  if (!folder) {
    SVC_LOGA(LS_ERROR, kTag, "folder is not valid UTF-16");
    return {};
  }
  if (folder->empty()) return {};
  // Only a drive-letter folder of the state root; the logger's own folder
  // stays where the service put it.
  const std::string native =
      folder->find('\0') == std::string::npos ? platform::request_path(*folder) : std::string();
  if (native.empty()) {
    SVC_LOGA(LS_ERROR, kTag, "refused folder %s", LogSafeText(*folder).c_str());
    return {};
  }
  if (makes_debug_switch(native)) {
    SVC_LOGA(LS_ERROR, kTag, "refused folder %s: it would switch on debug output", LogSafeText(*folder).c_str());
    return {RPC_STATUS_BAD_PARAMETERS, nullptr};
  }
  if (!DumpMemoryLogInto(native))
    SVC_LOGA(LS_WARNING, kTag, "no dump written to %s", LogSafeText(*folder).c_str());
  return {};
}

RpcResult PrintLog(const char16_t* buffer) {
  const json doc = request_of(buffer);
  const std::string text = doc.at("log").get<std::string>();
  if (LogIsOn(LS_VERBOSE)) {
    std::wstring wide;
    for (unsigned char b : LogSafeText(text)) wide += wchar_t(b);
    SVC_LOGW(LS_VERBOSE, "PrintLog", L"log from App %s", wide.c_str());
  }
  return {};
}

}  // namespace

void RegisterLogCommands() {
  RegisterRpcHandler("EnableLog", &EnableLog);
  RegisterRpcHandler("DumpLog", &DumpLog);
  RegisterRpcHandler("PrintLog", &PrintLog);
}
